#include "ir/DataLayout.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <utility>

namespace vexa {

namespace {

// Widths, address spaces and alignments beyond these cannot be stored.
constexpr std::uint64_t max24Bit = (1u << 24) - 1;
constexpr std::uint64_t max16Bit = 0xFFFF;

ErrorValue layoutError(const char *text) { return createMessageError(text); }

// --- Splitting and numbers ---------------------------------------------

struct Split {
  std::string_view head;
  std::string_view rest;
};

// Cuts at the first separator. "x-" and "-x" are both malformed.
ValueOrError<Split> split(std::string_view text, char separator) {
  std::size_t at = text.find(separator);
  if (at == std::string_view::npos)
    return Split{text, {}};
  Split result{text.substr(0, at), text.substr(at + 1)};
  if (result.rest.empty())
    return layoutError("Trailing separator in datalayout string");
  if (result.head.empty())
    return layoutError("Expected token before separator in datalayout string");
  return result;
}

// A decimal number no greater than `maximum`; overflow is caught digit by
// digit, before it can happen.
ValueOrError<std::uint64_t> readDecimal(std::string_view text,
                                        std::uint64_t maximum) {
  if (text.empty())
    return layoutError("not a number, or does not fit in an unsigned int");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return layoutError("not a number, or does not fit in an unsigned int");
    auto digit = std::uint64_t(c - '0');
    if (value > (maximum - digit) / 10)
      return layoutError("not a number, or does not fit in an unsigned int");
    value = value * 10 + digit;
  }
  return value;
}

ValueOrError<std::uint32_t> readNumber(std::string_view text) {
  VEXA_TRY_ASSIGN(std::uint64_t value, readDecimal(text, 0xFFFFFFFFu));
  return std::uint32_t(value);
}

// The text gives bits; the answer is bytes.
ValueOrError<std::uint64_t> readBytes(std::string_view text,
                                      std::uint64_t maximumBits) {
  VEXA_TRY_ASSIGN(std::uint64_t bits, readDecimal(text, maximumBits));
  if (bits % 8 != 0)
    return layoutError("number of bits must be a byte width multiple");
  return bits / 8;
}

ValueOrError<std::uint32_t> readBytes32(std::string_view text) {
  VEXA_TRY_ASSIGN(std::uint64_t bytes, readBytes(text, 0xFFFFFFFFu));
  return std::uint32_t(bytes);
}

ValueOrError<std::uint64_t> readBytes64(std::string_view text) {
  return readBytes(text, ~std::uint64_t(0));
}

ValueOrError<std::uint32_t> readAddressSpace(std::string_view text) {
  VEXA_TRY_ASSIGN(std::uint32_t space, readNumber(text));
  if (space > max24Bit)
    return layoutError("Invalid address space, must be a 24-bit integer");
  return space;
}

bool isPowerOf2(std::uint64_t value) { return std::has_single_bit(value); }

// log2 of a power of two; 0 counts as 1 byte.
std::uint8_t log2Bytes(std::uint64_t bytes) {
  return bytes == 0 ? 0 : std::uint8_t(std::countr_zero(bytes));
}

// A stack or function-pointer alignment in bits: 0 means none is given,
// anything else must be a power of 2.
ValueOrError<std::optional<std::uint8_t>>
readOptionalAlignment(std::string_view text) {
  VEXA_TRY_ASSIGN(std::uint64_t alignment, readBytes64(text));
  if (alignment != 0 && !isPowerOf2(alignment))
    return layoutError("Alignment is neither 0 nor a power of 2");
  if (alignment == 0)
    return std::optional<std::uint8_t>();
  return std::optional<std::uint8_t>(log2Bytes(alignment));
}

struct DefaultAlign {
  AlignKind kind;
  std::uint32_t bitWidth;
  std::uint8_t abiBytes;
  std::uint8_t prefBytes;
};

constexpr DefaultAlign defaultAlignments[] = {
    {AlignKind::Integer, 1, 1, 1},     {AlignKind::Integer, 8, 1, 1},
    {AlignKind::Integer, 16, 2, 2},    {AlignKind::Integer, 32, 4, 4},
    {AlignKind::Integer, 64, 4, 8},    {AlignKind::Float, 16, 2, 2},
    {AlignKind::Float, 32, 4, 4},      {AlignKind::Float, 64, 8, 8},
    {AlignKind::Float, 128, 16, 16},   {AlignKind::Vector, 64, 8, 8},
    {AlignKind::Vector, 128, 16, 16},  {AlignKind::Aggregate, 0, 1, 8},
};

bool alignSpecLess(const AlignSpec &entry, std::uint32_t kindCode,
                   std::uint32_t bitWidth) {
  if (entry.kindCode != kindCode)
    return entry.kindCode < kindCode;
  return entry.bitWidth < bitWidth;
}

} // namespace

