// The back end as the JIT finds it: registered at start-up by linking the
// library alone, machines for the triples it can write, the layout of each
// platform, and compiles through the JIT's compile step that return either
// an object or the back end's own failure.
#include "tests/codegen/ModuleFixtures.h"

#include "codegen/x86-64/CodeGen.h"
#include "jit/Compilers.h"
#include "jit/Target.h"
#include "object/ObjectView.h"
#include "support/Host.h"

#include <gtest/gtest.h>

using namespace vexa;
using namespace vexa::dud;
using namespace vexa::test;

namespace {

TEST(X86Target, RegisteredByLinkingTheLibrary) {
  std::string error;
  const TargetRecord *record = TargetRegistry::findTarget(processTriple(), error);
  ASSERT_NE(record, nullptr) << error;
  EXPECT_STREQ(record->shortName, "x86-64");
  EXPECT_EQ(TargetRegistry::findTarget("aarch64-unknown-linux-gnu", error), nullptr);
  EXPECT_EQ(error, "No available targets are compatible with triple "
                   "\"aarch64-unknown-linux-gnu\"");
}

TEST(X86Target, MachinesFollowTheTriple) {
  struct Case {
    const char *triple;
    const char *layout;
  } cases[] = {
      {"x86_64-pc-windows-msvc", "e-m:w-p:64:64-i64:64-f80:128-n8:16:32:64-S128"},
      {"x86_64-w64-windows-gnu", "e-m:w-p:64:64-i64:64-f80:128-n8:16:32:64-S128"},
      {"x86_64-pc-linux-gnu",
       "e-m:e-p:64:64-i64:64-i128:128-f80:128-n8:16:32:64-S128"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.triple);
    auto machine = TargetMachineBuilder(Triple(c.triple)).newTargetMachine();
    ASSERT_TRUE(bool(machine)) << describeError(machine.takeError());
    EXPECT_EQ((*machine)->triple().str(), c.triple);
    EXPECT_EQ((*machine)->dataLayout().stringRepresentation(), c.layout);
    EXPECT_EQ((*machine)->dataLayout().globalPrefix(), 0);
  }
  // An x86-64 triple of a format the back end does not write gets no
  // machine.
  auto machO = TargetMachineBuilder(Triple("x86_64-apple-macosx")).newTargetMachine();
  ASSERT_FALSE(bool(machO));
  EXPECT_EQ(describeError(machO.takeError()), "Could not allocate target machine");

  auto host = TargetMachineBuilder::forHost();
  ASSERT_TRUE(bool(host));
  auto layout = host->defaultDataLayout();
  ASSERT_TRUE(bool(layout)) << describeError(layout.takeError());
  EXPECT_EQ(layout->stringRepresentation(),
            codegen::dataLayoutText(Triple(processTriple())));
}

TEST(X86Target, CompileStepReturnsTheObjectOrTheBackEndsFailure) {
  for (const char *triple : {"x86_64-pc-linux-gnu", "x86_64-pc-windows-msvc"}) {
    SCOPED_TRACE(triple);
    auto machine = TargetMachineBuilder(Triple(triple)).newTargetMachine();
    ASSERT_TRUE(bool(machine));

    ModuleMaker demo("demo");
    IrFunction *mul = demo.declare("mul", demo.fn(demo.i(32), {demo.i(32), demo.i(32)}));
    IrFunction *add = demo.declare("add", mul->functionType());
    IrFunction *mulAdd = demo.define(
        "mul_add", demo.fn(demo.i(32), {demo.i(32), demo.i(32), demo.i(32)}));
    CallInstr *t = demo.call(mul, {mulAdd->argument(0), mulAdd->argument(1)});
    demo.ret(demo.call(add, {t, mulAdd->argument(2)}));
    auto object = compileModule(**machine, demo.module());
    ASSERT_TRUE(bool(object)) << describeError(object.takeError());
    EXPECT_EQ((*object)->identifier(), "demo-jitted-objectbuffer");
    auto view = openObjectView((*object)->ref());
    ASSERT_TRUE(bool(view));
    EXPECT_EQ((*view)->isCoff(), std::string(triple).find("windows") != std::string::npos);

    // The same machine then reports a module it cannot lower, and is
    // usable again afterwards.
    ModuleMaker bad("bad");
    bad.define("f", bad.fn(bad.context().floatType(), {}));
    bad.ret();
    auto failed = compileModule(**machine, bad.module());
    ASSERT_FALSE(bool(failed));
    EXPECT_EQ(describeError(failed.takeError()),
              "Cannot lower the result type float in function @f");
    EXPECT_TRUE(bool(compileModule(**machine, demo.module())));
  }
}

} // namespace
