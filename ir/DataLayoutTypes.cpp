// Size and alignment of IR types under a DataLayout, and structure layouts.
#include "ir/DataLayout.h"

#include "ir/Type.h"

#include <algorithm>
#include <bit>
#include <new>
#include <vector>

namespace vexa {

namespace {

// Rounds up to a multiple of 2^log2Align. Alignments are at most 2^63 bytes;
// anything larger cannot be expressed in 64 bits and is treated as 2^63.
std::uint64_t alignTo(std::uint64_t value, std::uint8_t log2Align) {
  // The clamp keeps the shift count below 64, since shifting a 64-bit value by 64 or more is
  // undefined.
  std::uint64_t align = std::uint64_t(1) << std::min<std::uint8_t>(log2Align, 63);
  // Adding align - 1 and clearing the low bits moves a value up only when it is not already a
  // multiple: 10 with log2Align 3 gives 17 & ~7 = 16, while 16 stays 16.
  std::uint64_t rounded = (value + align - 1) & ~(align - 1);
  // Near the top of the 64-bit range the sum wraps to a small number; the value then comes back
  // unrounded.
  return rounded < value ? value : rounded;
}

bool isAligned(std::uint64_t value, std::uint8_t log2Align) {
  return alignTo(value, log2Align) == value;
}

// log2 of the smallest power of two not below `bytes`.
std::uint8_t log2Ceil(std::uint64_t bytes) {
  // Zero must leave here, because bytes - 1 would wrap to the largest 64-bit value.
  if (bytes <= 1)
    return 0;
  // Subtracting one first keeps exact powers in place: 8 becomes 7, with 61 leading zeros, giving
  // 3, while 10 becomes 9, with 60, giving 4.
  return std::uint8_t(std::min(63, 64 - std::countl_zero(bytes - 1)));
}

[[noreturn]] void noSize(const IrType *type) {
  (void)type;
  fatalError("DataLayout: asked for the size or alignment of a type that has "
             "none (void, metadata, token or function)");
}

} // namespace

TypeSize DataLayout::typeSizeInBits(const IrType *type) const {
  switch (type->kind()) {
  case TypeKind::Half:
  case TypeKind::BFloat:
    return {16, false};
  case TypeKind::Float:
    return {32, false};
  case TypeKind::Double:
  case TypeKind::X86Mmx:
    return {64, false};
  case TypeKind::X86Fp80:
    return {80, false};
  case TypeKind::Fp128:
  case TypeKind::PpcFp128:
    return {128, false};
  case TypeKind::X86Amx:
    return {8192, false};
  case TypeKind::Integer:
    return {type->integerWidth(), false};
  case TypeKind::Label:
    return {8 * std::uint64_t(pointerSize(0)), false};
  case TypeKind::Pointer:
    return {8 * std::uint64_t(pointerSize(
                    static_cast<const PtrTy *>(type)->addressSpace())),
            false};
  case TypeKind::Struct:
    return {8 * structLayout(type).sizeInBytes(), false};
  case TypeKind::Array: {
    auto *array = static_cast<const ArrayTy *>(type);
    TypeSize element = typeSizeInBits(array->element());
    // Elements are spaced by their allocation size, so padding between them counts: an 80-bit
    // float with 16-byte ABI alignment takes 128 bits per element.
    return {8 * array->count() * typeAllocSize(array->element()),
            element.scalable};
  }
  case TypeKind::FixedVector:
  case TypeKind::ScalableVector: {
    auto *vector = static_cast<const VectorTy *>(type);
    TypeSize element = typeSizeInBits(vector->element());
    // Unlike array elements, vector elements are packed by bit width with no padding, so eight
    // 1-bit integers take 8 bits.
    return {vector->count() * element.bits, vector->isScalable()};
  }
  case TypeKind::Void:
  case TypeKind::Metadata:
  case TypeKind::Token:
  case TypeKind::Function:
    break;
  }
  noSize(type);
}

std::uint64_t DataLayout::typeStoreSize(const IrType *type) const {
  std::uint64_t bits = typeSizeInBits(type).bits;
  return bits / 8 + (bits % 8 != 0);
}

std::uint64_t DataLayout::typeAllocSize(const IrType *type) const {
  // The ABI alignment is used even if callers care about the preferred one, because this size is
  // the stride between array elements.
  return alignTo(typeStoreSize(type), typeAlignment(type, true));
}

std::uint8_t DataLayout::sizedAlignment(AlignKind kind, const IrType *type,
                                        bool abi) const {
  std::uint64_t bits = typeSizeInBits(type).bits;
  // AlignSpec keeps its width in 24 bits, so no entry can match a larger size, and the check also
  // keeps the cast from truncating.
  if (bits <= 0xFFFFFF)
    if (const AlignSpec *entry = findAlignSpec(kind, std::uint32_t(bits)))
      return abi ? entry->abiAlign : entry->prefAlign;
  // Without an entry, the store size rounded up to a power of two serves for both ABI and
  // preferred alignment: a 96-bit vector stores 12 bytes and gets 4, meaning 16 bytes.
  return log2Ceil(typeStoreSize(type));
}

std::uint8_t DataLayout::typeAlignment(const IrType *type, bool abi) const {
  switch (type->kind()) {
  case TypeKind::Integer:
    return integerAlignment(type->integerWidth(), abi);
  case TypeKind::Half:
  case TypeKind::BFloat:
  case TypeKind::Float:
  case TypeKind::Double:
  case TypeKind::X86Fp80:
  case TypeKind::Fp128:
  case TypeKind::PpcFp128:
    return sizedAlignment(AlignKind::Float, type, abi);
  case TypeKind::X86Mmx:
  case TypeKind::FixedVector:
  case TypeKind::ScalableVector:
    return sizedAlignment(AlignKind::Vector, type, abi);
  case TypeKind::X86Amx:
    return 6;
  case TypeKind::Label:
    return abi ? pointerAbiAlignment(0) : pointerPrefAlignment(0);
  case TypeKind::Pointer: {
    std::uint32_t space = static_cast<const PtrTy *>(type)->addressSpace();
    return abi ? pointerAbiAlignment(space) : pointerPrefAlignment(space);
  }
  case TypeKind::Array:
    return typeAlignment(static_cast<const ArrayTy *>(type)->element(), abi);
  case TypeKind::Struct: {
    auto *structure = static_cast<const StructTy *>(type);
    if (abi && structure->isPacked())
      return 0;
    std::uint8_t aggregate = 0;
    if (const AlignSpec *entry = findAlignSpec(AlignKind::Aggregate, 0))
      aggregate = abi ? entry->abiAlign : entry->prefAlign;
    // The aggregate entry acts as a floor under the strictest member. The layout's alignment comes
    // from the members' ABI alignments, even when the preferred alignment is asked for.
    return std::max(aggregate, structLayout(type).alignment());
  }
  case TypeKind::Void:
  case TypeKind::Metadata:
  case TypeKind::Token:
  case TypeKind::Function:
    break;
  }
  noSize(type);
}

// Nested structures recurse through typeAlignment and typeAllocSize, caching their own layouts
// first. The map holds pointers, so a returned reference survives later insertions.
const RecordLayout &DataLayout::structLayout(const IrType *structType) const {
  if (auto found = structLayouts_.find(structType);
      found != structLayouts_.end())
    return *found->second;

  auto *structure = static_cast<const StructTy *>(structType);
  std::uint32_t count = structure->containedCount();
  std::vector<std::uint64_t> offsets(count);
  std::uint64_t offset = 0;
  std::uint8_t alignment = 0;
  bool padded = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const IrType *element = structure->containedType(i);
    std::uint8_t elementAlign =
        structure->isPacked() ? 0 : typeAlignment(element, true);
    // With 4-byte aligned i32, the members i8, i32, i8 land at offsets 0, 4 and 8.
    if (!isAligned(offset, elementAlign)) {
      offset = alignTo(offset, elementAlign);
      padded = true;
    }
    alignment = std::max(alignment, elementAlign);
    offsets[i] = offset;
    offset += typeAllocSize(element);
  }
  // Tail padding keeps every member aligned when structures follow one another: the example above
  // ends at 9 and grows to 12.
  if (!isAligned(offset, alignment)) {
    offset = alignTo(offset, alignment);
    padded = true;
  }

  // One block holds the header and then the offsets, which offsets() finds directly behind the
  // object.
  void *memory = allocateOrAbort(sizeof(RecordLayout) +
                                 std::size_t(count) * sizeof(std::uint64_t));
  auto *layout = new (memory) RecordLayout();
  layout->size_ = offset;
  layout->alignment_ = alignment;
  layout->padded_ = padded ? 1 : 0;
  layout->count_ = count & 0x7FFFFFFFu;
  std::copy(offsets.begin(), offsets.end(), layout->offsets());
  structLayouts_.emplace(structType, layout);
  return *layout;
}

} // namespace vexa
