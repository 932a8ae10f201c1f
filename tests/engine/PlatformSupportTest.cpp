// The IR platform support on top of the host object layer: its runtime
// symbols and modules, constructor scraping, initialize / deinitialize and
// the at-exit registry. (Real JIT'd code runs it in LayerStackTest.)
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include "engine/PlatformSupport.h"
#include "ir/AsmWriter.h"
#include "jit/Generators.h"

#include <algorithm>

using namespace vexa;
using namespace vexa::dud;
using namespace vexa::dud::testing;

namespace {

// What the host functions below did, in order.
std::mutex eventsMutex;
std::vector<std::string> events;
void note(const std::string &event) {
  std::lock_guard<std::mutex> guard(eventsMutex);
  events.push_back(event);
}
std::vector<std::string> takeEvents() {
  std::lock_guard<std::mutex> guard(eventsMutex);
  return std::exchange(events, {});
}

GenericVXJITIRPlatformSupport *support = nullptr;
std::uint64_t hostDso = 0;

void atExitHandler(void *context) { note("atexit " + std::to_string(reinterpret_cast<std::uintptr_t>(context))); }
int hostCxaAtExit(void (*function)(void *), void *context, void *dso) {
  return GenericVXJITIRPlatformSupport::registerAtExit(support, function, context, dso);
}
void hostRunAtExits() { GenericVXJITIRPlatformSupport::runAtExits(support, &hostDso); }
void hostInitCtors() {
  note("init ctors");
  hostCxaAtExit(atExitHandler, reinterpret_cast<void *>(1), &hostDso);
  hostCxaAtExit(atExitHandler, reinterpret_cast<void *>(2), &hostDso);
}
void hostDeinitCtors() { note("deinit ctors"); }
void hostNothing() {}
template <int N> void hostInit() { note("init " + std::to_string(N)); }
template <int N> void hostDeinit() { note("deinit " + std::to_string(N)); }

class PlatformTest : public ::testing::Test {
protected:
  void SetUp() override {
    takeEvents();
    FakeObjects::instance().setFallback(*readFixture("mul_add"));
    HostObjectLayer::defineFunction("__cxa_atexit", &hostCxaAtExit);
    HostObjectLayer::define("__dso_handle", TargetAddress(reinterpret_cast<std::uintptr_t>(&hostDso)));
    HostObjectLayer::defineFunction("__vxjit_run_atexits", &hostRunAtExits);
    for (const char *name : {"ctor_low", "ctor_high", "dtor_fn"})
      HostObjectLayer::defineFunction(name, &hostNothing);
    HostObjectLayer::defineFunction("__dud_init_func.ctors", &hostInitCtors);
    HostObjectLayer::defineFunction("__dud_deinit_func.ctors", &hostDeinitCtors);
    auto created = hostBuilder().create();
    ASSERT_TRUE(bool(created)) << failureText(created);
    jit = std::move(*created);
    support = static_cast<GenericVXJITIRPlatformSupport *>(jit->platformSupport());
    failures.attach(jit->session());
    jit->compileLayer().setCompiledCallback([this](MaterializationResponsibility &, GuardedModule m) {
      m.withModule([&](IrModule *module) {
        std::lock_guard<std::mutex> guard(compiledMutex);
        compiled[module->identifier()].push_back(moduleText(*module));
      });
    });
  }
  void TearDown() override {
    jit.reset();
    support = nullptr;
    HostObjectLayer::reset();
  }

  TargetAddress address(JitLibrary &library, const char *name) {
    auto found = jit->lookup(library, name);
    EXPECT_TRUE(bool(found)) << name << ": " << failureText(found);
    return found ? found->address : 0;
  }
  GuardedModule ctorModule(const std::string &identifier) {
    return guardedModule(identifier, [](IrModule &m) {
      IrFunction *low = defineVoidFunction(m, "ctor_low");
      IrFunction *high = defineVoidFunction(m, "ctor_high");
      IrFunction *dtor = defineVoidFunction(m, "dtor_fn");
      addInitializerTable(m, "vexa.global_ctors", {{200, high}, {100, low}, {150, nullptr}});
      addInitializerTable(m, "vexa.global_dtors", {{0, dtor}});
    });
  }

