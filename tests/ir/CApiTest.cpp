// The IR construction functions of the C interface, checked against the
// objects they hand out.
#include "vexa-c/Core.h"

#include "ir/Block.h"
#include "ir/Context.h"
#include "ir/Function.h"
#include "ir/Instruction.h"
#include "ir/Module.h"
#include "ir/Type.h"
#include "ir/ValueName.h"
#include "ir/AsmWriter.h"
#include "ir/Verifier.h"
#include "support/OutputStream.h"
#include "tests/support/DeathTests.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

using namespace vexa;

namespace {

// A handle is the address of the IR object itself. The cast checks nothing and adjusts nothing, so
// T must be the object's class or a base class at the same address, as IrInstruction and IrValue
// are used for calls below.
template <class T, class Handle> T *object(Handle handle) {
  return reinterpret_cast<T *>(handle);
}

// Gives each test a new context holding module "c" with one function, f, of type i32 (i32, i32)
// and without a body. Tests add their own blocks and builders.
class CApiTest : public ::testing::Test {
protected:
  void SetUp() override {
    context = VexaContextCreate();
    module = VexaCreateModuleInContext("c", context);
    i32 = VexaInt32TypeInContext(context);
    VexaTypeRef pair[] = {i32, i32};
    binary = VexaFunctionType(i32, pair, 2, 0);
    function = VexaAddFunction(module, "f", binary);
  }
  // Disposing the context also takes the modules still in it, so the fixture's module needs no
  // call of its own.
  void TearDown() override { VexaContextDispose(context); }

