// The whole layer stack with real code: IR modules compiled by the fake
// target into prepared objects (ELF natively, COFF in the Windows build),
// loaded by the object loader into this process and called.
#include "EngineTestSupport.h"

#include "jit/Generators.h"
#include "loader/ObjectLoadLayer.h"
#include "loader/SectionMemoryManager.h"
#include "tests/loader/LoaderTestSupport.h"

#include <gtest/gtest.h>

using namespace vexa;
using namespace vexa::dud;
using namespace vexa::dud::testing;
using vexa::test::protectionAt;

namespace {

int hostAdd(int a, int b) { return a + b; }
int hostMul(int a, int b) { return a * b; }

std::mutex recordedMutex;
std::vector<int> recorded;
void hostRecord(int value) {
  std::lock_guard<std::mutex> guard(recordedMutex);
  recorded.push_back(value);
}
std::vector<int> takeRecorded() {
  std::lock_guard<std::mutex> guard(recordedMutex);
  return std::exchange(recorded, {});
}

TargetAddress hostAddress(const void *function) {
  return TargetAddress(reinterpret_cast<std::uintptr_t>(function));
}

class LayerStack : public ::testing::Test {
protected:
  void SetUp() override {
    auto &objects = FakeObjects::instance();
    for (auto [key, fixture] : std::initializer_list<std::pair<const char *, const char *>>{
             {"mul_add", "mul_add"},
             {"ping", "ping"},
             {"pong", "pong"},
             {"count_chars", "process_call"},
             {"first", "claim"},
             {"__dud_deinit_func.ctors,__dud_init_func.ctors,ctor_high,ctor_low,dtor_fn",
              "ctors"},
             {"__cxa_atexit", "platform_runtime"},
             {"__dso_handle,__vxjit_run_atexits", "platform_library"},
             {"__cxa_atexit,__dso_handle,__vxjit_run_atexits", "platform_full"},
         }) {
      std::optional<Bytes> bytes = readFixture(fixture);
      ASSERT_TRUE(bytes.has_value()) << fixture;
      objects.add(key, std::move(*bytes));
    }
    auto created = JitBuilder().create();
    ASSERT_TRUE(bool(created)) << failureText(created);
    jit = std::move(*created);
    failures.attach(jit->session());
  }
  void TearDown() override { jit.reset(); }

  JitLibrary &main() { return jit->mainLibrary(); }
  ObjectLoadLayer &loader() { return static_cast<ObjectLoadLayer &>(jit->objectLayer()); }
  void defineHost(JitLibrary &library, const char *name, const void *function) {
    ResolvedMap symbols;
    symbols[jit->mangleAndIntern(name)] =
        ResolvedSymbol{hostAddress(function), SymbolFlags(SymbolFlags::Exported | SymbolFlags::Callable)};
    ASSERT_FALSE(bool(library.defineAbsolute(std::move(symbols))));
  }
  template <class Signature> Signature *function(JitLibrary &library, const char *name) {
    auto found = jit->lookup(library, name);
    EXPECT_TRUE(bool(found)) << name << ": " << failureText(found);
    return found ? reinterpret_cast<Signature *>(std::uintptr_t(found->address)) : nullptr;
  }
  // A module defining `name` as a function of `parameters` i32 arguments
  // that returns i32, and declaring `callees` (the object does the rest).
  GuardedModule module(const std::string &identifier, const std::string &name,
                       unsigned parameters, std::vector<std::string> callees = {}) {
    return guardedModule(identifier, [&](IrModule &m) {
      IrContext &c = m.context();
      std::vector<IrType *> types(parameters, c.int32Type());
      FnTy *type = functionType(c.int32Type(), types, false);
      for (const std::string &callee : callees)
        IrFunction::create(type, Linkage::External, callee, m);
      IrFunction *f = IrFunction::create(type, Linkage::External, name, m);
      InstrBuilder builder(c);
      builder.positionAtEnd(*IrBlock::create(c, "entry", f));
      builder.createRet(IrConstantInt::get(c.int32Type(), 0));
    });
  }

