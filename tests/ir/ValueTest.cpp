// Values and users: the three operand layouts, use lists, replacing uses,
// destruction, and uniqued integer constants.
#include "ir/Context.h"
#include "ir/Function.h"
#include "ir/Type.h"
#include "ir/Value.h"
#include "tests/support/DeathTests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace vexa;

namespace {

// An instruction's kind number is 26 plus its opcode, so 13 gives 39 and 56 gives 82.
constexpr unsigned OpcodeAdd = 13;
constexpr unsigned OpcodePhi = 55;
constexpr unsigned OpcodeCall = 56;

struct TestInstruction : IrInstruction {
  TestInstruction(IrType *type, unsigned opcode, uint32_t operandCount)
      : IrInstruction(type, opcode, operandCount) {}
};

// The count goes in twice, once for the slots to allocate and once for the constructor, and the
// two must agree. The caller has to destroy the result.
TestInstruction *fixedUser(IrContext &context, uint32_t count) {
  return IrUser::createFixed<TestInstruction>(count, context.int32Type(),
                                              OpcodeAdd, count);
}

// A snapshot in list order, newest use first. It does not follow later changes, so the tests take
// it again after moving an operand.
std::vector<const UseLink *> usesOf(const IrValue &value) {
  std::vector<const UseLink *> uses;
  for (const UseLink *use = value.firstUse(); use; use = use->next())
    uses.push_back(use);
  return uses;
}

// Every link's back-pointer must point at the pointer that points at it.
void expectConsistentList(const IrValue &value) {
  size_t count = 0;
  for (const UseLink *use = value.firstUse(); use; use = use->next()) {
    EXPECT_EQ(use->get(), &value);
    ++count;
  }
  EXPECT_EQ(count, value.useCount());
}

class ValueTest : public ::testing::Test {
protected:
  IrContext context;
  // Equal values give the same object, so a test can write c(5) again instead of keeping a
  // pointer, and the use list it sees carries over from call to call.
  IrConstantInt *c(uint64_t v) {
    return IrConstantInt::get(context.int32Type(), v);
  }
};

TEST_F(ValueTest, FixedOperandsLieBeforeTheRecord) {
  TestInstruction *user = fixedUser(context, 3);
  EXPECT_EQ(user->operandCount(), 3u);
  EXPECT_FALSE(user->hasHungOffOperands());
  EXPECT_FALSE(user->hasDescriptor());
  EXPECT_EQ(user->kind(), 26 + OpcodeAdd);
  EXPECT_EQ(user->opcode(), OpcodeAdd);
  EXPECT_TRUE(user->isInstruction());
  auto *record = reinterpret_cast<char *>(user);
  for (uint32_t i = 0; i < 3; ++i) {
    // Slots are 32 bytes long and end where the record begins: with three operands, slot 0 starts
    // 96 bytes before the record, slot 1 starts 64 and slot 2 starts 32 bytes before it.
    EXPECT_EQ(reinterpret_cast<char *>(&user->operandUse(i)),
              record - 32 * (3 - i));
    EXPECT_EQ(user->operand(i), nullptr);
    // A slot knows its user even while it holds no value.
    EXPECT_EQ(user->operandUse(i).user(), user);
  }
  user->setOperand(0, c(1));
  user->setOperand(2, c(3));
  EXPECT_EQ(user->operand(0), c(1));
  EXPECT_EQ(user->operand(1), nullptr);
  EXPECT_EQ(user->operand(2), c(3));
  IrUser::destroy(user);
  EXPECT_FALSE(c(1)->hasUses());
  EXPECT_FALSE(c(3)->hasUses());

  TestInstruction *none = fixedUser(context, 0);
  EXPECT_EQ(none->operandCount(), 0u);
  EXPECT_TRUE(none->operands().empty());
  IrUser::destroy(none);
}

TEST_F(ValueTest, HungOffOperandsGrowInPlaceOfTheirUses) {
  auto *user = IrUser::createHungOff<TestInstruction>(context.int32Type(),
                                                      OpcodePhi, 0);
  EXPECT_TRUE(user->hasHungOffOperands());
  EXPECT_FALSE(user->hasDescriptor());
  EXPECT_EQ(user->operandCount(), 0u);
  EXPECT_EQ(user->operandList(), nullptr);

  user->resizeHungOffOperands(2);
  EXPECT_EQ(user->operandCount(), 2u);
  // The pointer to the separate slot array sits in the eight bytes just before the record, where a
  // fixed user has the end of its last slot.
  EXPECT_EQ(*reinterpret_cast<UseLink **>(reinterpret_cast<char *>(user) - 8),
            user->operandList());
  TestInstruction *other = fixedUser(context, 1);
  other->setOperand(0, c(5));  // older use of 5
  user->setOperand(0, c(5));   // newer use of 5
  user->setOperand(1, c(6));
  // Growing carries the old values over, here 5 and 6, and the two added slots start empty with
  // their user already set.
  user->resizeHungOffOperands(4);
  EXPECT_EQ(user->operandCount(), 4u);
  EXPECT_EQ(user->operand(0), c(5));
  EXPECT_EQ(user->operand(1), c(6));
  EXPECT_EQ(user->operand(3), nullptr);
  EXPECT_EQ(user->operandUse(3).user(), user);
  // The moved slot kept its place at the head of 5's list.
  auto uses = usesOf(*c(5));
  ASSERT_EQ(uses.size(), 2u);
  EXPECT_EQ(uses[0], &user->operandUse(0));
  EXPECT_EQ(uses[1], &other->operandUse(0));
  expectConsistentList(*c(5));

  // Shrinking unlinks the slots that are cut off: 6 loses its use, while 5 keeps two, slot 0 here
  // and the one in other.
  user->resizeHungOffOperands(1);
  EXPECT_FALSE(c(6)->hasUses());
  EXPECT_EQ(c(5)->useCount(), 2u);
  IrUser::destroy(user);
  EXPECT_EQ(c(5)->useCount(), 1u);
  IrUser::destroy(other);
}

// From low to high addresses come 32 descriptor bytes, their size in 8 bytes, three slots of 32
// bytes each and then the record, so the descriptor starts 136 bytes before the record.
TEST_F(ValueTest, DescriptorAreaComesFirst) {
  // Two bundles of 16 bytes each.
  auto *user = IrUser::createWithDescriptor<TestInstruction>(
      3, 32, context.int32Type(), OpcodeCall, 3);
  EXPECT_TRUE(user->hasDescriptor());
  EXPECT_FALSE(user->hasHungOffOperands());
  EXPECT_EQ(user->operandCount(), 3u);
  auto descriptor = user->descriptor();
  ASSERT_EQ(descriptor.size(), 32u);
  auto *links = reinterpret_cast<unsigned char *>(user->operandList());
  EXPECT_EQ(links, reinterpret_cast<unsigned char *>(user) - 3 * 32);
  uint64_t size;
  std::memcpy(&size, links - 8, 8);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(descriptor.data(), links - 8 - 32);
  // Overwrites the whole area, so that the null operands checked below show it does not reach into
  // the slots.
  std::memset(descriptor.data(), 0xab, descriptor.size());
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(user->operand(i), nullptr);
    user->setOperand(i, c(i));
  }
  EXPECT_EQ(user->operand(2), c(2));
  IrUser::destroy(user);

