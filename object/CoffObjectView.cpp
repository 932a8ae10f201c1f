// The COFF reader.
//
// A COFF file is a short fixed header followed by tables that the header
// locates by offset: section headers, a symbol table of fixed-size records
// and, right behind the symbols, a string table for long names. Everything
// here is little-endian. The quirks this reader handles:
//
// - Three headers share the start of the file. An image starts with a DOS
//   stub whose field at 60 locates "PE\0\0" and the ordinary file header; an
//   object starts with the file header itself; a big object (more than 65279
//   sections) starts with Machine 0 and NumberOfSections 0xFFFF, which is
//   also how an import-library stub starts, so only the class identifier at
//   offset 12 tells them apart.
// - Symbol records carry auxiliary records of the same size behind them; a
//   symbol's index counts auxiliary records too, so iteration skips them.
// - Section numbers are 1-based, 16 bits wide in ordinary objects, where
//   values from 0xFF00 up are the reserved negative numbers (-1 absolute,
//   -2 debug).
// - A section with more than 65534 relocations sets a flag, stores 0xFFFF as
//   its count and puts the real count (including that first record) in the
//   VirtualAddress of its first relocation record.
// - Long section names are "/<decimal>" or "//<base-64>" offsets into the
//   string table.
//
// Every offset, count and size comes from the file and is checked against the
// buffer before anything is read through it.

#include "object/CoffObjectView.h"

#include "support/OutputStream.h"

#include <cstdio>