// --- Construction ----------------------------------------------------------

DataLayout::DataLayout() { resetLayout({}); }

DataLayout::DataLayout(std::string_view text) { resetLayout(text); }

DataLayout::DataLayout(const DataLayout &other) { *this = other; }

DataLayout &DataLayout::operator=(const DataLayout &other) {
  if (this == &other)
    return *this;
  clear();
  representation_ = other.representation_;
  bigEndian_ = other.bigEndian_;
  allocaAddressSpace_ = other.allocaAddressSpace_;
  stackNaturalAlign_ = other.stackNaturalAlign_;
  programAddressSpace_ = other.programAddressSpace_;
  defaultGlobalsAddressSpace_ = other.defaultGlobalsAddressSpace_;
  functionPtrAlign_ = other.functionPtrAlign_;
  functionPtrAlignKind_ = other.functionPtrAlignKind_;
  manglingMode_ = other.manglingMode_;
  nativeWidths_ = other.nativeWidths_;
  alignments_ = other.alignments_;
  pointers_ = other.pointers_;
  nonIntegralSpaces_ = other.nonIntegralSpaces_;
  return *this;
}

DataLayout::DataLayout(DataLayout &&other) noexcept { *this = std::move(other); }

DataLayout &DataLayout::operator=(DataLayout &&other) noexcept {
  if (this == &other)
    return *this;
  clear();
  representation_ = std::move(other.representation_);
  bigEndian_ = other.bigEndian_;
  allocaAddressSpace_ = other.allocaAddressSpace_;
  stackNaturalAlign_ = other.stackNaturalAlign_;
  programAddressSpace_ = other.programAddressSpace_;
  defaultGlobalsAddressSpace_ = other.defaultGlobalsAddressSpace_;
  functionPtrAlign_ = other.functionPtrAlign_;
  functionPtrAlignKind_ = other.functionPtrAlignKind_;
  manglingMode_ = other.manglingMode_;
  nativeWidths_ = std::move(other.nativeWidths_);
  alignments_ = std::move(other.alignments_);
  pointers_ = std::move(other.pointers_);
  nonIntegralSpaces_ = std::move(other.nonIntegralSpaces_);
  // The cached layouts belong to the same types, so they move along.
  structLayouts_.swap(other.structLayouts_);
  // The source stays a usable layout: the defaults of the empty text.
  other.resetLayout({});
  return *this;
}

DataLayout::~DataLayout() { clear(); }

void DataLayout::clear() {
  representation_.clear();
  bigEndian_ = false;
  allocaAddressSpace_ = 0;
  stackNaturalAlign_.reset();
  programAddressSpace_ = 0;
  defaultGlobalsAddressSpace_ = 0;
  functionPtrAlign_.reset();
  functionPtrAlignKind_ = FunctionPtrAlignKind::Independent;
  manglingMode_ = ManglingMode::None;
  nativeWidths_.clear();
  alignments_.clear();
  pointers_.clear();
  nonIntegralSpaces_.clear();
  for (auto &[type, layout] : structLayouts_)
    std::free(layout);
  structLayouts_.clear();
}

