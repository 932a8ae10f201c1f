// Literal structure types, null pointers and constant arrays and structures.
//
// These are what a module needs to describe tables of constants such as the
// static constructor list "vexa.global_ctors" (an appending array of
// { i32 priority, ptr function, ptr data }). All of them are uniqued per
// context like the integer constants: asking twice for the same type and
// elements gives the same object, and everything lives until the context
// is destroyed.
//
// An aggregate may name global values (functions, variables) as elements.
// When such a global is destroyed its use in the aggregate is emptied, so
// the aggregate then holds a null element and no longer matches a lookup:
// a new global at the same address never inherits an old constant.
#pragma once

#include "ir/Type.h"
#include "ir/Value.h"

#include <cstdint>
#include <span>

namespace vexa {

// Kind-data bits of a structure type beyond StructTy::PackedBit.
constexpr uint32_t StructHasBodyBit = 1u << 0;
constexpr uint32_t StructLiteralBit = 1u << 2;

// The uniqued literal structure { elements... } (packed: <{ ... }>).
StructTy *literalStructType(IrContext &context,
                            std::span<IrType *const> elements,
                            bool packed = false);
inline StructTy *literalStructType(IrContext &context,
                                   std::initializer_list<IrType *> elements,
                                   bool packed = false) {
  return literalStructType(
      context, std::span<IrType *const>(elements.begin(), elements.size()),
      packed);
}
inline bool isLiteralStruct(const StructTy &type) {
  return (type.kindData() & StructLiteralBit) != 0;
}

// The null pointer of a pointer type.
class IrConstantNull : public IrConstant {
public:
  static IrConstantNull *get(PtrTy *type);
  PtrTy *pointerType() const { return static_cast<PtrTy *>(type()); }

private:
  friend class IrUser;
  explicit IrConstantNull(PtrTy *type);
  ~IrConstantNull() = default;
};

// A constant array (kind ConstantArray) or structure (ConstantStruct); the
// elements are its operands.
class IrConstantAggregate : public IrConstant {
public:
  // Every element must have the array's element type; the count must be
  // the array's.
  static IrConstantAggregate *getArray(ArrayTy *type,
                                       std::span<IrConstant *const> elements);
  // One element per structure field, of the field's type.
  static IrConstantAggregate *getStruct(StructTy *type,
                                        std::span<IrConstant *const> elements);

  bool isArray() const { return valueKind() == ValueKind::ConstantArray; }
  uint32_t elementCount() const { return operandCount(); }
  // Null once a global value it named was destroyed.
  IrConstant *element(uint32_t index) const {
    return static_cast<IrConstant *>(operand(index));
  }

private:
  friend class IrUser;
  IrConstantAggregate(IrType *type, ValueKind kind, uint32_t count);
  ~IrConstantAggregate() = default;
};

// Checked downcasts; null when the value is something else.
IrConstantNull *asConstantNull(IrValue *value);
IrConstantAggregate *asConstantAggregate(IrValue *value);
const IrConstantAggregate *asConstantAggregate(const IrValue *value);
IrConstantInt *asConstantInt(IrValue *value);

} // namespace vexa
