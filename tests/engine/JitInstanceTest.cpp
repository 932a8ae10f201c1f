// The ready-made JIT: creation with and without a back end, mangling, data
// layouts of added modules, lookups through the whole layer stack, and
// compile threads.
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include "engine/PlatformSupport.h"
#include "support/Host.h"
#include "vexa-c/Core.h"
#include "vexa-c/Jit.h"

#include <atomic>

using namespace vexa;
using namespace vexa::dud;
using namespace vexa::dud::testing;

namespace {

int hostMulAdd(int a, int b, int c) { return a * b + c; }

// Counts its disconnection, so a test can see the session was made and ended.
class CountingControl final : public ProcessControl {
public:
  CountingControl(std::shared_ptr<SymbolNamePool> pool, std::atomic<int> &ends)
      : ProcessControl(std::move(pool), processTriple(), 4096,
                       std::make_unique<ThreadPerTaskDispatcher>()),
        ends_(ends) {}
  ErrorValue disconnect() override {
    ++ends_;
    return ProcessControl::disconnect();
  }

private:
  std::atomic<int> &ends_;
};

TEST(JitCreation, WithoutABackEndFailsAtTheDataLayout) {
  ASSERT_EQ(TargetRegistry::head(), nullptr);
  auto created = JitBuilder().create();
  ASSERT_FALSE(bool(created));
  EXPECT_EQ(failureText(created),
            "Unable to find target for this triple (no targets are registered)");

  // The session was created and then ended and destroyed with the rest.
  std::atomic<int> ends{0};
  auto pool = std::make_shared<SymbolNamePool>();
  JitBuilder builder;
  builder.setProcessControl(std::make_unique<CountingControl>(pool, ends));
  created = builder.create();
  ASSERT_FALSE(bool(created));
  EXPECT_EQ(ends.load(), 1);
  EXPECT_EQ(pool.use_count(), 1);
}

TEST(JitCreation, FailuresOfLaterStepsAreReturned) {
  ScopedFakeTarget target;
  JitBuilder builder;
  builder.setObjectLayerFactory([](JitSession &, const Triple &)
                                    -> ValueOrError<std::unique_ptr<ObjectLayer>> {
    return createMessageError("no object layer today");
  });
  auto created = builder.create();
  ASSERT_FALSE(bool(created));
  EXPECT_EQ(failureText(created), "no object layer today");

  JitBuilder platform = hostBuilder();
  platform.setPlatformSetup([](JitInstance &) { return createMessageError("no platform"); });
  created = platform.create();
  ASSERT_FALSE(bool(created));
  EXPECT_EQ(failureText(created), "no platform");
}

TEST(JitCreation, HostDefaultsAndTheFixedStack) {
  ScopedFakeTarget target;
  auto jit = hostBuilder().create();
  ASSERT_TRUE(bool(jit)) << failureText(jit);
  EXPECT_EQ((*jit)->triple().str(), processTriple());
  EXPECT_EQ((*jit)->dataLayout().stringRepresentation(), hostDataLayout());
  EXPECT_EQ((*jit)->mainLibrary().name(), "main");
  EXPECT_EQ((*jit)->globalPrefix(), 0);
  EXPECT_EQ((*jit)->compilePool(), nullptr);
  EXPECT_FALSE((*jit)->initHelperTransformLayer().cloneOnEmit());
  EXPECT_NE(dynamic_cast<GenericVXJITIRPlatformSupport *>((*jit)->platformSupport()), nullptr);
}

TEST(JitMangling, PrefixByDataLayout) {
  ScopedFakeTarget target;
  struct Case {
    const char *layout;
    char prefix;
    const char *name;
    const char *mangled;
  };
  const Case cases[] = {
      {"e-m:w-p:64:64", 0, "mul", "mul"},
      {"e-m:w-p:64:64", 0, "?decorated", "?decorated"},
      {"e-m:x-p:32:32", '_', "mul", "_mul"},
      {"e-m:x-p:32:32", '_', "?decorated", "?decorated"},
      {"e-m:o-p:64:64", '_', "mul", "_mul"},
      {"e-m:o-p:64:64", '_', "\x01verbatim", "verbatim"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.layout);
    JitBuilder builder = hostBuilder();
    builder.setDataLayout(DataLayout(c.layout));
    auto jit = builder.create();
    ASSERT_TRUE(bool(jit)) << failureText(jit);
    EXPECT_EQ((*jit)->globalPrefix(), c.prefix);
    EXPECT_EQ((*jit)->mangle(c.name), c.mangled);
    PooledName interned = (*jit)->mangleAndIntern(c.name);
    EXPECT_EQ(interned.text(), c.mangled);
    EXPECT_EQ(interned, (*jit)->session().intern(c.mangled));
  }
}

class JitWithHostObjects : public ::testing::Test {
protected:
  void SetUp() override {
    FakeObjects::instance().setFallback(*readFixture("mul_add"));
    HostObjectLayer::defineFunction("mul_add", &hostMulAdd);
    auto created = hostBuilder(&layer).create();
    ASSERT_TRUE(bool(created)) << failureText(created);
    jit = std::move(*created);
    failures.attach(jit->session());
  }
  void TearDown() override {
    jit.reset();
    HostObjectLayer::reset();
  }