ValueOrError<DataLayout> DataLayout::create(std::string_view text) {
  DataLayout layout;
  VEXA_TRY(layout.parseLayout(text));
  return layout;
}

void DataLayout::resetLayout(std::string_view text) {
  clear();
  for (const DefaultAlign &entry : defaultAlignments)
    if (ErrorValue error = setAlignSpec(entry.kind, log2Bytes(entry.abiBytes),
                                        log2Bytes(entry.prefBytes),
                                        entry.bitWidth))
      fatalError(std::move(error));
  if (ErrorValue error = setPointerSpec(0, 3, 3, 8, 8))
    fatalError(std::move(error));
  if (ErrorValue error = parseLayout(text))
    fatalError(std::move(error));
}

// --- Tables ----------------------------------------------------------------

ErrorValue DataLayout::setAlignSpec(AlignKind kind, std::uint8_t abiAlign,
                                    std::uint8_t prefAlign,
                                    std::uint32_t bitWidth) {
  if (bitWidth > max24Bit)
    return layoutError("Invalid bit width, must be a 24bit integer");
  if (prefAlign < abiAlign)
    return layoutError(
        "Preferred alignment cannot be less than the ABI alignment");
  auto kindCode = std::uint32_t(kind);
  auto at = std::lower_bound(
      alignments_.begin(), alignments_.end(), std::pair(kindCode, bitWidth),
      [](const AlignSpec &entry, std::pair<std::uint32_t, std::uint32_t> key) {
        return alignSpecLess(entry, key.first, key.second);
      });
  if (at != alignments_.end() && at->kindCode == kindCode &&
      at->bitWidth == bitWidth) {
    at->abiAlign = abiAlign;
    at->prefAlign = prefAlign;
    return ErrorValue::success();
  }
  AlignSpec entry{};
  entry.kindCode = kindCode;
  entry.bitWidth = bitWidth;
  entry.abiAlign = abiAlign;
  entry.prefAlign = prefAlign;
  alignments_.insert(at, entry);
  return ErrorValue::success();
}

ErrorValue DataLayout::setPointerSpec(std::uint32_t addressSpace,
                                      std::uint8_t abiAlign,
                                      std::uint8_t prefAlign,
                                      std::uint32_t sizeInBytes,
                                      std::uint32_t indexSizeInBytes) {
  if (prefAlign < abiAlign)
    return layoutError(
        "Preferred alignment cannot be less than the ABI alignment");
  auto at = std::lower_bound(pointers_.begin(), pointers_.end(), addressSpace,
                             [](const PointerSpec &entry, std::uint32_t space) {
                               return entry.addressSpace < space;
                             });
  if (at != pointers_.end() && at->addressSpace == addressSpace) {
    at->abiAlign = abiAlign;
    at->prefAlign = prefAlign;
    at->sizeInBytes = sizeInBytes;
    at->indexSizeInBytes = indexSizeInBytes;
    return ErrorValue::success();
  }
  pointers_.insert(at, PointerSpec{abiAlign, prefAlign, sizeInBytes,
                                   addressSpace, indexSizeInBytes});
  return ErrorValue::success();
}

// --- Parsing ---------------------------------------------------------------

ErrorValue DataLayout::parseLayout(std::string_view text) {
  representation_ = std::string(text);
  std::string_view remaining = text;
  while (!remaining.empty()) {
    VEXA_TRY_ASSIGN(Split cut, split(remaining, '-'));
    remaining = cut.rest;
    VEXA_TRY(parseSpecification(cut.head));
  }
  return ErrorValue::success();
}