  auto *plain = fixedUser(context, 1);
  EXPECT_TRUE(plain->descriptor().empty());
  IrUser::destroy(plain);
}

TEST_F(ValueTest, UseListsAreNewestFirst) {
  IrConstantInt *v = c(42);
  TestInstruction *a = fixedUser(context, 2);
  TestInstruction *b = fixedUser(context, 1);
  a->setOperand(0, v);
  b->setOperand(0, v);
  a->setOperand(1, v);
  auto uses = usesOf(*v);
  ASSERT_EQ(uses.size(), 3u);
  // Setting an operand links its slot at the head of the list, so the calls for a's slot 0, b's
  // slot 0 and a's slot 1 read back in the opposite order.
  EXPECT_EQ(uses[0], &a->operandUse(1));
  EXPECT_EQ(uses[1], &b->operandUse(0));
  EXPECT_EQ(uses[2], &a->operandUse(0));

  // Moving the oldest use away and back makes it the newest.
  a->setOperand(0, c(7));
  EXPECT_EQ(v->useCount(), 2u);
  a->setOperand(0, v);
  uses = usesOf(*v);
  ASSERT_EQ(uses.size(), 3u);
  EXPECT_EQ(uses[0], &a->operandUse(0));
  EXPECT_EQ(uses[1], &a->operandUse(1));
  EXPECT_EQ(uses[2], &b->operandUse(0));
  expectConsistentList(*v);

  // Unlinking from the middle keeps the list whole.
  a->setOperand(1, nullptr);
  uses = usesOf(*v);
  ASSERT_EQ(uses.size(), 2u);
  EXPECT_EQ(uses[0], &a->operandUse(0));
  EXPECT_EQ(uses[1], &b->operandUse(0));
  expectConsistentList(*v);

  // Setting a slot to the value it already holds moves it to the head.
  b->setOperand(0, v);
  // The slot is unlinked and linked again even though the value is the same, so such a call does
  // have an effect on code that depends on the order of uses.
  EXPECT_EQ(v->firstUse(), &b->operandUse(0));
  expectConsistentList(*v);

  IrUser::destroy(a);
  IrUser::destroy(b);
  EXPECT_FALSE(v->hasUses());
  EXPECT_FALSE(c(7)->hasUses());
}