  VexaContextRef context = nullptr;
  VexaModuleRef module = nullptr;
  VexaTypeRef i32 = nullptr;
  VexaTypeRef binary = nullptr;
  VexaValueRef function = nullptr;
};

TEST_F(CApiTest, ObjectsBehindTheHandles) {
  IrContext &ctx = *object<IrContext>(context);
  EXPECT_EQ(object<IrType>(i32), ctx.int32Type());
  auto *type = object<FnTy>(binary);
  EXPECT_EQ(type->parameterCount(), 2u);
  EXPECT_FALSE(type->isVarArg());
  // Any non-zero flag asks for variable arguments; 7 shows that the value is not compared with 1.
  // A null array is accepted because the count is 0.
  VexaTypeRef dots = VexaFunctionType(i32, nullptr, 0, 7);
  EXPECT_TRUE(object<FnTy>(dots)->isVarArg());
  EXPECT_EQ(object<FnTy>(dots)->parameterCount(), 0u);

  auto *f = object<IrFunction>(function);
  EXPECT_EQ(f->parent(), object<IrModule>(module));
  EXPECT_EQ(linkageOf(*f), Linkage::External);
  EXPECT_EQ(f->addressSpace(), 0u);
  // Has to stand before the first use of an argument in this test: until then the function reports
  // its arguments as pending.
  EXPECT_TRUE(f->argumentsPending());
  EXPECT_EQ(object<IrArgument>(VexaGetParam(function, 1)), f->argument(1));
  // f has two parameters, so index 2 is the first one out of range.
  EXPECT_EQ(VexaGetParam(function, 2), nullptr);

  VexaBasicBlockRef entry = VexaAppendBlockInContext(context, function, "entry");
  // Block names share the rule for local names: the second "entry" comes out as "entry1".
  VexaBasicBlockRef next = VexaAppendBlockInContext(context, function, "entry");
  EXPECT_EQ(object<IrBlock>(entry), f->entryBlock());
  EXPECT_EQ(nameOf(*object<IrBlock>(next)), "entry1");
  EXPECT_EQ(object<IrBlock>(next)->type(), ctx.labelType());
}

// Without a position the builder still makes instructions, but they belong to no block. No
// function then keeps their names unique, so both calls stay "t".
TEST_F(CApiTest, UnpositionedBuilderAndNullReturn) {
  VexaBuilderRef builder = VexaCreateBuilderInContext(context);
  VexaValueRef arguments[] = {VexaGetParam(function, 0),
                              VexaGetParam(function, 1)};
  VexaValueRef call = VexaBuildCall(builder, binary, function, arguments, 2, "t");
  VexaValueRef again = VexaBuildCall(builder, binary, function, arguments, 2, "t");
  VexaValueRef ret = VexaBuildRet(builder, nullptr);
  auto *callObject = object<CallInstr>(call);
  EXPECT_EQ(callObject->parent(), nullptr);
  EXPECT_EQ(nameOf(*callObject), "t");
  EXPECT_EQ(nameOf(*object<CallInstr>(again)), "t");
  EXPECT_EQ(callObject->callee(), object<IrValue>(function));
  // The null value leaves the return without an operand, which is how a void return is stored.
  EXPECT_EQ(object<ReturnInstr>(ret)->operandCount(), 0u);

  // Detached instructions stay the caller's.
  IrInstruction::destroy(object<IrInstruction>(call));
  IrInstruction::destroy(object<IrInstruction>(again));
  IrInstruction::destroy(object<IrInstruction>(ret));
  VexaDisposeBuilder(builder);
  // Disposing twice or disposing null does nothing.
  VexaDisposeBuilder(builder);
  VexaDisposeBuilder(nullptr);
}

TEST_F(CApiTest, PositionedBuilderAppends) {
  VexaBasicBlockRef entry = VexaAppendBlockInContext(context, function, "entry");
  VexaBuilderRef builder = VexaCreateBuilderInContext(context);
  VexaPositionBuilderAtEnd(builder, entry);
  VexaValueRef arguments[] = {VexaGetParam(function, 0),
                              VexaGetParam(function, 1)};
  VexaValueRef t = VexaBuildCall(builder, binary, function, arguments, 2, "t");
  VexaValueRef t1 = VexaBuildCall(builder, binary, function, arguments, 2, "t");
  // A null name is treated like an empty one and leaves the call unnamed.
  VexaValueRef unnamed =
      VexaBuildCall(builder, binary, function, arguments, 2, nullptr);
  VexaValueRef ret = VexaBuildRet(builder, t1);
  // Starts at a value that neither name has, so the checks of 2 and 0 can pass only if the call
  // writes the length.
  unsigned length = 99;
  EXPECT_STREQ(VexaGetValueName(t1, &length), "t1");
  EXPECT_EQ(length, 2u);
  EXPECT_STREQ(VexaGetValueName(unnamed, &length), "");
  EXPECT_EQ(length, 0u);
  // The length pointer is optional; null means that the caller wants the text alone.
  EXPECT_STREQ(VexaGetValueName(ret, nullptr), "");
  IrBlock *block = object<IrBlock>(entry);
  EXPECT_EQ(block->instructions().size(), 4u);
  EXPECT_EQ(block->terminator(), object<IrInstruction>(ret));
  EXPECT_EQ(object<ReturnInstr>(ret)->returnValue(), object<IrValue>(t1));
  // The order in the block is the order of the build calls, because the builder moves on past what
  // it inserts.
  EXPECT_EQ(object<IrInstruction>(t)->nextInstruction(), object<IrInstruction>(t1));
  // The builder is left for shutdown to free, as C programs may do.
}

TEST_F(CApiTest, MisusedArgumentsAreRefusedClearly) {
  // A value that is no function has no parameters.
  VexaBasicBlockRef entry = VexaAppendBlockInContext(context, function, "entry");
  // A block is also a value, so its handle can be passed as one by a cast. VexaGetParam looks at
  // the kind of the value and answers null.
  EXPECT_EQ(VexaGetParam(reinterpret_cast<VexaValueRef>(entry), 0), nullptr);

  // Called before the first EXPECT_DEATH so that it applies to the four below.
  vexa::test::useReexecutedDeathTests();
  VexaBuilderRef builder = VexaCreateBuilderInContext(context);
  // EXPECT_DEATH runs the statement in a child process and matches the pattern against its error
  // output. The module in this process gets no "g".
  EXPECT_DEATH(VexaAddFunction(module, "g", i32),
               "VEXA ERROR: VexaAddFunction: the type is not a function type");
  // The null array is no mistake here, since the count is 0; only the type, i32, is wrong.
  EXPECT_DEATH(VexaBuildCall(builder, i32, function, nullptr, 0, "x"),
               "VexaBuildCall: the type is not a function type");
  EXPECT_DEATH(VexaBuildCall(builder, binary, function, nullptr, 2, "x"),
               "VexaBuildCall: null array with a non-zero count");
  EXPECT_DEATH(VexaFunctionType(i32, nullptr, 1, 0),
               "VexaFunctionType: null array with a non-zero count");
  VexaDisposeBuilder(builder);
}

// The demo's module, built with the demo's calls, is sound.
TEST_F(CApiTest, DemoModuleVerifiesClean) {
  // A second module in the fixture's context. Types belong to the context, so i32 can be used in
  // both modules.
  VexaModuleRef demo = VexaCreateModuleInContext("demo", context);
  VexaTypeRef pair[] = {i32, i32};
  VexaTypeRef two = VexaFunctionType(i32, pair, 2, 0);
  VexaValueRef add = VexaAddFunction(demo, "add", two);
  VexaValueRef mul = VexaAddFunction(demo, "mul", two);
  VexaTypeRef triple[] = {i32, i32, i32};
  VexaValueRef mulAdd =
      VexaAddFunction(demo, "mul_add", VexaFunctionType(i32, triple, 3, 0));
  VexaBasicBlockRef entry = VexaAppendBlockInContext(context, mulAdd, "entry");
  VexaBuilderRef builder = VexaCreateBuilderInContext(context);
  VexaPositionBuilderAtEnd(builder, entry);
  VexaValueRef first[] = {VexaGetParam(mulAdd, 0), VexaGetParam(mulAdd, 1)};
  VexaValueRef t = VexaBuildCall(builder, two, mul, first, 2, "t");
  VexaValueRef second[] = {t, VexaGetParam(mulAdd, 2)};
  VexaValueRef r = VexaBuildCall(builder, two, add, second, 2, "r");
  VexaBuildRet(builder, r);

  std::string report;
  {
    // The stream ends with this block, before report is read, so no output can still be held in
    // it.
    StringOutputStream os(report);
    // checkModule returns true when it finds a fault, hence EXPECT_FALSE. The report must be empty
    // as well.
    EXPECT_FALSE(checkModule(*object<IrModule>(demo), &os));
  }
  EXPECT_EQ(report, "");
  VexaDisposeModule(demo);
}

} // namespace

