// How IR types map onto target memory.
//
// A DataLayout is parsed from a compact text of '-'-separated specifications
// ("e-m:w-p:64:64-i64:64-f80:128-n8:16:32:64-S128"). It records endianness,
// the alignments of integers, floating-point values, vectors and aggregates
// by bit width, the pointer size and alignment per address space, the native
// integer widths, special address spaces and the symbol-mangling mode, and
// answers size and alignment questions about types.
//
// Alignments are kept as the base-2 logarithm of a byte count (8 bytes is 3).
// Both tables stay sorted: alignments by (kind letter, bit width), so the
// aggregate entry ('a') is always first, and pointers by address space, whose
// first entry is always address space 0 (every reset installs it).
#pragma once

#include "support/Error.h"
#include "support/SmallVector.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vexa {

class IrType;

enum class AlignKind : std::uint8_t {
  Aggregate = 'a',
  Float = 'f',
  Integer = 'i',
  Vector = 'v',
};

struct AlignSpec {
  std::uint32_t kindCode : 8; // the AlignKind letter
  std::uint32_t bitWidth : 24;
  std::uint8_t abiAlign;  // log2 bytes
  std::uint8_t prefAlign; // log2 bytes

  AlignKind kind() const { return static_cast<AlignKind>(kindCode); }
  friend bool operator==(const AlignSpec &a, const AlignSpec &b) {
    return a.kindCode == b.kindCode && a.bitWidth == b.bitWidth &&
           a.abiAlign == b.abiAlign && a.prefAlign == b.prefAlign;
  }
};

struct PointerSpec {
  std::uint8_t abiAlign;  // log2 bytes
  std::uint8_t prefAlign; // log2 bytes
  std::uint32_t sizeInBytes;
  std::uint32_t addressSpace;
  std::uint32_t indexSizeInBytes;

  friend bool operator==(const PointerSpec &a, const PointerSpec &b) = default;
};

enum class ManglingMode : std::uint8_t {
  None = 0,
  Elf = 1,
  MachO = 2,
  WinCoff = 3,
  WinCoffX86 = 4,
  Goff = 5,
  Mips = 6,
  XCoff = 7,
};

enum class FunctionPtrAlignKind : std::uint8_t {
  Independent = 0,
  MultipleOfFunctionAlign = 1,
};

// Size of a type in bits; `scalable` means the size is a minimum multiplied
// by a run-time factor.
struct TypeSize {
  std::uint64_t bits;
  bool scalable;
  friend bool operator==(const TypeSize &a, const TypeSize &b) = default;
};

// Layout of one structure type: offsets of its elements in bytes.
class RecordLayout {
public:
  std::uint64_t sizeInBytes() const { return size_; }
  std::uint8_t alignment() const { return alignment_; } // log2 bytes
  bool hasPadding() const { return padded_ != 0; }
  std::uint32_t elementCount() const { return count_; }
  std::uint64_t elementOffset(std::uint32_t index) const {
    return offsets()[index];
  }

private:
  friend class DataLayout;
  RecordLayout() = default;
  std::uint64_t *offsets() { return reinterpret_cast<std::uint64_t *>(this + 1); }
  const std::uint64_t *offsets() const {
    return reinterpret_cast<const std::uint64_t *>(this + 1);
  }

  std::uint64_t size_ = 0;
  std::uint8_t alignment_ = 0;
  std::uint32_t padded_ : 1 = 0;
  std::uint32_t count_ : 31 = 0;
};

class DataLayout {
public:
  // The default layout (the empty text).
  DataLayout();
  // resetLayout(text): a malformed text ends the process.
  explicit DataLayout(std::string_view text);
  // Copies every field and table except the structure cache.
  DataLayout(const DataLayout &other);
  DataLayout &operator=(const DataLayout &other);
  DataLayout(DataLayout &&other) noexcept;
  DataLayout &operator=(DataLayout &&other) noexcept;
  ~DataLayout();

  // The defaults followed by `text`; a malformed text is returned as a
  // failure rather than ending the process. For texts from outside.
  static ValueOrError<DataLayout> create(std::string_view text);

  // Clears everything, installs the defaults and parses `text`; any failure
  // ends the process.
  void resetLayout(std::string_view text);
  // Parses `text` on top of the current state. The first failure ends the
  // parse; whatever was set before it stays set.
  ErrorValue parseLayout(std::string_view text);
  ErrorValue setAlignSpec(AlignKind kind, std::uint8_t abiAlign,
                          std::uint8_t prefAlign, std::uint32_t bitWidth);
  ErrorValue setPointerSpec(std::uint32_t addressSpace, std::uint8_t abiAlign,
                            std::uint8_t prefAlign, std::uint32_t sizeInBytes,
                            std::uint32_t indexSizeInBytes);