  ScopedFakeTarget target;
  std::unique_ptr<JitInstance> jit;
  ReportedFailures failures;
  std::mutex compiledMutex;
  std::map<std::string, std::vector<std::string>> compiled;
};

template <class F> TargetAddress addressOf(F *function) {
  return TargetAddress(reinterpret_cast<std::uintptr_t>(function));
}

TEST_F(PlatformTest, RuntimeSymbolsOfTheMainLibrary) {
  JitLibrary &main = jit->mainLibrary();
  EXPECT_EQ(address(main, "__vxjit.platform_support_instance"),
            TargetAddress(reinterpret_cast<std::uintptr_t>(support)));
  EXPECT_EQ(address(main, "__vxjit.cxa_atexit_helper"),
            addressOf(&GenericVXJITIRPlatformSupport::registerAtExit));
  EXPECT_EQ(address(main, "__vxjit.run_atexits_helper"),
            addressOf(&GenericVXJITIRPlatformSupport::runAtExits));
  EXPECT_EQ(main.symbolInfo(jit->mangleAndIntern("__vxjit.platform_support_instance"))
                ->entry.flags.generic(),
            unsigned(SymbolFlags::Exported));

  // Both runtime modules are compiled on first use of their symbols.
  EXPECT_EQ(address(main, "__cxa_atexit"), addressOf(&hostCxaAtExit));
  EXPECT_EQ(address(main, "__vxjit_run_atexits"), addressOf(&hostRunAtExits));
  ASSERT_EQ(compiled["__standard_lib"].size(), 2u);
  std::string text = compiled["__standard_lib"][0] + compiled["__standard_lib"][1];
  for (const char *line : {
           "%vxjit.GenericVXJITIRPlatformSupport = type opaque",
           "@__vxjit.platform_support_instance = external constant "
           "%vxjit.GenericVXJITIRPlatformSupport",
           "declare i32 @__vxjit.cxa_atexit_helper(%vxjit.GenericVXJITIRPlatformSupport*, "
           "void (i8*)*, i8*, i8*)",
           "define i32 @__cxa_atexit(void (i8*)* %0, i8* %1, i8* %2) {",
           "call i32 @__vxjit.cxa_atexit_helper(%vxjit.GenericVXJITIRPlatformSupport* "
           "@__vxjit.platform_support_instance, void (i8*)* %0, i8* %1, i8* %2)",
           "declare void @__vxjit.run_atexits_helper(%vxjit.GenericVXJITIRPlatformSupport*, i64*)",
           "define hidden void @__vxjit_run_atexits() {",
           "call void @__vxjit.run_atexits_helper(%vxjit.GenericVXJITIRPlatformSupport* "
           "@__vxjit.platform_support_instance, i64* @__dso_handle)",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  std::string dso = "@__dso_handle = constant i64 " +
                    std::to_string(reinterpret_cast<std::uintptr_t>(&main));
  EXPECT_NE(text.find(dso), std::string::npos) << text;
}

TEST_F(PlatformTest, ConstructorTablesBecomeInitAndDeinitFunctions) {
  ASSERT_FALSE(bool(jit->addModule(jit->mainLibrary(), ctorModule("ctors"))));
  PooledName init = jit->session().intern("$.ctors.__inits.0");
  ASSERT_TRUE(jit->mainLibrary().symbolInfo(init).has_value());
  ASSERT_FALSE(bool(jit->initialize(jit->mainLibrary())));
  ASSERT_EQ(compiled["ctors"].size(), 1u);
  const std::string &text = compiled["ctors"][0];
  // Priority order, the null entry skipped; the tables are gone.
  EXPECT_NE(text.find("define hidden void @__dud_init_func.ctors() {\n"
                      "entry:\n"
                      "  call void @ctor_low()\n"
                      "  call void @ctor_high()\n"
                      "  ret void\n"
                      "}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("define hidden void @__dud_deinit_func.ctors() {\n"
                      "entry:\n"
                      "  call void @dtor_fn()\n"
                      "  ret void\n"
                      "}"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("vexa.global_ctors"), std::string::npos) << text;
  EXPECT_EQ(text.find("vexa.global_dtors"), std::string::npos) << text;
  EXPECT_TRUE(failures.get().empty());
}

TEST_F(PlatformTest, EntriesThatAreNoFunctionsAreSkipped) {
  ASSERT_FALSE(bool(jit->addModule(jit->mainLibrary(), guardedModule("odd", [](IrModule &m) {
    IrContext &c = m.context();
    IntTy *i32 = c.int32Type();
    PtrTy *bytePointer = pointerType(c.int8Type());
    // { i32, i8*, i8* } entries naming a variable and a null, and an entry
    // that is not a record at all (an all-zero table element).
    IrGlobalVariable *data =
        IrGlobalVariable::create(m, c.int8Type(), false, Linkage::External,
                                 IrConstantInt::get(c.int8Type(), 0), "data");
    StructTy *entry = literalStructType(c, {i32, bytePointer, bytePointer});
    IrConstant *fields[] = {IrConstantInt::get(i32, 1), data, IrConstantNull::get(bytePointer)};
    IrConstant *nulls[] = {IrConstantInt::get(i32, 2), IrConstantNull::get(bytePointer),
                           IrConstantNull::get(bytePointer)};
    IrConstant *entries[] = {IrConstantAggregate::getStruct(entry, fields),
                             IrConstantAggregate::getStruct(entry, nulls)};
    ArrayTy *table = arrayType(entry, 2);
    IrGlobalVariable::create(m, table, false, Linkage::Appending,
                             IrConstantAggregate::getArray(table, entries), "vexa.global_ctors");
  }))));
  HostObjectLayer::define("data", 0x1000);
  HostObjectLayer::defineFunction("__dud_init_func.odd", &hostInit<7>);
  ASSERT_FALSE(bool(jit->initialize(jit->mainLibrary())));
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"init 7"});
  EXPECT_NE(compiled["odd"][0].find("define hidden void @__dud_init_func.odd() {\n"
                                    "entry:\n"
                                    "  ret void\n"),
            std::string::npos)
      << compiled["odd"][0];
}

TEST_F(PlatformTest, InitializersAndAtExitHandlersRunOnce) {
  ASSERT_FALSE(bool(jit->addModule(jit->mainLibrary(), ctorModule("ctors"))));
  ASSERT_FALSE(bool(jit->initialize(jit->mainLibrary())));
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"init ctors"});
  ASSERT_FALSE(bool(jit->initialize(jit->mainLibrary())));
  EXPECT_TRUE(takeEvents().empty());

  // At-exit handlers first, newest first; then the destructors.
  ASSERT_FALSE(bool(jit->deinitialize(jit->mainLibrary())));
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"atexit 2", "atexit 1", "deinit ctors"}));
  ASSERT_FALSE(bool(jit->deinitialize(jit->mainLibrary())));
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(PlatformTest, OrderOfAddingDecidesAcrossModules) {
  auto module = [](int n) {
    return guardedModule("m" + std::to_string(n), [n](IrModule &m) {
      IrFunction *f = defineVoidFunction(m, "f" + std::to_string(n));
      addInitializerTable(m, "vexa.global_ctors", {{1, f}});
      addInitializerTable(m, "vexa.global_dtors", {{1, f}});
    });
  };
  void (*inits[])() = {&hostInit<0>, &hostInit<1>, &hostInit<2>, &hostInit<3>, &hostInit<4>,
                       &hostInit<5>};
  void (*deinits[])() = {&hostDeinit<0>, &hostDeinit<1>, &hostDeinit<2>, &hostDeinit<3>,
                         &hostDeinit<4>, &hostDeinit<5>};
  std::vector<std::string> expectedInit, expectedDeinit;
  for (int n = 0; n < 6; ++n) {
    std::string suffix = std::to_string(n);
    HostObjectLayer::defineFunction("f" + suffix, &hostNothing);
    HostObjectLayer::defineFunction("__dud_init_func.m" + suffix, inits[n]);
    HostObjectLayer::defineFunction("__dud_deinit_func.m" + suffix, deinits[n]);
    ASSERT_FALSE(bool(jit->addModule(jit->mainLibrary(), module(n))));
    expectedInit.push_back("init " + suffix);
    expectedDeinit.insert(expectedDeinit.begin(), "deinit " + suffix);
  }
  ASSERT_FALSE(bool(jit->initialize(jit->mainLibrary())));
  EXPECT_EQ(takeEvents(), expectedInit);
  ASSERT_FALSE(bool(jit->deinitialize(jit->mainLibrary())));
  EXPECT_EQ(takeEvents(), expectedDeinit);
}

