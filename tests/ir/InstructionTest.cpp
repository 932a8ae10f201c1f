// Opcode numbering and names, the operand layout of calls and returns, and
// how instructions enter and leave blocks.
#include "ir/Block.h"
#include "ir/Context.h"
#include "ir/Function.h"
#include "ir/Instruction.h"
#include "ir/Module.h"
#include "ir/Opcode.h"
#include "ir/Type.h"
#include "ir/ValueName.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace vexa;

namespace {

// Checks the opcode name table, then builds calls and returns in a small module and reads back
// their operand order, bundle ranges, names, list links and metadata. The fixture supplies one
// context, one module, and two functions of type i32(i32, i32), one of them with a block to insert
// into. An instruction created without a position belongs to no block, so those tests free it with
// IrInstruction::destroy. The insertion test leaves its remaining instructions in the block, to go
// down with the module.
TEST(Opcodes, NamesByNumber) {
  struct Case {
    unsigned opcode;
    const char *name;
  } cases[] = {
      {1, "ret"},          {2, "br"},          {7, "unreachable"},
      {11, "callbr"},      {12, "fneg"},       {13, "add"},
      {17, "mul"},         {31, "alloca"},     {34, "getelementptr"},
      {36, "cmpxchg"},     {37, "atomicrmw"},  {50, "addrspacecast"},
      {53, "icmp"},        {55, "phi"},        {56, "call"},
      {57, "select"},      {60, "va_arg"},     {63, "shufflevector"},
      {66, "landingpad"},  {67, "freeze"},
      // No name: reserved for user-defined operators, or outside the table.
      {0, "<Invalid operator> "},   {58, "<Invalid operator> "},
      {59, "<Invalid operator> "},  {68, "<Invalid operator> "},
      {255, "<Invalid operator> "}, {~0u, "<Invalid operator> "},
  };
  for (const Case &c : cases)
    EXPECT_EQ(opcodeName(c.opcode), c.name) << c.opcode;

  // Every number from 1 to 67 except the two reserved ones has a name of its
  // own.
  for (unsigned i = 1; i <= LastOpcode; ++i) {
    // 58 and 59 keep empty rows, so a row's index stays equal to its opcode number.
    bool reserved = i == 58 || i == 59;
    EXPECT_EQ(OpcodeNames[i].empty(), reserved) << i;
    // Comparing only with lower numbers meets each pair once. Empty rows are skipped on both
    // sides, or 58 and 59 would count as duplicates of each other.
    for (unsigned j = 1; j < i; ++j) {
      if (!reserved && !OpcodeNames[j].empty()) {
        EXPECT_NE(OpcodeNames[i], OpcodeNames[j]) << i << " " << j;
      }
    }
  }
  // Terminators are exactly 1 to 11, so 12 (fneg) is the first ordinary opcode. The loop also
  // takes in 0 and runs past 67 to cover numbers outside the table.
  for (unsigned i = 0; i <= 70; ++i)
    EXPECT_EQ(isTerminatorOpcode(i), i >= 1 && i <= 11) << i;
}

// Member order matters: the types need the context, the functions need the module, and the block
// needs its function. Destruction runs in reverse, so the module goes before the context.
class InstructionTest : public ::testing::Test {
protected:
  IrContext context;
  IntTy *i32 = context.int32Type();
  FnTy *binary = functionType(i32, {i32, i32}, false);
  IrModule module{"m", context};
  IrFunction *callee = IrFunction::create(binary, Linkage::External, "callee", module);
  IrFunction *function = IrFunction::create(binary, Linkage::External, "f", module);
  IrBlock *block = IrBlock::create(context, "entry", function);
};

TEST_F(InstructionTest, CallOperandsArgumentsThenBundlesThenCallee) {
  IrValue *a = function->argument(0);
  IrValue *b = function->argument(1);
  IrValue *arguments[] = {a, b};
  CallInstr *call = CallInstr::create(binary, callee, arguments);
  EXPECT_EQ(call->opcode(), unsigned(Opcode::Call));
  // An instruction's kind is its opcode moved up by 26, here 82 for a call.
  EXPECT_EQ(call->kind(), 26 + 56);
  EXPECT_EQ(call->type(), i32);
  EXPECT_EQ(call->functionType(), binary);
  // Two arguments, no bundle inputs and the callee make three operands. The callee comes last, so
  // argument i is simply operand i.
  EXPECT_EQ(call->operandCount(), 3u);
  EXPECT_EQ(call->operand(0), a);
  EXPECT_EQ(call->operand(1), b);
  EXPECT_EQ(call->operand(2), callee);
  EXPECT_EQ(call->callee(), callee);
  EXPECT_EQ(call->calledFunction(), callee);
  EXPECT_EQ(call->argumentCount(), 2u);
  EXPECT_EQ(call->bundleCount(), 0u);
  EXPECT_EQ(call->kindData(), 0u);
  EXPECT_FALSE(call->hasDescriptor());
  EXPECT_TRUE(call->attributes().empty());
  EXPECT_EQ(call->parent(), nullptr);
  // The operand slots sit right before the record.
  EXPECT_EQ(reinterpret_cast<char *>(&call->operandUse(2)) + sizeof(UseLink),
            reinterpret_cast<char *>(call));
  // The callee slot counts as a use of the function. Destroying the call must unlink it, which the
  // zero use count below shows.
  EXPECT_EQ(callee->useCount(), 1u);
  IrInstruction::destroy(call);
  EXPECT_FALSE(callee->hasUses());
}

TEST_F(InstructionTest, CallWithBundles) {
  IrValue *a = function->argument(0);
  IrValue *b = function->argument(1);
  IrValue *arguments[] = {a};
  IrValue *deoptInputs[] = {b, a};
  IrValue *liveInputs[] = {b};
  OperandBundle bundles[] = {
      {BundleDeopt, deoptInputs}, {BundleGcLive, liveInputs}, {BundleFunclet, {}}};
  // The type says two parameters; the call passes one. Accepted here.
  CallInstr *call = CallInstr::create(binary, callee, arguments, bundles, "c");
  // One argument, three bundle inputs (2 + 1 + 0) and the callee.
  EXPECT_EQ(call->operandCount(), 5u);
  EXPECT_TRUE(call->hasDescriptor());
  // 16 for each of the three bundles; the empty one still has its descriptor.
  EXPECT_EQ(call->descriptor().size(), 48u);
  EXPECT_EQ(call->bundleCount(), 3u);
  EXPECT_EQ(call->bundleInputCount(), 3u);
  EXPECT_EQ(call->argumentCount(), 1u);
  // Ranges are half-open operand indexes that start after the arguments. With one argument, the
  // first bundle's two inputs are operands 1 and 2, the next has operand 3, and the empty one
  // begins and ends at 4.
  struct Expected {
    BundleTag tag;
    uint32_t begin, end;
  } expected[] = {{BundleDeopt, 1, 3}, {BundleGcLive, 3, 4}, {BundleFunclet, 4, 4}};
  for (uint32_t i = 0; i < 3; ++i) {
    BundleDescriptor d = call->bundle(i);
    EXPECT_EQ(d.tag, expected[i].tag);
    EXPECT_EQ(d.begin, expected[i].begin);
    EXPECT_EQ(d.end, expected[i].end);
  }
  std::vector<IrValue *> operands;
  for (UseLink &use : call->operands())
    operands.push_back(use.get());
  EXPECT_EQ(operands, (std::vector<IrValue *>{a, b, a, b, callee}));
  // Detached but named without a table.
  EXPECT_EQ(nameOf(*call), "c");
  IrInstruction::destroy(call);
}

TEST_F(InstructionTest, Returns) {
  // A null value makes a return with no operand slot at all, so returnValue() has to answer null
  // without reading one.
  ReturnInstr *bare = ReturnInstr::create(context, nullptr);
  EXPECT_EQ(bare->opcode(), 1u);
  EXPECT_EQ(bare->operandCount(), 0u);
  EXPECT_EQ(bare->returnValue(), nullptr);
  EXPECT_EQ(bare->type(), context.voidType());
  EXPECT_TRUE(bare->isTerminator());
  EXPECT_EQ(bare->successorCount(), 0u);
  ReturnInstr *valued = ReturnInstr::create(context, function->argument(0));
  EXPECT_EQ(valued->operandCount(), 1u);
  EXPECT_EQ(valued->returnValue(), function->argument(0));
  // The casts check the kind and give null on a mismatch, so they can be used as a test.
  EXPECT_EQ(asReturn(valued), valued);
  EXPECT_EQ(asCall(valued), nullptr);
  IrInstruction::destroy(bare);
  IrInstruction::destroy(valued);
}

TEST_F(InstructionTest, InsertingAndErasing) {
  IrValue *arguments[] = {function->argument(0), function->argument(1)};
  CallInstr *first = CallInstr::create(binary, callee, arguments, {}, "t");
  // A null position appends at the end. Insertion is also what enters the name in the function's
  // table.
  first->insertInto(*block, nullptr);
  EXPECT_EQ(first->parent(), block);
  EXPECT_EQ(first->function(), function);
  EXPECT_EQ(first->module(), &module);
  EXPECT_EQ(function->nameTable()->lookup("t"), first);

  block->renumberInstructions();
  EXPECT_TRUE(block->orderValid());
  EXPECT_EQ(block->kindData() & OrderValidBit, OrderValidBit);
  // The return uses the first call as its value, and that use lasts until the return is erased
  // further down.
  ReturnInstr *ret = ReturnInstr::create(context, first);
  ret->insertInto(*block, nullptr);
  // Even an append makes the stored order stale; the numbers may be relied on again only after
  // another renumbering.
  EXPECT_FALSE(block->orderValid());

  // An insert-before position on creation.
  CallInstr *second =
      CallInstr::create(binary, callee, arguments, {}, "t", ret);
  // "t" is still held by the first call, so the newcomer takes a suffix.
  EXPECT_EQ(nameOf(*second), "t1");
  std::vector<IrInstruction *> order;
  for (IrInstruction &instruction : block->instructions())
    order.push_back(&instruction);
  EXPECT_EQ(order, (std::vector<IrInstruction *>{first, second, ret}));
  EXPECT_EQ(block->terminator(), ret);
  EXPECT_EQ(first->nextInstruction(), second);
  EXPECT_EQ(ret->prevInstruction(), second);

  block->renumberInstructions();
  // Numbering starts at 0, so the three instructions get 0, 1 and 2.
  EXPECT_EQ(second->orderNumber(), 1u);
  EXPECT_EQ(ret->orderNumber(), 2u);

  // Removed from the block, the name leaves the table but stays on the
  // instruction.
  second->removeFromParent();
  EXPECT_EQ(second->parent(), nullptr);
  EXPECT_EQ(function->nameTable()->lookup("t1"), nullptr);
  EXPECT_EQ(nameOf(*second), "t1");
  // Nothing took "t1" in the meantime, so the call gets it back unchanged on returning.
  second->insertBefore(*first);
  EXPECT_EQ(block->instructions().front(), second);
  EXPECT_EQ(function->nameTable()->lookup("t1"), second);

  second->eraseFromParent();
  EXPECT_EQ(block->instructions().size(), 2u);
  // Erasing gave "t1" up for good, so a new instruction can have it without a further suffix.
  CallInstr *third = CallInstr::create(binary, callee, arguments, {}, "t1", ret);
  EXPECT_EQ(nameOf(*third), "t1");

  // Without terminator at the end, a block has none.
  ret->eraseFromParent();
  // The last instruction is now a call, and only a terminator in last place counts.
  EXPECT_EQ(block->terminator(), nullptr);
  EXPECT_EQ(first->useCount(), 0u);
}

TEST_F(InstructionTest, MetadataAttachments) {
  // Nodes are only ever handled by address.
  alignas(8) static char nodes[3];
  // These pointers are compared and stored but never read through, so no real node is needed.
  auto *a = reinterpret_cast<MetadataNode *>(&nodes[0]);
  auto *b = reinterpret_cast<MetadataNode *>(&nodes[1]);
  ReturnInstr *ret = ReturnInstr::create(context, nullptr);
  EXPECT_EQ(ret->metadata(MdFpMath), nullptr);
  ret->setMetadata(MdFpMath, a);
  ret->setMetadata(MdTbaa, b);
  // Setting a kind twice replaces its node in place: two attachments remain, not three, and
  // MdFpMath keeps index 0.
  ret->setMetadata(MdFpMath, b);
  ASSERT_EQ(ret->metadataAttachments().size(), 2u);
  EXPECT_EQ(ret->metadataAttachments()[0].first, MdFpMath);
  EXPECT_EQ(ret->metadata(MdFpMath), b);
  // A null node removes the attachment and leaves the other kinds alone.
  ret->setMetadata(MdFpMath, nullptr);
  EXPECT_EQ(ret->metadataAttachments().size(), 1u);
  EXPECT_EQ(ret->metadata(MdTbaa), b);
  EXPECT_EQ(ret->debugLocation(), nullptr);
  IrInstruction::destroy(ret);
}

// The result type decides, and arrays and vectors are looked through: an array of two vectors of
// float counts, an array of i32 does not. Each call gets its own function type although the callee
// was declared with another, which create accepts.
TEST_F(InstructionTest, FloatingPointOperations) {
  struct Case {
    IrType *returnType;
    bool floating;
  } cases[] = {
      {context.floatType(), true},
      {context.doubleType(), true},
      {context.halfType(), true},
      {context.ppcFp128Type(), true},
      {arrayType(vectorType(context.floatType(), 4, false), 2), true},
      {vectorType(context.bfloatType(), 8, true), true},
      {i32, false},
      {context.voidType(), false},
      {arrayType(i32, 3), false},
  };
  for (const Case &c : cases) {
    FnTy *type = functionType(c.returnType, {}, false);
    CallInstr *call = CallInstr::create(type, callee, {});
    EXPECT_EQ(isFloatingPointOperation(*call), c.floating);
    IrInstruction::destroy(call);
  }
}

} // namespace