TEST_F(ValueTest, ReplaceUsesRedirectsEveryUse) {
  TestInstruction *a = fixedUser(context, 2);
  TestInstruction *b = fixedUser(context, 1);
  a->setOperand(0, c(1));
  a->setOperand(1, c(1));
  b->setOperand(0, c(1));
  TestInstruction *existing = fixedUser(context, 1);
  existing->setOperand(0, c(2));

  c(1)->replaceUses(c(2));
  EXPECT_FALSE(c(1)->hasUses());
  // Three uses come over from 1 and join the one that 2 already had.
  EXPECT_EQ(c(2)->useCount(), 4u);
  EXPECT_EQ(a->operand(0), c(2));
  EXPECT_EQ(a->operand(1), c(2));
  EXPECT_EQ(b->operand(0), c(2));
  expectConsistentList(*c(2));

  // A value replaced by itself keeps its uses (and the call returns).
  c(2)->replaceUses(c(2));
  // A redirected use is linked into the new value's list. With the same value on both sides, a
  // loop that runs until the old list is empty would not end, so this case needs treatment of its
  // own.
  EXPECT_EQ(c(2)->useCount(), 4u);

  // Replacing by nothing empties the slots.
  c(2)->replaceUses(nullptr);
  EXPECT_EQ(a->operand(0), nullptr);
  EXPECT_EQ(existing->operand(0), nullptr);
  IrUser::destroy(a);
  IrUser::destroy(b);
  IrUser::destroy(existing);
}

TEST_F(ValueTest, InstructionsAsOperandsAndDestruction) {
  TestInstruction *producer = fixedUser(context, 0);
  TestInstruction *consumer = fixedUser(context, 2);
  consumer->setOperand(0, producer);
  consumer->setOperand(1, producer);
  EXPECT_EQ(producer->useCount(), 2u);
  // A value destroyed while still used leaves empty slots, not dangling ones.
  IrUser::destroy(producer);
  // The dying producer clears both slots that held it. The slots themselves stay and can be filled
  // again, as the next call does.
  EXPECT_EQ(consumer->operand(0), nullptr);
  EXPECT_EQ(consumer->operand(1), nullptr);
  consumer->setOperand(0, c(3));
  EXPECT_EQ(c(3)->firstUse(), &consumer->operandUse(0));
  // Empties the operands but leaves the user alive, so it still has to be destroyed.
  consumer->dropAllReferences();
  EXPECT_FALSE(c(3)->hasUses());
  IrUser::destroy(consumer);
}