namespace vexa {

using object_detail::checkedMul;
using object_detail::fits;

namespace {

constexpr std::string_view bigObjectClassId(
    "\xC7\xA1\xBA\xD1\xEE\xBA\xA9\x4B\xAF\x20\xFA\xF6\x6A\xA4\xDC\xB8", 16);

// Section characteristics.
constexpr std::uint32_t NoPadding = 0x8;
constexpr std::uint32_t ContainsCode = 0x20;
constexpr std::uint32_t InitializedData = 0x40;
constexpr std::uint32_t UninitializedData = 0x80;
constexpr std::uint32_t ExtendedRelocations = 0x1000000;
constexpr std::uint32_t MemoryRead = 0x40000000;
constexpr std::uint32_t MemoryWrite = 0x80000000;

constexpr std::uint16_t MachineI386 = 0x14C;
constexpr std::uint16_t MachineArmThumb = 0x1C4;
constexpr std::uint16_t MachineAmd64 = 0x8664;
constexpr std::uint16_t MachineArm64 = 0xAA64;

// Weak-external auxiliary Characteristics: look for the default only as an
// alias, never as an undefined reference of its own.
constexpr std::uint32_t WeakSearchAlias = 3;

struct RelocationName {
  std::uint16_t type;
  std::string_view name;
};

constexpr RelocationName amd64Relocations[] = {
    {0, "IMAGE_REL_AMD64_ABSOLUTE"}, {1, "IMAGE_REL_AMD64_ADDR64"},
    {2, "IMAGE_REL_AMD64_ADDR32"},   {3, "IMAGE_REL_AMD64_ADDR32NB"},
    {4, "IMAGE_REL_AMD64_REL32"},    {5, "IMAGE_REL_AMD64_REL32_1"},
    {6, "IMAGE_REL_AMD64_REL32_2"},  {7, "IMAGE_REL_AMD64_REL32_3"},
    {8, "IMAGE_REL_AMD64_REL32_4"},  {9, "IMAGE_REL_AMD64_REL32_5"},
    {10, "IMAGE_REL_AMD64_SECTION"}, {11, "IMAGE_REL_AMD64_SECREL"},
    {12, "IMAGE_REL_AMD64_SECREL7"}, {13, "IMAGE_REL_AMD64_TOKEN"},
    {14, "IMAGE_REL_AMD64_SREL32"},  {15, "IMAGE_REL_AMD64_PAIR"},
    {16, "IMAGE_REL_AMD64_SSPAN32"},
};

constexpr RelocationName i386Relocations[] = {
    {0, "IMAGE_REL_I386_ABSOLUTE"}, {1, "IMAGE_REL_I386_DIR16"},
    {2, "IMAGE_REL_I386_REL16"},    {6, "IMAGE_REL_I386_DIR32"},
    {7, "IMAGE_REL_I386_DIR32NB"},  {9, "IMAGE_REL_I386_SEG12"},
    {10, "IMAGE_REL_I386_SECTION"}, {11, "IMAGE_REL_I386_SECREL"},
    {12, "IMAGE_REL_I386_TOKEN"},   {13, "IMAGE_REL_I386_SECREL7"},
    {20, "IMAGE_REL_I386_REL32"},
};

constexpr RelocationName armRelocations[] = {
    {0, "IMAGE_REL_ARM_ABSOLUTE"},   {1, "IMAGE_REL_ARM_ADDR32"},
    {2, "IMAGE_REL_ARM_ADDR32NB"},   {3, "IMAGE_REL_ARM_BRANCH24"},
    {4, "IMAGE_REL_ARM_BRANCH11"},   {5, "IMAGE_REL_ARM_TOKEN"},
    {8, "IMAGE_REL_ARM_BLX24"},      {9, "IMAGE_REL_ARM_BLX11"},
    {10, "IMAGE_REL_ARM_REL32"},     {14, "IMAGE_REL_ARM_SECTION"},
    {15, "IMAGE_REL_ARM_SECREL"},    {16, "IMAGE_REL_ARM_MOV32A"},
    {17, "IMAGE_REL_ARM_MOV32T"},    {18, "IMAGE_REL_ARM_BRANCH20T"},
    {20, "IMAGE_REL_ARM_BRANCH24T"}, {21, "IMAGE_REL_ARM_BLX23T"},
    {22, "IMAGE_REL_ARM_PAIR"},
};

constexpr RelocationName arm64Relocations[] = {
    {0, "IMAGE_REL_ARM64_ABSOLUTE"},
    {1, "IMAGE_REL_ARM64_ADDR32"},
    {2, "IMAGE_REL_ARM64_ADDR32NB"},
    {3, "IMAGE_REL_ARM64_BRANCH26"},
    {4, "IMAGE_REL_ARM64_PAGEBASE_REL21"},
    {5, "IMAGE_REL_ARM64_REL21"},
    {6, "IMAGE_REL_ARM64_PAGEOFFSET_12A"},
    {7, "IMAGE_REL_ARM64_PAGEOFFSET_12L"},
    {8, "IMAGE_REL_ARM64_SECREL"},
    {9, "IMAGE_REL_ARM64_SECREL_LOW12A"},
    {10, "IMAGE_REL_ARM64_SECREL_HIGH12A"},
    {11, "IMAGE_REL_ARM64_SECREL_LOW12L"},
    {12, "IMAGE_REL_ARM64_TOKEN"},
    {13, "IMAGE_REL_ARM64_SECTION"},
    {14, "IMAGE_REL_ARM64_ADDR64"},
    {15, "IMAGE_REL_ARM64_BRANCH19"},
    {16, "IMAGE_REL_ARM64_BRANCH14"},
    {17, "IMAGE_REL_ARM64_REL32"},
};

template <std::size_t N>
std::string_view findRelocationName(const RelocationName (&table)[N],
                                    std::uint64_t type) {
  for (const RelocationName &entry : table)
    if (entry.type == type)
      return entry.name;
  return "Unknown";
}

// Decodes the "//" form of a long section name: base-64 digits, most
// significant first.
bool decodeBase64Offset(std::string_view digits, std::uint64_t &value) {
  value = 0;
  for (char c : digits) {
    unsigned digit;
    if (c >= 'A' && c <= 'Z')
      digit = unsigned(c - 'A');
    else if (c >= 'a' && c <= 'z')
      digit = unsigned(c - 'a') + 26;
    else if (c >= '0' && c <= '9')
      digit = unsigned(c - '0') + 52;
    else if (c == '+')
      digit = 62;
    else if (c == '/')
      digit = 63;
    else
      return false;
    value = value * 64 + digit;
  }
  return value <= UINT32_MAX;
}

bool decodeDecimalOffset(std::string_view digits, std::uint64_t &value) {
  if (digits.empty())
    return false;
  value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + unsigned(c - '0');
    if (value > UINT32_MAX)
      return false;
  }
  return true;
}

} // namespace

ValueOrError<std::unique_ptr<CoffObjectView>>
createCoffObjectView(BufferRef buffer) {
  std::unique_ptr<CoffObjectView> view(new CoffObjectView(buffer));
  VEXA_TRY(view->construct());
  return view;
}

