// The context-facing side of attributes: the store each context state holds,
// and the text of the types that type attributes carry.
#include "ir/Attributes.h"

#include "ir/Context.h"
#include "ir/ContextStateInternal.h"
#include "ir/Type.h"
#include "ir/TextEscapesInternal.h"
#include "support/OutputStream.h"

namespace vexa {

// The context overloads below all reach their store through here. Uniquing is per store, so equal
// attributes of two contexts are different objects and must not be compared by address.
AttributeStore &attributeStore(IrContext &context) {
  return context.state().attributes;
}

const AttrEntry *getAttribute(IrContext &context, AttrKind kind,
                              std::uint64_t value) {
  return attributeStore(context).get(kind, value);
}

const AttrEntry *getStringAttribute(IrContext &context, std::string_view key,
                                    std::string_view value) {
  return attributeStore(context).getString(key, value);
}

const AttrEntry *getTypeAttribute(IrContext &context, AttrKind kind,
                                  IrType *type) {
  return attributeStore(context).getType(kind, type);
}

AttrSet AttrSet::get(IrContext &context,
                     std::span<const AttrEntry *const> attributes) {
  // Passing an AttributeStore selects the other overload, so this forwards instead of calling
  // itself. A set built through the context is therefore the same object as one built through its
  // store.
  return get(attributeStore(context), attributes);
}

AttributeList
AttributeList::get(IrContext &context,
                   std::span<const std::pair<unsigned, AttrSet>> positions) {
  return get(attributeStore(context), positions);
}

AttributeList AttributeList::add(IrContext &context, unsigned position,
                                 AttrKind kind) const {
  return add(attributeStore(context), position, kind);
}

namespace {

// Letters, digits, '-', '.' and '_' print as they are (not starting with a
// digit); anything else is quoted with the usual escapes.
void writeStructName(OutputStream &os, std::string_view name) {
  // An empty name does not count as plain either and prints as %"". A leading digit also forces
  // quotes: "4x" gives %"4x", while "x4" gives %x4.
  bool plain = !name.empty() && !(name.front() >= '0' && name.front() <= '9');
  for (char c : name)
    plain = plain && detail::isPlainNameByte(c);
  os << '%';
  if (plain) {
    os << name;
    return;
  }
  os << '"';
  detail::writeEscaped(os, name);
  os << '"';
}

// Recurses into writeAttributeTypeText for each element. With a count of 0 nothing is written and
// the array is not read.
void writeTypeList(OutputStream &os, const IrType *const *types,
                   std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i)
      os << ", ";
    writeAttributeTypeText(os, types[i]);
  }
}

} // namespace

// The built-in type writer of attributeText.
void writeAttributeTypeText(OutputStream &os, const IrType *type) {
  // The kind is read at once, so the type must not be null. Composite types write their brackets
  // around a recursive call: an array of 4 pointers to i8 in address space 0 gives "[4 x i8*]", or
  // "[4 x ptr]" when they are opaque.
  switch (type->kind()) {
  case TypeKind::Integer:
    os << 'i' << type->integerWidth();
    return;
  case TypeKind::Pointer: {
    auto *pointer = static_cast<const PtrTy *>(type);
    if (pointer->isOpaque()) {
      os << "ptr";
      if (pointer->addressSpace())
        os << " addrspace(" << pointer->addressSpace() << ')';
      return;
    }
    // A typed pointer puts its pointee first and the star last, with the address space between
    // them, as in "i32 addrspace(3)*"; the opaque form is "ptr addrspace(3)". Address space 0 is
    // left out in both.
    writeAttributeTypeText(os, pointer->pointee());
    if (pointer->addressSpace())
      os << " addrspace(" << pointer->addressSpace() << ')';
    os << '*';
    return;
  }
  case TypeKind::Array: {
    auto *array = static_cast<const ArrayTy *>(type);
    os << '[' << array->count() << " x ";
    writeAttributeTypeText(os, array->element());
    os << ']';
    return;
  }
  case TypeKind::FixedVector:
  case TypeKind::ScalableVector: {
    auto *vector = static_cast<const VectorTy *>(type);
    os << '<';
    if (vector->isScalable())
      os << "vscale x ";
    os << vector->count() << " x ";
    writeAttributeTypeText(os, vector->element());
    os << '>';
    return;
  }
  case TypeKind::Struct: {
    auto *structure = static_cast<const StructTy *>(type);
    // A named struct prints as its name only, without its fields. This also ends the recursion for
    // a struct that holds a typed pointer to itself.
    if (structure->hasName()) {
      writeStructName(os, structure->name());
      return;
    }
    if (structure->isPacked())
      os << '<';
    // The empty body has no inner blanks. Packed structs add angle brackets outside the braces,
    // giving "<{}>" or "<{ i8, i32 }>".
    if (structure->containedCount() == 0) {
      os << "{}";
    } else {
      os << "{ ";
      writeTypeList(os, structure->containedTypes(),
                    structure->containedCount());
      os << " }";
    }
    if (structure->isPacked())
      os << '>';
    return;
  }
  case TypeKind::Function: {
    auto *function = static_cast<const FnTy *>(type);
    writeAttributeTypeText(os, function->returnType());
    os << " (";
    writeTypeList(os, function->parameters().data(),
                  function->parameterCount());
    // The comma is needed only after a fixed parameter: "i32 (i8, ...)" against "i32 (...)".
    if (function->isVarArg())
      os << (function->parameterCount() ? ", ..." : "...");
    os << ')';
    return;
  }
  default:
    os << typeKindKeyword(type->kind());
    return;
  }
}

} // namespace vexa
