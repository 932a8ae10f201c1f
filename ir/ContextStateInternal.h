// The inside of an IrContext: the arena of types, the preset types, the
// uniquing tables and the name tables. Only the IR's own sources (and its
// tests) include it.
#pragma once

#include "ir/Context.h"
#include "ir/AllocationInternal.h"
#include "support/HashTable.h"
#include "ir/StringTable.h"
#include "ir/Type.h"
#include "ir/ValueName.h"

#include "ir/Attributes.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vexa {

class IrConstantInt;

namespace detail {

// A bump allocator: types are carved from slabs that double in size up to
// a cap and are freed only all together.
class TypeArena {
public:
  TypeArena() = default;
  TypeArena(const TypeArena &) = delete;
  TypeArena &operator=(const TypeArena &) = delete;
  ~TypeArena();

  // 8-byte aligned, never null.
  void *allocate(size_t size);
  size_t bytesAllocated() const { return bytesAllocated_; }
  size_t slabCount() const { return slabCount_; }

private:
  struct Slab {
    Slab *next;
  };
  static constexpr size_t FirstSlabSize = 4096;
  static constexpr size_t MaxSlabSize = 1u << 20;

  Slab *slabs_ = nullptr;
  char *current_ = nullptr;
  char *end_ = nullptr;
  size_t nextSlabSize_ = FirstSlabSize;
  size_t bytesAllocated_ = 0;
  size_t slabCount_ = 0;
};

// Pointer set with four entries inline, the rest in a hash table.
class SmallPointerSet {
public:
  bool insert(const void *pointer);
  bool erase(const void *pointer);
  bool contains(const void *pointer) const;
  uint32_t size() const { return inlineCount_ + overflow_.size(); }
  // Any member, or null when empty.
  const void *any() const;

private:
  const void *inline_[4] = {};
  uint32_t inlineCount_ = 0;
  IdentityMap<char> overflow_;
};

struct WidthBucket {
  uint32_t width;
  IntTy *type;
};
struct WidthTraits {
  static constexpr uint32_t Empty = ~0u;
  static constexpr uint32_t Tombstone = ~0u - 1;
  static bool isEmpty(const WidthBucket &b) { return b.width == Empty; }
  static bool isTombstone(const WidthBucket &b) { return b.width == Tombstone; }
  static void setEmpty(WidthBucket &b) { b.width = Empty; }
  static void setTombstone(WidthBucket &b) { b.width = Tombstone; }
  static uint32_t hash(uint32_t width) { return width * 37u; }
  static uint32_t hashBucket(const WidthBucket &b) { return b.width * 37u; }
  static bool matches(const WidthBucket &b, uint32_t width) {
    return b.width == width;
  }
};

// Buckets holding one uniqued object and its hash; the lookup key is a
// description of the object.
template <class T> struct ObjectBucket {
  T *object;
  uint32_t hash;
};
template <class T, class Key> struct ObjectTraits {
  using Bucket = ObjectBucket<T>;
  static T *tombstone() { return reinterpret_cast<T *>(uintptr_t(-8)); }
  static bool isEmpty(const Bucket &b) { return b.object == nullptr; }
  static bool isTombstone(const Bucket &b) { return b.object == tombstone(); }
  static void setEmpty(Bucket &b) { b.object = nullptr; }
  static void setTombstone(Bucket &b) { b.object = tombstone(); }
  static uint32_t hash(const Key &key) { return key.hash; }
  static uint32_t hashBucket(const Bucket &b) { return b.hash; }
  static bool matches(const Bucket &b, const Key &key) {
    return key.matches(*b.object);
  }
};

struct FunctionKey {
  IrType *returnType;
  std::span<IrType *const> parameters;
  bool varArg;
  uint32_t hash;
  FunctionKey(IrType *ret, std::span<IrType *const> params, bool va);
  bool matches(const FnTy &type) const;
};

struct IntegerKey {
  uint32_t width;
  const uint64_t *words; // (width + 63) / 64 words, bits above width clear
  uint32_t hash;
  IntegerKey(uint32_t w, const uint64_t *ws);
  bool matches(const IrConstantInt &constant) const;
};

// Keys of two or three fields: a type pointer (null allowed) and numbers.
struct TypeNumberKey {
  const IrType *type;
  uint64_t number;
  uint32_t extra;
};
struct TypeNumberBucket {
  TypeNumberKey key;
  IrType *value;
};
struct TypeNumberTraits {
  static const IrType *emptyKey() {
    return reinterpret_cast<const IrType *>(uintptr_t(-4096));
  }
  static const IrType *tombstoneKey() {
    return reinterpret_cast<const IrType *>(uintptr_t(-8192));
  }
  static bool isEmpty(const TypeNumberBucket &b) {
    return b.key.type == emptyKey();
  }
  static bool isTombstone(const TypeNumberBucket &b) {
    return b.key.type == tombstoneKey();
  }
  static void setEmpty(TypeNumberBucket &b) { b.key.type = emptyKey(); }
  static void setTombstone(TypeNumberBucket &b) { b.key.type = tombstoneKey(); }
  static uint32_t hash(const TypeNumberKey &k) {
    uint64_t seed = combineHash(reinterpret_cast<uintptr_t>(k.type), k.number);
    return hashWord(combineHash(seed, k.extra));
  }
  static uint32_t hashBucket(const TypeNumberBucket &b) { return hash(b.key); }
  static bool matches(const TypeNumberBucket &b, const TypeNumberKey &k) {
    return b.key.type == k.type && b.key.number == k.number &&
           b.key.extra == k.extra;
  }
};
using TypeNumberMap = OpenHashTable<TypeNumberBucket, TypeNumberTraits>;

} // namespace detail