ErrorValue CoffObjectView::construct() {
  const auto truncated = [] {
    return objectError(ObjectErrorCode::TruncatedObject);
  };
  if (reader_.size() < fileHeaderSize)
    return truncated();

  std::uint64_t position = 0;
  bool hasPeHeader = false;
  if (reader_.size() >= 68 && reader_.matches(0, "MZ")) {
    position = reader_.u32At(60);
    // The signature offset comes from the file: the four bytes must lie
    // inside the buffer before they are compared.
    if (!reader_.fits(position, 4))
      return truncated();
    if (!reader_.matches(position, std::string_view("PE\0\0", 4)))
      return objectError(ObjectErrorCode::MalformedObject);
    position += 4;
    hasPeHeader = true;
  }

  if (!reader_.fits(position, fileHeaderSize))
    return truncated();
  fileHeader_ = position;

  if (!hasPeHeader && reader_.u16At(position) == 0 &&
      reader_.u16At(position + 2) == 0xFFFF &&
      reader_.size() >= bigObjectHeaderSize) {
    if (!reader_.fits(position, bigObjectHeaderSize))
      return truncated();
    if (reader_.u16At(position + 4) >= 2 &&
        reader_.matches(position + 12, bigObjectClassId)) {
      bigObjectHeader_ = position;
      fileHeader_.reset();
      position += bigObjectHeaderSize;
    }
  }

  if (fileHeader_) {
    machine_ = reader_.u16At(*fileHeader_);
    if (reader_.u16At(*fileHeader_ + 2) == 0xFFFF) {
      // An import-library stub: no sections, no symbols.
      importLibrary_ = true;
      return ErrorValue::success();
    }
    position += fileHeaderSize;
  } else {
    machine_ = reader_.u16At(*bigObjectHeader_ + 6);
  }

  if (hasPeHeader) {
    if (!reader_.fits(position, 96))
      return truncated();
    std::uint16_t magic = reader_.u16At(position);
    std::uint64_t directories;
    if (magic == 0x10B) {
      pe32Header_ = position;
      dataDirectoryCount_ = reader_.u32At(position + 92);
      directories = position + 96;
    } else if (magic == 0x20B) {
      // PE32+ is longer than the 96 bytes checked above.
      if (!reader_.fits(position, 112))
        return truncated();
      pe32PlusHeader_ = position;
      dataDirectoryCount_ = reader_.u32At(position + 108);
      directories = position + 112;
    } else {
      return objectError(ObjectErrorCode::MalformedObject);
    }
    if (!reader_.fits(directories, std::uint64_t(dataDirectoryCount_) * 8))
      return truncated();
    dataDirectory_ = directories;
  }

  std::uint64_t symbolPointer;
  std::uint32_t symbolCount;
  if (fileHeader_) {
    sectionCount_ = reader_.u16At(*fileHeader_ + 2);
    position += reader_.u16At(*fileHeader_ + 16);
    symbolPointer = reader_.u32At(*fileHeader_ + 8);
    symbolCount = reader_.u32At(*fileHeader_ + 12);
  } else {
    sectionCount_ = reader_.u32At(*bigObjectHeader_ + 44);
    symbolPointer = reader_.u32At(*bigObjectHeader_ + 48);
    symbolCount = reader_.u32At(*bigObjectHeader_ + 52);
  }
  if (!reader_.fits(position, std::uint64_t(sectionCount_) * sectionHeaderSize))
    return truncated();
  sectionTable_ = position;

  if (symbolPointer != 0) {
    if (ErrorValue error = setUpSymbolTable(symbolPointer, symbolCount)) {
      // An unreadable symbol table leaves an object without symbols rather
      // than no object at all.
      discardError(std::move(error));
      symbolTable_.reset();
      bigObjectSymbolTable_.reset();
      symbolCount_ = 0;
      stringTable_ = 0;
      stringTableSize_ = 0;
    }
  }

  if (dataDirectory_)
    VEXA_TRY(setUpDirectories());
  return ErrorValue::success();
}

