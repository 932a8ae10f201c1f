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

#include "object/ByteReaderInternal.h"
#include "object/RecordLayouts.h"
#include "support/OutputStream.h"

#include <algorithm>
#include <cstdio>

namespace vexa {

using detail::coffBigObjectHeader;
using detail::coffDataDirectory;
using detail::coffDosHeader;
using detail::coffFileHeader;
using detail::coffRelocation;
using detail::coffSectionHeader;
using detail::coffWeakExternal;

// The class's public size constants must equal the layout tables' sizes because the code mixes
// them: readSectionTable checks the table with coffSectionHeader.recordSize, while nextSection and
// sectionByNumber step by sectionHeaderSize. If the two differed, iteration could leave the range
// that was checked.
static_assert(CoffObjectView::fileHeaderSize == coffFileHeader.size &&
              CoffObjectView::bigObjectHeaderSize == coffBigObjectHeader.size &&
              CoffObjectView::sectionHeaderSize == coffSectionHeader.recordSize &&
              CoffObjectView::relocationSize == coffRelocation.recordSize);

namespace {

// Section characteristics.
constexpr std::uint32_t NoPadding = 0x8;
// The flags from here on are single bits of the Characteristics word returned by
// sectionCharacteristics. The same word holds the alignment in bits 20 to 23, which
// sectionAlignment extracts.
constexpr std::uint32_t ContainsCode = 0x20;
constexpr std::uint32_t InitializedData = 0x40;
constexpr std::uint32_t UninitializedData = 0x80;
// Takes effect only together with a stored relocation count of 0xFFFF; relocationTable tests both.
constexpr std::uint32_t ExtendedRelocations = 0x1000000;
constexpr std::uint32_t MemoryRead = 0x40000000;
// Bit 31 is set here, so the word has to stay unsigned; isSectionZeroFill masks and compares it
// whole.
constexpr std::uint32_t MemoryWrite = 0x80000000;

// The Machine values this reader knows by name. Supporting another one means extending
// coffRelocationTypeName, formatName and architecture, and also bytesInAddress if its addresses
// are eight bytes wide, since the fallback there is 4.
constexpr std::uint16_t MachineI386 = 0x14C;
constexpr std::uint16_t MachineArmThumb = 0x1C4;
constexpr std::uint16_t MachineAmd64 = 0x8664;
constexpr std::uint16_t MachineArm64 = 0xAA64;

// Weak-external auxiliary Characteristics: look for the default only as an
// alias, never as an undefined reference of its own.
constexpr std::uint32_t WeakSearchAlias = 3;

// One row of a per-machine name table. Type numbers mean something only together with a machine: 4
// is REL32 for AMD64 but BRANCH11 for ARM.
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

// The numbering has gaps (3 to 5, 8 and 14 to 19 are absent), so a row's position is not its type
// and the table has to be searched, not indexed.
constexpr RelocationName i386Relocations[] = {
    {0, "IMAGE_REL_I386_ABSOLUTE"}, {1, "IMAGE_REL_I386_DIR16"},
    {2, "IMAGE_REL_I386_REL16"},    {6, "IMAGE_REL_I386_DIR32"},
    {7, "IMAGE_REL_I386_DIR32NB"},  {9, "IMAGE_REL_I386_SEG12"},
    {10, "IMAGE_REL_I386_SECTION"}, {11, "IMAGE_REL_I386_SECREL"},
    {12, "IMAGE_REL_I386_TOKEN"},   {13, "IMAGE_REL_I386_SECREL7"},
    {20, "IMAGE_REL_I386_REL32"},
};

// Gaps here as well: 6, 7, 11 to 13 and 19 have no row and come out as "Unknown".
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

// N is deduced from the array, so rows can be added to a table without keeping a count in step.
// The type is compared at 64 bits, so a value too large for the 16-bit column matches no row
// instead of being truncated into a wrong match.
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
  // The result is built up in the caller's variable, so after a false return it may hold a partial
  // value and must not be used.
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
    // Each digit adds six bits: "AAAABA" gives 1 * 64 + 0 = 64. sectionName passes at most six
    // digits, the eight name bytes less "//", so the value stays below 2^36 and cannot wrap; that
    // is why one range check after the loop is enough.
    value = value * 64 + digit;
  }
  return value <= UINT32_MAX;
}

bool decodeDecimalOffset(std::string_view digits, std::uint64_t &value) {
  // A name that is just "/" leaves no digits and is refused, rather than read as offset 0.
  if (digits.empty())
    return false;
  value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + unsigned(c - '0');
    // Checked after each digit so that the 64-bit accumulator cannot wrap, however long the input
    // is. A value that passes converts to the 32-bit offset stringAt takes without loss.
    if (value > UINT32_MAX)
      return false;
  }
  return true;
}

} // namespace

// One symbol record of either form, decoded through its layout.
template <const detail::CoffSymbolLayout &layout>
CoffObjectView::SymbolFacts CoffObjectView::decodeSymbol(detail::ByteReader bytes,
                                                         std::uint64_t at) {
  // Bounds are not checked here: the caller must pass the offset of a record inside the validated
  // symbol table. That offset is kept in the facts so that flagsOf can rebuild a handle from them
  // and find the auxiliary records.
  SymbolFacts facts;
  facts.offset = at;
  facts.value = std::uint32_t(bytes.fieldAt(at, layout.value));
  // With the 16-bit field, 0xFEFF becomes section 65279, 0xFFFF becomes -1 and 0xFFFE becomes -2.
  // The wider field of big objects needs no such split: 0xFFFFFFFF is -1 by plain conversion.
  std::uint64_t number = bytes.fieldAt(at, layout.sectionNumber);
  if constexpr (layout.sectionNumber.size == 2)
    // Up to 0xFEFF the number is a section; above it, the reserved
    // negative numbers.
    facts.sectionNumber = number <= 0xFEFF ? std::int32_t(number)
                                           : std::int32_t(std::int16_t(number));
  else
    facts.sectionNumber = std::int32_t(std::uint32_t(number));
  facts.type = std::uint16_t(bytes.fieldAt(at, layout.type));
  facts.storageClass = std::uint8_t(bytes.fieldAt(at, layout.storageClass));
  facts.auxCount = std::uint8_t(bytes.fieldAt(at, layout.auxCount));
  return facts;
}