struct ConstantTables;
// Frees the tables and every constant in them (ir/Constants.cpp).
void destroyConstantTables(ConstantTables *tables);

class ContextState {
public:
  explicit ContextState(IrContext &owner);
  ~ContextState();
  ContextState(const ContextState &) = delete;
  ContextState &operator=(const ContextState &) = delete;

  // Called by IrContext's destructor before the state goes.
  void deleteRemainingModules();

  struct DiagnosticHandler {
    void (*callback)(const char *message, void *context) = nullptr;
    void *context = nullptr;
  };

  IrContext &owner;
  detail::SmallPointerSet modules;
  DiagnosticHandler diagnosticHandler;
  detail::TypeArena typeArena;

  // Preset types, constructed in this order.
  IrType voidType;
  IrType labelType;
  IrType halfType;
  IrType bfloatType;
  IrType floatType;
  IrType doubleType;
  IrType metadataType;
  IrType tokenType;
  IrType x86Fp80Type;
  IrType fp128Type;
  IrType ppcFp128Type;
  IrType x86MmxType;
  IrType x86AmxType;
  IntTy int1Type;
  IntTy int8Type;
  IntTy int16Type;
  IntTy int32Type;
  IntTy int64Type;
  IntTy int128Type;

  OpenHashTable<detail::WidthBucket, detail::WidthTraits>
      integerTypes;
  OpenHashTable<
      detail::ObjectBucket<FnTy>,
      detail::ObjectTraits<FnTy, detail::FunctionKey>>
      functionTypes;
  IdentityMap<PtrTy *> pointerTypes;        // address space 0
  detail::TypeNumberMap spacedPointerTypes;        // other address spaces
  detail::TypeNumberMap arrayTypes;
  detail::TypeNumberMap vectorTypes;
  detail::StringTable<StructTy *> structNames;
  uint32_t structCounter = 0;

  // Value identity to its name entry.
  IdentityMap<NameEntry *> valueNames;

  OpenHashTable<
      detail::ObjectBucket<IrConstantInt>,
      detail::ObjectTraits<IrConstantInt, detail::IntegerKey>>
      integerConstants;

  detail::StringTable<uint32_t> metadataKinds;
  detail::StringTable<uint32_t> bundleTags;
  detail::StringTable<uint32_t> syncScopes;

  // Uniqued attributes, attribute sets and lists of this context.
  AttributeStore attributes;

  bool discardValueNames = false;
  bool opaquePointers = false;

  // Literal structures, null pointers and constant aggregates, created on
  // first use by ir/Constants.cpp; freed before the integer constants that
  // aggregates may hold.
  ConstantTables *constantTables = nullptr;

  // Type construction (used by the factories in Type.cpp).
  IntTy *newIntegerType(uint32_t width);
  FnTy *newFunctionType(const detail::FunctionKey &key);
  PtrTy *newPointerType(IrType *pointee, uint32_t addressSpace);
  ArrayTy *newArrayType(IrType *element, uint64_t count);
  VectorTy *newVectorType(IrType *element, uint32_t count, bool scalable);
  StructTy *newStructType();
  StructTy *newLiteralStructType(std::span<IrType *const> elements,
                                 bool packed);
  void setStructName(StructTy &type, std::string_view name);
  static void *structNameEntry(const StructTy &type) { return type.nameEntry_; }

private:
  template <class T, class... Args> T *carve(size_t size, Args &&...args);
};

inline ContextState &stateOf(const IrType &type) {
  return type.context().state();
}

} // namespace vexa