TEST_F(ValueTest, FlagsKindDataAndWordBits) {
  TestInstruction *user = fixedUser(context, 5);
  EXPECT_EQ(user->kindData(), 0u);
  EXPECT_EQ(user->optionalFlags(), 0u);
  EXPECT_FALSE(user->hasValueHandles());
  EXPECT_FALSE(user->hasName());
  EXPECT_FALSE(user->hasMetadata());
  EXPECT_FALSE(user->isUsedByMetadata());
  // Sets seven flag bits at once; the bit for value handles must stay clear, which shows that the
  // flags do not spill into it.
  user->setOptionalFlags(0x7f);
  EXPECT_EQ(user->optionalFlags(), 0x7fu);
  EXPECT_FALSE(user->hasValueHandles());
  user->setKindData(OrderValidBit);
  EXPECT_EQ(user->kindData(), OrderValidBit);
  EXPECT_EQ(user->operandCount(), 5u);
  IrUser::destroy(user);
  // The layout tests count in these sizes: with 8-byte pointers a value record takes 24 bytes and
  // a link 32.
  static_assert(sizeof(IrValue) == 2 * sizeof(void *) + 8);
  static_assert(sizeof(UseLink) == 4 * sizeof(void *));
}

// Pins the numbers themselves, so a kind inserted in the middle of the enumeration, which would
// shift those after it, fails here.
TEST_F(ValueTest, ValueKindNumbers) {
  EXPECT_EQ(int(ValueKind::Function), 0);
  EXPECT_EQ(int(ValueKind::GlobalVariable), 3);
  EXPECT_EQ(int(ValueKind::ConstantInt), 15);
  EXPECT_EQ(int(ValueKind::ConstantTokenNone), 18);
  EXPECT_EQ(int(ValueKind::Argument), 19);
  EXPECT_EQ(int(ValueKind::BasicBlock), 20);
  EXPECT_EQ(int(ValueKind::MetadataAsValue), 21);
  EXPECT_EQ(instructionKind(1), 27);
  EXPECT_EQ(instructionKind(56), 82);
}

TEST_F(ValueTest, OperandCountsBeyondTheFieldAreFatal) {
  vexa::test::useReexecutedDeathTests();
  EXPECT_DEATH(fixedUser(context, IrValue::MaxOperands + 1),
               "VEXA ERROR: too many operands for one user");
  auto *hung = IrUser::createHungOff<TestInstruction>(context.int32Type(),
                                                      OpcodePhi, 0);
  // The statement runs in a child process, so in this process hung still has no operands and is
  // destroyed as usual below.
  EXPECT_DEATH(hung->resizeHungOffOperands(IrValue::MaxOperands + 1),
               "too many operands");
  IrUser::destroy(hung);
}