TEST_F(PlatformTest, SearchOrderIsInitializedDepthFirstFromTheEnd) {
  auto other = jit->session().createLibrary("other");
  ASSERT_TRUE(bool(other));
  JitLibrary &main = jit->mainLibrary();
  main.setSearchOrder({{LibraryRef(&main), LibraryMatch::AllSymbols},
                       {*other, LibraryMatch::AllSymbols}});
  HostObjectLayer::defineFunction("g", &hostNothing);
  HostObjectLayer::defineFunction("__dud_init_func.in_main", &hostInit<1>);
  HostObjectLayer::defineFunction("__dud_init_func.in_other", &hostInit<2>);
  for (auto [library, name] : {std::pair<JitLibrary *, const char *>{&main, "in_main"},
                               {other->get(), "in_other"}})
    ASSERT_FALSE(bool(jit->addModule(*library, guardedModule(name, [](IrModule &m) {
      addInitializerTable(m, "vexa.global_ctors", {{1, defineVoidFunction(m, "g")}});
    }))));
  ASSERT_FALSE(bool(jit->initialize(main)));
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"init 2", "init 1"}));
}

TEST_F(PlatformTest, FailedLookupCallsNothing) {
  ASSERT_FALSE(bool(jit->addModule(jit->mainLibrary(), guardedModule("broken", [](IrModule &m) {
    addInitializerTable(m, "vexa.global_ctors", {{1, defineVoidFunction(m, "ctor_low")}});
  }))));
  // No host address for "__dud_init_func.broken": the module fails.
  ErrorValue failure = jit->initialize(jit->mainLibrary());
  EXPECT_TRUE(bool(failure));
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_EQ(failures.get(),
            std::vector<std::string>{"no host address for __dud_init_func.broken"});
}