ErrorValue DataLayout::parseSpecification(std::string_view specification) {
  VEXA_TRY_ASSIGN(Split cut, split(specification, ':'));
  std::string_view token = cut.head;
  std::string_view rest = cut.rest;

  if (token == "ni")
    return parseNonIntegralSpaces(rest);
  if (token.empty())
    return layoutError("Unknown specifier in datalayout string");
  char specifier = token.front();
  token.remove_prefix(1);

  switch (specifier) {
  case 's':
    return ErrorValue::success();
  case 'E':
    bigEndian_ = true;
    return ErrorValue::success();
  case 'e':
    bigEndian_ = false;
    return ErrorValue::success();
  case 'p':
    return parsePointerSpecification(token, rest);
  case 'i':
  case 'v':
  case 'f':
  case 'a':
    return parseAlignSpecification(static_cast<AlignKind>(specifier), token,
                                   rest);
  case 'n':
    return parseNativeWidths(token, rest);
  case 'S': {
    VEXA_TRY_ASSIGN(stackNaturalAlign_, readOptionalAlignment(token));
    return ErrorValue::success();
  }
  case 'F':
    return parseFunctionPointerAlignment(token);
  case 'P': {
    VEXA_TRY_ASSIGN(programAddressSpace_, readAddressSpace(token));
    return ErrorValue::success();
  }
  case 'A': {
    VEXA_TRY_ASSIGN(allocaAddressSpace_, readAddressSpace(token));
    return ErrorValue::success();
  }
  case 'G': {
    VEXA_TRY_ASSIGN(defaultGlobalsAddressSpace_, readAddressSpace(token));
    return ErrorValue::success();
  }
  case 'm':
    return parseMangling(token, rest);
  default:
    return layoutError("Unknown specifier in datalayout string");
  }
}

// "ni:<space>[:<space>...]": address spaces whose pointers are not integers.
ErrorValue DataLayout::parseNonIntegralSpaces(std::string_view rest) {
  do {
    VEXA_TRY_ASSIGN(Split cut, split(rest, ':'));
    rest = cut.rest;
    VEXA_TRY_ASSIGN(std::uint32_t space, readNumber(cut.head));
    if (space == 0)
      return layoutError("Address space 0 can never be non-integral");
    nonIntegralSpaces_.push_back(space);
  } while (!rest.empty());
  return ErrorValue::success();
}

// "p[<space>]:<size>:<abi>[:<preferred>[:<index size>]]", sizes in bits.
ErrorValue DataLayout::parsePointerSpecification(std::string_view token,
                                                 std::string_view rest) {
  std::uint32_t space = 0;
  if (!token.empty()) {
    VEXA_TRY_ASSIGN(space, readNumber(token));
    if (space > max24Bit)
      return layoutError("Invalid address space, must be a 24bit integer");
  }
  if (rest.empty())
    return layoutError(
        "Missing size specification for pointer in datalayout string");
  VEXA_TRY_ASSIGN(Split cut, split(rest, ':'));
  rest = cut.rest;
  VEXA_TRY_ASSIGN(std::uint32_t size, readBytes32(cut.head));
  if (size == 0)
    return layoutError("Invalid pointer size of 0 bytes");
  if (rest.empty())
    return layoutError(
        "Missing alignment specification for pointer in datalayout string");
  VEXA_TRY_ASSIGN(cut, split(rest, ':'));
  rest = cut.rest;
  VEXA_TRY_ASSIGN(std::uint32_t abi, readBytes32(cut.head));
  if (!isPowerOf2(abi))
    return layoutError("Pointer ABI alignment must be a power of 2");
  std::uint32_t indexSize = size;
  std::uint32_t preferred = abi;
  if (!rest.empty()) {
    VEXA_TRY_ASSIGN(cut, split(rest, ':'));
    rest = cut.rest;
    VEXA_TRY_ASSIGN(preferred, readBytes32(cut.head));
    if (!isPowerOf2(preferred))
      return layoutError("Pointer preferred alignment must be a power of 2");
    if (!rest.empty()) {
      VEXA_TRY_ASSIGN(cut, split(rest, ':'));
      rest = cut.rest;
      VEXA_TRY_ASSIGN(indexSize, readBytes32(cut.head));
      if (indexSize == 0)
        return layoutError("Invalid index size of 0 bytes");
    }
  }
  return setPointerSpec(space, log2Bytes(abi), log2Bytes(preferred), size,
                        indexSize);
}

