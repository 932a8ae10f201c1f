// The ready-made JIT with the x86-64 back end: modules really compiled,
// loaded and run, static constructors and destructors included (the
// platform support's runtime modules are compiled by the back end too).
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

using namespace vexa;
using namespace vexa::dud;
using namespace vexa::dud::testing;

namespace {

int hostAdd(int a, int b) { return a + b; }
int hostMul(int a, int b) { return a * b; }
// Filled by hostRecord in call order, so comparing it checks both which functions ran and when.
std::vector<int> recorded;
void hostRecord(int value) { recorded.push_back(value); }

// Publishes a function of this process under its mangled name as an absolute symbol, so jitted
// code can call straight into the test. The returned error converts to true on failure, hence the
// ASSERT_FALSE around the calls.
template <class F> ErrorValue defineHost(JitInstance &jit, const char *name, F *function) {
  ResolvedMap symbols;
  symbols[jit.mangleAndIntern(name)] =
      ResolvedSymbol{TargetAddress(reinterpret_cast<std::uintptr_t>(function)),
                     SymbolFlags(SymbolFlags::Exported | SymbolFlags::Callable)};
  return jit.mainLibrary().defineAbsolute(std::move(symbols));
}

TEST(BackEnd, DemoModuleRuns) {
  ASSERT_NE(TargetRegistry::head(), nullptr);
  auto created = JitBuilder().create();
  ASSERT_TRUE(bool(created)) << failureText(created);
  // `jit` only refers to the instance that `created` holds, so `created` has to outlive every use
  // of it and of the compiled code.
  JitInstance &jit = **created;
  ASSERT_FALSE(bool(defineHost(jit, "add", &hostAdd)));
  ASSERT_FALSE(bool(defineHost(jit, "mul", &hostMul)));
  ASSERT_FALSE(bool(jit.addModule(jit.mainLibrary(),
                                  guardedModule("demo", [](IrModule &m) { buildMulAdd(m); }))));
  auto found = jit.lookup("mul_add");
  ASSERT_TRUE(bool(found)) << failureText(found);
  // The looked-up address is called as a plain C function: 3 * 4 + 5 is 17.
  EXPECT_EQ(reinterpret_cast<int (*)(int, int, int)>(std::uintptr_t(found->address))(3, 4, 5), 17);
}

TEST(BackEnd, ConstructorsAndDestructorsRunOnce) {
  // The vector is global, so values from an earlier repetition in the same process would otherwise
  // remain.
  recorded.clear();
  auto created = JitBuilder().create();
  ASSERT_TRUE(bool(created)) << failureText(created);
  JitInstance &jit = **created;
  ASSERT_FALSE(bool(defineHost(jit, "record", &hostRecord)));
  ASSERT_FALSE(bool(jit.addModule(jit.mainLibrary(), guardedModule("ctors", [](IrModule &m) {
    IrContext &c = m.context();
    FnTy *recordType = functionType(c.voidType(), {c.int32Type()}, false);
    // Declared without a body; the name binds it to the host symbol defined above.
    IrFunction *record = IrFunction::create(recordType, Linkage::External, "record", m);
    // Builds an internal function that passes `value` to record and returns, so each table entry
    // leaves its own mark.
    auto recorder = [&](const char *name, int value) {
      IrFunction *f = IrFunction::create(functionType(c.voidType(), {}, false),
                                         Linkage::Internal, name, m);
      InstrBuilder builder(c);
      builder.positionAtEnd(*IrBlock::create(c, "entry", f));
      // The cast turns -1 into 64 one bits; the final `true` marks the value as signed, and the
      // host must receive -1 again.
      IrValue *arguments[] = {IrConstantInt::get(c.int32Type(), std::uint64_t(value), true)};
      builder.createCall(recordType, record, arguments);
      builder.createRet(nullptr);
      return f;
    };
    IrFunction *late = recorder("late", 200), *early = recorder("early", 100),
               *last = recorder("last", -1);
    // The entry with priority 200 is listed first on purpose: running in table order would record
    // 200, 100, while priority order gives 100, 200.
    addInitializerTable(m, "vexa.global_ctors", {{200, late}, {100, early}});
    addInitializerTable(m, "vexa.global_dtors", {{0, last}});
  }))));
  ASSERT_FALSE(bool(jit.initialize(jit.mainLibrary())));
  // A repeated call must succeed yet run nothing, or 100 and 200 would appear twice; deinitialize
  // is held to the same rule below.
  ASSERT_FALSE(bool(jit.initialize(jit.mainLibrary())));
  EXPECT_EQ(recorded, (std::vector<int>{100, 200}));
  ASSERT_FALSE(bool(jit.deinitialize(jit.mainLibrary())));
  ASSERT_FALSE(bool(jit.deinitialize(jit.mainLibrary())));
  EXPECT_EQ(recorded, (std::vector<int>{100, 200, -1}));
}

} // namespace
