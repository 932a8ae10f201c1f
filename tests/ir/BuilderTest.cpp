// The instruction builder: insert points, naming, detached instructions,
// and the settings every built instruction picks up.
#include "ir/Block.h"
#include "ir/Context.h"
#include "ir/Function.h"
#include "ir/InstrBuilder.h"
#include "ir/Instruction.h"
#include "ir/Module.h"
#include "ir/Type.h"
#include "ir/ValueName.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vexa;

namespace {

class BuilderTest : public ::testing::Test {
protected:
  IrContext context;
  IntTy *i32 = context.int32Type();
  FnTy *binary = functionType(i32, {i32, i32}, false);
  FnTy *floatBinary =
      functionType(context.floatType(), {i32, i32}, false);
  IrModule module{"m", context};
  IrFunction *callee = IrFunction::create(binary, Linkage::External, "callee", module);
  IrFunction *function = IrFunction::create(binary, Linkage::External, "f", module);
  IrBlock *entry = IrBlock::create(context, "entry", function);
  InstrBuilder builder{context};

  std::vector<IrValue *> arguments() {
    return {function->argument(0), function->argument(1)};
  }
  std::vector<IrInstruction *> instructions(IrBlock &block) {
    std::vector<IrInstruction *> result;
    for (IrInstruction &instruction : block.instructions())
      result.push_back(&instruction);
    return result;
  }
};

TEST_F(BuilderTest, DefaultsAtCreation) {
  EXPECT_EQ(&builder.context(), &context);
  EXPECT_EQ(builder.insertBlock(), nullptr);
  EXPECT_EQ(builder.insertPosition(), nullptr);
  EXPECT_TRUE(builder.metadataToCopy().empty());
  EXPECT_EQ(builder.defaultFpMathTag(), nullptr);
  EXPECT_FALSE(builder.fastMathFlags().any());
  EXPECT_FALSE(builder.isConstrainedFp());
  EXPECT_EQ(builder.defaultExceptionBehavior(), ExceptionBehavior::Strict);
  EXPECT_EQ(builder.defaultRoundingMode(), RoundingMode::Dynamic);
  EXPECT_EQ(exceptionBehaviorName(builder.defaultExceptionBehavior()),
            "fpexcept.strict");
  EXPECT_EQ(roundingModeName(builder.defaultRoundingMode()), "round.dynamic");
  struct Case {
    RoundingMode mode;
    const char *name;
  } modes[] = {{RoundingMode::TowardZero, "round.towardzero"},
               {RoundingMode::NearestTiesToEven, "round.tonearest"},
               {RoundingMode::TowardPositive, "round.upward"},
               {RoundingMode::TowardNegative, "round.downward"},
               {RoundingMode::NearestTiesToAway, "round.tonearestaway"},
               {RoundingMode(5), ""}};
  for (const Case &c : modes)
    EXPECT_EQ(roundingModeName(c.mode), c.name);
  EXPECT_EQ(exceptionBehaviorName(ExceptionBehavior::Ignore), "fpexcept.ignore");
  EXPECT_EQ(exceptionBehaviorName(ExceptionBehavior::MayTrap), "fpexcept.maytrap");
}

TEST_F(BuilderTest, NamesInTheFunctionTable) {
  builder.positionAtEnd(*entry);
  auto args = arguments();
  CallInstr *t = builder.createCall(binary, callee, args, "t");
  CallInstr *t1 = builder.createCall(binary, callee, args, "t");
  CallInstr *unnamed = builder.createCall(binary, callee, args, "");
  ReturnInstr *ret = builder.createRet(t);
  EXPECT_EQ(nameOf(*t), "t");
  EXPECT_EQ(nameOf(*t1), "t1");
  EXPECT_FALSE(unnamed->hasName());
  EXPECT_FALSE(ret->hasName());
  EXPECT_EQ(function->nameTable()->lookup("t1"), t1);
  // Positioned at the end, the builder follows every insertion.
  EXPECT_EQ(instructions(*entry),
            (std::vector<IrInstruction *>{t, t1, unnamed, ret}));
  EXPECT_EQ(ret->returnValue(), t);
}

TEST_F(BuilderTest, UnpositionedBuilderMakesDetachedNamedInstructions) {
  auto args = arguments();
  CallInstr *first = builder.createCall(binary, callee, args, "t");
  CallInstr *second = builder.createCall(binary, callee, args, "t");
  ReturnInstr *ret = builder.createRet(nullptr);
  EXPECT_EQ(first->parent(), nullptr);
  EXPECT_EQ(ret->parent(), nullptr);
  // No table, so no renaming.
  EXPECT_EQ(nameOf(*first), "t");
  EXPECT_EQ(nameOf(*second), "t");
  EXPECT_EQ(ret->operandCount(), 0u);
  EXPECT_TRUE(entry->empty());
  IrInstruction::destroy(first);
  IrInstruction::destroy(second);
  IrInstruction::destroy(ret);
}

TEST_F(BuilderTest, PositionBeforeAndClear) {
  builder.positionAtEnd(*entry);
  ReturnInstr *ret = builder.createRet(nullptr);
  builder.positionBefore(*ret);
  auto args = arguments();
  CallInstr *a = builder.createCall(binary, callee, args, "a");
  CallInstr *b = builder.createCall(binary, callee, args, "b");
  EXPECT_EQ(instructions(*entry), (std::vector<IrInstruction *>{a, b, ret}));
  builder.clearInsertionPoint();
  CallInstr *loose = builder.createCall(binary, callee, args, "a");
  EXPECT_EQ(loose->parent(), nullptr);
  EXPECT_EQ(nameOf(*loose), "a");
  IrInstruction::destroy(loose);
}

// An instruction that is already in a block cannot be inserted again, in
// its own block or another one, whether it is the only, the first, a middle
// or the last instruction: that would loop the block's list. Once removed
// it can be inserted anywhere.
using BuilderDeathTest = BuilderTest;
TEST_F(BuilderDeathTest, InsertingALinkedInstructionEndsWithAMessage) {
  IrBlock *other = IrBlock::create(context, "other", function);
  builder.positionAtEnd(*entry);
  auto args = arguments();
  CallInstr *only = builder.createCall(binary, callee, args, "only");
  const char *message = "VEXA ERROR: instruction inserted into a block while "
                        "it is already in one";
  EXPECT_DEATH(builder.insert(only), message);
  EXPECT_DEATH(only->insertInto(*other, nullptr), message);
  CallInstr *middle = builder.createCall(binary, callee, args, "middle");
  ReturnInstr *ret = builder.createRet(nullptr);
  for (IrInstruction *linked : {static_cast<IrInstruction *>(only),
                                static_cast<IrInstruction *>(middle),
                                static_cast<IrInstruction *>(ret)}) {
    SCOPED_TRACE(nameOf(*linked));
    EXPECT_DEATH(linked->insertBefore(*ret), message);
    EXPECT_DEATH(linked->insertInto(*entry, nullptr), message);
  }
  EXPECT_EQ(instructions(*entry),
            (std::vector<IrInstruction *>{only, middle, ret}));

  middle->removeFromParent();
  EXPECT_FALSE(middle->isLinked());
  middle->insertInto(*other, nullptr);
  EXPECT_TRUE(middle->isLinked());
  EXPECT_EQ(instructions(*entry), (std::vector<IrInstruction *>{only, ret}));
  EXPECT_EQ(instructions(*other), (std::vector<IrInstruction *>{middle}));
}

TEST_F(BuilderTest, FloatingPointSettings) {
  alignas(8) static char nodeStorage[2];
  auto *fpmath = reinterpret_cast<MetadataNode *>(&nodeStorage[0]);
  builder.positionAtEnd(*entry);
  auto args = arguments();

  // Without a default node a float call gets no "fpmath".
  CallInstr *plain = builder.createCall(floatBinary, callee, args);
  EXPECT_EQ(plain->metadata(MdFpMath), nullptr);
  EXPECT_FALSE(plain->fastMathFlags().any());

  builder.setDefaultFpMathTag(fpmath);
  FastMathFlags flags;
  flags.bits = FastMathFlags::NoNaNs | FastMathFlags::NoInfs;
  builder.setFastMathFlags(flags);
  CallInstr *tagged = builder.createCall(floatBinary, callee, args);
  EXPECT_EQ(tagged->metadata(MdFpMath), fpmath);
  EXPECT_EQ(tagged->fastMathFlags(), flags);

  // An integer call never carries either.
  CallInstr *integer = builder.createCall(binary, callee, args);
  EXPECT_EQ(integer->metadata(MdFpMath), nullptr);
  EXPECT_FALSE(integer->fastMathFlags().any());

  // Strict floating point marks every call, floating or not.
  EXPECT_FALSE(integer->attributes().functionAttributes().has(AttrKind::StrictFp));
  builder.setConstrainedFp(true);
  CallInstr *strict = builder.createCall(binary, callee, args);
  EXPECT_TRUE(strict->attributes().functionAttributes().has(AttrKind::StrictFp));
}

TEST_F(BuilderTest, MetadataToCopyInOrder) {
  alignas(8) static char nodeStorage[3];
  auto *a = reinterpret_cast<MetadataNode *>(&nodeStorage[0]);
  auto *b = reinterpret_cast<MetadataNode *>(&nodeStorage[1]);
  auto *c = reinterpret_cast<MetadataNode *>(&nodeStorage[2]);
  builder.setMetadataToCopy(MdTbaa, a);
  builder.setMetadataToCopy(MdProf, b);
  builder.setMetadataToCopy(MdRange, c);
  builder.setMetadataToCopy(MdTbaa, c);
  builder.setMetadataToCopy(MdProf, nullptr);
  ASSERT_EQ(builder.metadataToCopy().size(), 2u);

  builder.positionAtEnd(*entry);
  ReturnInstr *ret = builder.createRet(nullptr);
  auto attachments = ret->metadataAttachments();
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(attachments[0], (IrInstruction::MetadataAttachment{MdTbaa, c}));
  EXPECT_EQ(attachments[1], (IrInstruction::MetadataAttachment{MdRange, c}));
}

} // namespace