TEST_F(PlatformTest, EveryLibraryGetsItsOwnAtExitPlumbing) {
  auto created = jit->session().createLibrary("other");
  ASSERT_TRUE(bool(created));
  JitLibrary &other = **created;
  // A process generator that would answer "__cxa_atexit" and "__dso_handle"
  // from the C library must not be asked for them.
  auto generator = ProcessSymbolsGenerator::forProcess(jit->globalPrefix());
  ASSERT_TRUE(bool(generator));
  other.attachGenerator(std::shared_ptr<DefinitionGenerator>(std::move(*generator)));
  EXPECT_EQ(address(other, "__cxa_atexit"), addressOf(&hostCxaAtExit));
  EXPECT_EQ(address(other, "__dso_handle"), TargetAddress(reinterpret_cast<std::uintptr_t>(&hostDso)));
  EXPECT_EQ(address(other, "__vxjit.platform_support_instance"),
            TargetAddress(reinterpret_cast<std::uintptr_t>(support)));
  EXPECT_EQ(address(other, "__vxjit.cxa_atexit_helper"),
            addressOf(&GenericVXJITIRPlatformSupport::registerAtExit));
  std::string dso = "@__dso_handle = constant i64 " +
                    std::to_string(reinterpret_cast<std::uintptr_t>(&other));
  ASSERT_EQ(compiled["__standard_lib"].size(), 1u);
  EXPECT_NE(compiled["__standard_lib"][0].find(dso), std::string::npos);
}

TEST(AtExitRegistry, ReverseOrderOncePerHandle) {
  takeEvents();
  int handleA = 0, handleB = 0;
  ScopedFakeTarget target;
  auto jit = hostBuilder().create();
  ASSERT_TRUE(bool(jit));
  support = static_cast<GenericVXJITIRPlatformSupport *>((*jit)->platformSupport());
  using Support = GenericVXJITIRPlatformSupport;
  EXPECT_EQ(Support::registerAtExit(support, atExitHandler, reinterpret_cast<void *>(1), &handleA), 0);
  Support::registerAtExit(support, atExitHandler, reinterpret_cast<void *>(2), &handleA);
  Support::registerAtExit(support, atExitHandler, reinterpret_cast<void *>(3), &handleB);
  Support::runAtExits(support, &handleA);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"atexit 2", "atexit 1"}));
  Support::runAtExits(support, &handleA);
  EXPECT_TRUE(takeEvents().empty());
  Support::runAtExits(support, &handleB);
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"atexit 3"});

  // A handler may register more handlers while the list runs (the registry
  // is not locked then); they wait for the next run.
  static int handleC = 0;
  Support::registerAtExit(support, [](void *) {
    note("outer");
    Support::registerAtExit(support, atExitHandler, reinterpret_cast<void *>(9), &handleC);
  }, nullptr, &handleC);
  Support::runAtExits(support, &handleC);
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"outer"});
  Support::runAtExits(support, &handleC);
  EXPECT_EQ(takeEvents(), std::vector<std::string>{"atexit 9"});
  support = nullptr;
}

} // namespace
