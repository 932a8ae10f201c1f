// Literal structures, null pointers and constant aggregates: uniquing, the
// type checks, and what happens to an aggregate whose global goes away.
#include "ir/AsmWriter.h"
#include "ir/Constants.h"
#include "ir/Context.h"
#include "ir/DataLayout.h"
#include "ir/Function.h"
#include "ir/GlobalVariable.h"
#include "ir/Module.h"
#include "ir/Type.h"
#include "support/OutputStream.h"

#include <gtest/gtest.h>

#include <string>

using namespace vexa;

namespace {

// The inner block ends the stream before text is returned, so the string is complete by then.
std::string typeText(const IrType *type) {
  std::string text;
  {
    StringOutputStream os(text);
    writeType(os, type);
  }
  return text;
}

// Equal structures must be one object, so the checks compare pointers. The order of the elements
// and the packed flag are part of the identity.
TEST(LiteralStructs, UniquedByElementsAndPacking) {
  IrContext context;
  IrType *i32 = context.int32Type();
  IrType *i8 = context.int8Type();
  StructTy *a = literalStructType(context, {i32, i8});
  EXPECT_EQ(literalStructType(context, {i32, i8}), a);
  EXPECT_NE(literalStructType(context, {i8, i32}), a);
  StructTy *packed = literalStructType(context, {i32, i8}, true);
  EXPECT_NE(packed, a);
  EXPECT_TRUE(packed->isPacked());
  EXPECT_TRUE(isLiteralStruct(*a));
  EXPECT_FALSE(a->hasName());
  EXPECT_EQ(a->containedCount(), 2u);
  EXPECT_EQ(typeText(a), "{ i32, i8 }");
  EXPECT_EQ(typeText(packed), "<{ i32, i8 }>");
  EXPECT_EQ(typeText(literalStructType(context, {})), "{}");
  // Named structures stay what they were.
  EXPECT_FALSE(isLiteralStruct(*namedStructType(context, "named")));

  DataLayout layout("e-p:64:64-i32:32-i8:8");
  // The i32 takes bytes 0 to 3 and the i8 byte 4, which makes 5. Rounding up to the i32's
  // alignment of 4 gives 8; the packed form is not padded and stays at 5.
  EXPECT_EQ(layout.typeAllocSize(a), 8u);
  EXPECT_EQ(layout.typeAllocSize(packed), 5u);
}

TEST(ConstantAggregates, UniquedAndReadBack) {
  IrContext context;
  IntTy *i32 = context.int32Type();
  PtrTy *pointer = pointerType(context.int8Type());
  // There is one null constant for a pointer type, so asking again returns the same object.
  IrConstantNull *null = IrConstantNull::get(pointer);
  EXPECT_EQ(IrConstantNull::get(pointer), null);
  EXPECT_EQ(asConstantNull(null), null);

  StructTy *pair = literalStructType(context, {i32, pointer});
  IrConstant *first[] = {IrConstantInt::get(i32, 7), null};
  // Looked up by type and elements: the same pair gives the same object, and the 8 in place of 7
  // below gives another.
  IrConstantAggregate *s = IrConstantAggregate::getStruct(pair, first);
  EXPECT_EQ(IrConstantAggregate::getStruct(pair, first), s);
  EXPECT_FALSE(s->isArray());
  ASSERT_EQ(s->elementCount(), 2u);
  EXPECT_EQ(asConstantInt(s->element(0))->zeroExtendedValue(), 7u);
  EXPECT_EQ(s->element(1), null);

  IrConstant *second[] = {IrConstantInt::get(i32, 8), null};
  IrConstantAggregate *t = IrConstantAggregate::getStruct(pair, second);
  EXPECT_NE(t, s);
  IrConstant *both[] = {s, t};
  IrConstantAggregate *array =
      IrConstantAggregate::getArray(arrayType(pair, 2), both);
  EXPECT_TRUE(array->isArray());
  EXPECT_EQ(asConstantAggregate(array->element(1)), t);
  // The same elements in another order make a different constant.
  IrConstant *reversed[] = {t, s};
  EXPECT_NE(IrConstantAggregate::getArray(arrayType(pair, 2), reversed), array);
}

// An aggregate does not own the functions it names. When one is erased, its element turns null,
// and from then on the aggregate must not be found for new elements.
TEST(ConstantAggregates, DestroyedGlobalLeavesANullElementThatNoLongerMatches) {
  IrContext context;
  auto module = std::make_unique<IrModule>("m", context);
  FnTy *voidFn = functionType(context.voidType(), {}, false);
  IrFunction *f = IrFunction::create(voidFn, Linkage::External, "f", *module);
  PtrTy *fnPointer = static_cast<PtrTy *>(f->type());
  StructTy *entry = literalStructType(context, {fnPointer});
  IrConstant *elements[] = {f};
  IrConstantAggregate *aggregate = IrConstantAggregate::getStruct(entry, elements);
  EXPECT_EQ(aggregate->element(0), f);
  // Being an element counts as a use, and through it the aggregate can be updated when f goes
  // away.
  EXPECT_TRUE(f->hasUses());

  f->eraseFromParent();
  EXPECT_EQ(aggregate->element(0), nullptr);
  // A new function may land at the address f had. If the aggregate were still found under the old
  // address, g would wrongly get the aggregate whose element is null.
  IrFunction *g = IrFunction::create(voidFn, Linkage::External, "g", *module);
  IrConstant *fresh[] = {g};
  IrConstantAggregate *other = IrConstantAggregate::getStruct(entry, fresh);
  EXPECT_NE(other, aggregate);
  EXPECT_EQ(other->element(0), g);
  // The context goes with the module still in it and frees every constant.
  module.release();
}

// Wrong shapes are errors in the calling program: the process ends with a message, and no error
// value is returned.
TEST(ConstantAggregatesDeathTest, WrongShapesEndTheProcess) {
  IrContext context;
  IntTy *i32 = context.int32Type();
  IrConstant *one[] = {IrConstantInt::get(i32, 1)};
  IrConstant *wide[] = {IrConstantInt::get(context.int64Type(), 1)};
  // One element for an array type of length 2. The next case has the right count but an i64 where
  // i32 is expected, and the last one makes the same mistake in a structure field.
  EXPECT_DEATH(IrConstantAggregate::getArray(arrayType(i32, 2), one),
               "element count differs");
  EXPECT_DEATH(IrConstantAggregate::getArray(arrayType(i32, 1), wide),
               "not of the element type");
  EXPECT_DEATH(
      IrConstantAggregate::getStruct(literalStructType(context, {i32}), wide),
      "not of its field's type");
}

} // namespace