ValueOrError<std::unique_ptr<CoffObjectView>>
createCoffObjectView(BufferRef buffer) {
  // Construction is in two steps because parsing can fail and a constructor cannot return an
  // error. If construct() fails, the error is returned and the half-built view is destroyed with
  // its unique_ptr.
  std::unique_ptr<CoffObjectView> view(new CoffObjectView(buffer));
  VEXA_TRY(view->construct());
  return view;
}

// A view holds no reader of its own: it is three words, made where needed.
inline detail::ByteReader CoffObjectView::reader() const {
  return detail::ByteReader(buffer().start, buffer().size, false);
}

// The choice depends on which symbol table was set up, not on the header. Without any symbol table
// it falls back to the ordinary layout, so symbolEntrySize still has a size to return.
const detail::CoffSymbolLayout &CoffObjectView::symbolLayout() const {
  return bigObjectSymbolTable_ ? detail::coffBigObjectSymbol : detail::coffSymbol;
}

std::uint64_t CoffObjectView::symbolEntrySize() const {
  return symbolLayout().recordSize;
}

// Returns null for anything without an optional header, which is how imageBase recognises an
// object file. readOptionalHeader sets at most one of the two offsets.
const detail::CoffOptionalHeaderLayout *
CoffObjectView::optionalHeaderLayout() const {
  if (pe32Header_)
    return &detail::coffPe32Header;
  if (pe32PlusHeader_)
    return &detail::coffPe32PlusHeader;
  return nullptr;
}

// The steps depend on each other: position is moved along from signature to file header to
// optional header to section table, and the later steps use offsets the earlier ones stored. An
// error from any step wrapped in VEXA_TRY abandons the whole view.
ErrorValue CoffObjectView::construct() {
  if (reader().size() < coffFileHeader.size)
    return objectError(ObjectErrorCode::TruncatedObject);
  std::uint64_t position = 0;
  bool hasPeHeader = false;
  VEXA_TRY(readPeSignature(position, hasPeHeader));
  VEXA_TRY(readFileHeaders(position, hasPeHeader));
  // An import-library stub has neither a section table nor a symbol table, and reading on would
  // take its 0xFFFF as a section count.
  if (importLibrary_)
    return ErrorValue::success();
  if (hasPeHeader) {
    VEXA_TRY(readOptionalHeader(position));
  }
  // The section table starts after the optional header at the size the file header states, not at
  // the size of the layout that was recognised. A big object has no fileHeader_, and its sections
  // follow the header directly.
  if (fileHeader_)
    position += reader().fieldAt(*fileHeader_, coffFileHeader.optionalHeaderSize);
  VEXA_TRY(readSectionTable(position));
  // Cannot fail: a damaged symbol table is dropped inside the call, so the sections stay usable.
  readSymbolTable();
  // Must come after readSectionTable, because directories are given as addresses and
  // positionOfAddress finds them by walking the section headers.
  if (dataDirectory_)
    VEXA_TRY(setUpDirectories());
  return ErrorValue::success();
}

// An image begins with a DOS stub whose field at 60 locates "PE\0\0"; the
// file header follows the signature.
ErrorValue CoffObjectView::readPeSignature(std::uint64_t &position,
                                           bool &hasPeHeader) {
  detail::ByteReader bytes = reader();
  // A buffer too short for a DOS stub, or without "MZ", is not an error here. position stays 0 and
  // hasPeHeader stays false, so the file header is then looked for at the start of the buffer.
  if (bytes.size() < coffDosHeader.size + detail::coffSignatureSize ||
      !bytes.matches(coffDosHeader.magic.offset, "MZ"))
    return ErrorValue::success();
  // The signature is compared with an explicit length of 4, since a string_view made from the bare
  // literal would end at its first NUL and match "PE" alone.
  std::uint64_t signature = bytes.fieldAt(0, coffDosHeader.signatureOffset);
  // The offset comes from the file; one that leaves the buffer is a broken
  // header, not a short file.
  if (!bytes.fits(signature, detail::coffSignatureSize) ||
      !bytes.matches(signature, std::string_view("PE\0\0", 4)))
    return objectError(ObjectErrorCode::MalformedObject);
  position = signature + detail::coffSignatureSize;
  hasPeHeader = true;
  return ErrorValue::success();
}

