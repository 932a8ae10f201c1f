// Types and contexts: uniquing, the preset types, the fixed name tables and
// what a context does with modules when it goes.
#include "ir/Context.h"
#include "ir/ContextStateInternal.h"
#include "ir/Module.h"
#include "ir/Options.h"
#include "ir/Type.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vexa;

namespace {

// Turns on opaque pointers for the contexts created while it lives.
struct OpaquePointersOn {
  // The destructor writes false instead of a saved value, so the guard suits code that starts with
  // the option off. Contexts keep the mode they were created with, so a guard has to be declared
  // before the context it is meant to affect.
  OpaquePointersOn() { ir::opaquePointersFlag() = true; }
  ~OpaquePointersOn() { ir::opaquePointersFlag() = false; }
};

TEST(PresetTypes, KindsAndKeywords) {
  IrContext context;
  struct Case {
    IrType *type;
    TypeKind kind;
    const char *keyword;
  } cases[] = {
      {context.halfType(), TypeKind::Half, "half"},
      {context.bfloatType(), TypeKind::BFloat, "bfloat"},
      {context.floatType(), TypeKind::Float, "float"},
      {context.doubleType(), TypeKind::Double, "double"},
      {context.x86Fp80Type(), TypeKind::X86Fp80, "x86_fp80"},
      {context.fp128Type(), TypeKind::Fp128, "fp128"},
      {context.ppcFp128Type(), TypeKind::PpcFp128, "ppc_fp128"},
      {context.voidType(), TypeKind::Void, "void"},
      {context.labelType(), TypeKind::Label, "label"},
      {context.metadataType(), TypeKind::Metadata, "metadata"},
      {context.x86MmxType(), TypeKind::X86Mmx, "x86_mmx"},
      {context.x86AmxType(), TypeKind::X86Amx, "x86_amx"},
      {context.tokenType(), TypeKind::Token, "token"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.type->kind(), c.kind) << c.keyword;
    EXPECT_EQ(typeKindKeyword(c.kind), c.keyword);
    // Each type leads back to the context that owns it, which is how functionType and the
    // one-argument pointerType can work without being given a context.
    EXPECT_EQ(&c.type->context(), &context);
    EXPECT_EQ(c.type->containedCount(), 0u);
  }
  // These two values are pinned, so adding or moving a kind ahead of either one fails here.
  EXPECT_EQ(int(TypeKind::Integer), 13);
  EXPECT_EQ(int(TypeKind::ScalableVector), 19);
  // Kinds outside the preset list, such as functions, have no single keyword and yield an empty
  // string.
  EXPECT_EQ(typeKindKeyword(TypeKind::Function), "");
}

// The six common widths are answered with objects the context already has. The test asks
// integerType for each and expects the same pointer as the direct accessor returns.
TEST(IntegerTypes, PresetWidthsNeedNoTable) {
  IrContext context;
  struct Case {
    uint32_t width;
    IntTy *preset;
  } cases[] = {{1, context.int1Type()},   {8, context.int8Type()},
               {16, context.int16Type()}, {32, context.int32Type()},
               {64, context.int64Type()}, {128, context.int128Type()}};
  for (const Case &c : cases) {
    EXPECT_EQ(integerType(context, c.width), c.preset);
    EXPECT_EQ(c.preset->width(), c.width);
    EXPECT_TRUE(c.preset->isInteger(c.width));
  }
  // Checked after the lookups above. A bucket count of zero shows that they did not even allocate
  // the table, not merely that nothing was inserted.
  EXPECT_EQ(context.state().integerTypes.size(), 0u);
  EXPECT_EQ(context.state().integerTypes.bucketCount(), 0u);
}

TEST(IntegerTypes, OtherWidthsAreUniquedPerContext) {
  IrContext first;
  IrContext second;
  // 17 is not a preset width, so this type has to go through the table. The second request must
  // return the same pointer, because types are compared by address.
  IntTy *i17 = integerType(first, 17);
  EXPECT_EQ(integerType(first, 17), i17);
  EXPECT_EQ(i17->width(), 17u);
  EXPECT_EQ(i17->kind(), TypeKind::Integer);
  for (IntTy *preset : {first.int1Type(), first.int8Type(), first.int16Type(),
                        first.int32Type(), first.int64Type(),
                        first.int128Type()})
    EXPECT_NE(i17, preset);
  // Uniquing stops at the context boundary. Equal widths from two contexts are different objects,
  // and that holds for preset widths such as 32 as well.
  EXPECT_NE(integerType(second, 17), i17);
  EXPECT_NE(integerType(second, 32), integerType(first, 32));

  // The largest width is 2^24 - 1 = 16777215. It must come back unchanged and be uniqued like any
  // other.
  IntTy *widest = integerType(first, IntTy::MaxWidth);
  EXPECT_EQ(widest->width(), 16777215u);
  EXPECT_EQ(integerType(first, IntTy::MaxWidth), widest);
}

TEST(FunctionTypes, UniquedByReturnParametersAndVarArg) {
  IrContext context;
  IrType *i32 = context.int32Type();
  FnTy *binary = functionType(i32, {i32, i32}, false);
  EXPECT_EQ(functionType(i32, {i32, i32}, false), binary);
  EXPECT_EQ(binary->kind(), TypeKind::Function);
  EXPECT_EQ(binary->returnType(), i32);
  EXPECT_EQ(binary->parameterCount(), 2u);
  // The contained types are the return type followed by the parameters, so two parameters give a
  // count of three.
  EXPECT_EQ(binary->containedCount(), 3u);
  EXPECT_FALSE(binary->isVarArg());

  FnTy *varArg = functionType(i32, {i32, i32}, true);
  EXPECT_NE(varArg, binary);
  EXPECT_TRUE(varArg->isVarArg());
  // The variable-argument flag is kept in the kind data, where 1 means set. It is part of the
  // lookup key, so this type differs from binary although all its contained types agree.
  EXPECT_EQ(varArg->kindData(), 1u);

  // Even without parameters the return type is stored, so the contained count never drops below
  // one for a function type.
  FnTy *none = functionType(context.voidType(), {}, false);
  EXPECT_EQ(none->containedCount(), 1u);
  EXPECT_EQ(none->parameterCount(), 0u);
  EXPECT_EQ(none->returnType(), context.voidType());

  // Parameter order and return type are part of the key.
  IrType *i64 = context.int64Type();
  EXPECT_NE(functionType(i32, {i32, i64}, false),
            functionType(i32, {i64, i32}, false));
  EXPECT_NE(functionType(i64, {i32, i32}, false), binary);
  EXPECT_NE(functionType(i32, {i32}, false), binary);

  // The parameter array lies right behind the record.
  EXPECT_EQ(reinterpret_cast<const char *>(binary->containedTypes()),
            reinterpret_cast<const char *>(binary) + sizeof(FnTy));
}

// Follows the bucket count of the function type table from empty through its first doubling, then
// checks that growing it neither lost nor duplicated a type.
TEST(FunctionTypes, TableDoublesAtThreeQuarters) {
  IrContext context;
  auto &table = context.state().functionTypes;
  EXPECT_EQ(table.bucketCount(), 0u);
  std::vector<FnTy *> types;
  // Distinct keys: functions returning i32 with 0, 1, 2, ... i8 parameters.
  std::vector<IrType *> parameters;
  // The type is created before the list grows, so call n (counting from zero) makes a function
  // with n parameters. Each key is therefore new and each call adds exactly one entry.
  auto addOne = [&] {
    types.push_back(functionType(context.int32Type(), parameters, false));
    parameters.push_back(context.int8Type());
  };
  // The first insertion takes the table from no buckets straight to 64.
  addOne();
  EXPECT_EQ(table.bucketCount(), 64u);
  // The insertion that makes (entries + 1) * 4 reach 3/4 of 64 doubles.
  while (table.size() < 47)
    addOne();
  EXPECT_EQ(table.bucketCount(), 64u);
  // With 47 entries present, (47 + 1) * 4 = 192 equals 64 * 3, so this insertion doubles the
  // table. The one before it gave only 47 * 4 = 188 and left the table at 64.
  addOne();
  EXPECT_EQ(table.size(), 48u);
  EXPECT_EQ(table.bucketCount(), 128u);
  // Every type is still found after the rebuild.
  parameters.clear();
  // Rebuilds the same parameter lists in the same order, so lookup n must return the type stored
  // at n. A key lost in the rebuild would give a new pointer here and raise the size above 48.
  for (FnTy *type : types) {
    EXPECT_EQ(functionType(context.int32Type(), parameters, false), type);
    parameters.push_back(context.int8Type());
  }
  EXPECT_EQ(table.size(), 48u);
}

TEST(PointerTypes, TypedPointersByPointeeAndAddressSpace) {
  IrContext context;
  // An assertion that stops the test, because every check below depends on typed pointers.
  ASSERT_FALSE(context.opaquePointers());
  IrType *i8 = context.int8Type();
  PtrTy *p0 = pointerType(i8, 0);
  PtrTy *p1 = pointerType(i8, 1);
  EXPECT_NE(p0, p1);
  EXPECT_EQ(pointerType(i8, 0), p0);
  EXPECT_EQ(pointerType(i8, 1), p1);
  EXPECT_EQ(p0->pointee(), i8);
  EXPECT_EQ(p0->containedCount(), 1u);
  EXPECT_EQ(p0->containedType(0), i8);
  EXPECT_EQ(p1->addressSpace(), 1u);
  EXPECT_NE(pointerType(context.int32Type(), 0), p0);

  // The overload that takes a context gives an opaque pointer even in typed mode. It has no
  // contained type and is uniqued by address space alone, separately from the typed pointers.
  PtrTy *opaque = pointerType(context, 0);
  EXPECT_NE(opaque, p0);
  EXPECT_TRUE(opaque->isOpaque());
  EXPECT_EQ(opaque->containedCount(), 0u);
  EXPECT_EQ(pointerType(context, 0), opaque);
  EXPECT_NE(pointerType(context, 3), opaque);
  EXPECT_EQ(pointerType(context, 3)->addressSpace(), 3u);
  // Pointers to pointers are types like any other.
  EXPECT_EQ(pointerType(p0)->pointee(), p0);
}

TEST(PointerTypes, OpaqueModeIgnoresThePointee) {
  // Must come before the context, which reads the option while it is being constructed.
  OpaquePointersOn on;
  IrContext context;
  ASSERT_TRUE(context.opaquePointers());
  // In this mode the pointee is dropped, so pointers to i8 and to double in one address space are
  // the same object, and also the one the context overload returns. Code that asks for the pointee
  // gets null.
  PtrTy *fromI8 = pointerType(context.int8Type(), 0);
  PtrTy *fromDouble = pointerType(context.doubleType(), 0);
  EXPECT_EQ(fromI8, fromDouble);
  EXPECT_EQ(fromI8, pointerType(context, 0));
  EXPECT_EQ(fromI8->containedCount(), 0u);
  EXPECT_EQ(fromI8->pointee(), nullptr);
  // The address space still counts: space 5 gives another pointer than space 0, whatever the
  // pointee.
  EXPECT_NE(pointerType(context.int8Type(), 5), fromI8);
  EXPECT_EQ(pointerType(context.int8Type(), 5),
            pointerType(context.floatType(), 5));
}

TEST(PointerTypes, OptionIsReadWhenTheContextIsCreated) {
  // Created with the option off. Turning it on later must not change the mode of an existing
  // context, since its pointer types may already be in use.
  IrContext before;
  {
    OpaquePointersOn on;
    EXPECT_FALSE(before.opaquePointers());
  }
  // The guard has ended by now, so this context is created with the option off again.
  IrContext after;
  EXPECT_FALSE(after.opaquePointers());
}

TEST(AggregateTypes, ArraysAndVectors) {
  IrContext context;
  IrType *i32 = context.int32Type();
  ArrayTy *array = arrayType(i32, 10);
  EXPECT_EQ(arrayType(i32, 10), array);
  EXPECT_NE(arrayType(i32, 11), array);
  EXPECT_NE(arrayType(context.int64Type(), 10), array);
  EXPECT_EQ(array->element(), i32);
  EXPECT_EQ(array->count(), 10u);
  EXPECT_EQ(array->containedCount(), 1u);
  // 2^40 has all its low 32 bits clear, so a count cut to 32 bits would become zero. Comparing
  // with the zero-length array also catches such a cut inside the lookup key.
  uint64_t huge = uint64_t(1) << 40;
  EXPECT_EQ(arrayType(i32, huge)->count(), huge);
  EXPECT_NE(arrayType(i32, huge), arrayType(i32, 0));

  // The scalable flag is part of the key and also selects the kind, so equal elements and counts
  // still give two types. The count of a scalable vector is the number passed in, here 4.
  VectorTy *fixed = vectorType(i32, 4, false);
  VectorTy *scalable = vectorType(i32, 4, true);
  EXPECT_NE(fixed, scalable);
  EXPECT_EQ(vectorType(i32, 4, false), fixed);
  EXPECT_EQ(vectorType(i32, 4, true), scalable);
  EXPECT_EQ(fixed->kind(), TypeKind::FixedVector);
  EXPECT_EQ(scalable->kind(), TypeKind::ScalableVector);
  EXPECT_EQ(scalable->count(), 4u);
  EXPECT_TRUE(scalable->isScalable());
}

TEST(StructTypes, NameClashesTakeTheContextCounter) {
  IrContext context;
  // A free name is taken as it is and leaves the counter alone. The two later requests for T clash
  // and use up 0 and 1, the first U is free, and the second U gets the next number, 2.
  StructTy *first = namedStructType(context, "T");
  StructTy *second = namedStructType(context, "T");
  StructTy *third = namedStructType(context, "T");
  StructTy *other = namedStructType(context, "U");
  StructTy *otherClash = namedStructType(context, "U");
  EXPECT_EQ(first->name(), "T");
  EXPECT_EQ(second->name(), "T.0");
  EXPECT_EQ(third->name(), "T.1");
  EXPECT_EQ(other->name(), "U");
  // The counter is shared by every structure name of the context.
  EXPECT_EQ(otherClash->name(), "U.2");
  EXPECT_NE(first, second);
  // A structure created from just a name has no contained types.
  EXPECT_EQ(first->containedCount(), 0u);
  EXPECT_EQ(first->kind(), TypeKind::Struct);

  // A clash with a suffixed name skips to the next free number.
  StructTy *taken = namedStructType(context, "V.3");
  StructTy *v = namedStructType(context, "V");
  // The counter stands at 3 after U.2, so the first candidate is V.3. That name is taken, so the
  // search moves on to V.4.
  StructTy *vClash = namedStructType(context, "V");
  EXPECT_EQ(taken->name(), "V.3");
  EXPECT_EQ(v->name(), "V");
  EXPECT_EQ(vClash->name(), "V.4");
}

TEST(StructTypes, RenamingFreesTheOldName) {
  IrContext context;
  StructTy *a = namedStructType(context, "A");
  // The rename must release "A" as well as claim "B". Otherwise the next request for "A" would
  // come back with a suffix.
  a->setName("B");
  EXPECT_EQ(a->name(), "B");
  EXPECT_EQ(namedStructType(context, "A")->name(), "A");
  // Clearing the name leaves the structure without one and releases "B" for the next request.
  a->setName("");
  EXPECT_FALSE(a->hasName());
  EXPECT_EQ(a->name(), "");
  EXPECT_EQ(namedStructType(context, "B")->name(), "B");
  StructTy *unnamed = namedStructType(context, "");
  EXPECT_FALSE(unnamed->hasName());
  // Setting the current name again changes nothing.
  StructTy *c = namedStructType(context, "C");
  // The structure already holds this name, so it must not be treated as a clash with itself and
  // given a suffix.
  c->setName("C");
  EXPECT_EQ(c->name(), "C");
  // Nothing in this test clashed, so the counter was never used. It would be above zero if any old
  // name had stayed reserved.
  EXPECT_EQ(context.state().structCounter, 0u);
}

TEST(ContextNames, FixedMetadataKinds) {
  IrContext context;
  // The documented numbers, written column by column from the reference
  // table rather than in registration order, so a kind registered in the
  // wrong place shows up as a wrong number.
  struct Case {
    uint32_t id;
    const char *name;
  } cases[] = {
      {0, "dbg"},         {11, "nonnull"},
      {22, "associated"}, {1, "tbaa"},
      {12, "dereferenceable"}, {23, "callees"},
      {2, "prof"},        {13, "dereferenceable_or_null"},
      {24, "irr_loop"},   {3, "fpmath"},
      {14, "make.implicit"}, {25, "vexa.access.group"},
      {4, "range"},       {15, "unpredictable"},
      {26, "callback"},   {5, "tbaa.struct"},
      {16, "invariant.group"}, {27, "vexa.preserve.access.index"},
      {6, "invariant.load"}, {17, "align"},
      {28, "vcall_visibility"}, {7, "alias.scope"},
      {18, "vexa.loop"},  {29, "noundef"},
      {8, "noalias"},     {19, "type"},
      {30, "annotation"}, {9, "nontemporal"},
      {20, "section_prefix"}, {10, "vexa.mem.parallel_loop_access"},
      {21, "absolute_symbol"},
  };
  // Asking in this scattered order must not register anything new.
  for (const Case &c : cases)
    EXPECT_EQ(context.metadataKind(c.name), c.id) << c.name;
  // The fixed kinds fill 0 to 30, so the first new name gets 31 and the next 32. Asking for a name
  // registers it, and asking again returns the same number.
  EXPECT_EQ(context.metadataKind("my.kind"), 31u);
  EXPECT_EQ(context.metadataKind("other.kind"), 32u);
  EXPECT_EQ(context.metadataKind("my.kind"), 31u);
  // The named constants have to agree with the numbers the context registers, since code may use
  // either.
  EXPECT_EQ(MdDbg, 0u);
  EXPECT_EQ(MdFpMath, 3u);
  EXPECT_EQ(MdAnnotation, 30u);
  // Names are compared whole and exactly.
  EXPECT_EQ(context.metadataKind("DBG"), 33u);
  EXPECT_EQ(context.metadataKind("tbaa.struct.x"), 34u);
}

TEST(ContextNames, BundleTagsAndSyncScopes) {
  IrContext context;
  const char *tags[] = {"deopt",        "funclet", "gc-transition",
                        "cfguardtarget", "preallocated", "gc-live",
                        "qorra.arc.attachedcall"};
  // The position in the array is the expected number, so the order of the tags above matters.
  // Seven fixed tags take 0 to 6, which leaves 7 for the first new one.
  for (uint32_t i = 0; i < std::size(tags); ++i)
    EXPECT_EQ(context.bundleTag(tags[i]), i) << tags[i];
  EXPECT_EQ(context.bundleTag("new-tag"), 7u);
  EXPECT_EQ(context.syncScope("singlethread"), SyncScopeSingleThread);
  EXPECT_EQ(context.syncScope(""), SyncScopeSystem);
  // The first scope added by name gets 2, and the second request must return it rather than
  // register another.
  EXPECT_EQ(context.syncScope("agent"), 2u);
  EXPECT_EQ(context.syncScope("agent"), 2u);
}

TEST(ContextLifetime, DestroyingTheContextDeletesItsModules) {
  // Held by pointer so that the test can end the context's life explicitly at the end.
  auto context = std::make_unique<IrContext>();
  // The modules are created with plain new and register with the context, which deletes those
  // still alive when it is destroyed. Only the ones removed early are deleted by hand.
  auto *kept = new IrModule("kept", *context);
  auto *alsoKept = new IrModule("alsoKept", *context);
  auto *dropped = new IrModule("dropped", *context);
  std::vector<IrModule *> more;
  for (int i = 0; i < 6; ++i) // beyond the set's inline capacity
    more.push_back(new IrModule(std::string("m").append(std::to_string(i)), *context));
  EXPECT_EQ(context->moduleCount(), 9u);
  // Deleting a module directly must also take it out of the context's set, or the context would
  // delete it a second time.
  delete dropped;
  EXPECT_EQ(context->moduleCount(), 8u);
  EXPECT_FALSE(context->hasModule(dropped));
  EXPECT_TRUE(context->hasModule(kept));
  EXPECT_TRUE(context->hasModule(alsoKept));
  for (IrModule *module : more)
    EXPECT_TRUE(context->hasModule(module));
  // Removes one of the later modules too, which leaves 9 - 2 = 7 for the context to delete.
  delete more.back();
  EXPECT_EQ(context->moduleCount(), 7u);
  EXPECT_EQ(kept->identifier(), "kept");
  // The source file name starts out equal to the identifier, while the target triple starts empty.
  EXPECT_EQ(kept->sourceFileName(), "kept");
  EXPECT_EQ(kept->targetTriple(), "");
  // The sanitizer builds see a leak or a double free if this goes wrong.
  context.reset();
}

TEST(TypeArena, LargeRequestsLeaveTheCurrentSlabInUse) {
  detail::TypeArena arena;
  char *first = static_cast<char *>(arena.allocate(24));
  EXPECT_EQ(arena.slabCount(), 1u);
  // Far larger than the first request, this one gets a slab of its own, which raises the count to
  // two.
  char *big = static_cast<char *>(arena.allocate(100000));
  EXPECT_EQ(arena.slabCount(), 2u);
  // Starts right behind the first block, which shows that the arena went on filling the earlier
  // slab after the big request. The 20 bytes are rounded up to 24 to keep blocks aligned to 8.
  char *next = static_cast<char *>(arena.allocate(20));
  EXPECT_EQ(next, first + 24);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(next) % 8, 0u);
  // One byte is rounded up to 8. The address confirms that the request before it used 24 bytes.
  char *rounded = static_cast<char *>(arena.allocate(1));
  EXPECT_EQ(rounded, next + 24);
  // Writes every requested byte, so a sanitizer build can notice if the block is too short.
  std::memset(big, 0x5a, 100000);
  EXPECT_EQ(arena.slabCount(), 2u);
  // The total counts rounded sizes, not requested ones: 24 + 100000 + 24 + 8 = 100056.
  EXPECT_EQ(arena.bytesAllocated(), 24u + 100000u + 24u + 8u);
}

TEST(TypeArena, LargeRequestsGetTheirOwnSlab) {
  IrContext context;
  // The parameters are stored inside the type's own allocation, so 10000 pointers make a single
  // very large request, about 80000 bytes where a pointer has 8.
  std::vector<IrType *> parameters(10000, context.int8Type());
  FnTy *wide = functionType(context.voidType(), parameters, false);
  EXPECT_EQ(wide->parameterCount(), 10000u);
  // Reading the last parameter checks that the list was stored to its end.
  EXPECT_EQ(wide->parameter(9999), context.int8Type());
  // The lookup has to match a key with all 10000 parameters and return the existing type.
  EXPECT_EQ(functionType(context.voidType(), parameters, false), wide);
  // Small types after it still come from regular slabs.
  for (uint32_t width = 2; width < 2000; ++width)
    EXPECT_EQ(integerType(context, width)->width(), width);
}

} // namespace