// "<i|v|f|a>[<width>]:<abi>[:<preferred>]", alignments in bits.
ErrorValue DataLayout::parseAlignSpecification(AlignKind kind,
                                               std::string_view token,
                                               std::string_view rest) {
  std::uint32_t width = 0;
  if (!token.empty()) {
    VEXA_TRY_ASSIGN(width, readNumber(token));
  }
  if (kind == AlignKind::Aggregate && width != 0)
    return layoutError("Sized aggregate specification in datalayout string");
  if (rest.empty())
    return layoutError("Missing alignment specification in datalayout string");
  VEXA_TRY_ASSIGN(Split cut, split(rest, ':'));
  rest = cut.rest;
  VEXA_TRY_ASSIGN(std::uint32_t abi, readBytes32(cut.head));
  if (kind != AlignKind::Aggregate && abi == 0)
    return layoutError(
        "ABI alignment specification must be >0 for non-aggregate types");
  if (abi > max16Bit)
    return layoutError("Invalid ABI alignment, must be a 16bit integer");
  if (abi != 0 && !isPowerOf2(abi))
    return layoutError("Invalid ABI alignment, must be a power of 2");
  std::uint32_t preferred = abi;
  if (!rest.empty()) {
    VEXA_TRY_ASSIGN(cut, split(rest, ':'));
    rest = cut.rest;
    VEXA_TRY_ASSIGN(preferred, readBytes32(cut.head));
  }
  if (preferred > max16Bit)
    return layoutError("Invalid preferred alignment, must be a 16bit integer");
  if (preferred != 0 && !isPowerOf2(preferred))
    return layoutError("Invalid preferred alignment, must be a power of 2");
  return setAlignSpec(kind, log2Bytes(abi), log2Bytes(preferred), width);
}

// "n<width>[:<width>...]": the native integer widths.
ErrorValue DataLayout::parseNativeWidths(std::string_view token,
                                         std::string_view rest) {
  for (;;) {
    VEXA_TRY_ASSIGN(std::uint32_t width, readNumber(token));
    if (width == 0)
      return layoutError("Zero width native integer type in datalayout string");
    // Only the low byte is kept: the table holds 8-bit widths.
    nativeWidths_.push_back(std::uint8_t(width & 0xFF));
    if (rest.empty())
      return ErrorValue::success();
    VEXA_TRY_ASSIGN(Split cut, split(rest, ':'));
    token = cut.head;
    rest = cut.rest;
  }
}

// "F<i|n><alignment>": how function pointers are aligned.
ErrorValue DataLayout::parseFunctionPointerAlignment(std::string_view token) {
  if (token.empty() || (token.front() != 'i' && token.front() != 'n'))
    return layoutError(
        "Unknown function pointer alignment type in datalayout string");
  functionPtrAlignKind_ = token.front() == 'i'
                              ? FunctionPtrAlignKind::Independent
                              : FunctionPtrAlignKind::MultipleOfFunctionAlign;
  VEXA_TRY_ASSIGN(functionPtrAlign_, readOptionalAlignment(token.substr(1)));
  return ErrorValue::success();
}

// "m:<letter>": the symbol-name mangling mode.
ErrorValue DataLayout::parseMangling(std::string_view token,
                                     std::string_view rest) {
  if (!token.empty())
    return layoutError("Unexpected trailing characters after mangling "
                       "specifier in datalayout string");
  if (rest.empty())
    return layoutError("Expected mangling specifier in datalayout string");
  if (rest.size() > 1)
    return layoutError("Unknown mangling specifier in datalayout string");
  static constexpr struct {
    char letter;
    ManglingMode mode;
  } modes[] = {
      {'e', ManglingMode::Elf},        {'o', ManglingMode::MachO},
      {'w', ManglingMode::WinCoff},    {'x', ManglingMode::WinCoffX86},
      {'l', ManglingMode::Goff},       {'m', ManglingMode::Mips},
      {'a', ManglingMode::XCoff},
  };
  for (const auto &entry : modes)
    if (entry.letter == rest.front()) {
      manglingMode_ = entry.mode;
      return ErrorValue::success();
    }
  return layoutError("Unknown mangling in datalayout string");
}