// The ordinary file header, or the big-object header that begins like an
// import-library stub; an import library ends construction here.
ErrorValue CoffObjectView::readFileHeaders(std::uint64_t &position,
                                           bool hasPeHeader) {
  detail::ByteReader bytes = reader();
  if (!bytes.fits(position, coffFileHeader.size))
    return objectError(ObjectErrorCode::TruncatedObject);
  // Set provisionally and cleared again if the header turns out to be a big object's. Afterwards
  // exactly one of fileHeader_ and bigObjectHeader_ is set, and readSectionTable and
  // readSymbolTable rely on that when they dereference one or the other.
  fileHeader_ = position;
  bool anonymous =
      bytes.fieldAt(position, coffFileHeader.machine) == 0 &&
      bytes.fieldAt(position, coffFileHeader.sectionCount) == 0xFFFF;
  // An image is left out, because a big-object header is looked for only at the very start of a
  // file. A buffer too small for that header is not refused here but goes on to the import-library
  // test below.
  if (!hasPeHeader && anonymous && bytes.size() >= coffBigObjectHeader.size) {
    if (!bytes.fits(position, coffBigObjectHeader.size))
      return objectError(ObjectErrorCode::TruncatedObject);
    // Both the version and the class identifier must match; if either does not, the 0xFFFF count
    // sends the file to the import-library case.
    if (bytes.fieldAt(position, coffBigObjectHeader.version) >= 2 &&
        bytes.matches(position + coffBigObjectHeader.classIdOffset,
                      detail::coffBigObjectClassId)) {
      bigObjectHeader_ = position;
      fileHeader_.reset();
      machine_ = std::uint16_t(
          bytes.fieldAt(position, coffBigObjectHeader.machine));
      position += coffBigObjectHeader.size;
      return ErrorValue::success();
    }
  }
  machine_ = std::uint16_t(bytes.fieldAt(position, coffFileHeader.machine));
  if (bytes.fieldAt(position, coffFileHeader.sectionCount) == 0xFFFF) {
    // An import-library stub: no sections, no symbols.
    importLibrary_ = true;
    return ErrorValue::success();
  }
  // Leaves position at the optional header of an image, or at whatever follows the file header in
  // an object.
  position += coffFileHeader.size;
  return ErrorValue::success();
}

// The PE32 or PE32+ optional header of an image and its data directories.
ErrorValue CoffObjectView::readOptionalHeader(std::uint64_t position) {
  detail::ByteReader bytes = reader();
  // Enough to read the magic, which has to be known before the right layout can be chosen. The
  // smaller PE32 size is used so that the check does not refuse a header before its kind is known.
  if (!bytes.fits(position, detail::coffPe32Header.size))
    return objectError(ObjectErrorCode::TruncatedObject);
  std::uint64_t magic = bytes.fieldAt(position, detail::coffPe32Header.magicField);
  const detail::CoffOptionalHeaderLayout *layout;
  if (magic == detail::coffPe32Header.magic)
    layout = &detail::coffPe32Header;
  else if (magic == detail::coffPe32PlusHeader.magic)
    layout = &detail::coffPe32PlusHeader;
  else
    return objectError(ObjectErrorCode::MalformedObject);
  // The directory count of PE32+ lies beyond the bytes checked above.
  if (!bytes.fits(position, layout->directories))
    return objectError(ObjectErrorCode::TruncatedObject);
  (layout == &detail::coffPe32Header ? pe32Header_ : pe32PlusHeader_) = position;
  // Taken from the file as it stands; setUpDirectories compares each index with it before reading
  // an entry.
  dataDirectoryCount_ =
      std::uint32_t(bytes.fieldAt(position, layout->directoryCount));
  std::uint64_t directories = position + layout->directories;
  // The product is formed in 64 bits. In 32 bits a count of 0x20000001 times 8 bytes would wrap to
  // 8 and pass the check.
  if (!bytes.fits(directories, std::uint64_t(dataDirectoryCount_) *
                                   coffDataDirectory.recordSize))
    return objectError(ObjectErrorCode::TruncatedObject);
  dataDirectory_ = directories;
  return ErrorValue::success();
}

ErrorValue CoffObjectView::readSectionTable(std::uint64_t position) {
  detail::ByteReader bytes = reader();
  sectionCount_ =
      fileHeader_
          ? std::uint32_t(bytes.fieldAt(*fileHeader_, coffFileHeader.sectionCount))
          : std::uint32_t(
                bytes.fieldAt(*bigObjectHeader_, coffBigObjectHeader.sectionCount));
  // The whole table is checked once here. That is what lets the section queries read header fields
  // straight from a handle without checking again.
  if (!bytes.fits(position,
                  std::uint64_t(sectionCount_) * coffSectionHeader.recordSize))
    return objectError(ObjectErrorCode::TruncatedObject);
  sectionTable_ = position;
  return ErrorValue::success();
}

// Finds the table's position and record count in whichever file header was read, then leaves the
// validation to setUpSymbolTable.
void CoffObjectView::readSymbolTable() {
  detail::ByteReader bytes = reader();
  std::uint64_t pointer;
  std::uint32_t count;
  if (fileHeader_) {
    pointer = bytes.fieldAt(*fileHeader_, coffFileHeader.symbolTable);
    count = std::uint32_t(bytes.fieldAt(*fileHeader_, coffFileHeader.symbolCount));
  } else {
    pointer = bytes.fieldAt(*bigObjectHeader_, coffBigObjectHeader.symbolTable);
    count = std::uint32_t(
        bytes.fieldAt(*bigObjectHeader_, coffBigObjectHeader.symbolCount));
  }
  // A zero pointer means the file has no symbol table, which is normal for stripped images.
  if (pointer == 0)
    return;
  if (ErrorValue error = setUpSymbolTable(pointer, count)) {
    // An unreadable symbol table leaves an object without symbols rather
    // than no object at all.
    discardError(std::move(error));
    // setUpSymbolTable stores the table's offset and count before it has checked the string table,
    // so a late failure leaves them set. All five fields are cleared together, otherwise
    // symbolsBegin would report symbols whose end is unknown.
    symbolTable_.reset();
    bigObjectSymbolTable_.reset();
    symbolCount_ = 0;
    stringTable_ = 0;
    stringTableSize_ = 0;
  }
}

