/*
 * Builds the IR's types and keeps one object per distinct type in each context. A factory finds
 * the context's state, inserts a key into the table for that sort of type and, only when the
 * bucket is new, carves a record from the arena and fills the bucket in. Named structures differ:
 * each request makes a new object, and only the name is kept unique, through the context's name
 * table and suffix counter.
 */
#include "ir/Type.h"

#include "ir/ContextStateInternal.h"

#include <string>

namespace vexa {

namespace {

// Indexed by the numeric value of TypeKind, so the order must follow that enum: Integer is 13 and
// finds "i". Kinds from Function (14) on lie past the end and get the empty text.
constexpr std::string_view Keywords[] = {
    "half",     "bfloat", "float",   "double", "x86_fp80", "fp128",
    "ppc_fp128", "void",  "label",   "metadata", "x86_mmx", "x86_amx",
    "token",    "i",
};

} // namespace

std::string_view typeKindKeyword(TypeKind kind) {
  size_t index = size_t(kind);
  return index < std::size(Keywords) ? Keywords[index] : std::string_view();
}

namespace detail {

// Component types are already uniqued, so their addresses can stand for them in the hash.
// Parameters are mixed in one after another, as their order is part of the signature.
FunctionKey::FunctionKey(IrType *ret, std::span<IrType *const> params, bool va)
    : returnType(ret), parameters(params), varArg(va) {
  uint64_t seed = combineHash(reinterpret_cast<uintptr_t>(ret), va ? 1 : 0);
  seed = combineHash(seed, params.size());
  for (IrType *parameter : params)
    seed = combineHash(seed, reinterpret_cast<uintptr_t>(parameter));
  hash = hashWord(seed);
}

// Different signatures can share a hash, so every part is compared. The count is checked first,
// which keeps the loop's index within the type's parameters.
bool FunctionKey::matches(const FnTy &type) const {
  if (type.returnType() != returnType || type.isVarArg() != varArg ||
      type.parameterCount() != parameters.size())
    return false;
  for (size_t i = 0; i < parameters.size(); ++i)
    if (type.parameter(uint32_t(i)) != parameters[i])
      return false;
  return true;
}

} // namespace detail

// The size is passed separately because a function type needs room behind the record for its
// contained types. Nothing here runs T's destructor, so a type must not rely on it to release
// anything.
template <class T, class... Args>
T *ContextState::carve(size_t size, Args &&...args) {
  return new (typeArena.allocate(size)) T(std::forward<Args>(args)...);
}

IntTy *ContextState::newIntegerType(uint32_t width) {
  return carve<IntTy>(sizeof(IntTy), owner, width);
}

FnTy *ContextState::newFunctionType(const detail::FunctionKey &key) {
  // One slot more than the parameters, for the return type in slot 0. For i32 (i8, i64) the count
  // is 3 and the array holds i32, i8, i64, from which parameterCount() gives 2.
  size_t count = key.parameters.size() + 1;
  FnTy *type = carve<FnTy>(sizeof(FnTy) + sizeof(IrType *) * count, owner,
                           key.varArg);
  auto **contained = reinterpret_cast<IrType **>(type + 1);
  contained[0] = key.returnType;
  for (size_t i = 0; i < key.parameters.size(); ++i)
    contained[i + 1] = key.parameters[i];
  type->setContained(contained, uint32_t(count));
  return type;
}

PtrTy *ContextState::newPointerType(IrType *pointee, uint32_t addressSpace) {
  return carve<PtrTy>(sizeof(PtrTy), owner, pointee, addressSpace);
}

ArrayTy *ContextState::newArrayType(IrType *element, uint64_t count) {
  return carve<ArrayTy>(sizeof(ArrayTy), owner, element, count);
}

VectorTy *ContextState::newVectorType(IrType *element, uint32_t count,
                                      bool scalable) {
  return carve<VectorTy>(sizeof(VectorTy), owner, element, count, scalable);
}

StructTy *ContextState::newStructType() {
  return carve<StructTy>(sizeof(StructTy), owner);
}

void ContextState::setStructName(StructTy &type, std::string_view name) {
  using Entry = detail::StringEntry<StructTy *>;
  auto *old = static_cast<Entry *>(type.nameEntry_);
  if (old && old->text() == name)
    return;
  if (old) {
    // The entry must leave the table before it is freed, since removeEntry reads its text to find
    // the bucket.
    structNames.removeEntry(old);
    Entry::destroy(old);
    type.nameEntry_ = nullptr;
  }
  if (name.empty())
    return;
  auto [entry, inserted] = structNames.insert(name, &type);
  if (!inserted) {
    // Taken: try name.N with the context-wide counter until one is free.
    std::string candidate(name);
    // Each round cuts back to the base name, so suffixes don't pile up. With "node" taken and the
    // counter at 4, it tries "node.4", then "node.5". The counter is shared by all names, so one
    // name's suffixes may have gaps.
    do {
      candidate.resize(name.size());
      candidate += '.';
      candidate += std::to_string(structCounter++);
      std::tie(entry, inserted) = structNames.insert(candidate, &type);
    } while (!inserted);
  }
  type.nameEntry_ = entry;
}

// The view points into the name entry, so it is no longer valid once the structure is renamed.
std::string_view StructTy::name() const {
  auto *entry =
      static_cast<const detail::StringEntry<StructTy *> *>(nameEntry_);
  return entry ? entry->text() : std::string_view();
}

void StructTy::setName(std::string_view name) {
  stateOf(*this).setStructName(*this, name);
}

IntTy *integerType(IrContext &context, uint32_t width) {
  ContextState &state = context.state();
  // These widths live as members of the context state and must not enter integerTypes as well, or
  // one width would have two objects. Width 32 returns the member; width 24 goes through the
  // table.
  switch (width) {
  case 1:
    return &state.int1Type;
  case 8:
    return &state.int8Type;
  case 16:
    return &state.int16Type;
  case 32:
    return &state.int32Type;
  case 64:
    return &state.int64Type;
  case 128:
    return &state.int128Type;
  default:
    break;
  }
  auto [bucket, inserted] = state.integerTypes.insert(width);
  if (inserted) {
    bucket->width = width;
    bucket->type = state.newIntegerType(width);
  }
  return bucket->type;
}

FnTy *functionType(IrType *returnType, std::span<IrType *const> parameters,
                   bool varArg) {
  ContextState &state = stateOf(*returnType);
  detail::FunctionKey key(returnType, parameters, varArg);
  auto [bucket, inserted] = state.functionTypes.insert(key);
  if (inserted) {
    // Creating the type does not insert into functionTypes, so the bucket is still valid here.
    bucket->object = state.newFunctionType(key);
    bucket->hash = key.hash;
  }
  return bucket->object;
}

namespace {

PtrTy *pointerOf(ContextState &state, IrType *pointee, uint32_t addressSpace) {
  // IrType keeps 24 bits of kind data, so the key is cut the same way. Otherwise 0x1000001 and 1
  // would make two objects that both report address space 1.
  addressSpace &= 0xffffff;
  if (addressSpace == 0) {
    // Address space 0 needs only the pointee as key. A null pointee is a key too, the one for the
    // opaque pointer.
    auto [bucket, inserted] = state.pointerTypes.insert(pointee);
    if (inserted) {
      bucket->key = pointee;
      bucket->value = state.newPointerType(pointee, 0);
    }
    return bucket->value;
  }
  detail::TypeNumberKey key{pointee, addressSpace, 0};
  auto [bucket, inserted] = state.spacedPointerTypes.insert(key);
  if (inserted) {
    bucket->key = key;
    bucket->value = state.newPointerType(pointee, addressSpace);
  }
  return static_cast<PtrTy *>(bucket->value);
}

} // namespace

PtrTy *pointerType(IrType *pointee, uint32_t addressSpace) {
  ContextState &state = stateOf(*pointee);
  // With opaque pointers the pointee serves only to find the context, so pointers to i8 and to i32
  // are the same object.
  return pointerOf(state, state.opaquePointers ? nullptr : pointee,
                   addressSpace);
}

PtrTy *pointerType(IrContext &context, uint32_t addressSpace) {
  return pointerOf(context.state(), nullptr, addressSpace);
}

ArrayTy *arrayType(IrType *element, uint64_t count) {
  ContextState &state = stateOf(*element);
  detail::TypeNumberKey key{element, count, 0};
  auto [bucket, inserted] = state.arrayTypes.insert(key);
  if (inserted) {
    bucket->key = key;
    bucket->value = state.newArrayType(element, count);
  }
  return static_cast<ArrayTy *>(bucket->value);
}

VectorTy *vectorType(IrType *element, uint32_t count, bool scalable) {
  ContextState &state = stateOf(*element);
  // Scalability is part of the key; without it, fixed and scalable vectors of four i32 would share
  // one object.
  detail::TypeNumberKey key{element, count, scalable ? 1u : 0u};
  auto [bucket, inserted] = state.vectorTypes.insert(key);
  if (inserted) {
    bucket->key = key;
    bucket->value = state.newVectorType(element, count, scalable);
  }
  return static_cast<VectorTy *>(bucket->value);
}

// Two calls with the same name give two distinct types, the second with a suffixed name.
StructTy *namedStructType(IrContext &context, std::string_view name) {
  ContextState &state = context.state();
  StructTy *type = state.newStructType();
  state.setStructName(*type, name);
  return type;
}

} // namespace vexa