  // --- Accessors ---------------------------------------------------------
  bool isBigEndian() const { return bigEndian_; }
  bool isLittleEndian() const { return !bigEndian_; }
  std::uint32_t allocaAddressSpace() const { return allocaAddressSpace_; }
  std::uint32_t programAddressSpace() const { return programAddressSpace_; }
  std::uint32_t defaultGlobalsAddressSpace() const {
    return defaultGlobalsAddressSpace_;
  }
  std::optional<std::uint8_t> stackNaturalAlignment() const {
    return stackNaturalAlign_;
  }
  std::optional<std::uint8_t> functionPtrAlignment() const {
    return functionPtrAlign_;
  }
  FunctionPtrAlignKind functionPtrAlignKind() const {
    return functionPtrAlignKind_;
  }
  ManglingMode manglingMode() const { return manglingMode_; }
  // '_' for Mach-O and 32-bit x86 COFF mangling, otherwise 0.
  char globalPrefix() const;
  const std::string &stringRepresentation() const { return representation_; }

  const SmallVector<std::uint8_t, 8> &nativeIntegerWidths() const {
    return nativeWidths_;
  }
  const SmallVector<AlignSpec, 16> &alignSpecs() const { return alignments_; }
  const SmallVector<PointerSpec, 8> &pointerSpecs() const { return pointers_; }
  const SmallVector<std::uint32_t, 8> &nonIntegralAddressSpaces() const {
    return nonIntegralSpaces_;
  }

  // Pointer facts of an address space; a space without an entry of its own
  // answers with the address-space-0 entry.
  std::uint32_t pointerSize(std::uint32_t addressSpace = 0) const;
  std::uint8_t pointerAbiAlignment(std::uint32_t addressSpace = 0) const;
  std::uint8_t pointerPrefAlignment(std::uint32_t addressSpace = 0) const;

  // Alignment (log2 bytes) of an integer of that width: the first 'i' entry
  // at least as wide, else the widest 'i' entry.
  std::uint8_t integerAlignment(std::uint32_t bitWidth, bool abi) const;

  // --- Type queries ------------------------------------------------------
  // Types without a size (void, metadata, token, function) must not be
  // asked about.
  // The structure cache fills on first query, so even these const queries
  // need the owner's lock when one layout is shared between threads.
  TypeSize typeSizeInBits(const IrType *type) const;
  std::uint64_t typeStoreSize(const IrType *type) const;
  std::uint64_t typeAllocSize(const IrType *type) const;
  // log2 bytes.
  std::uint8_t typeAlignment(const IrType *type, bool abi) const;
  std::uint8_t typeAbiAlignment(const IrType *type) const {
    return typeAlignment(type, true);
  }
  std::uint8_t typePrefAlignment(const IrType *type) const {
    return typeAlignment(type, false);
  }
  // Computed on first use and cached; the cache must not outlive the types'
  // context.
  const RecordLayout &structLayout(const IrType *structType) const;

private:
  void clear();
  const PointerSpec &pointerSpecFor(std::uint32_t addressSpace) const;
  const AlignSpec *findAlignSpec(AlignKind kind, std::uint32_t bitWidth) const;
  ErrorValue parseSpecification(std::string_view specification);
  // One per kind of specification; `token` is what follows the specifier
  // letter, `rest` what follows the first ':'.
  ErrorValue parseNonIntegralSpaces(std::string_view rest);
  ErrorValue parsePointerSpecification(std::string_view token,
                                       std::string_view rest);
  ErrorValue parseAlignSpecification(AlignKind kind, std::string_view token,
                                     std::string_view rest);
  ErrorValue parseNativeWidths(std::string_view token, std::string_view rest);
  ErrorValue parseFunctionPointerAlignment(std::string_view token);
  ErrorValue parseMangling(std::string_view token, std::string_view rest);
  std::uint8_t sizedAlignment(AlignKind kind, const IrType *type,
                              bool abi) const;

  bool bigEndian_ = false;
  std::uint32_t allocaAddressSpace_ = 0;
  std::optional<std::uint8_t> stackNaturalAlign_;
  std::uint32_t programAddressSpace_ = 0;
  std::uint32_t defaultGlobalsAddressSpace_ = 0;
  std::optional<std::uint8_t> functionPtrAlign_;
  FunctionPtrAlignKind functionPtrAlignKind_ = FunctionPtrAlignKind::Independent;
  ManglingMode manglingMode_ = ManglingMode::None;
  SmallVector<std::uint8_t, 8> nativeWidths_;
  SmallVector<AlignSpec, 16> alignments_;
  std::string representation_;
  SmallVector<PointerSpec, 8> pointers_;
  mutable std::unordered_map<const IrType *, RecordLayout *> structLayouts_;
  SmallVector<std::uint32_t, 8> nonIntegralSpaces_;
};

// Compares everything except the string representation and the non-integral
// address spaces, so texts that differ only in order or redundancy match.
bool layoutsEqual(const DataLayout &a, const DataLayout &b);
inline bool operator==(const DataLayout &a, const DataLayout &b) {
  return layoutsEqual(a, b);
}

} // namespace vexa
