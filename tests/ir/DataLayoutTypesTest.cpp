// Sizes and alignments of IR types under the default layout and the layouts
// of the two hosts.
#include "ir/DataLayout.h"

#include "ir/Context.h"
#include "ir/Type.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace vexa;

namespace {

// Checks what DataLayout reports for IR types: size in bits, store and allocation size in bytes,
// and the two alignments. Each table row pairs a factory with the expected numbers, and checkTypes
// builds the type in its own IrContext, asks the layout about it and compares. The factories are
// needed because a type can be made only once a context exists. The later tests look at structure
// layouts, which are cached in the layout object, and at types for which the size question ends
// the process.
const char *const windowsHostLayout =
    "e-m:w-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128";
const char *const linuxHostLayout =
    "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128";

using MakeType = std::function<IrType *(IrContext &)>;

// One row: a type and the answers expected for it. For i17 under the default layout these are 17
// bits, 3 bytes stored, 4 bytes allocated and alignment 2, which means 4 bytes.
struct TypeCase {
  const char *what;
  MakeType make;
  std::uint64_t bits;
  // When true, the sizes are those for a vscale of one: <vscale x 4 x i32> is listed with 128 bits
  // and 16 bytes.
  bool scalable;
  // Bits rounded up to whole bytes: 33 bits give 5.
  std::uint64_t storeSize;
  // Store size rounded up to the ABI alignment, which is also the distance between array elements:
  // x86_fp80 stores 10 bytes and allocates 16.
  std::uint64_t allocSize;
  int abi; // log2 bytes
  // Also log2 bytes. It can exceed the ABI value: i64 has 2 and 3 by default, so 4 bytes required
  // and 8 preferred.
  int preferred;
};

// The factories capture by value, since the returned function runs long after the parameters are
// gone.
MakeType intOf(std::uint32_t width) {
  return [=](IrContext &c) { return integerType(c, width); };
}
// The element factory is run with the same context as the array, so a nested type is built wholly
// inside one context.
MakeType arrayOf(MakeType element, std::uint64_t count) {
  return [=](IrContext &c) { return arrayType(element(c), count); };
}
MakeType vectorOf(MakeType element, std::uint32_t count, bool scalable) {
  return [=](IrContext &c) { return vectorType(element(c), count, scalable); };
}
// Pointer with a pointee type, i8. The tables expect the same numbers as for the opaque pointer of
// the same address space.
MakeType ptrIn(std::uint32_t space) {
  return [=](IrContext &c) { return pointerType(c.int8Type(), space); };
}
MakeType opaquePtrIn(std::uint32_t space) {
  return [=](IrContext &c) { return pointerType(c, space); };
}
const MakeType halfT = [](IrContext &c) { return c.halfType(); };
const MakeType bfloatT = [](IrContext &c) { return c.bfloatType(); };
const MakeType floatT = [](IrContext &c) { return c.floatType(); };
const MakeType doubleT = [](IrContext &c) { return c.doubleType(); };
const MakeType fp80T = [](IrContext &c) { return c.x86Fp80Type(); };
const MakeType fp128T = [](IrContext &c) { return c.fp128Type(); };
const MakeType ppcT = [](IrContext &c) { return c.ppcFp128Type(); };
const MakeType mmxT = [](IrContext &c) { return c.x86MmxType(); };
const MakeType amxT = [](IrContext &c) { return c.x86AmxType(); };
const MakeType labelT = [](IrContext &c) { return c.labelType(); };
const MakeType opaqueStructT = [](IrContext &c) {
  return namedStructType(c, "T");
};

// Runs all rows against one layout and one context. The EXPECT checks do not stop at a mismatch,
// so one run reports every wrong number, and the trace names the layout text and the type.
void checkTypes(const char *layoutText, std::initializer_list<TypeCase> cases) {
  IrContext context;
  DataLayout layout(layoutText);
  for (const TypeCase &c : cases) {
    SCOPED_TRACE(std::string(layoutText) + ": " + c.what);
    IrType *type = c.make(context);
    TypeSize size = layout.typeSizeInBits(type);
    EXPECT_EQ(size.bits, c.bits);
    EXPECT_EQ(size.scalable, c.scalable);
    EXPECT_EQ(layout.typeStoreSize(type), c.storeSize);
    EXPECT_EQ(layout.typeAllocSize(type), c.allocSize);
    EXPECT_EQ(layout.typeAbiAlignment(type), c.abi);
    EXPECT_EQ(layout.typePrefAlignment(type), c.preferred);
  }
}

// Integers without an alignment of their own take that of a wider one: i17 is aligned like i32,
// and i33 like i64. Past the widest entry the widest is used, so i128 has the ABI alignment of
// i64. Arrays count allocation sizes, so [3 x i24] is 3 * 4 * 8 = 96 bits, while vectors pack
// bits, so <5 x i1> is 5 bits.
TEST(DataLayoutTypes, DefaultLayout) {
  checkTypes("", {
      {"i1", intOf(1), 1, false, 1, 1, 0, 0},
      {"i8", intOf(8), 8, false, 1, 1, 0, 0},
      {"i16", intOf(16), 16, false, 2, 2, 1, 1},
      {"i17", intOf(17), 17, false, 3, 4, 2, 2},
      {"i24", intOf(24), 24, false, 3, 4, 2, 2},
      {"i32", intOf(32), 32, false, 4, 4, 2, 2},
      {"i33", intOf(33), 33, false, 5, 8, 2, 3},
      {"i64", intOf(64), 64, false, 8, 8, 2, 3},
      {"i128", intOf(128), 128, false, 16, 16, 2, 3},
      {"i16777215", intOf(16777215), 16777215, false, 2097152, 2097152, 2, 3},
      {"half", halfT, 16, false, 2, 2, 1, 1},
      {"bfloat", bfloatT, 16, false, 2, 2, 1, 1},
      {"float", floatT, 32, false, 4, 4, 2, 2},
      {"double", doubleT, 64, false, 8, 8, 3, 3},
      // No f80 entry: the next power of two of the store size.
      {"x86_fp80", fp80T, 80, false, 10, 16, 4, 4},
      {"fp128", fp128T, 128, false, 16, 16, 4, 4},
      {"ppc_fp128", ppcT, 128, false, 16, 16, 4, 4},
      {"x86_mmx", mmxT, 64, false, 8, 8, 3, 3},
      {"x86_amx", amxT, 8192, false, 1024, 1024, 6, 6},
      {"label", labelT, 64, false, 8, 8, 3, 3},
      {"ptr", opaquePtrIn(0), 64, false, 8, 8, 3, 3},
      {"i8*", ptrIn(0), 64, false, 8, 8, 3, 3},
      {"ptr addrspace(7)", opaquePtrIn(7), 64, false, 8, 8, 3, 3},
      {"[3 x i32]", arrayOf(intOf(32), 3), 96, false, 12, 12, 2, 2},
      {"[3 x i24]", arrayOf(intOf(24), 3), 96, false, 12, 12, 2, 2},
      {"[2 x x86_fp80]", arrayOf(fp80T, 2), 256, false, 32, 32, 4, 4},
      {"[0 x i64]", arrayOf(intOf(64), 0), 0, false, 0, 0, 2, 3},
      {"[2 x [3 x i16]]", arrayOf(arrayOf(intOf(16), 3), 2), 96, false, 12, 12,
       1, 1},
      {"<2 x i32>", vectorOf(intOf(32), 2, false), 64, false, 8, 8, 3, 3},
      {"<4 x i32>", vectorOf(intOf(32), 4, false), 128, false, 16, 16, 4, 4},
      // No v96 entry: the next power of two of the store size.
      {"<3 x float>", vectorOf(floatT, 3, false), 96, false, 12, 16, 4, 4},
      {"<5 x i1>", vectorOf(intOf(1), 5, false), 5, false, 1, 1, 0, 0},
      {"<vscale x 4 x i32>", vectorOf(intOf(32), 4, true), 128, true, 16, 16,
       4, 4},
      {"[2 x <vscale x 2 x i64>]", arrayOf(vectorOf(intOf(64), 2, true), 2),
       256, true, 32, 32, 4, 4},
      // An opaque structure has no elements: size 0, the aggregate entry's
      // alignments.
      {"opaque struct", opaqueStructT, 0, false, 0, 0, 0, 3},
      {"[4 x opaque struct]", arrayOf(opaqueStructT, 4), 0, false, 0, 0, 0, 3},
  });
}

// The two texts differ only in their m: part, so one table serves both. The i64:64 entry raises
// the ABI alignment of i64 to 3, and i128, which has no entry here, follows it. Address spaces 270
// and 271 have 4-byte pointers.
TEST(DataLayoutTypes, HostLayouts) {
  for (const char *text : {windowsHostLayout, linuxHostLayout})
    checkTypes(text, {
        {"i24", intOf(24), 24, false, 3, 4, 2, 2},
        {"i64", intOf(64), 64, false, 8, 8, 3, 3},
        {"i128", intOf(128), 128, false, 16, 16, 3, 3},
        {"x86_fp80", fp80T, 80, false, 10, 16, 4, 4},
        {"double", doubleT, 64, false, 8, 8, 3, 3},
        {"ptr", opaquePtrIn(0), 64, false, 8, 8, 3, 3},
        {"ptr addrspace(270)", opaquePtrIn(270), 32, false, 4, 4, 2, 2},
        {"ptr addrspace(271)", opaquePtrIn(271), 32, false, 4, 4, 2, 2},
        {"ptr addrspace(272)", opaquePtrIn(272), 64, false, 8, 8, 3, 3},
        {"i8 addrspace(270)*", ptrIn(270), 32, false, 4, 4, 2, 2},
        {"label", labelT, 64, false, 8, 8, 3, 3},
        {"[3 x i64]", arrayOf(intOf(64), 3), 192, false, 24, 24, 3, 3},
        {"[3 x ptr addrspace(270)]", arrayOf(opaquePtrIn(270), 3), 96, false,
         12, 12, 2, 2},
    });
}

TEST(DataLayoutTypes, LayoutTextChangesTheAnswers) {
  // Each entry shows up in a row. Address space 2 has none and falls back to p:32:32, i100 rounds
  // up to the i128 entry, and i256 uses it as the widest. With f80:32 the 10 stored bytes round up
  // to 12 instead of 16. The v96 entry lets <3 x float> allocate 12 bytes.
  checkTypes("p:32:32-p1:16:16:32-f80:32-i128:128-v96:32:64-a:32:64", {
      {"ptr", opaquePtrIn(0), 32, false, 4, 4, 2, 2},
      {"label", labelT, 32, false, 4, 4, 2, 2},
      {"ptr addrspace(1)", opaquePtrIn(1), 16, false, 2, 2, 1, 2},
      {"ptr addrspace(2)", opaquePtrIn(2), 32, false, 4, 4, 2, 2},
      {"x86_fp80", fp80T, 80, false, 10, 12, 2, 2},
      {"i100", intOf(100), 100, false, 13, 16, 4, 4},
      {"i256", intOf(256), 256, false, 32, 32, 4, 4},
      {"<3 x float>", vectorOf(floatT, 3, false), 96, false, 12, 12, 2, 3},
      {"opaque struct", opaqueStructT, 0, false, 0, 0, 2, 3},
  });
}

TEST(DataLayoutTypes, OpaqueStructureLayoutIsCachedAndEmpty) {
  IrContext context;
  DataLayout layout;
  StructTy *type = namedStructType(context, "S");
  const RecordLayout &first = layout.structLayout(type);
  // Equal addresses show that the second request returned the stored layout and did not build
  // another.
  EXPECT_EQ(&first, &layout.structLayout(type));
  EXPECT_EQ(first.sizeInBytes(), 0u);
  EXPECT_EQ(first.alignment(), 0);
  EXPECT_FALSE(first.hasPadding());
  EXPECT_EQ(first.elementCount(), 0u);

  // A copy starts with an empty cache but answers the same.
  DataLayout copy(layout);
  EXPECT_EQ(copy.structLayout(type).sizeInBytes(), 0u);
  // Both layouts are alive here, so different addresses mean that the copy built its own record
  // and does not share one with the original.
  EXPECT_NE(&copy.structLayout(type), &first);
}

#if GTEST_HAS_DEATH_TEST
// EXPECT_DEATH runs the statement in a child process and matches its error output, so the test
// itself survives. The alignment query is refused with the same message as the size query.
TEST(DataLayoutTypesDeathTest, TypesWithoutSizeAreRefused) {
  IrContext context;
  DataLayout layout;
  EXPECT_DEATH((void)layout.typeSizeInBits(context.voidType()),
               "VEXA ERROR: DataLayout: asked for the size");
  EXPECT_DEATH((void)layout.typeAbiAlignment(context.tokenType()),
               "VEXA ERROR: DataLayout: asked for the size");
}
#endif

} // namespace
