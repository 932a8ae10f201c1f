#include "ir/Constants.h"

#include "ir/ContextStateInternal.h"
#include "support/HashTable.h"
#include "support/Error.h"

#include <unordered_map>
#include <vector>

namespace vexa {

// Buckets hold a hash and the object; a lookup compares the object's live
// contents, so an aggregate whose global element was destroyed (and emptied)
// stops matching instead of being handed out again.
struct ConstantTables {
  std::unordered_multimap<uint64_t, StructTy *> literalStructs;
  std::unordered_map<PtrTy *, IrConstantNull *> nullPointers;
  std::unordered_multimap<uint64_t, IrConstantAggregate *> aggregates;
};

void destroyConstantTables(ConstantTables *tables) {
  if (!tables)
    return;
  // Aggregates first: destroying one unlinks it from its elements' use
  // lists, which needs the elements (integers, nulls, other aggregates)
  // still alive or already emptied by their own destruction.
  for (auto &[hash, aggregate] : tables->aggregates)
    IrUser::destroy(aggregate);
  for (auto &[type, null] : tables->nullPointers)
    IrUser::destroy(null);
  // Literal structures live in the type arena and go with it.
  delete tables;
}

namespace {

ConstantTables &tablesOf(ContextState &state) {
  if (!state.constantTables)
    state.constantTables = new ConstantTables();
  return *state.constantTables;
}

template <class T> uint64_t hashSequence(uint64_t seed, std::span<T *const> items) {
  uint64_t hash = seed;
  for (T *item : items)
    hash = combineHash(hash, reinterpret_cast<uintptr_t>(item));
  return hash;
}

bool sameElements(const IrType &type, std::span<IrType *const> elements) {
  if (type.containedCount() != elements.size())
    return false;
  for (size_t i = 0; i < elements.size(); ++i)
    if (type.containedType(uint32_t(i)) != elements[i])
      return false;
  return true;
}

} // namespace

StructTy *ContextState::newLiteralStructType(std::span<IrType *const> elements,
                                             bool packed) {
  void *memory = typeArena.allocate(sizeof(StructTy) + sizeof(IrType *) * elements.size());
  auto *type = new (memory) StructTy(owner);
  auto **contained = reinterpret_cast<IrType **>(type + 1);
  for (size_t i = 0; i < elements.size(); ++i)
    contained[i] = elements[i];
  type->setContained(contained, uint32_t(elements.size()));
  type->setKindData(StructHasBodyBit | StructLiteralBit |
                    (packed ? StructTy::PackedBit : 0));
  return type;
}

StructTy *literalStructType(IrContext &context, std::span<IrType *const> elements,
                            bool packed) {
  ContextState &state = context.state();
  ConstantTables &tables = tablesOf(state);
  uint64_t hash = hashSequence<IrType>(packed ? 1 : 0, elements);
  auto [first, last] = tables.literalStructs.equal_range(hash);
  for (auto at = first; at != last; ++at)
    if (at->second->isPacked() == packed && sameElements(*at->second, elements))
      return at->second;
  StructTy *type = state.newLiteralStructType(elements, packed);
  tables.literalStructs.emplace(hash, type);
  return type;
}

IrConstantNull::IrConstantNull(PtrTy *type)
    : IrConstant(type, ValueKind::ConstantNullPointer, 0) {}

IrConstantNull *IrConstantNull::get(PtrTy *type) {
  ConstantTables &tables = tablesOf(stateOf(*type));
  IrConstantNull *&slot = tables.nullPointers[type];
  if (!slot)
    slot = IrUser::createFixed<IrConstantNull>(0, type);
  return slot;
}

IrConstantAggregate::IrConstantAggregate(IrType *type, ValueKind kind,
                                         uint32_t count)
    : IrConstant(type, kind, count) {}

namespace {

IrConstantAggregate *uniqueAggregate(IrType *type, ValueKind kind,
                                     std::span<IrConstant *const> elements) {
  if (elements.size() > IrValue::MaxOperands)
    fatalError("too many elements for one constant aggregate");
  ConstantTables &tables = tablesOf(stateOf(*type));
  uint64_t hash = hashSequence<IrConstant>(reinterpret_cast<uintptr_t>(type), elements);
  auto [first, last] = tables.aggregates.equal_range(hash);
  for (auto at = first; at != last; ++at) {
    IrConstantAggregate *candidate = at->second;
    if (candidate->type() != type || candidate->elementCount() != elements.size())
      continue;
    bool same = true;
    for (uint32_t i = 0; same && i < elements.size(); ++i)
      same = candidate->element(i) == elements[i];
    if (same)
      return candidate;
  }
  auto *aggregate = IrUser::createFixed<IrConstantAggregate>(
      uint32_t(elements.size()), type, kind, uint32_t(elements.size()));
  for (uint32_t i = 0; i < elements.size(); ++i)
    aggregate->setOperand(i, elements[i]);
  tables.aggregates.emplace(hash, aggregate);
  return aggregate;
}

} // namespace

IrConstantAggregate *
IrConstantAggregate::getArray(ArrayTy *type, std::span<IrConstant *const> elements) {
  if (elements.size() != type->count())
    fatalError("constant array: element count differs from the array type");
  for (IrConstant *element : elements)
    if (!element || element->type() != type->element())
      fatalError("constant array: an element is not of the element type");
  return uniqueAggregate(type, ValueKind::ConstantArray, elements);
}

IrConstantAggregate *
IrConstantAggregate::getStruct(StructTy *type, std::span<IrConstant *const> elements) {
  if (elements.size() != type->containedCount())
    fatalError("constant structure: element count differs from the structure type");
  for (size_t i = 0; i < elements.size(); ++i)
    if (!elements[i] || elements[i]->type() != type->containedType(uint32_t(i)))
      fatalError("constant structure: an element is not of its field's type");
  return uniqueAggregate(type, ValueKind::ConstantStruct, elements);
}

IrConstantNull *asConstantNull(IrValue *value) {
  return value && value->valueKind() == ValueKind::ConstantNullPointer
             ? static_cast<IrConstantNull *>(value)
             : nullptr;
}

IrConstantAggregate *asConstantAggregate(IrValue *value) {
  return value && (value->valueKind() == ValueKind::ConstantArray ||
                   value->valueKind() == ValueKind::ConstantStruct)
             ? static_cast<IrConstantAggregate *>(value)
             : nullptr;
}

const IrConstantAggregate *asConstantAggregate(const IrValue *value) {
  return asConstantAggregate(const_cast<IrValue *>(value));
}

IrConstantInt *asConstantInt(IrValue *value) {
  return value && value->valueKind() == ValueKind::ConstantInt
             ? static_cast<IrConstantInt *>(value)
             : nullptr;
}

} // namespace vexa