// A value is cut to the width of its type before it is looked up. In 8 bits, 300 leaves 300 - 256
// = 44; in 1 bit, 3 leaves 1, which reads as -1 when signed; in 17 bits, -2 leaves 0x1fffe; and
// bit 40 lies outside 33 bits, which leaves 0.
TEST(IntegerConstants, UniquedAndCutToTheWidth) {
  IrContext context;
  struct Case {
    uint32_t width;
    uint64_t value;
    bool isSigned;
    uint64_t low;
    int64_t signedValue;
  } cases[] = {
      {32, 5, false, 5, 5},
      {8, 300, false, 44, 44},
      {8, uint64_t(-1), true, 0xff, -1},
      {1, 3, false, 1, -1},
      {1, 2, false, 0, 0},
      {17, uint64_t(-2), true, 0x1fffe, -2},
      {64, uint64_t(-3), true, uint64_t(-3), -3},
      {33, uint64_t(1) << 40, false, 0, 0},
  };
  for (const Case &k : cases) {
    IntTy *type = integerType(context, k.width);
    IrConstantInt *constant = IrConstantInt::get(type, k.value, k.isSigned);
    EXPECT_EQ(constant->type(), type) << k.width << " " << k.value;
    EXPECT_EQ(constant->width(), k.width);
    EXPECT_EQ(constant->zeroExtendedValue(), k.low) << k.width;
    EXPECT_EQ(constant->signExtendedValue(), k.signedValue) << k.width;
    EXPECT_EQ(constant->valueKind(), ValueKind::ConstantInt);
    EXPECT_TRUE(constant->isConstant());
    EXPECT_EQ(constant->operandCount(), 0u);
    // The same value by another road is the same object.
    EXPECT_EQ(IrConstantInt::get(type, k.low), constant);
  }
  IrConstantInt *five = IrConstantInt::get(context.int32Type(), 5);
  // Type, value and context all take part in the identity, so changing one of them gives another
  // object.
  EXPECT_NE(IrConstantInt::get(context.int64Type(), 5), five);
  EXPECT_NE(IrConstantInt::get(context.int32Type(), 6), five);
  IrContext other;
  EXPECT_NE(IrConstantInt::get(other.int32Type(), 5), five);
  EXPECT_TRUE(IrConstantInt::get(context.int8Type(), 256)->isZero());
  EXPECT_TRUE(IrConstantInt::get(context.int8Type(), 257)->isOne());
}

TEST(IntegerConstants, WideValuesExtendWithOrWithoutSign) {
  IrContext context;
  IntTy *i128 = context.int128Type();
  IrConstantInt *minusOne = IrConstantInt::get(i128, uint64_t(-1), true);
  ASSERT_EQ(minusOne->wordCount(), 2u);
  EXPECT_EQ(minusOne->words()[0], ~uint64_t(0));
  EXPECT_EQ(minusOne->words()[1], ~uint64_t(0));
  // The last argument decides how the second word is filled: with ones when signed, with zeros
  // when not. The same 64 bits thus give two different constants.
  IrConstantInt *big = IrConstantInt::get(i128, uint64_t(-1), false);
  EXPECT_NE(big, minusOne);
  EXPECT_EQ(big->words()[1], 0u);
  const uint64_t words[] = {~uint64_t(0), ~uint64_t(0)};
  EXPECT_EQ(IrConstantInt::get(i128, words), minusOne);

  // Bits above an odd width are dropped, so equal values meet.
  IntTy *i100 = integerType(context, 100);
  IrConstantInt *allOnes = IrConstantInt::get(i100, uint64_t(-1), true);
  // A width of 100 takes one full word and 36 bits of the next. The bits above are cleared, so a
  // value of all ones has 2^36 - 1 there.
  EXPECT_EQ(allOnes->words()[1], (uint64_t(1) << 36) - 1);
  // The third word lies beyond 100 bits and does not count. The array of one word further down is
  // filled up with zeros instead.
  const uint64_t overlong[] = {~uint64_t(0), ~uint64_t(0), 77};
  EXPECT_EQ(IrConstantInt::get(i100, overlong), allOnes);
  const uint64_t shortWords[] = {9};
  EXPECT_EQ(IrConstantInt::get(i100, shortWords),
            IrConstantInt::get(i100, 9));

  IntTy *huge = integerType(context, 1000);
  IrConstantInt *wide = IrConstantInt::get(huge, uint64_t(-5), true);
  EXPECT_EQ(wide->wordCount(), 16u);
  // A width of 1000 needs 16 words, and 1000 - 15 * 64 = 40 bits of the last one are in use.
  EXPECT_EQ(wide->words()[15], (uint64_t(1) << 40) - 1);
  EXPECT_EQ(IrConstantInt::get(huge, uint64_t(-5), true), wide);
  EXPECT_EQ(wide->signExtendedValue(), -5);
}

} // namespace
