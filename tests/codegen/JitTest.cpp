// The back end under the ready-made JIT, end to end in this process:
// modules compiled, loaded and called; C++ exceptions thrown by host code
// through JIT'd frames; static constructors and destructors and at-exit
// handlers run by the platform support; compile threads; and compile
// failures reported as the back end words them.
#include "tests/codegen/ModuleFixtures.h"

#include "engine/JitInstance.h"
#include "ir/Constants.h"
#include "jit/GuardedModule.h"
#include "jit/JitErrors.h"
#include "support/LazyGlobal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vexa;
using namespace vexa::dud;
using namespace vexa::test;

namespace {

// Host functions the JIT'd code calls, defined in the main library as
// absolute symbols.
extern "C" int jitTestMul(int a, int b) { return a * b; }
extern "C" int jitTestAdd(int a, int b) { return a + b; }
extern "C" int jitTestThrower(int value) {
  if (value > 40)
    throw value + 1;
  return value;
}
extern "C" int jitTestIdentity(int value) { return value; }

std::mutex &eventMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<int> &events() {
  static std::vector<int> list;
  return list;
}
extern "C" void jitTestRecord(int event) {
  std::lock_guard<std::mutex> guard(eventMutex());
  events().push_back(event);
}

template <class F> TargetAddress addressOf(F *function) {
  return TargetAddress(reinterpret_cast<std::uintptr_t>(function));
}

class JitTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto created = JitBuilder().setCompileThreads(threads()).create();
    ASSERT_TRUE(bool(created)) << describeError(created.takeError());
    jit = std::move(*created);
    jit->session().setFailureReporter([this](ErrorValue failure) {
      std::lock_guard<std::mutex> guard(failuresMutex);
      failures.push_back(describeError(std::move(failure)));
    });
    ResolvedMap hosts;
    auto define = [&](const char *name, TargetAddress address) {
      hosts[jit->mangleAndIntern(name)] =
          ResolvedSymbol{address, SymbolFlags::Exported | SymbolFlags::Callable};
    };
    define("jitTestMul", addressOf(jitTestMul));
    define("jitTestAdd", addressOf(jitTestAdd));
    define("jitTestThrower", addressOf(jitTestThrower));
    define("jitTestIdentity", addressOf(jitTestIdentity));
    define("jitTestRecord", addressOf(jitTestRecord));
    ASSERT_FALSE(bool(jit->mainLibrary().defineAbsolute(std::move(hosts))));
    events().clear();
  }
  void TearDown() override { jit.reset(); }
  virtual unsigned threads() const { return 0; }

  // Moves the maker's module into the JIT.
  void addToJit(ModuleMaker &maker) {
    auto [context, module] = maker.release();
    GuardedContext guarded(std::move(context));
    ErrorValue error =
        jit->addModule(jit->mainLibrary(), GuardedModule(std::move(module), guarded));
    ASSERT_FALSE(bool(error)) << describeError(std::move(error));
  }
  template <class Signature> Signature *lookup(const std::string &name) {
    auto found = jit->lookup(name);
    EXPECT_TRUE(bool(found)) << describeError(found.takeError());
    return found ? reinterpret_cast<Signature *>(std::uintptr_t(found->address))
                 : nullptr;
  }

  std::unique_ptr<JitInstance> jit;
  std::mutex failuresMutex;
  std::vector<std::string> failures;
};

TEST_F(JitTest, MulAddCallsTheHost) {
  ModuleMaker m("demo");
  FnTy *binary = m.fn(m.i(32), {m.i(32), m.i(32)});
  IrFunction *add = m.declare("jitTestAdd", binary);
  IrFunction *mul = m.declare("jitTestMul", binary);
  IrFunction *mulAdd = m.define("mul_add", m.fn(m.i(32), {m.i(32), m.i(32), m.i(32)}));
  CallInstr *t = m.call(mul, {mulAdd->argument(0), mulAdd->argument(1)});
  m.ret(m.call(add, {t, mulAdd->argument(2)}));
  addToJit(m);
  auto *function = lookup<int(int, int, int)>("mul_add");
  ASSERT_NE(function, nullptr);
  EXPECT_EQ(function(3, 4, 5), 17);
}

// A C++ exception thrown by the host passes through two JIT'd frames (one
// of them large enough for stack probes on Windows) to the host code that
// called them.
TEST_F(JitTest, ExceptionsPassThroughJitFrames) {
  ModuleMaker m("exceptions");
  buildThroughFrames(m, "jitTestIdentity", "jitTestThrower");
  addToJit(m);
  auto *function = lookup<int(int)>("outer");
  ASSERT_NE(function, nullptr);
  EXPECT_EQ(function(7), 7);
  int caught = 0;
  try {
    function(41);
  } catch (int thrown) {
    caught = thrown;
  }
  EXPECT_EQ(caught, 42);
}