  ScopedFakeTarget target;
  std::unique_ptr<JitInstance> jit;
  ReportedFailures failures;
};

// Tests whose objects are loaded and run.
class LoadedStack : public LayerStack {
protected:
  void SetUp() override {
    if (!hostObjectsLoad())
      GTEST_SKIP() << "COFF objects cannot be loaded yet (there is no COFF x86-64 "
                      "loader); the layer stack runs natively with ELF objects";
    LayerStack::SetUp();
  }
};

TEST_F(LayerStack, NamesNotFoundAndModulesThatDoNotCompile) {
  auto missing = jit->lookup("nowhere");
  ASSERT_FALSE(bool(missing));
  EXPECT_EQ(failureText(missing), "Symbols not found: [ nowhere ]");
  // The fake target has no object for this module and writes nothing.
  ASSERT_FALSE(bool(jit->addModule(main(), module("unknown", "unknown_function", 0))));
  auto failed = jit->lookup("unknown_function");
  ASSERT_FALSE(bool(failed));
  EXPECT_EQ(failureText(failed), "Failed to materialize symbols: { (main, { unknown_function }) }");
  EXPECT_EQ(failures.get(),
            std::vector<std::string>{"The file was not recognized as a valid object file"});
}

TEST_F(LoadedStack, ModuleIsCompiledLoadedAndCalled) {
  defineHost(main(), "add", reinterpret_cast<const void *>(&hostAdd));
  defineHost(main(), "mul", reinterpret_cast<const void *>(&hostMul));
  ASSERT_FALSE(bool(jit->addModule(main(), guardedModule("demo", [](IrModule &m) { buildMulAdd(m); }))));
  auto *mulAdd = function<int(int, int, int)>(main(), "mul_add");
  ASSERT_NE(mulAdd, nullptr);
  EXPECT_EQ(mulAdd(3, 4, 5), 17);
  EXPECT_EQ(protectionAt(hostAddress(reinterpret_cast<const void *>(mulAdd))), "r-x");
  EXPECT_TRUE(failures.get().empty());
}

TEST_F(LoadedStack, TwoModulesCallEachOther) {
  ASSERT_FALSE(bool(jit->addModule(main(), module("ping", "ping", 1, {"pong"}))));
  ASSERT_FALSE(bool(jit->addModule(main(), module("pong", "pong", 1, {"ping"}))));
  auto *ping = function<int(int)>(main(), "ping");
  ASSERT_NE(ping, nullptr);
  // ping(3) = pong(2) + 1 = ping(1) + 11 = pong(0) + 12 = 212.
  EXPECT_EQ(ping(3), 212);
  auto *pong = function<int(int)>(main(), "pong");
  ASSERT_NE(pong, nullptr);
  EXPECT_EQ(pong(0), 200);
}

TEST_F(LoadedStack, ObjectFilesAddedAsTheyAre) {
  ASSERT_FALSE(bool(jit->addObjectFile(main(), ObjectBuffer::copyOf(*readFixture("ping"), "ping.o"))));
  ASSERT_FALSE(bool(jit->addObjectFile(main(), ObjectBuffer::copyOf(*readFixture("pong"), "pong.o"))));
  auto *ping = function<int(int)>(main(), "ping");
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping(1), 201);
  EXPECT_EQ(failureText(jit->addObjectFile(main(), nullptr)), "Cannot add a null object");
}

TEST_F(LoadedStack, OutsideNamesFromTheProcess) {
  auto generator = ProcessSymbolsGenerator::forProcess(jit->globalPrefix());
  ASSERT_TRUE(bool(generator));
  main().attachGenerator(std::shared_ptr<DefinitionGenerator>(std::move(*generator)));
  ASSERT_FALSE(bool(jit->addModule(main(), guardedModule("process", [](IrModule &m) {
    IrContext &c = m.context();
    FnTy *type = functionType(c.int64Type(), {pointerType(c.int8Type())}, false);
    IrFunction *f = IrFunction::create(type, Linkage::External, "count_chars", m);
    InstrBuilder builder(c);
    builder.positionAtEnd(*IrBlock::create(c, "entry", f));
    builder.createRet(IrConstantInt::get(c.int64Type(), 0));
  }))));
  auto *countChars = function<long(const char *)>(main(), "count_chars");
  ASSERT_NE(countChars, nullptr);
  EXPECT_EQ(countChars("hello"), 5);
}