ErrorValue CoffObjectView::setUpSymbolTable(std::uint64_t pointer,
                                            std::uint32_t count) {
  std::uint64_t entrySize = bigObjectHeader_ ? 20 : 18;
  std::uint64_t tableSize = std::uint64_t(count) * entrySize;
  if (!reader_.fits(pointer, tableSize))
    return objectError(ObjectErrorCode::TruncatedObject);
  if (bigObjectHeader_)
    bigObjectSymbolTable_ = pointer;
  else
    symbolTable_ = pointer;
  symbolCount_ = count;

  std::uint64_t strings = pointer + tableSize;
  if (!reader_.fits(strings, 4))
    return objectError(ObjectErrorCode::TruncatedObject);
  std::uint32_t size = reader_.u32At(strings);
  if (!reader_.fits(strings, size))
    return objectError(ObjectErrorCode::TruncatedObject);
  if (size < 4)
    size = 4;
  if (size > 4 && reader_.u8At(strings + size - 1) != 0)
    return objectError(ObjectErrorCode::MalformedObject);
  stringTable_ = strings;
  stringTableSize_ = size;
  return ErrorValue::success();
}

ValueOrError<std::uint64_t>
CoffObjectView::positionOfAddress(std::uint32_t address) const {
  for (std::uint32_t i = 0; i < sectionCount_; ++i) {
    std::uint64_t header = sectionTable_ + std::uint64_t(i) * sectionHeaderSize;
    std::uint64_t virtualSize = reader_.u32At(header + 8);
    std::uint64_t virtualAddress = reader_.u32At(header + 12);
    if (virtualAddress <= address && address < virtualAddress + virtualSize)
      return std::uint64_t(reader_.u32At(header + 20)) +
             (address - virtualAddress);
  }
  return objectError(ObjectErrorCode::MalformedObject);
}

ErrorValue CoffObjectView::setUpDirectories() {
  auto entry = [&](std::uint32_t index) -> std::optional<CoffDirectoryRange> {
    if (dataDirectoryCount_ <= index)
      return std::nullopt;
    std::uint64_t at = *dataDirectory_ + std::uint64_t(index) * 8;
    std::uint32_t address = reader_.u32At(at);
    if (address == 0)
      return std::nullopt;
    return CoffDirectoryRange{address, reader_.u32At(at + 4)};
  };
  // Turns a directory's address into its position in the buffer.
  auto locate = [&](CoffDirectoryRange directory)
      -> ValueOrError<CoffDirectoryRange> {
    VEXA_TRY_ASSIGN(std::uint64_t offset,
                    positionOfAddress(std::uint32_t(directory.offset)));
    return CoffDirectoryRange{offset, directory.size};
  };

  if (auto directory = entry(1)) {
    VEXA_TRY_ASSIGN(CoffDirectoryRange range, locate(*directory));
    if (!reader_.fits(range.offset, range.size))
      return objectError(ObjectErrorCode::TruncatedObject);
    importDirectory_ = range;
  }
  if (auto directory = entry(13)) {
    VEXA_TRY_ASSIGN(CoffDirectoryRange range, locate(*directory));
    delayImportDirectory_ = range;
    // The table ends with an all-zero entry, which the count leaves out; a
    // directory smaller than one entry holds none.
    std::uint64_t entries = range.size / 32;
    delayImportCount_ = entries == 0 ? 0 : std::uint32_t(entries - 1);
  }
  if (auto directory = entry(0)) {
    VEXA_TRY_ASSIGN(CoffDirectoryRange range, locate(*directory));
    exportDirectory_ = range;
  }
  if (auto directory = entry(5)) {
    VEXA_TRY_ASSIGN(CoffDirectoryRange range, locate(*directory));
    baseRelocations_ = range;
  }
  if (auto directory = entry(6)) {
    VEXA_TRY_ASSIGN(CoffDirectoryRange range, locate(*directory));
    if (range.size % 28 != 0)
      return objectError(ObjectErrorCode::MalformedObject);
    debug_ = range;
  }
  if (auto directory = entry(9)) {
    VEXA_TRY_ASSIGN(CoffDirectoryRange range, locate(*directory));
    unsigned long long expected = pe32PlusHeader_ ? 40 : 24;
    if (range.size != expected) {
      char text[96];
      std::snprintf(text, sizeof text,
                    "TLS Directory size (%u) is not the expected size (%llu).",
                    unsigned(range.size), expected);
      return malformedObject(text);
    }
    tls_ = range;
  }
  if (auto directory = entry(10)) {
    VEXA_TRY_ASSIGN(CoffDirectoryRange range, locate(*directory));
    loadConfig_ = range;
  }
  return ErrorValue::success();
}

