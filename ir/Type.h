// Types of the IR.
//
// Every type is uniqued in its context, so two types are equal exactly when
// they are the same object, and every type question elsewhere is a pointer
// comparison. A type is one record carved from its context's arena: the
// context, an 8-bit kind with 24 bits of kind data, and the array of
// contained types (return and parameter types of a function, the pointee of
// a typed pointer, the element of an array or vector, the elements of a
// structure). Types are never freed one by one, only with their context.
//
// No factory here checks its arguments: a null type, a type of another
// context or an integer width of 0 or above 16,777,215 is the caller's
// mistake.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace vexa {

class IrContext;

// The numbering is fixed: it is part of the IR's exchange formats.
enum class TypeKind : uint8_t {
  Half = 0,
  BFloat = 1,
  Float = 2,
  Double = 3,
  X86Fp80 = 4,
  Fp128 = 5,
  PpcFp128 = 6,
  Void = 7,
  Label = 8,
  Metadata = 9,
  X86Mmx = 10,
  X86Amx = 11,
  Token = 12,
  Integer = 13,
  Function = 14,
  Pointer = 15,
  Struct = 16,
  Array = 17,
  FixedVector = 18,
  ScalableVector = 19,
};

// The IR text keyword of a kind that has one ("i" for integers, whose width
// follows), or the empty text.
std::string_view typeKindKeyword(TypeKind kind);

class IrType {
public:
  IrType(const IrType &) = delete;
  IrType &operator=(const IrType &) = delete;

  IrContext &context() const { return *context_; }
  TypeKind kind() const { return TypeKind(kindAndData_ & 0xff); }
  uint32_t kindData() const { return kindAndData_ >> 8; }
  uint32_t containedCount() const { return containedCount_; }
  IrType *const *containedTypes() const { return contained_; }
  IrType *containedType(uint32_t index) const { return contained_[index]; }

  bool isFloatingPoint() const { return kind() <= TypeKind::PpcFp128; }
  bool isVoid() const { return kind() == TypeKind::Void; }
  bool isLabel() const { return kind() == TypeKind::Label; }
  bool isInteger() const { return kind() == TypeKind::Integer; }
  bool isInteger(uint32_t width) const {
    return isInteger() && kindData() == width;
  }
  bool isFunction() const { return kind() == TypeKind::Function; }
  bool isPointer() const { return kind() == TypeKind::Pointer; }
  bool isStruct() const { return kind() == TypeKind::Struct; }
  bool isArray() const { return kind() == TypeKind::Array; }
  bool isVector() const {
    return kind() == TypeKind::FixedVector ||
           kind() == TypeKind::ScalableVector;
  }

  // Only for integer types.
  uint32_t integerWidth() const { return kindData(); }

protected:
  IrType(IrContext &context, TypeKind kind, uint32_t kindData = 0)
      : context_(&context),
        kindAndData_(uint32_t(kind) | ((kindData & 0xffffff) << 8)) {}
  void setKindData(uint32_t data) {
    kindAndData_ = (kindAndData_ & 0xff) | ((data & 0xffffff) << 8);
  }
  void setContained(IrType **types, uint32_t count) {
    contained_ = types;
    containedCount_ = count;
  }

private:
  friend class ContextState;

  IrContext *context_;
  uint32_t kindAndData_;
  uint32_t containedCount_ = 0;
  IrType **contained_ = nullptr;
};

class IntTy : public IrType {
public:
  uint32_t width() const { return kindData(); }
  static constexpr uint32_t MaxWidth = (1u << 24) - 1;

private:
  friend class ContextState;
  IntTy(IrContext &context, uint32_t width)
      : IrType(context, TypeKind::Integer, width) {}
};

// The contained types (return type first, then the parameters) follow the
// record in the same arena block.
class FnTy : public IrType {
public:
  IrType *returnType() const { return containedType(0); }
  uint32_t parameterCount() const { return containedCount() - 1; }
  IrType *parameter(uint32_t index) const { return containedType(index + 1); }
  std::span<IrType *const> parameters() const {
    return {containedTypes() + 1, parameterCount()};
  }
  bool isVarArg() const { return kindData() != 0; }

private:
  friend class ContextState;
  FnTy(IrContext &context, bool varArg)
      : IrType(context, TypeKind::Function, varArg ? 1 : 0) {}
};

class PtrTy : public IrType {
public:
  uint32_t addressSpace() const { return kindData(); }
  // Null for an opaque pointer.
  IrType *pointee() const { return pointee_; }
  bool isOpaque() const { return pointee_ == nullptr; }

private:
  friend class ContextState;
  PtrTy(IrContext &context, IrType *pointee, uint32_t addressSpace)
      : IrType(context, TypeKind::Pointer, addressSpace), pointee_(pointee) {
    if (pointee)
      setContained(&pointee_, 1);
  }
  IrType *pointee_;
};

class StructTy : public IrType {
public:
  static constexpr uint32_t PackedBit = 1u << 1;

  bool isPacked() const { return (kindData() & PackedBit) != 0; }
  bool hasName() const { return nameEntry_ != nullptr; }
  // Empty for an unnamed structure.
  std::string_view name() const;
  // Renames the structure, resolving a clash with the context's structure
  // counter (".0", ".1", ...); the empty name removes the name.
  void setName(std::string_view name);

private:
  friend class ContextState;
  StructTy(IrContext &context) : IrType(context, TypeKind::Struct) {}
  void *nameEntry_ = nullptr;
};

class ArrayTy : public IrType {
public:
  IrType *element() const { return element_; }
  uint64_t count() const { return count_; }

private:
  friend class ContextState;
  ArrayTy(IrContext &context, IrType *element, uint64_t count)
      : IrType(context, TypeKind::Array), element_(element), count_(count) {
    setContained(&element_, 1);
  }
  IrType *element_;
  uint64_t count_;
};

class VectorTy : public IrType {
public:
  IrType *element() const { return element_; }
  // For a scalable vector the minimum count, multiplied at run time.
  uint32_t count() const { return count_; }
  bool isScalable() const { return kind() == TypeKind::ScalableVector; }

private:
  friend class ContextState;
  VectorTy(IrContext &context, IrType *element, uint32_t count, bool scalable)
      : IrType(context,
               scalable ? TypeKind::ScalableVector : TypeKind::FixedVector),
        element_(element), count_(count) {
    setContained(&element_, 1);
  }
  IrType *element_;
  uint32_t count_;
};

// The uniqued types. Each returns the one object of its key in the context
// (the context of the first type argument where none is passed).
IntTy *integerType(IrContext &context, uint32_t width);
FnTy *functionType(IrType *returnType, std::span<IrType *const> parameters,
                   bool varArg);
inline FnTy *functionType(IrType *returnType,
                          std::initializer_list<IrType *> parameters,
                          bool varArg) {
  return functionType(returnType,
                      std::span<IrType *const>(parameters.begin(),
                                               parameters.size()),
                      varArg);
}
// Typed pointer; in a context with opaque pointers the pointee is ignored
// and the opaque pointer of that address space is returned.
PtrTy *pointerType(IrType *pointee, uint32_t addressSpace = 0);
// Opaque pointer.
PtrTy *pointerType(IrContext &context, uint32_t addressSpace = 0);
ArrayTy *arrayType(IrType *element, uint64_t count);
VectorTy *vectorType(IrType *element, uint32_t count, bool scalable);
// A new opaque structure (no body) named `name`, or the suffixed name on a
// clash; the empty name gives an unnamed structure.
StructTy *namedStructType(IrContext &context, std::string_view name);

} // namespace vexa