TEST_F(LoadedStack, OutsideNamesFoundNowhere) {
  // "add" and "mul" exist nowhere: the object cannot be linked, its symbols
  // fail, and it keeps no memory.
  TrackerRef tracker = main().createResourceTracker();
  ASSERT_FALSE(bool(jit->addModule(tracker, guardedModule("demo", [](IrModule &m) { buildMulAdd(m); }))));
  auto failed = jit->lookup("mul_add");
  ASSERT_FALSE(bool(failed));
  EXPECT_EQ(failureText(failed), "Failed to materialize symbols: { (main, { mul_add }) }");
  std::vector<std::string> reported = failures.get();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].rfind("Symbols not found: [ ", 0), 0u) << reported[0];
  EXPECT_NE(reported[0].find("add"), std::string::npos);
  EXPECT_NE(reported[0].find("mul"), std::string::npos);
  EXPECT_EQ(loader().heldObjects(tracker->key()), 0u);
}

TEST_F(LoadedStack, RemovingTheTrackerUnmapsTheCode) {
  TrackerRef tracker = main().createResourceTracker();
  ASSERT_FALSE(bool(jit->addModule(tracker, module("ping", "ping", 1, {"pong"}))));
  ASSERT_FALSE(bool(jit->addModule(tracker, module("pong", "pong", 1, {"ping"}))));
  auto *ping = function<int(int)>(main(), "ping");
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping(0), 100);
  TargetAddress code = hostAddress(reinterpret_cast<const void *>(ping));
  EXPECT_EQ(protectionAt(code), "r-x");
  EXPECT_EQ(loader().heldObjects(tracker->key()), 2u);

  ASSERT_FALSE(bool(tracker->remove()));
  EXPECT_EQ(loader().heldObjects(tracker->key()), 0u);
  EXPECT_EQ(protectionAt(code), "");
  EXPECT_FALSE(bool(jit->lookup("ping")));
}

TEST_F(LoadedStack, ConstructorsDestructorsAndAtExitHandlers) {
  takeRecorded();
  // The process's C library has its own "__cxa_atexit" and the program its
  // own "__dso_handle"; the JIT's must win.
  auto generator = ProcessSymbolsGenerator::forProcess(jit->globalPrefix());
  ASSERT_TRUE(bool(generator));
  main().attachGenerator(std::shared_ptr<DefinitionGenerator>(std::move(*generator)));
  auto other = jit->session().createLibrary("other");
  ASSERT_TRUE(bool(other));
  auto otherGenerator = ProcessSymbolsGenerator::forProcess(jit->globalPrefix());
  ASSERT_TRUE(bool(otherGenerator));
  (*other)->attachGenerator(std::shared_ptr<DefinitionGenerator>(std::move(*otherGenerator)));

  for (JitLibrary *library : {&main(), other->get()}) {
    SCOPED_TRACE(library->name());
    defineHost(*library, "record", reinterpret_cast<const void *>(&hostRecord));
    ASSERT_FALSE(bool(jit->addModule(*library, guardedModule("ctors", [](IrModule &m) {
      IrFunction *low = defineVoidFunction(m, "ctor_low");
      IrFunction *high = defineVoidFunction(m, "ctor_high");
      IrFunction *dtor = defineVoidFunction(m, "dtor_fn");
      addInitializerTable(m, "vexa.global_ctors", {{200, high}, {100, low}});
      addInitializerTable(m, "vexa.global_dtors", {{0, dtor}});
    }))));
    ASSERT_FALSE(bool(jit->initialize(*library)));
    EXPECT_EQ(takeRecorded(), (std::vector<int>{100, 200}));
    ASSERT_FALSE(bool(jit->initialize(*library)));
    EXPECT_TRUE(takeRecorded().empty());
    // The handlers ctor_low registered, newest first, then the destructor.
    ASSERT_FALSE(bool(jit->deinitialize(*library)));
    EXPECT_EQ(takeRecorded(), (std::vector<int>{2, 1, -1}));
    ASSERT_FALSE(bool(jit->deinitialize(*library)));
    EXPECT_TRUE(takeRecorded().empty());
    // The object's static handler is its own business.
    EXPECT_FALSE(bool(jit->lookup(*library, "at_exit_handler")));
  }
  EXPECT_TRUE(failures.get().empty()) << failures.get()[0];
}

} // namespace