  ScopedFakeTarget target;
  HostObjectLayer *layer = nullptr;
  std::unique_ptr<JitInstance> jit;
  ReportedFailures failures;
};

TEST_F(JitWithHostObjects, ModuleLayoutIsFilledInOrChecked) {
  std::string given;
  jit->compileLayer().setCompiledCallback([&](MaterializationResponsibility &, GuardedModule m) {
    m.withModule([&](IrModule *module) { given = module->dataLayout().stringRepresentation(); });
  });
  ASSERT_FALSE(bool(jit->addModule(jit->mainLibrary(),
                                   guardedModule("plain", [](IrModule &m) { buildMulAdd(m); }))));
  auto found = jit->lookup("mul_add");
  ASSERT_TRUE(bool(found)) << failureText(found);
  EXPECT_EQ(found->address, TargetAddress(reinterpret_cast<std::uintptr_t>(&hostMulAdd)));
  EXPECT_EQ(given, hostDataLayout());

  ErrorValue refused = jit->addModule(jit->mainLibrary(), guardedModule("other", [](IrModule &m) {
    m.setDataLayout("E-m:e-p:32:32");
    buildMulAdd(m, "other");
  }));
  EXPECT_EQ(failureText(std::move(refused)),
            "Added modules have incompatible data layouts: E-m:e-p:32:32 (module) vs " +
                hostDataLayout() + " (jit)");
  EXPECT_FALSE(jit->mainLibrary().symbolInfo(jit->mangleAndIntern("other")).has_value());
  EXPECT_EQ(failureText(jit->addModule(jit->mainLibrary(), GuardedModule())),
            "Cannot add a null module");
}

TEST_F(JitWithHostObjects, LookupsOfMissingAndFailedNames) {
  auto missing = jit->lookup("nowhere");
  ASSERT_FALSE(bool(missing));
  EXPECT_EQ(failureText(missing), "Symbols not found: [ nowhere ]");

  // A module whose object cannot be made fails its symbols; the cause goes
  // to the failure reporter.
  FakeMachine::refuseEmission = true;
  ASSERT_FALSE(bool(jit->addModule(jit->mainLibrary(),
                                   guardedModule("bad", [](IrModule &m) { buildMulAdd(m); }))));
  auto failed = jit->lookup("mul_add");
  ASSERT_FALSE(bool(failed));
  EXPECT_EQ(failureText(failed), "Failed to materialize symbols: { (main, { mul_add }) }");
  EXPECT_EQ(failures.get(), std::vector<std::string>{"Target does not support MC emission"});
}

TEST_F(JitWithHostObjects, TrackersRemoveTheirModules) {
  TrackerRef tracker = jit->mainLibrary().createResourceTracker();
  ASSERT_FALSE(bool(jit->addModule(tracker, guardedModule("m", [](IrModule &m) { buildMulAdd(m); }))));
  ASSERT_TRUE(bool(jit->lookup("mul_add")));
  ASSERT_FALSE(bool(tracker->remove()));
  EXPECT_FALSE(bool(jit->lookup("mul_add")));
  // A defunct tracker takes nothing more.
  EXPECT_TRUE(bool(jit->addModule(tracker, guardedModule("n", [](IrModule &m) { buildMulAdd(m); }))));
  // The name can be added again under a new tracker.
  ASSERT_FALSE(bool(jit->addModule(jit->mainLibrary(),
                                   guardedModule("again", [](IrModule &m) { buildMulAdd(m); }))));
  EXPECT_TRUE(bool(jit->lookup("mul_add")));
}

TEST(JitCompileThreads, ModulesAreClonedAndCompiledOnThePool) {
  ScopedFakeTarget target;
  FakeObjects::instance().setFallback(*readFixture("mul_add"));
  HostObjectLayer::defineFunction("mul_add", &hostMulAdd);
  JitBuilder builder = hostBuilder();
  builder.setCompileThreads(2);
  auto created = builder.create();
  ASSERT_TRUE(bool(created)) << failureText(created);
  JitInstance &jit = **created;
  ASSERT_NE(jit.compilePool(), nullptr);
  EXPECT_TRUE(jit.initHelperTransformLayer().cloneOnEmit());

  GuardedModule module = guardedModule("threaded", [](IrModule &m) { buildMulAdd(m); });
  GuardedContext original = module.context();
  std::atomic<bool> sameContext{true};
  std::atomic<bool> onCaller{true};
  std::thread::id caller = std::this_thread::get_id();
  jit.compileLayer().setCompiledCallback([&](MaterializationResponsibility &, GuardedModule m) {
    sameContext = m.context() == original;
    onCaller = std::this_thread::get_id() == caller;
  });
  ASSERT_FALSE(bool(jit.addModule(jit.mainLibrary(), std::move(module))));
  auto found = jit.lookup("mul_add");
  ASSERT_TRUE(bool(found)) << failureText(found);
  EXPECT_FALSE(sameContext.load());
  EXPECT_FALSE(onCaller.load());
  HostObjectLayer::reset();
}

} // namespace

namespace {

// The C interface refuses a module that would be used under the wrong lock
// (and destroyed twice: once by its own context, once as a guarded module).
TEST(JitCApiDeathTest, GuardedModuleMustComeFromTheGuardedContext) {
  VexaGuardedContextRef guarded = VexaCreateGuardedContext();
  VexaContextRef other = VexaContextCreate();
  VexaModuleRef module = VexaCreateModuleInContext("m", other);
  EXPECT_DEATH(VexaCreateGuardedModule(module, guarded),
               "VEXA ERROR: VexaCreateGuardedModule: the module was not created in the "
               "guarded context's IR context");
  EXPECT_DEATH(VexaCreateGuardedModule(nullptr, guarded),
               "VEXA ERROR: VexaCreateGuardedModule: null module handle");
  EXPECT_DEATH(VexaCreateGuardedModule(module, nullptr),
               "VEXA ERROR: VexaCreateGuardedModule: null guarded context handle");
  VexaContextDispose(other);
  VexaDisposeGuardedContext(guarded);
}

} // namespace