ValueOrError<ByteRange>
CoffObjectView::directoryBytes(CoffDirectoryRange range) const {
  if (!reader_.fits(range.offset, range.size))
    return objectError(ObjectErrorCode::TruncatedObject);
  return reader_.bytes(range.offset, range.size);
}

std::uint64_t CoffObjectView::imageBase() const {
  if (pe32Header_)
    return reader_.u32At(*pe32Header_ + 28);
  if (pe32PlusHeader_)
    return reader_.u64At(*pe32PlusHeader_ + 24);
  return 0;
}

// --- Symbols ---------------------------------------------------------------

CoffObjectView::SymbolFacts
CoffObjectView::symbolFacts(ObjectSymbol symbol) const {
  std::uint64_t at = symbol.raw();
  SymbolFacts facts;
  facts.offset = at;
  facts.value = reader_.u32At(at + 8);
  if (bigObjectSymbolTable_) {
    facts.sectionNumber = std::int32_t(reader_.u32At(at + 12));
    facts.type = reader_.u16At(at + 16);
    facts.storageClass = reader_.u8At(at + 18);
    facts.auxCount = reader_.u8At(at + 19);
  } else {
    std::uint16_t number = reader_.u16At(at + 12);
    // Up to 0xFEFF the number is a section; above it, the reserved
    // negative numbers.
    facts.sectionNumber =
        number <= 0xFEFF ? std::int32_t(number) : std::int32_t(std::int16_t(number));
    facts.type = reader_.u16At(at + 14);
    facts.storageClass = reader_.u8At(at + 16);
    facts.auxCount = reader_.u8At(at + 17);
  }
  return facts;
}

ObjectSymbol CoffObjectView::symbolsBegin() const {
  if (symbolTable_)
    return ObjectSymbol(this, *symbolTable_);
  if (bigObjectSymbolTable_)
    return ObjectSymbol(this, *bigObjectSymbolTable_);
  return ObjectSymbol(this, 0);
}

ObjectSymbol CoffObjectView::symbolsEnd() const {
  if (symbolTable_ || bigObjectSymbolTable_)
    return ObjectSymbol(this, stringTable_);
  return ObjectSymbol(this, 0);
}

ObjectSymbol CoffObjectView::nextSymbol(ObjectSymbol symbol) const {
  std::uint64_t entrySize = symbolEntrySize();
  std::uint64_t next =
      symbol.raw() + (1 + std::uint64_t(symbolFacts(symbol).auxCount)) * entrySize;
  std::uint64_t end = symbolsEnd().raw();
  return ObjectSymbol(this, next < end ? next : end);
}

ByteRange CoffObjectView::symbolAuxRecords(ObjectSymbol symbol) const {
  std::uint64_t entrySize = symbolEntrySize();
  std::uint64_t first = symbol.raw() + entrySize;
  std::uint64_t end = symbolsEnd().raw();
  if (first >= end)
    return {};
  std::uint64_t count = symbolFacts(symbol).auxCount;
  std::uint64_t room = (end - first) / entrySize;
  if (count > room)
    count = room;
  return reader_.bytes(first, count * entrySize);
}

ValueOrError<std::string_view>
CoffObjectView::stringAt(std::uint32_t offset) const {
  if (stringTableSize_ <= 4)
    return objectError(ObjectErrorCode::MalformedObject);
  if (offset >= stringTableSize_)
    return objectError(ObjectErrorCode::TruncatedObject);
  // The table was checked to end with a NUL, so the text ends inside it.
  return reader_.cString(stringTable_ + offset, stringTable_ + stringTableSize_);
}

ValueOrError<std::string_view>
CoffObjectView::symbolName(ObjectSymbol symbol) const {
  std::uint64_t at = symbol.raw();
  if (reader_.u32At(at) == 0)
    return stringAt(reader_.u32At(at + 4));
  return inlineName(at);
}

std::string_view CoffObjectView::inlineName(std::uint64_t at) const {
  // A name that fills all eight bytes has no terminator.
  ByteRange bytes = reader_.bytes(at, 8);
  if (bytes.size() == 8 && bytes[7] != 0)
    return {reinterpret_cast<const char *>(bytes.data()), 8};
  return reader_.cString(at, at + 8);
}