ErrorValue CoffObjectView::setUpSymbolTable(std::uint64_t pointer,
                                            std::uint32_t count) {
  detail::ByteReader bytes = reader();
  // Chosen from the header, not through symbolEntrySize, because that asks bigObjectSymbolTable_,
  // which is not set yet at this point.
  std::uint64_t entrySize = bigObjectHeader_ ? detail::coffBigObjectSymbol.recordSize
                                             : detail::coffSymbol.recordSize;
  std::uint64_t tableSize = std::uint64_t(count) * entrySize;
  if (!bytes.fits(pointer, tableSize))
    return objectError(ObjectErrorCode::TruncatedObject);
  if (bigObjectHeader_)
    bigObjectSymbolTable_ = pointer;
  else
    symbolTable_ = pointer;
  symbolCount_ = count;

  // The string table has no pointer of its own: it begins where the last symbol record ends.
  // symbolsEnd uses the same offset as the end of the symbols.
  std::uint64_t strings = pointer + tableSize;
  if (!bytes.fits(strings, 4))
    return objectError(ObjectErrorCode::TruncatedObject);
  // The size counts its own four bytes, so a table without strings has size 4. Smaller values,
  // such as the 0 some files hold, are raised to 4 below and mean the same.
  std::uint32_t size = bytes.u32At(strings);
  if (!bytes.fits(strings, size))
    return objectError(ObjectErrorCode::TruncatedObject);
  if (size < 4)
    size = 4;
  // A final NUL is required so that a name starting anywhere in the table ends inside it; stringAt
  // depends on this.
  if (size > 4 && bytes.u8At(strings + size - 1) != 0)
    return objectError(ObjectErrorCode::MalformedObject);
  stringTable_ = strings;
  stringTableSize_ = size;
  return ErrorValue::success();
}

// Maps an address relative to the image base to a file offset through the first section that
// covers it. With a section at 0x2000, virtual size 0x500 and raw data at 0x800, address 0x2010
// gives 0x810. The test uses the virtual size, which may exceed the raw data, so the result can
// lie outside the buffer and has to be checked before it is read through.
ValueOrError<std::uint64_t>
CoffObjectView::positionOfAddress(std::uint32_t address) const {
  detail::ByteReader bytes = reader();
  for (std::uint32_t i = 0; i < sectionCount_; ++i) {
    std::uint64_t header = sectionTable_ + std::uint64_t(i) * sectionHeaderSize;
    std::uint64_t virtualSize = bytes.fieldAt(header, coffSectionHeader.virtualSize);
    std::uint64_t virtualAddress =
        bytes.fieldAt(header, coffSectionHeader.virtualAddress);
    // The sum is 64-bit, so a section reaching past 4 GiB does not wrap round to a small end. An
    // address equal to the end belongs to the next section.
    if (virtualAddress <= address && address < virtualAddress + virtualSize)
      return bytes.fieldAt(header, coffSectionHeader.rawDataPointer) +
             (address - virtualAddress);
  }
  return objectError(ObjectErrorCode::MalformedObject);
}

