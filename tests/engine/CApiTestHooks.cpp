#include "CApiTestHooks.h"

#include "EngineTestSupport.h"

using namespace vexa;
using namespace vexa::dud;
using namespace vexa::dud::testing;

namespace {
int hostMulAdd(int a, int b, int c) { return a * b + c; }
ScopedFakeTarget *target = nullptr;
} // namespace

void vexaTestInstallFakeTarget(void) {
  target = new ScopedFakeTarget();
  FakeObjects::instance().setFallback(*readFixture("mul_add"));
  HostObjectLayer::defineFunction("mul_add", &hostMulAdd);
}

void vexaTestRemoveFakeTarget(void) {
  delete target;
  target = nullptr;
  HostObjectLayer::reset();
}

VexaJitBuilderRef vexaTestHostBuilder(void) {
  return reinterpret_cast<VexaJitBuilderRef>(new JitBuilder(hostBuilder()));
}

uint64_t vexaTestNameReferences(VexaPooledNameRef name) {
  // A view that is never destroyed, so looking changes no count.
  alignas(PooledName) unsigned char storage[sizeof(PooledName)];
  auto *view = new (storage) PooledName(
      PooledName::fromMarker(reinterpret_cast<std::uintptr_t>(name)));
  return view->referenceCount();
}

unsigned vexaTestModuleCount(VexaContextRef context) {
  return reinterpret_cast<IrContext *>(context)->moduleCount();
}