ValueOrError<ObjectSymbolFlags>
CoffObjectView::symbolFlags(ObjectSymbol symbol) const {
  SymbolFacts facts = symbolFacts(symbol);
  ObjectSymbolFlags flags = ObjectSymbolFlags::None;
  if (facts.isExternal() || facts.isWeakExternal())
    flags |= ObjectSymbolFlags::Global;
  if (facts.isWeakExternal() && facts.auxCount > 0) {
    // The auxiliary record is read only when it really follows the symbol
    // inside the table.
    ByteRange aux = symbolAuxRecords(symbol);
    if (!aux.empty()) {
      flags |= ObjectSymbolFlags::Weak;
      std::uint64_t auxAt = std::uint64_t(aux.data() - reader_.start());
      if (reader_.u32At(auxAt + 4) != WeakSearchAlias)
        flags |= ObjectSymbolFlags::Undefined;
    }
  }
  if (facts.sectionNumber == -1)
    flags |= ObjectSymbolFlags::Absolute;
  if (facts.isFileRecord() || facts.isSectionDefinition())
    flags |= ObjectSymbolFlags::FormatSpecific;
  if (facts.isCommon())
    flags |= ObjectSymbolFlags::Common;
  if (facts.isUndefined())
    flags |= ObjectSymbolFlags::Undefined;
  return flags;
}

std::uint64_t CoffObjectView::symbolRawValue(ObjectSymbol symbol) const {
  return symbolFacts(symbol).value;
}

std::uint64_t CoffObjectView::symbolCommonSize(ObjectSymbol symbol) const {
  return symbolFacts(symbol).value;
}

std::uint32_t CoffObjectView::symbolAlignment(ObjectSymbol symbol) const {
  // A common symbol's alignment is not recorded; it is derived from its size.
  std::uint32_t value = symbolFacts(symbol).value;
  if (value == 0)
    return 0;
  std::uint32_t alignment = 1;
  while (alignment < value && alignment < 32)
    alignment <<= 1;
  return alignment;
}

ValueOrError<ObjectSymbolKind>
CoffObjectView::symbolKind(ObjectSymbol symbol) const {
  SymbolFacts facts = symbolFacts(symbol);
  if (((facts.type >> 4) & 0xF) == 2)
    return ObjectSymbolKind::Function;
  if (facts.isUndefined() || facts.isWeakExternal())
    return ObjectSymbolKind::Unknown;
  if (facts.isCommon())
    return ObjectSymbolKind::Data;
  if (facts.isFileRecord())
    return ObjectSymbolKind::File;
  if (facts.sectionNumber == -2 || facts.isSectionDefinition())
    return ObjectSymbolKind::Debug;
  if (facts.sectionNumber > 0)
    return ObjectSymbolKind::Data;
  return ObjectSymbolKind::Other;
}

ValueOrError<std::uint64_t>
CoffObjectView::sectionByNumber(std::int32_t number) const {
  if (number <= 0 || std::uint32_t(number) > sectionCount_)
    return objectError(ObjectErrorCode::MalformedObject);
  return sectionTable_ + std::uint64_t(number - 1) * sectionHeaderSize;
}

ValueOrError<std::uint64_t>
CoffObjectView::symbolAddress(ObjectSymbol symbol) const {
  VEXA_TRY_ASSIGN(std::uint64_t value, symbolValue(symbol));
  SymbolFacts facts = symbolFacts(symbol);
  if (facts.isUndefined() || facts.isWeakExternal() || facts.isCommon() ||
      facts.hasReservedSection())
    return value;
  VEXA_TRY_ASSIGN(std::uint64_t header, sectionByNumber(facts.sectionNumber));
  return value + reader_.u32At(header + 12) + imageBase();
}

ValueOrError<ObjectSection>
CoffObjectView::symbolSection(ObjectSymbol symbol) const {
  SymbolFacts facts = symbolFacts(symbol);
  if (facts.hasReservedSection())
    return sectionsEnd();
  VEXA_TRY_ASSIGN(std::uint64_t header, sectionByNumber(facts.sectionNumber));
  return ObjectSection(this, header);
}

std::int32_t CoffObjectView::symbolSectionNumber(ObjectSymbol symbol) const {
  return symbolFacts(symbol).sectionNumber;
}
std::uint8_t CoffObjectView::symbolStorageClass(ObjectSymbol symbol) const {
  return symbolFacts(symbol).storageClass;
}
std::uint16_t CoffObjectView::symbolType(ObjectSymbol symbol) const {
  return symbolFacts(symbol).type;
}
std::uint8_t CoffObjectView::symbolAuxCount(ObjectSymbol symbol) const {
  return symbolFacts(symbol).auxCount;
}