// Locates the directories this reader serves. An absent one is skipped, but one whose address
// falls in no section makes construct() fail. Except for the import directory, the ranges are
// stored without a check against the buffer; directoryBytes makes that check when the bytes are
// asked for.
ErrorValue CoffObjectView::setUpDirectories() {
  // A directory counts as absent if the table is too short for its index or if its address is 0.
  // The range returned here still holds an address in its offset field; it becomes a buffer
  // position only through locate.
  auto entry = [&](std::uint32_t index) -> std::optional<CoffDirectoryRange> {
    if (dataDirectoryCount_ <= index)
      return std::nullopt;
    std::uint64_t at =
        *dataDirectory_ + std::uint64_t(index) * coffDataDirectory.recordSize;
    std::uint64_t address = reader().fieldAt(at, coffDataDirectory.address);
    if (address == 0)
      return std::nullopt;
    return CoffDirectoryRange{address,
                              reader().fieldAt(at, coffDataDirectory.size)};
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
    if (!reader().fits(range.offset, range.size))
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
    // Debug entries are 28 bytes each, so the size has to be a whole number of them: 56 is
    // accepted, 60 is not.
    if (range.size % 28 != 0)
      return objectError(ObjectErrorCode::MalformedObject);
    debug_ = range;
  }
  if (auto directory = entry(9)) {
    VEXA_TRY_ASSIGN(CoffDirectoryRange range, locate(*directory));
    // The TLS structure holds pointers, hence two sizes: 40 bytes in PE32+ and 24 in PE32.
    // readOptionalHeader has already settled which one applies.
    unsigned long long expected = pe32PlusHeader_ ? 40 : 24;
    if (range.size != expected) {
      // The longest possible message is 62 characters, with ten digits for the first number and
      // two for the second, so it is not cut.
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

// The bounds check belongs here because setUpDirectories takes the size from the file and, apart
// from the import directory, does not compare it with the buffer.
ValueOrError<ByteRange>
CoffObjectView::directoryBytes(CoffDirectoryRange range) const {
  if (!reader().fits(range.offset, range.size))
    return objectError(ObjectErrorCode::TruncatedObject);
  return reader().bytes(range.offset, range.size);
}

// Zero for object files, so sectionAddress and addressOf can add it without asking what kind of
// file they have.
std::uint64_t CoffObjectView::imageBase() const {
  const detail::CoffOptionalHeaderLayout *layout = optionalHeaderLayout();
  if (!layout)
    return 0;
  return reader().fieldAt(pe32Header_ ? *pe32Header_ : *pe32PlusHeader_,
                          layout->imageBase);
}

// --- Symbols ---------------------------------------------------------------

CoffObjectView::SymbolFacts
CoffObjectView::symbolFacts(ObjectSymbol symbol) const {
  // Expects a handle at a record inside the table; the end handle is the offset of the string
  // table and must not be decoded.
  if (bigObjectSymbolTable_)
    return decodeSymbol<detail::coffBigObjectSymbol>(reader(), symbol.raw());
  return decodeSymbol<detail::coffSymbol>(reader(), symbol.raw());
}

ObjectSymbol CoffObjectView::symbolsBegin() const {
  if (symbolTable_)
    return ObjectSymbol(this, *symbolTable_);
  if (bigObjectSymbolTable_)
    return ObjectSymbol(this, *bigObjectSymbolTable_);
  // With no table, begin and end are both handle 0, so a loop over the symbols runs zero times.
  return ObjectSymbol(this, 0);
}

ObjectSymbol CoffObjectView::symbolsEnd() const {
  if (symbolTable_ || bigObjectSymbolTable_)
    return ObjectSymbol(this, stringTable_);
  return ObjectSymbol(this, 0);
}

ObjectSymbol CoffObjectView::nextSymbol(ObjectSymbol symbol) const {
  std::uint64_t entrySize = symbolEntrySize();
  // A symbol with 2 auxiliary records moves on by 3 records. The auxiliary count comes from the
  // file and may reach past the table, so the result is held at the end; otherwise a loop
  // comparing with symbolsEnd would step over it and never stop.
  std::uint64_t next =
      symbol.raw() + (1 + std::uint64_t(symbolFacts(symbol).auxCount)) * entrySize;
  std::uint64_t end = symbolsEnd().raw();
  return ObjectSymbol(this, next < end ? next : end);
}

// Returns the auxiliary records as raw bytes inside the buffer. The count is cut to the records
// that remain, so a last symbol claiming 5 with room for 2 yields 2, and one with nothing behind
// it yields an empty range.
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
  return reader().bytes(first, count * entrySize);
}

ValueOrError<std::string_view>
CoffObjectView::stringAt(std::uint32_t offset) const {
  // Size 4 means nothing but the size field itself, and 0 means no table was set up; neither can
  // hold a name.
  if (stringTableSize_ <= 4)
    return objectError(ObjectErrorCode::MalformedObject);
  if (offset >= stringTableSize_)
    return objectError(ObjectErrorCode::TruncatedObject);
  // The table was checked to end with a NUL, so the text ends inside it.
  return reader().cString(stringTable_ + offset, stringTable_ + stringTableSize_);
}

ValueOrError<std::string_view>
CoffObjectView::symbolName(ObjectSymbol symbol) const {
  return nameOf(symbol.raw());
}

ValueOrError<std::string_view> CoffObjectView::nameOf(std::uint64_t at) const {
  const detail::CoffSymbolLayout &layout = symbolLayout();
  // The eight name bytes have two forms. If the first four are zero, the other four are an offset
  // into the string table; otherwise the name is stored in place.
  if (reader().fieldAt(at, layout.nameZeroes) == 0)
    return stringAt(std::uint32_t(reader().fieldAt(at, layout.nameOffset)));
  return inlineName(at);
}

std::string_view CoffObjectView::inlineName(std::uint64_t at) const {
  // A name that fills all eight bytes has no terminator.
  static_assert(detail::coffSymbol.nameSize == coffSectionHeader.nameSize);
  constexpr std::uint64_t size = coffSectionHeader.nameSize;
  // Serves symbols and section headers alike, since both begin with a name field of the same size.
  // The view returned for a full-length name points into the buffer and lives no longer than it.
  ByteRange bytes = reader().bytes(at, size);
  if (bytes.size() == size && bytes[size - 1] != 0)
    return {reinterpret_cast<const char *>(bytes.data()), size};
  return reader().cString(at, at + size);
}

ValueOrError<ObjectSymbolFlags>
CoffObjectView::symbolFlags(ObjectSymbol symbol) const {
  return flagsOf(symbolFacts(symbol));
}

// Works on decoded facts so that decodeSymbols, which already has them, need not decode the record
// a second time.
ObjectSymbolFlags CoffObjectView::flagsOf(const SymbolFacts &facts) const {
  ObjectSymbol symbol(this, facts.offset);
  ObjectSymbolFlags flags = ObjectSymbolFlags::None;
  if (facts.isExternal() || facts.isWeakExternal())
    flags |= ObjectSymbolFlags::Global;
  // A weak external without an auxiliary record gets Global but not Weak, because the record that
  // names its default is missing.
  if (facts.isWeakExternal() && facts.auxCount > 0) {
    // The auxiliary record is read only when it really follows the symbol
    // inside the table.
    ByteRange aux = symbolAuxRecords(symbol);
    if (!aux.empty()) {
      flags |= ObjectSymbolFlags::Weak;
      // Turns the range's pointer back into a buffer offset, since fieldAt addresses fields by
      // offset.
      std::uint64_t auxAt = std::uint64_t(aux.data() - buffer().start);
      if (reader().fieldAt(auxAt, coffWeakExternal.characteristics) !=
          WeakSearchAlias)
        flags |= ObjectSymbolFlags::Undefined;
    }
  }
  // Section number -1 marks an absolute symbol, whose value is not relative to any section.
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

// For a common symbol the Value field holds the size, so this equals symbolRawValue. It does not
// test that the symbol is a common one.
std::uint64_t CoffObjectView::symbolCommonSize(ObjectSymbol symbol) const {
  return symbolFacts(symbol).value;
}

std::uint32_t CoffObjectView::symbolAlignment(ObjectSymbol symbol) const {
  // A common symbol's alignment is not recorded; it is derived from its size.
  std::uint32_t value = symbolFacts(symbol).value;
  if (value == 0)
    return 0;
  // Rounds the size up to a power of two, with 32 as the ceiling: size 5 gives 8 and size 100
  // gives 32.
  std::uint32_t alignment = 1;
  while (alignment < value && alignment < 32)
    alignment <<= 1;
  return alignment;
}

ValueOrError<ObjectSymbolKind>
CoffObjectView::symbolKind(ObjectSymbol symbol) const {
  SymbolFacts facts = symbolFacts(symbol);
  // Bits 4 to 7 of the type hold the derived type, where 2 means function, so the usual 0x20
  // matches. This test comes first, so an undefined function is reported as Function and not as
  // Unknown.
  if (((facts.type >> 4) & 0xF) == 2)
    return ObjectSymbolKind::Function;
  if (facts.isUndefined() || facts.isWeakExternal())
    return ObjectSymbolKind::Unknown;
  if (facts.isCommon())
    return ObjectSymbolKind::Data;
  if (facts.isFileRecord())
    return ObjectSymbolKind::File;
  // Has to stay ahead of the section test below: a section definition has a positive section
  // number and would otherwise be reported as Data.
  if (facts.sectionNumber == -2 || facts.isSectionDefinition())
    return ObjectSymbolKind::Debug;
  if (facts.sectionNumber > 0)
    return ObjectSymbolKind::Data;
  return ObjectSymbolKind::Other;
}

ValueOrError<std::uint64_t>
CoffObjectView::sectionByNumber(std::int32_t number) const {
  // The sign is tested before the conversion to unsigned. Number 0 and the negative reserved
  // numbers name no header, and the last valid number equals sectionCount_.
  if (number <= 0 || std::uint32_t(number) > sectionCount_)
    return objectError(ObjectErrorCode::MalformedObject);
  return sectionTable_ + std::uint64_t(number - 1) * sectionHeaderSize;
}

ValueOrError<std::uint64_t>
CoffObjectView::symbolAddress(ObjectSymbol symbol) const {
  // The flags are handed over ready-made because addressOf needs the Undefined flag, which for a
  // weak external depends on its auxiliary record.
  SymbolFacts facts = symbolFacts(symbol);
  return addressOf(facts, flagsOf(facts));
}

ValueOrError<std::uint64_t>
CoffObjectView::addressOf(const SymbolFacts &facts,
                          ObjectSymbolFlags flags) const {
  // The generic symbol value: 0 when undefined, else the Value field (which
  // is also a common symbol's size).
  std::uint64_t value =
      hasFlag(flags, ObjectSymbolFlags::Undefined) ? 0 : facts.value;
  // These symbols have no section header to be relative to, so the value is returned as it is.
  // Without this exit sectionByNumber would turn them into errors.
  if (facts.isUndefined() || facts.isWeakExternal() || facts.isCommon() ||
      facts.hasReservedSection())
    return value;
  VEXA_TRY_ASSIGN(std::uint64_t header, sectionByNumber(facts.sectionNumber));
  // For an image based at 0x400000 with the section at 0x1000, Value 0x20 gives 0x401020. In an
  // object the image base is 0.
  return value + reader().fieldAt(header, coffSectionHeader.virtualAddress) +
         imageBase();
}

ValueOrError<ObjectSection>
CoffObjectView::symbolSection(ObjectSymbol symbol) const {
  return sectionOf(symbolFacts(symbol));
}

ValueOrError<ObjectSection>
CoffObjectView::sectionOf(const SymbolFacts &facts) const {
  // An undefined, absolute or debug symbol has no section, which is an answer and not a failure:
  // the end handle stands for it. An error is left for numbers beyond the section table.
  if (facts.hasReservedSection())
    return sectionsEnd();
  VEXA_TRY_ASSIGN(std::uint64_t header, sectionByNumber(facts.sectionNumber));
  return ObjectSection(this, header);
}

// Bulk form of the per-symbol queries. The layout is a template argument, so the record form is
// chosen once for the run, and each record is decoded once, with its facts shared by the flags,
// address and section.
template <const detail::CoffSymbolLayout &layout>
std::size_t CoffObjectView::decodeSymbols(std::uint64_t at, std::uint64_t stop,
                                          std::span<SymbolEntry> out) const {
  detail::ByteReader bytes = reader();
  std::size_t count = 0;
  // Ends at the stop offset or when the output is full, whichever comes first; the count returned
  // says how many entries were filled.
  while (at < stop && count < out.size()) {
    SymbolFacts facts = decodeSymbol<layout>(bytes, at);
    SymbolEntry &entry = out[count++];
    entry = SymbolEntry();
    entry.handle = ObjectSymbol(this, at);
    entry.section = sectionsEnd();
    // Name, address and section can fail independently. Each has its own failure bit, so one bad
    // field does not end the run or hide the others.
    entry.take(nameOf(at), entry.name, SymbolEntry::NameFailed);
    entry.flags = flagsOf(facts);
    entry.take(addressOf(facts, entry.flags), entry.address,
               SymbolEntry::AddressFailed);
    entry.take(sectionOf(facts), entry.section, SymbolEntry::SectionFailed);
    // Auxiliary records follow the symbol and are skipped with it.
    std::uint64_t next =
        at + (1 + std::uint64_t(facts.auxCount)) * layout.recordSize;
    at = next < stop ? next : stop;
  }
  return count;
}

std::size_t CoffObjectView::readSymbols(ObjectSymbol from, ObjectSymbol end,
                                        std::span<SymbolEntry> out) const {
  // Only a stretch of the symbol table is decoded here; other handle pairs
  // go through the per-symbol queries.
  std::uint64_t first = symbolsBegin().raw(), last = symbolsEnd().raw();
  // The start must be on a record boundary inside the table and the end no further than the
  // table's end, since decodeSymbols reads without checks of its own. The comparison with first
  // comes before the subtraction, which would otherwise wrap. A file without symbols also takes
  // the general path.
  if (first == last || from.raw() < first || from.raw() > end.raw() ||
      end.raw() > last || (from.raw() - first) % symbolEntrySize() != 0)
    return ObjectView::readSymbols(from, end, out);
  if (bigObjectSymbolTable_)
    return decodeSymbols<detail::coffBigObjectSymbol>(from.raw(), end.raw(), out);
  return decodeSymbols<detail::coffSymbol>(from.raw(), end.raw(), out);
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
  // A section handle is the buffer offset of its header, so walking the sections is plain
  // arithmetic on a table already checked by readSectionTable.
  return ObjectSection(this, sectionTable_);
}

// Also serves as the "no section" answer for symbols with a reserved section number, so it must be
// compared against before the handle is read through.
ObjectSection CoffObjectView::sectionsEnd() const {
  return ObjectSection(this, sectionTable_ + std::uint64_t(sectionCount_) *
                                                 sectionHeaderSize);
}

ObjectSection CoffObjectView::nextSection(ObjectSection section) const {
  return ObjectSection(this, section.raw() + sectionHeaderSize);
}

std::uint32_t
CoffObjectView::sectionCharacteristics(ObjectSection section) const {
  return std::uint32_t(
      reader().fieldAt(section.raw(), coffSectionHeader.characteristics));
}

std::uint32_t
CoffObjectView::sectionVirtualSize(ObjectSection section) const {
  return std::uint32_t(
      reader().fieldAt(section.raw(), coffSectionHeader.virtualSize));
}

ValueOrError<std::string_view>
CoffObjectView::sectionName(ObjectSection section) const {
  // A header begins with its name field, so the section handle is also the offset of the name.
  std::string_view name = inlineName(section.raw());
  if (name.empty() || name[0] != '/')
    return name;
  std::uint64_t offset;
  bool valid;
  // The double slash has to be tested first: the decimal form would see the second slash as a bad
  // digit. "/25" and "//AAAAAZ" both mean offset 25.
  if (name.size() >= 2 && name[1] == '/')
    valid = decodeBase64Offset(name.substr(2), offset);
  else
    valid = decodeDecimalOffset(name.substr(1), offset);
  if (!valid)
    return malformedObject("invalid section name");
  return stringAt(std::uint32_t(offset));
}

std::uint64_t CoffObjectView::sectionAddress(ObjectSection section) const {
  return reader().fieldAt(section.raw(), coffSectionHeader.virtualAddress) +
         imageBase();
}

// Zero-based, whereas the section numbers in symbols start at 1: index 0 is what sectionByNumber
// finds for number 1.
std::uint64_t CoffObjectView::sectionIndex(ObjectSection section) const {
  return (section.raw() - sectionTable_) / sectionHeaderSize;
}

std::uint64_t CoffObjectView::sectionSize(ObjectSection section) const {
  std::uint64_t rawSize =
      reader().fieldAt(section.raw(), coffSectionHeader.rawDataSize);
  // In an image the raw data is padded to the file alignment, so the smaller size is the real
  // content: raw 0x200 with virtual 0x1A4 gives 0x1A4. If the virtual size is larger, the rest is
  // zero-filled at load time and has no bytes in the file. For objects the raw size stands alone.
  if (pe32Header_ || pe32PlusHeader_) {
    std::uint64_t virtualSize =
        reader().fieldAt(section.raw(), coffSectionHeader.virtualSize);
    return virtualSize < rawSize ? virtualSize : rawSize;
  }
  return rawSize;
}

ValueOrError<ByteRange>
CoffObjectView::sectionContents(ObjectSection section) const {
  std::uint64_t pointer =
      reader().fieldAt(section.raw(), coffSectionHeader.rawDataPointer);
  // No file data, as for uninitialised sections, gives an empty range rather than an error, even
  // if the size is not zero.
  if (pointer == 0)
    return ByteRange();
  std::uint64_t size = sectionSize(section);
  if (!reader().fits(pointer, size))
    return objectError(ObjectErrorCode::TruncatedObject);
  return reader().bytes(pointer, size);
}

std::uint64_t CoffObjectView::sectionAlignment(ObjectSection section) const {
  std::uint32_t characteristics = sectionCharacteristics(section);
  // The older no-padding flag takes precedence over the alignment field and means byte alignment.
  if (characteristics & NoPadding)
    return 1;
  // The field holds the exponent plus one: 1 means 1 byte, 5 means 16 and 14 means 8192. Zero
  // means that nothing was stated, for which 16 is the default.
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
  // All three bits are required, so uninitialised data that is not both readable and writable does
  // not count as zero-fill.
  constexpr std::uint32_t bits = UninitializedData | MemoryRead | MemoryWrite;
  return (sectionCharacteristics(section) & bits) == bits;
}

bool CoffObjectView::isSectionVirtual(ObjectSection section) const {
  // Judged by the missing raw data pointer and not by the flags, so it can differ from
  // isSectionZeroFill. It is the same test that makes sectionContents return an empty range.
  return reader().fieldAt(section.raw(), coffSectionHeader.rawDataPointer) == 0;
}

bool CoffObjectView::isSectionBitcode(ObjectSection section) const {
  auto name = sectionName(section);
  return name && *name == ".vexabc";
}

bool CoffObjectView::isDebugSection(ObjectSection section) const {
  auto name = sectionName(section);
  // The interface returns a plain bool, so a name that cannot be read counts as "not debug" and
  // its error is consumed here.
  if (!name) {
    discardError(name.takeError());
    return false;
  }
  return name->starts_with(".debug");
}

// --- Relocations -----------------------------------------------------------

CoffObjectView::RelocationTable
CoffObjectView::relocationTable(ObjectSection section) const {
  // Computes the checked range of a section's relocations afresh on each call. Problems are
  // recorded in the table instead of returned, because relocationsBegin and relocationsEnd have no
  // way to report an error; relocatedSection does that for them.
  RelocationTable table;
  std::uint64_t header = section.raw();
  detail::ByteReader bytes = reader();
  std::uint64_t pointer = bytes.fieldAt(header, coffSectionHeader.relocationPointer);
  std::uint64_t count = bytes.fieldAt(header, coffSectionHeader.relocationCount);
  // Both signs are needed: a count of exactly 0xFFFF without the flag is an ordinary count, and
  // the flag with a smaller count changes nothing.
  bool extended = (sectionCharacteristics(section) & ExtendedRelocations) &&
                  count == 0xFFFF;
  if (extended) {
    if (!bytes.fits(pointer, relocationSize)) {
      table.problem = RelocationTable::Problem::Truncated;
      return table;
    }
    // The first record only carries the count, and the count includes it.
    std::uint64_t total = bytes.fieldAt(pointer, coffRelocation.virtualAddress);
    // A stored total of 70000 means 69999 relocations behind the first record. The test for zero
    // keeps the subtraction from wrapping.
    count = total == 0 ? 0 : total - 1;
    pointer += relocationSize;
  }
  if (count == 0)
    return table;
  if (!bytes.fits(pointer, count * relocationSize)) {
    table.problem = RelocationTable::Problem::Truncated;
    return table;
  }
  // Tested only once a non-empty table is known to fit, so a section at a non-zero address with no
  // relocations is not a problem.
  if (bytes.fieldAt(header, coffSectionHeader.virtualAddress) != 0) {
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

// Relocations belong to the section whose header points at them, so the answer is the section
// itself. The call's real use is to turn the problem found by relocationTable into an error.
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
  // Does not look at the end of the table; the caller has to compare with relocationsEnd before
  // reading the record.
  return ObjectRelocation(this, relocation.raw() + relocationSize);
}

std::uint64_t
CoffObjectView::relocationOffset(ObjectRelocation relocation) const {
  // relocationTable yields records only for sections at address 0, so this address is at the same
  // time the offset within the section.
  return reader().fieldAt(relocation.raw(), coffRelocation.virtualAddress);
}

ObjectSymbol
CoffObjectView::relocationSymbol(ObjectRelocation relocation) const {
  return symbolAtIndex(
      reader().fieldAt(relocation.raw(), coffRelocation.symbolIndex));
}

// The index counts auxiliary records, as the relocation records do, so the position is a plain
// multiplication and needs no walk. An index outside the table gives the end handle, which also
// covers a file without symbols, where the count is 0.
ObjectSymbol CoffObjectView::symbolAtIndex(std::uint64_t index) const {
  if (index >= symbolCount_)
    return symbolsEnd();
  std::uint64_t entrySize = symbolEntrySize();
  return ObjectSymbol(this, symbolsBegin().raw() + index * entrySize);
}

std::uint64_t CoffObjectView::relocationType(ObjectRelocation relocation) const {
  return reader().fieldAt(relocation.raw(), coffRelocation.type);
}

std::size_t CoffObjectView::readRelocations(ObjectRelocation from,
                                            ObjectRelocation end,
                                            std::span<RelocationEntry> out) const {
  detail::ByteReader bytes = reader();
  // The order of the tests matters: a start beyond the stop would make the differences that follow
  // wrap to huge values.
  std::uint64_t at = from.raw(), stop = end.raw();
  // A stretch of one table inside the buffer is decoded here; other handle
  // pairs go through the per-relocation queries.
  if (at > stop || (stop - at) % relocationSize != 0 || !bytes.fits(at, stop - at))
    return ObjectView::readRelocations(from, end, out);
  std::size_t count =
      std::size_t(std::min<std::uint64_t>(out.size(), (stop - at) / relocationSize));
  // Looked up once ahead of the loop, since they are the same for all the records of the run.
  std::uint64_t symbols = symbolsBegin().raw();
  std::uint64_t entrySize = symbolEntrySize();
  for (std::size_t i = 0; i < count; ++i, at += relocationSize) {
    RelocationEntry &entry = out[i];
    entry.handle = ObjectRelocation(this, at);
    entry.offset = bytes.fieldIn<coffRelocation.virtualAddress>(at);
    entry.type = bytes.fieldIn<coffRelocation.type>(at);
    // Must give the same result as symbolAtIndex, including the end handle for an index outside
    // the table, so the two have to be changed together.
    std::uint64_t index = bytes.fieldIn<coffRelocation.symbolIndex>(at);
    entry.symbol = index < symbolCount_
                       ? ObjectSymbol(this, symbols + index * entrySize)
                       : symbolsEnd();
    // COFF relocation records have no addend field; any addend sits in the section bytes being
    // relocated.
    entry.addend = 0;
    entry.hasAddend = false;
  }
  return count;
}

void CoffObjectView::relocationTypeName(ObjectRelocation relocation,
                                        std::string &out) const {
  out.append(coffRelocationTypeName(machine_, relocationType(relocation)));
}

// Usable without a view, given a Machine value and a type. An unknown machine and an unknown type
// both give "Unknown", so a caller cannot tell them apart by the result.
std::string_view coffRelocationTypeName(std::uint16_t machine, std::uint64_t type) {
  std::string_view name = "Unknown";
  switch (machine) {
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
  return name;
}

// --- The file --------------------------------------------------------------

std::uint8_t CoffObjectView::bytesInAddress() const {
  // Decided by the machine and not by the optional header, so it works for objects too. Unknown
  // machines fall into the 4-byte case.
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
  // This machine value stands for Thumb code, so it maps to Thumb although formatName says plain
  // "COFF-ARM".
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
    return reader().fieldAt(*pe32Header_, detail::coffPe32Header.entryPoint);
  return std::uint64_t(0);
}

std::string_view
CoffObjectView::mapDebugSectionName(std::string_view name) const {
  // Section names are eight bytes at most, so the long name is cut short.
  if (name == "eh_fram")
    return "eh_frame";
  // Names other than the shortened one pass through unchanged.
  return name;
}

} // namespace vexa