// Constructors of several priorities run in priority order, once; at-exit
// handlers registered through __cxa_atexit run at deinitialization, before
// the destructors, last registered first.
TEST_F(JitTest, PlatformSupportRunsInitializersAndAtExitHandlers) {
  ModuleMaker m("platform");
  IrType *voidType = m.voidType();
  IrFunction *record = m.declare("jitTestRecord", m.fn(voidType, {m.i(32)}));
  FnTy *handlerType = m.fn(voidType, {m.ptr()});
  PtrTy *handlerPointer = m.ptr(handlerType);
  IrFunction *atexit = m.declare(
      "__cxa_atexit", m.fn(m.i(32), {handlerPointer, m.ptr(), m.ptr()}));
  IrGlobalVariable *dso = m.global("__dso_handle", m.i(8), nullptr);

  auto recorder = [&](const std::string &name, int event, FnTy *type) {
    IrFunction *function = m.define(name, type, Linkage::Internal);
    m.call(record, {m.constant(32, event)});
    m.ret();
    return function;
  };
  FnTy *nullary = m.fn(voidType, {});
  IrFunction *handler1 = recorder("handler1", 91, handlerType);
  IrFunction *handler2 = recorder("handler2", 92, handlerType);
  IrFunction *ctor100 = recorder("ctor100", 1, nullary);
  IrFunction *ctor200 = recorder("ctor200", 2, nullary);
  // The last constructor also registers the two handlers.
  IrFunction *ctor300 = m.define("ctor300", nullary, Linkage::Internal);
  m.call(record, {m.constant(32, 3)});
  m.call(atexit, {handler1, IrConstantNull::get(m.ptr()), dso});
  m.call(atexit, {handler2, IrConstantNull::get(m.ptr()), dso});
  m.ret();
  IrFunction *dtor100 = recorder("dtor100", 11, nullary);
  IrFunction *dtor200 = recorder("dtor200", 12, nullary);

  PtrTy *entryFunction = m.ptr(nullary);
  StructTy *entry =
      literalStructType(m.context(), {m.i(32), entryFunction, m.ptr()});
  auto table = [&](const char *name,
                   std::vector<std::pair<int, IrFunction *>> entries) {
    std::vector<IrConstant *> elements;
    for (auto [priority, function] : entries) {
      IrConstant *fields[] = {m.constant(32, priority), function,
                              IrConstantNull::get(m.ptr())};
      elements.push_back(IrConstantAggregate::getStruct(entry, fields));
    }
    ArrayTy *type = arrayType(entry, elements.size());
    m.global(name, type, IrConstantAggregate::getArray(type, elements),
             Linkage::Appending);
  };
  table("vexa.global_ctors", {{200, ctor200}, {300, ctor300}, {100, ctor100}});
  table("vexa.global_dtors", {{200, dtor200}, {100, dtor100}});
  addToJit(m);

  ASSERT_FALSE(bool(jit->initialize(jit->mainLibrary())));
  EXPECT_EQ(events(), (std::vector<int>{1, 2, 3}));
  ASSERT_FALSE(bool(jit->initialize(jit->mainLibrary())));
  EXPECT_EQ(events(), (std::vector<int>{1, 2, 3})) << "constructors ran twice";
  events().clear();
  ASSERT_FALSE(bool(jit->deinitialize(jit->mainLibrary())));
  EXPECT_EQ(events(), (std::vector<int>{92, 91, 11, 12}));
}

TEST_F(JitTest, CompileFailuresCarryTheBackEndsMessage) {
  ModuleMaker m("bad");
  m.define("bad", m.fn(m.context().floatType(), {}));
  m.ret();
  addToJit(m);
  auto found = jit->lookup("bad");
  ASSERT_FALSE(bool(found));
  ErrorValue failure = found.takeError();
  EXPECT_TRUE(failure.isA<MaterializationFailedError>());
  std::lock_guard<std::mutex> guard(failuresMutex);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "Cannot lower the result type float in function @bad");
}

// Many modules compiled on the task pool, each cloned into a fresh context
// before emission, looked up from several threads at once.
class CompileThreadsTest : public JitTest {
protected:
  unsigned threads() const override { return 4; }
};

TEST_F(CompileThreadsTest, ManyModulesConcurrently) {
  constexpr int Modules = 48;
  for (int k = 0; k < Modules; ++k) {
    ModuleMaker m("module" + std::to_string(k));
    FnTy *binary = m.fn(m.i(32), {m.i(32), m.i(32)});
    IrFunction *add = m.declare("jitTestAdd", binary);
    IrFunction *f = m.define("f" + std::to_string(k), m.fn(m.i(32), {m.i(32)}));
    IrValue *value = f->argument(0);
    for (int c = 0; c < 8; ++c)
      value = m.call(add, {value, m.constant(32, k)});
    m.ret(value);
    addToJit(m);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = t; k < Modules; k += 4) {
        auto found = jit->lookup("f" + std::to_string(k));
        if (!found) {
          ++wrong;
          continue;
        }
        auto *f = reinterpret_cast<int (*)(int)>(std::uintptr_t(found->address));
        if (f(1) != 1 + 8 * k)
          ++wrong;
      }
    });
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