namespace {

// The printed text comes out whole and exact whatever its size, through the
// C interface and through moduleText (both buffered): texts around the first
// block size of the C string, texts that grow it many times, and names
// longer than all of it at once.
TEST_F(CApiTest, PrintedModuleMatchesTheWriterAtEverySize) {
  VexaTypeRef pair[] = {i32, i32};
  VexaTypeRef two = VexaFunctionType(i32, pair, 2, 0);
  VexaBuilderRef builder = VexaCreateBuilderInContext(context);
  std::string expected;
  // Rounds 0 to 2 write 40, 41 and 42 functions, the later ones 3000. Round 4 adds very long names
  // and round 5 names that need quotes.
  for (int round = 0; round < 6; ++round) {
    VexaModuleRef printed = VexaCreateModuleInContext("sizes", context);
    int functions = round < 3 ? 40 + round : 3000;
    for (int i = 0; i < functions; ++i) {
      std::string name = "f" + std::to_string(i);
      // Six functions, f0, f500 and so on up to f2500, get names of more than 20000 characters, so
      // one piece of text is larger than what came before it in the buffer.
      if (round == 4 && i % 500 == 0)
        name += std::string(20000 + i, 'n');
      // Function 2999 is named f2999 quoted "2999. In the printed form the quote character becomes
      // \22, so the digits 22 and 2999 stand side by side in the text searched for at the end.
      if (round == 5)
        name += " quoted \"" + std::to_string(i);
      VexaValueRef f = VexaAddFunction(printed, name.c_str(), two);
      VexaBasicBlockRef entry = VexaAppendBlockInContext(context, f, "entry");
      // One builder serves all functions and rounds; it only has to be moved to the new block
      // before building.
      VexaPositionBuilderAtEnd(builder, entry);
      VexaValueRef arguments[] = {VexaGetParam(f, 0), VexaGetParam(f, 1)};
      // The function calls itself, which needs no further declaration and keeps the texts of the
      // functions alike.
      VexaBuildRet(builder, VexaBuildCall(builder, two, f, arguments, 2, "t"));
    }
    // The writer straight into a string, without a buffer.
    expected.clear();
    {
      StringOutputStream unbuffered(expected);
      writeModule(unbuffered, *object<IrModule>(printed));
    }
    // EXPECT_TRUE on the comparison keeps a failure short; EXPECT_EQ would print both texts, which
    // can be very long.
    EXPECT_TRUE(moduleText(*object<IrModule>(printed)) == expected) << "round " << round;
    char *text = VexaPrintModuleToString(printed);
    // ASSERT, because strlen must not be given a null pointer.
    ASSERT_NE(text, nullptr);
    // The length is checked on its own, so a text cut short shows up as a number.
    EXPECT_EQ(std::strlen(text), expected.size()) << "round " << round;
    EXPECT_TRUE(text == expected) << "round " << round;
    VexaDisposeMessage(text);
    VexaDisposeModule(printed);
  }
  // Names that need quotes keep them.
  EXPECT_NE(expected.find("define i32 @\"f2999 quoted \\222999\"(i32 %0, i32 %1) {"),
            std::string::npos);
  VexaDisposeBuilder(builder);
}

} // namespace