// --- Queries ---------------------------------------------------------------

char DataLayout::globalPrefix() const {
  switch (manglingMode_) {
  case ManglingMode::MachO:
  case ManglingMode::WinCoffX86:
    return '_';
  default:
    return 0;
  }
}

const PointerSpec &DataLayout::pointerSpecFor(std::uint32_t addressSpace) const {
  if (addressSpace != 0) {
    auto at = std::lower_bound(
        pointers_.begin(), pointers_.end(), addressSpace,
        [](const PointerSpec &entry, std::uint32_t space) {
          return entry.addressSpace < space;
        });
    if (at != pointers_.end() && at->addressSpace == addressSpace)
      return *at;
  }
  return pointers_.front();
}

std::uint32_t DataLayout::pointerSize(std::uint32_t addressSpace) const {
  return pointerSpecFor(addressSpace).sizeInBytes;
}

std::uint8_t DataLayout::pointerAbiAlignment(std::uint32_t addressSpace) const {
  return pointerSpecFor(addressSpace).abiAlign;
}

std::uint8_t DataLayout::pointerPrefAlignment(std::uint32_t addressSpace) const {
  return pointerSpecFor(addressSpace).prefAlign;
}

const AlignSpec *DataLayout::findAlignSpec(AlignKind kind,
                                           std::uint32_t bitWidth) const {
  auto kindCode = std::uint32_t(kind);
  auto at = std::lower_bound(
      alignments_.begin(), alignments_.end(), std::pair(kindCode, bitWidth),
      [](const AlignSpec &entry, std::pair<std::uint32_t, std::uint32_t> key) {
        return alignSpecLess(entry, key.first, key.second);
      });
  if (at != alignments_.end() && at->kindCode == kindCode &&
      at->bitWidth == bitWidth)
    return &*at;
  return nullptr;
}

std::uint8_t DataLayout::integerAlignment(std::uint32_t bitWidth,
                                          bool abi) const {
  auto kindCode = std::uint32_t(AlignKind::Integer);
  auto at = std::lower_bound(
      alignments_.begin(), alignments_.end(), std::pair(kindCode, bitWidth),
      [](const AlignSpec &entry, std::pair<std::uint32_t, std::uint32_t> key) {
        return alignSpecLess(entry, key.first, key.second);
      });
  if (at == alignments_.end() || at->kindCode != kindCode) {
    // Wider than every entry: the widest integer entry, if there is one.
    if (at == alignments_.begin() || std::prev(at)->kindCode != kindCode)
      return 0;
    --at;
  }
  return abi ? at->abiAlign : at->prefAlign;
}

bool layoutsEqual(const DataLayout &a, const DataLayout &b) {
  return a.isBigEndian() == b.isBigEndian() &&
         a.allocaAddressSpace() == b.allocaAddressSpace() &&
         a.stackNaturalAlignment() == b.stackNaturalAlignment() &&
         a.programAddressSpace() == b.programAddressSpace() &&
         a.defaultGlobalsAddressSpace() == b.defaultGlobalsAddressSpace() &&
         a.functionPtrAlignment() == b.functionPtrAlignment() &&
         a.functionPtrAlignKind() == b.functionPtrAlignKind() &&
         a.manglingMode() == b.manglingMode() &&
         a.nativeIntegerWidths() == b.nativeIntegerWidths() &&
         a.alignSpecs() == b.alignSpecs() &&
         a.pointerSpecs() == b.pointerSpecs();
}

} // namespace vexa