// --- Sections --------------------------------------------------------------

ObjectSection CoffObjectView::sectionsBegin() const {
  return ObjectSection(this, sectionTable_);
}

ObjectSection CoffObjectView::sectionsEnd() const {
  return ObjectSection(this, sectionTable_ + std::uint64_t(sectionCount_) *
                                                 sectionHeaderSize);
}

ObjectSection CoffObjectView::nextSection(ObjectSection section) const {
  return ObjectSection(this, section.raw() + sectionHeaderSize);
}

std::uint32_t
CoffObjectView::sectionCharacteristics(ObjectSection section) const {
  return reader_.u32At(section.raw() + 36);
}

ValueOrError<std::string_view>
CoffObjectView::sectionName(ObjectSection section) const {
  std::string_view name = inlineName(section.raw());
  if (name.empty() || name[0] != '/')
    return name;
  std::uint64_t offset;
  bool valid;
  if (name.size() >= 2 && name[1] == '/')
    valid = decodeBase64Offset(name.substr(2), offset);
  else
    valid = decodeDecimalOffset(name.substr(1), offset);
  if (!valid)
    return malformedObject("invalid section name");
  return stringAt(std::uint32_t(offset));
}

std::uint64_t CoffObjectView::sectionAddress(ObjectSection section) const {
  return reader_.u32At(section.raw() + 12) + imageBase();
}

std::uint64_t CoffObjectView::sectionIndex(ObjectSection section) const {
  return (section.raw() - sectionTable_) / sectionHeaderSize;
}

std::uint64_t CoffObjectView::sectionSize(ObjectSection section) const {
  std::uint32_t rawSize = reader_.u32At(section.raw() + 16);
  if (pe32Header_ || pe32PlusHeader_) {
    std::uint32_t virtualSize = reader_.u32At(section.raw() + 8);
    return virtualSize < rawSize ? virtualSize : rawSize;
  }
  return rawSize;
}

ValueOrError<ByteRange>
CoffObjectView::sectionContents(ObjectSection section) const {
  std::uint32_t pointer = reader_.u32At(section.raw() + 20);
  if (pointer == 0)
    return ByteRange();
  std::uint64_t size = sectionSize(section);
  if (!reader_.fits(pointer, size))
    return objectError(ObjectErrorCode::TruncatedObject);
  return reader_.bytes(pointer, size);
}

std::uint64_t CoffObjectView::sectionAlignment(ObjectSection section) const {
  std::uint32_t characteristics = sectionCharacteristics(section);
  if (characteristics & NoPadding)
    return 1;
  std::uint32_t field = (characteristics >> 20) & 0xF;
  if (field != 0)
    return std::uint64_t(1) << (field - 1);
  return 16;
}

bool CoffObjectView::isSectionText(ObjectSection section) const {
  return sectionCharacteristics(section) & ContainsCode;
}

bool CoffObjectView::isSectionData(ObjectSection section) const {
  return sectionCharacteristics(section) & InitializedData;
}

bool CoffObjectView::isSectionZeroFill(ObjectSection section) const {
  constexpr std::uint32_t bits = UninitializedData | MemoryRead | MemoryWrite;
  return (sectionCharacteristics(section) & bits) == bits;
}

bool CoffObjectView::isSectionVirtual(ObjectSection section) const {
  return reader_.u32At(section.raw() + 20) == 0;
}

bool CoffObjectView::isSectionBitcode(ObjectSection section) const {
  auto name = sectionName(section);
  return name && *name == ".vexabc";
}

bool CoffObjectView::isDebugSection(ObjectSection section) const {
  auto name = sectionName(section);
  if (!name) {
    discardError(name.takeError());
    return false;
  }
  return name->starts_with(".debug");
}

// --- Relocations -----------------------------------------------------------

