// Attributes reached through a context: uniquing per context, the store the
// context state holds, and type attributes with their type text.
#include "ir/Attributes.h"

#include "ir/Context.h"
#include "ir/Type.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace vexa;

namespace {

constexpr unsigned fn = AttributeList::FunctionIndex;

TEST(AttributesInContext, UniquedPerContext) {
  IrContext first;
  IrContext second;
  EXPECT_EQ(getAttribute(first, AttrKind::NoUnwind),
            getAttribute(first, AttrKind::NoUnwind));
  EXPECT_NE(getAttribute(first, AttrKind::NoUnwind),
            getAttribute(second, AttrKind::NoUnwind));
  EXPECT_EQ(getAttribute(first, AttrKind::Alignment, 8),
            attributeStore(first).get(AttrKind::Alignment, 8));
  EXPECT_EQ(getStringAttribute(first, "k", "v"),
            getStringAttribute(first, "k", "v"));
  EXPECT_NE(getStringAttribute(first, "k", "v"),
            getStringAttribute(second, "k", "v"));
  EXPECT_EQ(getTypeAttribute(first, AttrKind::ByVal, first.int32Type()),
            getTypeAttribute(first, AttrKind::ByVal, first.int32Type()));
  EXPECT_NE(getTypeAttribute(first, AttrKind::ByVal, first.int32Type()),
            getTypeAttribute(first, AttrKind::ByVal, first.int64Type()));
}

TEST(AttributesInContext, StrictFpAtTheFunctionPosition) {
  IrContext context;
  AttributeList list = AttributeList().add(context, fn, AttrKind::StrictFp);
  EXPECT_EQ(list.slotCount(), 1u);
  EXPECT_EQ(list.dumpText(), "AttributeList[\n  { function => strictfp }\n]\n");
  EXPECT_EQ(list.add(context, fn, AttrKind::StrictFp), list);

  const AttrEntry *members[] = {getAttribute(context, AttrKind::StrictFp)};
  std::pair<unsigned, AttrSet> positions[] = {
      {fn, AttrSet::get(context, members)}};
  EXPECT_EQ(AttributeList::get(context, positions), list);
}

TEST(AttributesInContext, TypeAttributeText) {
  IrContext context;
  using MakeType = std::function<IrType *(IrContext &)>;
  struct Case {
    AttrKind kind;
    MakeType make;
    const char *text;
  };
  const Case cases[] = {
      {AttrKind::ByVal, [](IrContext &c) { return c.int32Type(); },
       "byval(i32)"},
      {AttrKind::ByRef,
       [](IrContext &c) { return arrayType(c.int8Type(), 4); },
       "byref([4 x i8])"},
      {AttrKind::ElementType, [](IrContext &c) { return pointerType(c, 0); },
       "elementtype(ptr)"},
      {AttrKind::InAlloca, [](IrContext &c) { return pointerType(c, 3); },
       "inalloca(ptr addrspace(3))"},
      {AttrKind::Preallocated,
       [](IrContext &c) { return vectorType(c.int64Type(), 2, true); },
       "preallocated(<vscale x 2 x i64>)"},
      {AttrKind::StructRet,
       [](IrContext &c) { return namedStructType(c, "pair"); },
       "sret(%pair)"},
      {AttrKind::StructRet,
       [](IrContext &c) { return namedStructType(c, "1 x"); },
       "sret(%\"1 x\")"},
      {AttrKind::ByVal,
       [](IrContext &c) { return vectorType(c.floatType(), 4, false); },
       "byval(<4 x float>)"},
      {AttrKind::ByVal, [](IrContext &c) { return c.x86Fp80Type(); },
       "byval(x86_fp80)"},
      {AttrKind::ElementType,
       [](IrContext &c) {
         return functionType(c.voidType(), {c.int32Type()}, true);
       },
       "elementtype(void (i32, ...))"},
      {AttrKind::ElementType,
       [](IrContext &c) { return functionType(c.int8Type(), {}, false); },
       "elementtype(i8 ())"},
      {AttrKind::ByVal, [](IrContext &) { return nullptr; }, "byval()"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const AttrEntry *attribute =
        getTypeAttribute(context, c.kind, c.make(context));
    EXPECT_EQ(attributeText(attribute, false), c.text);
    EXPECT_EQ(attributeText(attribute, true), c.text);
  }
}

TEST(AttributesInContext, TypedPointerText) {
  IrContext context;
  if (context.opaquePointers())
    GTEST_SKIP() << "pointers are opaque in this run";
  const AttrEntry *plain =
      getTypeAttribute(context, AttrKind::ByVal, pointerType(context.int8Type()));
  const AttrEntry *spaced = getTypeAttribute(
      context, AttrKind::ByVal, pointerType(context.int32Type(), 1));
  EXPECT_EQ(attributeText(plain, false), "byval(i8*)");
  EXPECT_EQ(attributeText(spaced, false), "byval(i32 addrspace(1)*)");
}

} // namespace