CoffObjectView::RelocationTable
CoffObjectView::relocationTable(ObjectSection section) const {
  RelocationTable table;
  std::uint64_t header = section.raw();
  std::uint64_t pointer = reader_.u32At(header + 24);
  std::uint64_t count = reader_.u16At(header + 32);
  bool extended = (sectionCharacteristics(section) & ExtendedRelocations) &&
                  count == 0xFFFF;
  if (extended) {
    if (!reader_.fits(pointer, relocationSize)) {
      table.problem = RelocationTable::Problem::Truncated;
      return table;
    }
    // The first record only carries the count, and the count includes it.
    std::uint32_t total = reader_.u32At(pointer);
    count = total == 0 ? 0 : total - 1;
    pointer += relocationSize;
  }
  if (count == 0)
    return table;
  if (!reader_.fits(pointer, count * relocationSize)) {
    table.problem = RelocationTable::Problem::Truncated;
    return table;
  }
  if (reader_.u32At(header + 12) != 0) {
    table.problem = RelocationTable::Problem::NonZeroAddress;
    return table;
  }
  table.begin = pointer;
  table.end = pointer + count * relocationSize;
  return table;
}

ObjectRelocation
CoffObjectView::relocationsBegin(ObjectSection section) const {
  return ObjectRelocation(this, relocationTable(section).begin);
}

ObjectRelocation CoffObjectView::relocationsEnd(ObjectSection section) const {
  return ObjectRelocation(this, relocationTable(section).end);
}

ValueOrError<ObjectSection>
CoffObjectView::relocatedSection(ObjectSection section) const {
  switch (relocationTable(section).problem) {
  case RelocationTable::Problem::Truncated:
    return objectError(ObjectErrorCode::TruncatedObject);
  case RelocationTable::Problem::NonZeroAddress:
    return malformedObject(
        "Sections with relocations should have an address of 0");
  case RelocationTable::Problem::None:
    break;
  }
  return section;
}

ObjectRelocation
CoffObjectView::nextRelocation(ObjectRelocation relocation) const {
  return ObjectRelocation(this, relocation.raw() + relocationSize);
}

std::uint64_t
CoffObjectView::relocationOffset(ObjectRelocation relocation) const {
  return reader_.u32At(relocation.raw());
}

ObjectSymbol
CoffObjectView::relocationSymbol(ObjectRelocation relocation) const {
  std::uint32_t index = reader_.u32At(relocation.raw() + 4);
  if (index >= symbolCount_)
    return symbolsEnd();
  std::uint64_t entrySize = symbolEntrySize();
  return ObjectSymbol(this, symbolsBegin().raw() + index * entrySize);
}

std::uint64_t CoffObjectView::relocationType(ObjectRelocation relocation) const {
  return reader_.u16At(relocation.raw() + 8);
}

void CoffObjectView::relocationTypeName(ObjectRelocation relocation,
                                        std::string &out) const {
  std::uint64_t type = relocationType(relocation);
  std::string_view name = "Unknown";
  switch (machine_) {
  case MachineAmd64:
    name = findRelocationName(amd64Relocations, type);
    break;
  case MachineI386:
    name = findRelocationName(i386Relocations, type);
    break;
  case MachineArmThumb:
    name = findRelocationName(armRelocations, type);
    break;
  case MachineArm64:
    name = findRelocationName(arm64Relocations, type);
    break;
  default:
    break;
  }
  out.append(name);
}

// --- The file --------------------------------------------------------------

std::uint8_t CoffObjectView::bytesInAddress() const {
  return machine_ == MachineAmd64 || machine_ == MachineArm64 ? 8 : 4;
}

std::string_view CoffObjectView::formatName() const {
  switch (machine_) {
  case MachineI386:
    return "COFF-i386";
  case MachineArmThumb:
    return "COFF-ARM";
  case MachineAmd64:
    return "COFF-x86-64";
  case MachineArm64:
    return "COFF-ARM64";
  default:
    return "COFF-<unknown arch>";
  }
}

ArchKind CoffObjectView::architecture() const {
  switch (machine_) {
  case MachineI386:
    return ArchKind::I386;
  case MachineArmThumb:
    return ArchKind::Thumb;
  case MachineAmd64:
    return ArchKind::X86_64;
  case MachineArm64:
    return ArchKind::Aarch64;
  default:
    return ArchKind::Unknown;
  }
}

ValueOrError<std::uint64_t> CoffObjectView::startAddress() const {
  if (pe32Header_)
    return std::uint64_t(reader_.u32At(*pe32Header_ + 16));
  return std::uint64_t(0);
}

std::string_view
CoffObjectView::mapDebugSectionName(std::string_view name) const {
  // Section names are eight bytes at most, so the long name is cut short.
  if (name == "eh_fram")
    return "eh_frame";
  return name;
}

} // namespace vexa
