// The ELF reader.
//
// An ELF file is a header that locates a table of section headers; every
// other table (symbols, strings, relocations) is a section found through that
// table. The same records exist in four layouts: 32- or 64-bit fields, in
// little- or big-endian order. The reader decodes every field through the
// range-checked ByteReader and keeps only positions, never copies.
//
// Quirks handled here:
// - More than 0xFEFF sections: e_shnum is 0 and the real count sits in the
//   sh_size of section header 0; e_shstrndx 0xFFFF means the name table's
//   index is in that header's sh_link. Symbol st_shndx 0xFFFF likewise means
//   "look in the SHT_SYMTAB_SHNDX section".
// - Relocations come with (RELA, type 4) or without (REL, type 9) an explicit
//   addend; sh_info names the section they patch and sh_link their symbols.
// - ARM and MIPS mark Thumb / microMIPS functions by bit 0 of the value,
//   which is not part of the address.
// - 64-bit little-endian MIPS stores r_info as a 32-bit symbol followed by
//   four one-byte fields, not as one 64-bit number.
//
// Tables whose records the reader walks (symbols, relocations, dynamic
// entries) are read as record arrays: the entry size must be the record size
// and the section size a multiple of it, so no count is ever derived by a
// division by zero or from a table that leaves the file.

#include "object/ElfObjectView.h"

#include "object/ByteReaderInternal.h"
#include "object/RecordLayouts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vexa {

using detail::elf32Layout;
using detail::elf64Layout;

namespace {

// These e_machine numbers drive the special cases in the symbol code. The same values stand as
// plain literals in the elfMachines table further down, so a number changed in one place has to be
// changed in the other.
constexpr std::uint16_t MachineArm = 40;
constexpr std::uint16_t MachineMips = 8;
constexpr std::uint16_t MachineAarch64 = 183;
constexpr std::uint16_t MachineRiscV = 243;

// A section of this type has a size in memory but no bytes in the file, so its sh_offset and
// sh_size need not describe a range of the buffer. sectionContents therefore tests for it before
// any range check.
constexpr std::uint32_t SectionNoBits = 8;
constexpr std::uint16_t IndexUndefined = 0;
// An st_shndx from here up is not a section number. The extended marker 0xFFFF lies in the same
// range, so a test for it has to come before the range test, as in sectionOf.
constexpr std::uint16_t IndexReservedLow = 0xFF00;
constexpr std::uint16_t IndexAbsolute = 0xFFF1;
constexpr std::uint16_t IndexCommon = 0xFFF2;
constexpr std::uint16_t IndexExtended = 0xFFFF;

constexpr std::uint64_t FlagWrite = 0x1;
constexpr std::uint64_t FlagAlloc = 0x2;
constexpr std::uint64_t FlagExec = 0x4;
constexpr std::uint64_t FlagCompressed = 0x800;

// Writes the digits without a "0x"; callers put the prefix in their message. 24 characters hold
// the longest results: 16 hex digits here, 20 decimal digits in the function below, plus the NUL.
std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", (unsigned long long)value);
  return text;
}

std::string decimal(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llu", (unsigned long long)value);
  return text;
}

// Failures built out of line keep the common paths' frames small.
[[gnu::noinline, gnu::cold]] ErrorValue invalidCommonAlignment(std::uint64_t value) {
  // Shared by flagsOf and symbolAddressSlow, so that a bad common symbol yields the same message
  // from both queries.
  return malformedObject("common symbol has an invalid alignment (0x" + hex(value) + ")");
}

std::string describe(std::uint64_t index) {
  return "[index " + decimal(index) + "]";
}

// Subtracting 1 flips the lowest set bit and the zeros under it, so the AND clears that bit: 8 & 7
// is 0, while 12 & 11 leaves 8. Zero wraps to all ones and still gives 0, which is how it passes.
bool isPowerOfTwoOrZero(std::uint64_t value) {
  return (value & (value - 1)) == 0;
}

// The flags that follow from a symbol's st_info and visibility alone, for
// each of their 1024 combinations (index: st_info * 4 + visibility).
struct InfoFlagTable {
  // Entries are 16 bits wide to keep the table small. A flag added to the constructor must fit in
  // 16 bits, because the cast on storing drops the higher ones.
  std::uint16_t flags[1024] = {};
  constexpr InfoFlagTable() {
    // Runs at compile time, since the one instance is constexpr. Example: st_info 0x12 with
    // visibility 0 is binding 1 and type 2, which gives Global and Exported at index 18 * 4 + 0 =
    // 72.
    for (unsigned info = 0; info < 256; ++info)
      for (unsigned visibility = 0; visibility < 4; ++visibility) {
        unsigned binding = info >> 4, type = info & 0xF;
        std::uint32_t f = 0;
        // Whatever is not local counts as global, so a weak symbol (binding 2) carries both Global
        // and Weak.
        if (binding != 0)
          f |= std::uint32_t(ObjectSymbolFlags::Global);
        if (binding == 2)
          f |= std::uint32_t(ObjectSymbolFlags::Weak);
        // Section symbols (3) and file symbols (4) describe the object file itself rather than
        // something a program defines.
        if (type == 3 || type == 4)
          f |= std::uint32_t(ObjectSymbolFlags::FormatSpecific);
        if (type == 5)
          f |= std::uint32_t(ObjectSymbolFlags::Common);
        // Bindings global, weak and unique can be seen from other modules, provided the visibility
        // is default (0) or protected (3). Visibility 1 gets neither Exported here nor Hidden
        // below.
        if ((binding == 1 || binding == 2 || binding == 10) &&
            (visibility == 0 || visibility == 3))
          f |= std::uint32_t(ObjectSymbolFlags::Exported);
        if (visibility == 2)
          f |= std::uint32_t(ObjectSymbolFlags::Hidden);
        flags[info * 4 + visibility] = std::uint16_t(f);
      }
  }
};
constexpr InfoFlagTable infoFlagTable;

// r_info of 64-bit little-endian MIPS: r_sym (32 bits), r_ssym, r_type3,
// r_type2, r_type, as bytes in file order; reassembled as the usual 64-bit
// form.
constexpr std::uint64_t mips64Info(std::uint64_t info) {
  // Read as one little-endian number, the symbol is in the low half and r_type in the top byte, so
  // the halves trade places and the four type bytes are reversed. Example: symbol 5 with r_type 3
  // reads as 0x0300000000000005 and becomes 0x0000000500000003, which the usual shift and mask can
  // split.
  return (info << 32) | ((info >> 8) & 0xFF000000u) |
         ((info >> 24) & 0x00FF0000u) | ((info >> 40) & 0x0000FF00u) |
         ((info >> 56) & 0xFFu);
}

// Packs the (table, entry) pair of symbol and relocation handles.
constexpr std::uint64_t pack(std::uint64_t table, std::uint64_t entry) {
  return ElfObjectView::packSymbol(table, entry);
}
// Undoes pack: the table's section index is in the upper 32 bits and the entry number in the
// lower. A raw value of 0x500000003 is entry 3 of the table in section 5.
constexpr std::uint32_t tableOf(std::uint64_t raw) {
  return std::uint32_t(raw >> 32);
}
constexpr std::uint32_t entryOf(std::uint64_t raw) {
  return std::uint32_t(raw);
}

} // namespace

// layout_ and bigEndian_ have to be set in the initializer list, because the body already decodes
// header fields through them. The three fields read here are kept, so later queries need not go
// back to the header for them.
ElfObjectView::ElfObjectView(BufferRef buffer, ObjectViewKind kind, bool is64,
                             bool bigEndian)
    : ObjectView(kind, buffer), layout_(&detail::elfLayout(is64)), is64_(is64),
      bigEndian_(bigEndian) {
  // Creation checked that the whole header lies in the buffer.
  detail::ByteReader bytes = reader();
  shoff_ = bytes.fieldAt(0, layout_->header.sectionHeaderOffset);
  machine_ = std::uint16_t(bytes.fieldAt(0, layout_->header.machine));
  fileType_ = std::uint16_t(bytes.fieldAt(0, layout_->header.type));
  // Needs machine_, so it comes after that read, and hostLayout_ below needs this result in turn.
  mips64LittleEndian_ = is64 && !bigEndian && machine_ == MachineMips;
  // True for 64-bit files in the byte order of the running machine, which lets withLayout settle
  // the layout with one test. The MIPS variant is left out, because its r_info takes an extra step
  // that the common case should not stand for.
  hostLayout_ = is64 && bigEndian == (std::endian::native == std::endian::big) &&
                !mips64LittleEndian_;
}

// A view holds no reader of its own: it is three words, made where needed.
inline detail::ByteReader ElfObjectView::reader() const {
  return detail::ByteReader(buffer().start, buffer().size, bigEndian_);
}

// Fixed by the file's class, not taken from e_shentsize. readSectionTable refuses a file where the
// two differ, so code that steps through headers can use this value alone.
std::uint64_t ElfObjectView::sectionHeaderEntrySize() const {
  return layout_->section.recordSize;
}
std::uint64_t ElfObjectView::symbolEntrySize() const {
  return layout_->symbol.recordSize;
}
// The caller decides about the addend: section type 4 means yes, and for a handle the
// relocationWithAddend bit says so. A wrong answer would misplace the records after the first.
std::uint64_t ElfObjectView::relocationEntrySize(bool withAddend) const {
  return withAddend ? layout_->relocation.relaSize : layout_->relocation.relSize;
}

std::uint32_t ElfObjectView::headerFlags() const {
  return std::uint32_t(reader().fieldAt(0, layout_->header.flags));
}

ValueOrError<std::uint64_t> ElfObjectView::startAddress() const {
  return reader().fieldAt(0, layout_->header.entry);
}

// Decides the class and byte order from the identification bytes, checks that the header of that
// class fits, and only then builds the view, whose constructor reads header fields without a check
// of its own. With prepareContent the section and symbol tables are checked as well, and a failure
// there means no view is returned.
ValueOrError<std::unique_ptr<ElfObjectView>>
createElfObjectView(BufferRef buffer, bool prepareContent) {
  // A buffer that starts at an odd address is refused before its bytes are looked at.
  if (reinterpret_cast<std::uintptr_t>(buffer.start) & 1)
    return malformedObject("Insufficient alignment");
  // Both start at 0, which is not a valid value for either. A buffer too short for the
  // identification bytes, even an empty one, thus ends in the "Invalid ELF class" error and is not
  // read.
  std::uint8_t elfClass = 0, encoding = 0;
  if (buffer.size >= detail::elfIdentSize) {
    elfClass = buffer.start[detail::elfClassByte];
    encoding = buffer.start[detail::elfEncodingByte];
  }
  if (elfClass != 1 && elfClass != 2)
    return malformedObject("Invalid ELF class");
  if (encoding != 1 && encoding != 2)
    return malformedObject("Invalid ELF data");
  // Class 1 is 32-bit and 2 is 64-bit; encoding 1 is little-endian and 2 is big-endian. The tests
  // above left no other values.
  bool is64 = elfClass == 2;
  bool bigEndian = encoding == 2;
  ObjectViewKind kind =
      is64 ? (bigEndian ? ObjectViewKind::Elf64BE : ObjectViewKind::Elf64LE)
           : (bigEndian ? ObjectViewKind::Elf32BE : ObjectViewKind::Elf32LE);
  // The two classes have headers of different sizes, so this check has to wait until the class is
  // known.
  std::uint64_t headerSize = detail::elfLayout(is64).header.size;
  if (buffer.size < headerSize)
    return malformedObject("invalid buffer: the size (" + decimal(buffer.size) +
                           ") is smaller than an ELF header (" +
                           decimal(headerSize) + ")");
  std::unique_ptr<ElfObjectView> view(
      new ElfObjectView(buffer, kind, is64, bigEndian));
  // Without this step the view still answers section queries, reading the section table again
  // where it is needed, but it knows no symbol tables and so lists no symbols.
  if (prepareContent)
    VEXA_TRY(view->prepareContent());
  return view;
}

// --- Section table ---------------------------------------------------------

ValueOrError<ElfObjectView::SectionTable>
ElfObjectView::readSectionTable() const {
  // Finds the table's offset and count and proves that the whole table lies in the buffer. Callers
  // depend on that: decodeSectionHeader does no check, so an index below the returned count is
  // what makes its reads valid.
  SectionTable table;
  const detail::ElfFileHeaderLayout &header = layout_->header;
  detail::ByteReader file = reader();
  std::uint64_t shoff = shoff_;
  // An offset of 0 means the file has no section table. That is a valid file with zero sections,
  // not an error.
  if (shoff == 0)
    return table;
  // The rest of the reader steps by the record size of the class, so a file that declares another
  // step would be decoded at wrong offsets from header 1 on.
  std::uint64_t entrySize = file.fieldAt(0, header.sectionHeaderEntrySize);
  if (entrySize != sectionHeaderEntrySize())
    return malformedObject("invalid e_shentsize in ELF header: " +
                           decimal(entrySize));
  // Header 0 has to be inside the file before its sh_size may be used as the count below, so one
  // header is checked on its own ahead of the whole table.
  auto firstEnd = checkedAdd(shoff, sectionHeaderEntrySize());
  if (!firstEnd || *firstEnd > file.size())
    return malformedObject(
        "section header table goes past the end of the file: e_shoff = 0x" +
        hex(shoff));
  // A zero here sends the search to header 0. If its sh_size is zero too, the table is empty,
  // though its offset is still recorded.
  std::uint64_t count = file.fieldAt(0, header.sectionHeaderCount);
  if (count == 0)
    count = decodeSectionHeader(shoff, 0).size;
  // e_shnum has 16 bits and cannot overflow this product, but a count from sh_size can: in a
  // 64-bit file 2^60 headers of 64 bytes would need 2^66 bytes. Unchecked, the product would wrap
  // to a small number and pass the size test.
  auto bytes = checkedMul(count, sectionHeaderEntrySize());
  if (!bytes)
    return malformedObject("invalid number of sections specified in the NULL "
                           "section's sh_size field (" +
                           decimal(count) + ")");
  // The sum is checked separately from the product, since an offset near the top of the 64-bit
  // range could wrap to a small end that seems to fit.
  auto end = checkedAdd(shoff, *bytes);
  if (!end)
    return malformedObject("invalid section header table offset (e_shoff = 0x" +
                           hex(shoff) +
                           ") or invalid number of sections specified in the "
                           "first section header's sh_size field (0x" +
                           hex(count) + ")");
  if (*end > file.size())
    return malformedObject("section table goes past the end of file");
  table.offset = shoff;
  table.count = count;
  return table;
}

// A prepared view returns the table it checked once. Otherwise the header is read and checked
// again on each call, and a broken table gives its error each time.
ValueOrError<ElfObjectView::SectionTable> ElfObjectView::sectionTable() const {
  if (prepared_)
    return preparedTable_;
  return readSectionTable();
}

// Walks the section headers once, picks the symbol-related tables, checks them and stores the
// results for the fast paths. The work is done in locals and copied to the fields at the end, so
// an early return with an error leaves the view as it was.
ErrorValue ElfObjectView::prepareContent() {
  VEXA_TRY_ASSIGN(SectionTable table, readSectionTable());
  std::optional<std::uint64_t> symbols, dynamicSymbols, extended;
  for (std::uint64_t i = 0; i < table.count; ++i) {
    SectionHeader header = decodeSectionHeader(
        table.offset + i * sectionHeaderEntrySize(), i);
    // An alignment of 0 or 1 passes, as does 16; a value such as 12 makes the whole preparation
    // fail, whichever section it is in.
    if (!isPowerOfTwoOrZero(header.addressAlign))
      return malformedObject("section " + describe(i) +
                             " has an invalid sh_addralign (0x" +
                             hex(header.addressAlign) +
                             "): it is not 0 or a power of two");
    // Type 2 is the symbol table, 11 the dynamic symbol table and 18 the table of extended section
    // indexes. The first section of a kind wins; later ones of the same kind are passed over.
    if (header.type == 2 && !symbols)
      symbols = i;
    else if (header.type == 11 && !dynamicSymbols)
      dynamicSymbols = i;
    else if (header.type == 18 && !extended)
      extended = i;
  }
  // Symbol handles must always be readable, so the symbol tables are checked
  // as record arrays before any handle into them exists.
  RecordArray arrays[2];
  // Slot 0 is the symbol table and slot 1 the dynamic one, matching the slots of arrays. A kind
  // the file does not have leaves its array as it was default-built.
  std::optional<std::uint64_t> tables[2] = {symbols, dynamicSymbols};
  for (int i = 0; i < 2; ++i)
    if (tables[i]) {
      SectionHeader header = decodeSectionHeader(
          table.offset + *tables[i] * sectionHeaderEntrySize(), *tables[i]);
      // Unlike a broken string table below, a broken symbol table ends the preparation with an
      // error.
      VEXA_TRY_ASSIGN(arrays[i], recordArray(header, symbolEntrySize()));
    }
  // The symbol names' table is checked now too; a broken one is not an
  // error yet (only the names fail), it is just not remembered.
  std::optional<StringTable> strings;
  if (symbols) {
    SectionHeader header = decodeSectionHeader(
        table.offset + *symbols * sectionHeaderEntrySize(), *symbols);
    // A sh_link beyond the section table is treated like a broken string table: it is not
    // remembered, and the error appears when a name is asked for. Without this test the decode
    // would read outside the checked table.
    if (header.link < table.count) {
      auto checked = stringTable(decodeSectionHeader(
          table.offset + std::uint64_t(header.link) * sectionHeaderEntrySize(),
          header.link));
      if (checked)
        strings = *checked;
      else
        discardError(checked.takeError());
    }
  }
  // Nothing is recorded until the whole table has been read.
  symbolStrings_ = strings;
  symbolArray_ = arrays[0];
  dynamicSymbolArray_ = arrays[1];
  preparedTable_ = table;
  symbolTable_ = symbols;
  dynamicSymbolTable_ = dynamicSymbols;
  extendedIndexTable_ = extended;
  // Cleared before the condition, so that a table which fails it does not leave the range of an
  // earlier preparation behind for the fast paths.
  checked_ = CheckedSymbols();
  // Handles have 32 bits for the table's section index, so a table at a higher index could not be
  // told apart from another one and is kept off the fast path. An empty table has nothing to speed
  // up.
  if (symbols && *symbols <= 0xFFFFFFFF && arrays[0].count != 0) {
    checked_.table = *symbols;
    checked_.count = arrays[0].count;
    checked_.offset = arrays[0].offset;
    // These two describe the string table that fastName reads without a further check, so they are
    // filled in only if stringTable accepted it.
    if (strings) {
      checked_.stringsOffset = strings->offset;
      checked_.stringsSize = strings->size;
    }
  }
  // Bounds the section numbers for which symbol queries may read a header directly, without going
  // through sectionTable.
  checkedSectionCount_ = table.count;
  // From here on sectionTable, symbolArray and the section iterators return the stored results, so
  // the flag is set after the fields they use.
  prepared_ = true;
  return ErrorValue::success();
}

// Decodes the header at file offset `at`. The caller must have shown that the record lies in the
// buffer; the index is merely stored, for messages and for building handles. Fields that have 32
// bits in one class and 64 in the other come out as 64 bits, so users need not care about the
// class.
ElfObjectView::SectionHeader
ElfObjectView::decodeSectionHeader(std::uint64_t at,
                                   std::uint64_t index) const {
  const detail::ElfSectionHeaderLayout &layout = layout_->section;
  detail::ByteReader bytes = reader();
  SectionHeader h;
  h.index = index;
  h.name = std::uint32_t(bytes.fieldAt(at, layout.name));
  h.type = std::uint32_t(bytes.fieldAt(at, layout.type));
  h.flags = bytes.fieldAt(at, layout.flags);
  h.address = bytes.fieldAt(at, layout.address);
  h.offset = bytes.fieldAt(at, layout.offset);
  h.size = bytes.fieldAt(at, layout.size);
  h.link = std::uint32_t(bytes.fieldAt(at, layout.link));
  h.info = std::uint32_t(bytes.fieldAt(at, layout.info));
  h.addressAlign = bytes.fieldAt(at, layout.addressAlign);
  h.entrySize = bytes.fieldAt(at, layout.entrySize);
  return h;
}

ValueOrError<ElfObjectView::SectionHeader>
ElfObjectView::sectionHeader(std::uint64_t index) const {
  // The checked way from a section number to its header. Numbers that come from the file, such as
  // sh_link and sh_info, should go through here unless they were compared with the table's count
  // already.
  VEXA_TRY_ASSIGN(SectionTable table, sectionTable());
  if (index >= table.count)
    return malformedObject("invalid section index: " + decimal(index));
  return decodeSectionHeader(table.offset + index * sectionHeaderEntrySize(),
                             index);
}

ElfObjectView::SectionHeader
ElfObjectView::sectionHeader(ObjectSection section) const {
  // A section handle is the file offset of its header, so no lookup is needed. There is no bounds
  // check either: the handle must come from this view and must not be the end handle.
  return decodeSectionHeader(section.raw(), sectionIndex(section));
}

// Offset plus size is tested for wrap-around first and against the file size second, so a huge
// sh_offset cannot come out as a small, valid-looking end. The result points into the buffer.
ValueOrError<ByteRange>
ElfObjectView::contentsOf(const SectionHeader &section) const {
  auto end = checkedAdd(section.offset, section.size);
  if (!end)
    return malformedObject("section " + describe(section.index) +
                           " has a sh_offset (0x" + hex(section.offset) +
                           ") + sh_size (0x" + hex(section.size) +
                           ") that cannot be represented");
  // An end equal to the file size is fine: the section then finishes with the last byte of the
  // file.
  if (*end > reader().size())
    return malformedObject("section " + describe(section.index) +
                           " has a sh_offset (0x" + hex(section.offset) +
                           ") + sh_size (0x" + hex(section.size) +
                           ") that is greater than the file size (0x" +
                           hex(reader().size()) + ")");
  return reader().bytes(section.offset, section.size);
}

ValueOrError<ElfObjectView::RecordArray>
ElfObjectView::recordArray(const SectionHeader &section,
                           std::uint64_t recordSize) const {
  // Requiring the exact record size also rules out an entry size of 0, so the remainder and the
  // division below work with a known nonzero number.
  if (section.entrySize != recordSize)
    return malformedObject("section " + describe(section.index) +
                           " has invalid sh_entsize: expected " +
                           decimal(recordSize) + ", but got " +
                           decimal(section.entrySize));
  if (section.size % recordSize != 0)
    return malformedObject("section " + describe(section.index) +
                           " has an invalid sh_size (" + decimal(section.size) +
                           ") which is not a multiple of its sh_entsize (" +
                           decimal(section.entrySize) + ")");
  // Called for its check alone; the bytes are not needed, because a RecordArray stores offsets.
  // The error comes back from here if the table leaves the file.
  VEXA_TRY(contentsOf(section).takeError());
  // Example: a 64-bit symbol table of 72 bytes with 24-byte records has 72 / 24 = 3 entries,
  // numbered 0 to 2.
  return RecordArray{section.offset, recordSize, section.size / recordSize,
                     section.size};
}

ValueOrError<std::uint64_t>
ElfObjectView::entryOffset(const RecordArray &array,
                           std::uint64_t entry) const {
  // With entry below count the record ends at or before the end of the array, which recordArray
  // placed inside the file. The sum below therefore stays within the buffer.
  if (entry >= array.count)
    return malformedObject("can't read an entry at 0x" +
                           hex(entry * array.entrySize) +
                           ": it goes past the end of the section (0x" +
                           hex(array.size) + ")");
  return array.offset + entry * array.entrySize;
}

// Accepts a section as a string table if it has type 3, lies in the file, is not empty and ends in
// a NUL. The last rule matters most: a string that starts at an offset inside the table is then
// sure to end inside it, and fastName relies on this when it calls strlen.
ValueOrError<ElfObjectView::StringTable>
ElfObjectView::stringTable(const SectionHeader &section) const {
  if (section.type != 3)
    return malformedObject("invalid sh_type for string table section " +
                           describe(section.index) +
                           ": expected SHT_STRTAB, but got " +
                           std::string(elfSectionTypeName(machine(), section.type)));
  VEXA_TRY_ASSIGN(ByteRange bytes, contentsOf(section));
  // Has to come before the test of the last byte, since an empty range has none.
  if (bytes.empty())
    return malformedObject("SHT_STRTAB string table section " +
                           describe(section.index) + " is empty");
  if (bytes.back() != 0)
    return malformedObject("SHT_STRTAB string table section " +
                           describe(section.index) + " is non-null terminated");
  return StringTable{section.offset, section.size};
}

// Has three outcomes: an error for a broken table, an empty optional for a file that names no
// table, and the table itself. Callers must keep the first two apart, because a missing table
// gives empty names while a broken one gives errors.
ValueOrError<std::optional<ElfObjectView::StringTable>>
ElfObjectView::sectionNameTable() const {
  VEXA_TRY_ASSIGN(SectionTable table, sectionTable());
  std::uint64_t index = reader().fieldAt(0, layout_->header.sectionNameIndex);
  if (index == 0xFFFF) {
    // Header 0 holds the real index, so there must be a header 0 to read.
    if (table.count == 0)
      return malformedObject(
          "e_shstrndx == SHN_XINDEX, but the section header table is empty");
    index = decodeSectionHeader(table.offset, 0).link;
  }
  // Index 0 means "no name table". The test follows the 0xFFFF case, so a zero found in header 0's
  // sh_link is treated the same way.
  if (index == 0)
    return std::optional<StringTable>();
  if (index >= table.count)
    return malformedObject("section header string table index " +
                           decimal(index) + " does not exist");
  VEXA_TRY_ASSIGN(StringTable strings,
                  stringTable(decodeSectionHeader(
                      table.offset + index * sectionHeaderEntrySize(), index)));
  return std::optional<StringTable>(strings);
}

// --- Sections --------------------------------------------------------------

ObjectSection ElfObjectView::sectionsBegin() const {
  // On an unprepared view with an unreadable table both this and sectionsEnd return raw 0, so a
  // loop over the sections runs zero times instead of failing.
  if (prepared_)
    return ObjectSection(this, preparedTable_.offset);
  auto table = sectionTable();
  if (!table) {
    discardError(table.takeError());
    return ObjectSection(this, 0);
  }
  return ObjectSection(this, table->offset);
}

ObjectSection ElfObjectView::sectionsEnd() const {
  // One past the last header: a value to compare with, not a header to read. With zero sections it
  // equals the begin handle.
  if (prepared_)
    return ObjectSection(this, preparedTable_.offset +
                                   preparedTable_.count * sectionHeaderEntrySize());
  auto table = sectionTable();
  if (!table) {
    discardError(table.takeError());
    return ObjectSection(this, 0);
  }
  return ObjectSection(this, table->offset +
                                 table->count * sectionHeaderEntrySize());
}

ObjectSection ElfObjectView::nextSection(ObjectSection section) const {
  // Moves on by one header without looking for the end; the caller stops at sectionsEnd.
  return ObjectSection(this, section.raw() + sectionHeaderEntrySize());
}

std::uint64_t ElfObjectView::sectionIndex(ObjectSection section) const {
  // The inverse of sectionHeaderOffset. With a table at 0x1000 and 64-byte headers, the handle
  // 0x10C0 gives (0x10C0 - 0x1000) / 64 = 3.
  return (section.raw() - shoff_) / sectionHeaderEntrySize();
}

ValueOrError<std::string_view>
ElfObjectView::sectionName(ObjectSection section) const {
  // The header comes first because sh_name decides how a failure of the name table is treated: for
  // offset 0 it is dropped and the name is empty, for other offsets it is passed on.
  SectionHeader header = sectionHeader(section);
  auto table = sectionNameTable();
  if (header.name == 0) {
    // Offset 0 names the table's first byte: the empty name, whatever state
    // the table is in.
    if (!table || !*table) {
      if (!table)
        discardError(table.takeError());
      return std::string_view();
    }
    return reader().cString((*table)->offset, (*table)->offset + (*table)->size);
  }
  if (!table)
    return table.takeError();
  if (!*table)
    return std::string_view();
  const StringTable &names = **table;
  // The name has to start inside the table. Since the table ends in a NUL, a name that starts in
  // its last byte is simply empty.
  if (header.name >= names.size)
    return malformedObject("a section " + describe(header.index) +
                           " has an invalid sh_name (0x" + hex(header.name) +
                           ") offset which goes past the end of the section "
                           "name string table");
  return reader().cString(names.offset + header.name, names.offset + names.size);
}

std::uint64_t ElfObjectView::sectionAddress(ObjectSection section) const {
  // Reads this one field rather than decoding the whole header as the queries around it do.
  // symbolAddressSlow uses it for sections it reaches through sectionOf.
  return reader().fieldAt(section.raw(), layout_->section.address);
}

std::uint64_t ElfObjectView::sectionSize(ObjectSection section) const {
  return sectionHeader(section).size;
}

std::uint64_t ElfObjectView::sectionAlignment(ObjectSection section) const {
  return sectionHeader(section).addressAlign;
}

std::uint32_t ElfObjectView::sectionType(ObjectSection section) const {
  return std::uint32_t(reader().fieldAt(section.raw(), layout_->section.type));
}

std::uint64_t ElfObjectView::sectionFlags(ObjectSection section) const {
  return sectionHeader(section).flags;
}

std::uint64_t ElfObjectView::sectionFileOffset(ObjectSection section) const {
  return sectionHeader(section).offset;
}

ValueOrError<ByteRange>
ElfObjectView::sectionContents(ObjectSection section) const {
  SectionHeader header = sectionHeader(section);
  // A section without file bytes yields an empty range instead of an error, even if its sh_size is
  // larger than the file.
  if (header.type == SectionNoBits)
    return ByteRange();
  // The same two-step range test as in contentsOf, but failing with an error code that callers can
  // test for instead of a text that describes the section.
  auto end = checkedAdd(header.offset, header.size);
  if (!end || *end > reader().size())
    return objectError(ObjectErrorCode::TruncatedObject);
  return reader().bytes(header.offset, header.size);
}

bool ElfObjectView::isSectionCompressed(ObjectSection section) const {
  return sectionFlags(section) & FlagCompressed;
}

bool ElfObjectView::isSectionText(ObjectSection section) const {
  return sectionFlags(section) & FlagExec;
}

bool ElfObjectView::isSectionData(ObjectSection section) const {
  SectionHeader h = sectionHeader(section);
  // Type 1 is ordinary file content. Writability is not asked for, so read-only constants count as
  // data here, whereas isSectionTextForSize counts them as text.
  return h.type == 1 && (h.flags & FlagAlloc) && !(h.flags & FlagExec);
}

bool ElfObjectView::isSectionZeroFill(ObjectSection section) const {
  SectionHeader h = sectionHeader(section);
  // Either of the two flags is enough; the mask does not ask for both.
  return h.type == SectionNoBits && (h.flags & (FlagWrite | FlagAlloc));
}

bool ElfObjectView::isSectionVirtual(ObjectSection section) const {
  return sectionType(section) == SectionNoBits;
}

// The split used for size totals: loaded sections that are executable or read-only are text. Flags
// 0x2 (allocated, read-only) count as text, 0x3 (writable and allocated) do not, and a section
// that is not allocated counts as neither text nor data.
bool ElfObjectView::isSectionTextForSize(ObjectSection section) const {
  std::uint64_t flags = sectionFlags(section);
  return (flags & FlagAlloc) && ((flags & FlagExec) || !(flags & FlagWrite));
}

// Takes the loaded sections with file content that isSectionTextForSize leaves over, so a section
// is not counted twice. Flags 0x3 with type 1 are data; the same flags with type 8 are not.
bool ElfObjectView::isSectionDataForSize(ObjectSection section) const {
  SectionHeader h = sectionHeader(section);
  return (h.flags & FlagAlloc) && h.type != SectionNoBits &&
         !isSectionTextForSize(section);
}

bool ElfObjectView::isDebugSection(ObjectSection section) const {
  // The decision rests on the name alone. A section whose name cannot be read counts as no debug
  // section, since a bool has no room for the error.
  auto name = sectionName(section);
  if (!name) {
    discardError(name.takeError());
    return false;
  }
  return name->starts_with(".debug") || name->starts_with(".zdebug") ||
         *name == ".gdb_index";
}

// --- Symbols ---------------------------------------------------------------

std::uint64_t ElfObjectView::symbolCount(std::optional<std::uint64_t> table) const {
  // Symbol tables are known only once prepared, and then they were checked.
  if (!table)
    return 0;
  // The argument must be one of the view's two table fields: what does not match the symbol table
  // is taken to be the dynamic one.
  if (table == symbolTable_)
    return symbolArray_.count;
  return dynamicSymbolArray_.count;
}

ObjectSymbol ElfObjectView::symbolsBegin() const {
  if (!symbolTable_)
    return ObjectSymbol(this, 0);
  // Entry 0 is the null symbol.
  std::uint64_t count = symbolCount(symbolTable_);
  // An empty table starts at entry 0, not 1. Its end handle is entry 0 as well, and a begin past
  // the end would send a loop that waits for equality on without stopping.
  return ObjectSymbol(this, pack(*symbolTable_, count == 0 ? 0 : 1));
}

ObjectSymbol ElfObjectView::symbolsEnd() const {
  // With no symbol table begin and end are both raw 0. Other queries also return this end handle
  // to say "no symbol".
  if (!symbolTable_)
    return ObjectSymbol(this, 0);
  return ObjectSymbol(this, pack(*symbolTable_, symbolArray_.count));
}

HandleRange<ObjectSymbol> ElfObjectView::dynamicSymbols() const {
  if (!dynamicSymbolTable_)
    return {ObjectSymbol(this, 0), ObjectSymbol(this, 0)};
  // The same rule as in symbolsBegin: the null symbol is skipped, and an empty table gives two
  // equal handles.
  std::uint64_t count = symbolCount(dynamicSymbolTable_);
  return {ObjectSymbol(this, pack(*dynamicSymbolTable_, count == 0 ? 0 : 1)),
          ObjectSymbol(this, pack(*dynamicSymbolTable_, count))};
}

// Returns the stored array for the two tables that prepareContent checked. For another section the
// header is looked up and checked as a symbol array on each call, which is the slow way a handle
// with an unusual table number takes.
ValueOrError<ElfObjectView::RecordArray>
ElfObjectView::symbolArray(std::uint64_t table) const {
  if (prepared_ && symbolTable_ && table == *symbolTable_)
    return symbolArray_;
  if (prepared_ && dynamicSymbolTable_ && table == *dynamicSymbolTable_)
    return dynamicSymbolArray_;
  VEXA_TRY_ASSIGN(SectionHeader header, sectionHeader(table));
  return recordArray(header, symbolEntrySize());
}

ValueOrError<ElfObjectView::SymbolRecord>
ElfObjectView::readSymbol(std::uint32_t table, std::uint32_t entry) const {
  // Found by one of two ways: by arithmetic for the checked table, or through symbolArray and
  // entryOffset for the rest. Either one shows that the record is inside the file, as decodeSymbol
  // requires.
  std::uint64_t at;
  if (table == checked_.table && entry < checked_.count) {
    // The common case, on every symbol query: the checked symbol table.
    at = checked_.offset + std::uint64_t(entry) * symbolEntrySize();
  } else {
    VEXA_TRY_ASSIGN(RecordArray array, symbolArray(table));
    VEXA_TRY_ASSIGN(at, entryOffset(array, entry));
  }
  return decodeSymbol(table, entry, at);
}

template <const detail::ElfClassLayout &layout, bool foreign>
ElfObjectView::SymbolRecord
ElfObjectView::decodeSymbolOf(detail::ByteReader bytes, std::uint32_t table,
                              std::uint32_t entry, std::uint64_t at) {
  // Layout and byte order are template arguments, so a field's position, width and need for
  // swapping are known at compile time. The two classes order their symbol fields differently,
  // which is why positions come from the layout and not from a running offset.
  constexpr const detail::ElfSymbolLayout &L = layout.symbol;
  SymbolRecord s;
  s.table = table;
  s.entry = entry;
  s.name = std::uint32_t(bytes.fieldInOrder<L.name, foreign>(at));
  s.info = std::uint8_t(bytes.fieldInOrder<L.info, foreign>(at));
  s.other = std::uint8_t(bytes.fieldInOrder<L.other, foreign>(at));
  s.sectionIndex = std::uint16_t(bytes.fieldInOrder<L.sectionIndex, foreign>(at));
  s.value = bytes.fieldInOrder<L.value, foreign>(at);
  s.size = bytes.fieldInOrder<L.size, foreign>(at);
  return s;
}

[[gnu::always_inline]] inline ElfObjectView::SymbolRecord
ElfObjectView::decodeSymbol(std::uint32_t table, std::uint32_t entry,
                            std::uint64_t at) const {
  // Both callers found the record inside a checked symbol table.
  detail::ByteReader bytes = reader();
  bool foreign = bytes.foreignOrder();
  // Turns the two run-time facts, class and byte order, into one of four compiled decoders. Loops
  // over many symbols choose the decoder once through withLayout instead of coming here for each
  // record.
  if (is64_) [[likely]]
    return foreign ? decodeSymbolOf<elf64Layout, true>(bytes, table, entry, at)
                   : decodeSymbolOf<elf64Layout, false>(bytes, table, entry, at);
  return foreign ? decodeSymbolOf<elf32Layout, true>(bytes, table, entry, at)
                 : decodeSymbolOf<elf32Layout, false>(bytes, table, entry, at);
}

ValueOrError<ElfObjectView::SymbolRecord>
ElfObjectView::symbolRecord(ObjectSymbol symbol) const {
  // Takes the handle apart and reads its record afresh. Symbol handles carry no pointer to decoded
  // data, so two queries on one handle decode it twice.
  return readSymbol(tableOf(symbol.raw()), entryOf(symbol.raw()));
}

// For accessors that return a plain number and cannot report an error. A handle given out by the
// view has a readable record, so an error here means the handle came from elsewhere. fatalError
// must not return, because the record is taken right after it.
ElfObjectView::SymbolRecord
ElfObjectView::symbolOrFatal(ObjectSymbol symbol) const {
  auto record = symbolRecord(symbol);
  if (!record)
    fatalError(describeError(record.takeError()));
  return *record;
}

// Resolves a relocation's symbol from the file: from the handle to its relocation section, from
// there through sh_link to the symbol table, and on to the entry. A failure at one of these steps
// is answered with symbolsEnd, since the result type has no place for an error.
ObjectSymbol ElfObjectView::relocationSymbolSlow(ObjectRelocation relocation,
                                                 std::uint64_t symbol) const {
  // Symbol index 0 means that the relocation refers to no symbol.
  if (symbol == 0)
    return symbolsEnd();
  // A relocation handle holds the record's file offset in its low bits, the section index above
  // them and two flag bits. The flags are cleared before the shift, or they would be taken for
  // part of the index.
  std::uint64_t index = (relocation.raw() & ~(relocationWithAddend |
                                              relocationCheckedSymbols)) >>
                        relocationIndexShift;
  // A made-up handle may name any section: only one of the table is read.
  auto table = sectionTable();
  if (!table) {
    discardError(table.takeError());
    return symbolsEnd();
  }
  if (index >= table->count)
    return symbolsEnd();
  // Only sh_link is needed, so one field is read instead of the whole header. The index was
  // compared with the section count just above, which makes the unchecked offset valid.
  std::uint64_t link =
      reader().fieldAt(sectionHeaderOffset(index), layout_->section.link);
  auto array = symbolArray(link);
  if (!array) {
    discardError(array.takeError());
    return symbolsEnd();
  }
  // An index past the table's end gives no handle, so a later query on the result does not run
  // into an unreadable record.
  if (symbol >= array->count)
    return symbolsEnd();
  return ObjectSymbol(this, packSymbol(link, symbol));
}

ValueOrError<ElfObjectView::StringTable>
ElfObjectView::stringsOfSymbolTable(std::uint32_t table) const {
  // The remembered table belongs to the main symbol table and needs no new check. Names of dynamic
  // symbols take the longer way below, from the symbol table's header through sh_link to its
  // string table, on each call.
  if (symbolStrings_ && symbolTable_ && table == *symbolTable_)
    return *symbolStrings_;
  VEXA_TRY_ASSIGN(SectionHeader header, sectionHeader(table));
  VEXA_TRY_ASSIGN(SectionHeader stringsHeader, sectionHeader(header.link));
  return stringTable(stringsHeader);
}

template <class F>
[[gnu::always_inline]] inline decltype(auto) ElfObjectView::withLayout(F &&f) const {
  // Calls f with the layout and the byte order as template arguments, so f must be a lambda
  // templated on these two. The first test covers native 64-bit files; 64-bit little-endian MIPS
  // misses it and reaches the same 64-bit layouts through the branches below.
  if (hostLayout_) [[likely]]
    return f.template operator()<elf64Layout, false>();
  bool foreign = reader().foreignOrder();
  if (is64_)
    return foreign ? f.template operator()<elf64Layout, true>()
                   : f.template operator()<elf64Layout, false>();
  return foreign ? f.template operator()<elf32Layout, true>()
                 : f.template operator()<elf32Layout, false>();
}

ElfObjectView::SymbolContext ElfObjectView::symbolContext() const {
  // Collects what the static fast functions need of the view, so a loop can take it once and pass
  // it along. It is a snapshot: made before prepareContent, it would carry the old counts and
  // string range.
  std::uint16_t m = machine();
  return SymbolContext{
      .view = this,
      .start = buffer().start,
      .size = buffer().size,
      .stringsOffset = checked_.stringsOffset,
      .stringsSize = checked_.stringsSize,
      .sectionCount = checkedSectionCount_,
      .sectionTable = shoff_,
      .relocatable = fileType() == 1,
      .plainMachine = m != MachineAarch64 && m != MachineArm && m != MachineRiscV,
      .clearsCodeBit = m == MachineMips || m == MachineArm,
  };
}

ValueOrError<std::string_view>
ElfObjectView::symbolName(ObjectSymbol symbol) const {
  std::uint64_t at;
  // The pattern shared by the name, flags and address queries: try the checked table without error
  // handling, and ask the slow query if that does not settle it. An empty result from the fast
  // function means "not decided here", not that the query failed.
  if (checkedSymbolOffset(symbol, at)) {
    SymbolRecord s = decodeSymbol(tableOf(symbol.raw()), entryOf(symbol.raw()), at);
    if (std::optional<std::string_view> name = fastName(symbolContext(), s))
      return *name;
  }
  return symbolNameSlow(symbol);
}

std::optional<std::string_view>
ElfObjectView::fastName(const SymbolContext &context, const SymbolRecord &s) {
  // A record of the checked table whose name lies in its checked,
  // NUL-terminated string table.
  if (s.name >= context.stringsSize)
    return std::nullopt;
  // The checked table ends in a NUL, so the name ends inside it.
  const char *start = reinterpret_cast<const char *>(
      context.start + context.stringsOffset + s.name);
  std::string_view text(start, std::strlen(start));
  // A section symbol without a name goes by its section's.
  if (s.type() == 3 && text.empty())
    return std::nullopt;
  return text;
}

ValueOrError<std::string_view>
ElfObjectView::symbolNameSlow(ObjectSymbol symbol) const {
  // Covers what fastName declines: symbols of other tables, names outside the string table, and
  // section symbols without a name. Errors are made here, so the fast path does not have to carry
  // them.
  VEXA_TRY_ASSIGN(SymbolRecord record, symbolRecord(symbol));
  // Wrapped in a lambda so that a failure lands in `name` instead of leaving the function; a
  // section symbol may still be saved by its section's name.
  auto name = [&]() -> ValueOrError<std::string_view> {
    VEXA_TRY_ASSIGN(StringTable strings, stringsOfSymbolTable(record.table));
    if (record.name >= strings.size) {
      char text[128];
      std::snprintf(text, sizeof text,
                    "st_name (0x%x) is past the end of the string table of "
                    "size 0x%zx",
                    unsigned(record.name), std::size_t(strings.size));
      return malformedObject(text);
    }
    return reader().cString(strings.offset + record.name,
                           strings.offset + strings.size);
  }();
  // Both a failed and an empty name lead to the section's name. If that cannot be had either, the
  // first result is returned unchanged, be it the error or the empty string.
  if (record.type() == 3 && (!name || name->empty())) {
    // Section symbols usually have no name of their own: they go by their
    // section's.
    auto section = symbolSection(symbol);
    // symbolSection answers sectionsEnd for symbols that belong to no section, and that handle has
    // no header to take a name from.
    if (section && *section != sectionsEnd()) {
      auto sectionNameResult = sectionName(*section);
      if (sectionNameResult) {
        // The section's name replaces the failure, so the stored error is dealt with before it
        // goes out of scope.
        if (!name)
          discardError(name.takeError());
        return *sectionNameResult;
      }
      discardError(sectionNameResult.takeError());
    } else if (!section) {
      discardError(section.takeError());
    }
  }
  return name;
}

ValueOrError<ObjectSymbolFlags>
ElfObjectView::symbolFlags(ObjectSymbol symbol) const {
  std::uint64_t at;
  // Same scheme as symbolName: fastFlags decides the plain cases, and symbolFlagsSlow repeats the
  // query with the full rules otherwise.
  if (checkedSymbolOffset(symbol, at)) {
    SymbolRecord s = decodeSymbol(tableOf(symbol.raw()), entryOf(symbol.raw()), at);
    if (std::optional<ObjectSymbolFlags> flags = fastFlags(symbolContext(), s))
      return *flags;
  }
  return symbolFlagsSlow(symbol);
}

std::optional<ObjectSymbolFlags>
ElfObjectView::fastFlags(const SymbolContext &context, const SymbolRecord &s) {
  // Has to agree with flagsOf for the records it accepts. A new rule in flagsOf that depends on
  // the machine, the name or the value needs a matching refusal here, or the two paths would give
  // different flags.
  std::uint16_t sectionIndex = s.sectionIndex;
  // The common case, with no name to look at, no common alignment to check
  // and not the null symbol: st_info, st_other and st_shndx decide.
  if (!context.plainMachine || sectionIndex == IndexCommon || s.entry == 0)
    return std::nullopt;
  // The index follows the layout of InfoFlagTable. st_info is at most 255 and visibility at most
  // 3, so the largest index is 255 * 4 + 3 = 1023.
  std::uint32_t flags = infoFlagTable.flags[s.info * 4u + s.visibility()];
  if (sectionIndex == IndexUndefined)
    flags |= std::uint32_t(ObjectSymbolFlags::Undefined);
  else if (sectionIndex == IndexAbsolute)
    flags |= std::uint32_t(ObjectSymbolFlags::Absolute);
  return ObjectSymbolFlags(flags);
}

ValueOrError<ObjectSymbolFlags>
ElfObjectView::symbolFlagsSlow(ObjectSymbol symbol) const {
  VEXA_TRY_ASSIGN(SymbolRecord s, symbolRecord(symbol));
  return flagsOf(s, symbol);
}

// Applies the full rules: the table gives what follows from st_info and visibility, then the
// section index, the entry number, the value and, on three machines, the name add their part. An
// invalid common alignment is the one error it returns.
ValueOrError<ObjectSymbolFlags>
ElfObjectView::flagsOf(const SymbolRecord &s, ObjectSymbol symbol) const {
  std::uint8_t type = s.type();
  ObjectSymbolFlags flags = ObjectSymbolFlags(
      infoFlagTable.flags[s.info * 4u + s.visibility()]);
  if (s.sectionIndex == IndexAbsolute)
    flags |= ObjectSymbolFlags::Absolute;
  if (s.sectionIndex == IndexUndefined)
    flags |= ObjectSymbolFlags::Undefined;
  if (s.sectionIndex == IndexCommon)
    flags |= ObjectSymbolFlags::Common;
  // The null symbol of the two known tables is marked as belonging to the format. It can be
  // reached through a handle to entry 0, even though the iterators begin at entry 1.
  if (s.entry == 0 &&
      ((symbolTable_ && s.table == *symbolTable_) ||
       (dynamicSymbolTable_ && s.table == *dynamicSymbolTable_)))
    flags |= ObjectSymbolFlags::FormatSpecific;
  // For a common symbol st_value is the wanted alignment, not an address. It may be 0 or a power
  // of two up to 2^31; 24 fails because 24 & 23 is 16. symbolAddressSlow makes the same test, and
  // the two must stay alike.
  if (s.sectionIndex == IndexCommon &&
      (!isPowerOfTwoOrZero(s.value) || s.value > 0x80000000u))
    return invalidCommonAlignment(s.value);

  std::uint16_t machineKind = machine();
  // An odd value on an ARM function marks Thumb code. rawValueOf clears that bit from the address,
  // so this flag is where the information survives.
  if (machineKind == MachineArm && type == 2 && (s.value & 1))
    flags |= ObjectSymbolFlags::Thumb;
  if (machineKind == MachineAarch64 || machineKind == MachineArm ||
      machineKind == MachineRiscV) {
    // Mapping symbols ("$d", "$x", ...) mark code and data inside sections;
    // they are no symbols a program refers to.
    auto nameResult = symbolName(symbol);
    if (nameResult) {
      std::string_view name = *nameResult;
      if (machineKind == MachineAarch64 &&
          (name.starts_with("$d") || name.starts_with("$x")))
        flags |= ObjectSymbolFlags::FormatSpecific;
      if (machineKind == MachineArm &&
          (name.starts_with("$d") || name.starts_with("$t") ||
           name.starts_with("$a")))
        flags |= ObjectSymbolFlags::FormatSpecific;
      // On RISC-V a symbol without a name is what gets marked, in place of the "$" prefixes of the
      // ARM machines.
      if (machineKind == MachineRiscV && name.empty())
        flags |= ObjectSymbolFlags::FormatSpecific;
    } else {
      // A name that cannot be read costs the symbol its mapping-symbol flag and nothing more; the
      // flags gathered so far are still returned.
      discardError(nameResult.takeError());
    }
  }

  return flags;
}

ValueOrError<ObjectSymbolKind>
ElfObjectView::symbolKind(ObjectSymbol symbol) const {
  VEXA_TRY_ASSIGN(SymbolRecord s, symbolRecord(symbol));
  return kindOfSymbolType(s.type());
}

// Translates the four type bits of st_info. Common symbols (5) count as data like objects (1), and
// section symbols (3) as debug. Types without a case, for example 6 for thread-local data, become
// Other rather than Unknown, which is kept for type 0.
ObjectSymbolKind ElfObjectView::kindOfSymbolType(std::uint8_t type) {
  switch (type) {
  case 0:
    return ObjectSymbolKind::Unknown;
  case 1:
  case 5:
    return ObjectSymbolKind::Data;
  case 2:
    return ObjectSymbolKind::Function;
  case 3:
    return ObjectSymbolKind::Debug;
  case 4:
    return ObjectSymbolKind::File;
  default:
    return ObjectSymbolKind::Other;
  }
}

std::uint64_t ElfObjectView::symbolRawValue(ObjectSymbol symbol) const {
  // The result is st_value without the section's address; symbolAddress is the query that adds it
  // in a relocatable file.
  return rawValueOf(symbolOrFatal(symbol));
}

std::uint64_t ElfObjectView::rawValueOf(const SymbolRecord &s) const {
  // Example: a Thumb function with value 0x8001 starts at 0x8000. Absolute symbols keep bit 0,
  // because their value is a plain number and not a place in a section. fastAddress applies the
  // same rule and must be kept in step.
  std::uint64_t value = s.value;
  std::uint16_t machineKind = machine();
  // Bit 0 of a Thumb or microMIPS function's value selects the instruction
  // set; the function itself starts at the even address.
  if ((machineKind == MachineMips || machineKind == MachineArm) &&
      s.type() == 2 && s.sectionIndex != IndexAbsolute)
    value &= ~std::uint64_t(1);
  return value;
}

std::uint32_t ElfObjectView::symbolAlignment(ObjectSymbol symbol) const {
  SymbolRecord s = symbolOrFatal(symbol);
  // Common symbols keep their alignment in st_value. For other symbols the format records none,
  // which is reported as 0.
  if (s.sectionIndex == IndexCommon)
    return std::uint32_t(s.value);
  return 0;
}

std::uint64_t ElfObjectView::symbolCommonSize(ObjectSymbol symbol) const {
  return symbolOrFatal(symbol).size;
}

std::uint64_t ElfObjectView::symbolSize(ObjectSymbol symbol) const {
  return symbolOrFatal(symbol).size;
}
std::uint8_t ElfObjectView::symbolBinding(ObjectSymbol symbol) const {
  return symbolOrFatal(symbol).binding();
}
std::uint8_t ElfObjectView::symbolOther(ObjectSymbol symbol) const {
  return symbolOrFatal(symbol).other;
}
std::uint8_t ElfObjectView::symbolType(ObjectSymbol symbol) const {
  return symbolOrFatal(symbol).type();
}

// The extended table runs parallel to one symbol table: entry n is a 32-bit section number for
// symbol n. The checks show that the linked section is a symbol table, that both have equally many
// entries, and that it is the table this symbol comes from, before one word is read.
ValueOrError<std::uint32_t>
ElfObjectView::extendedSectionIndex(const SymbolRecord &symbol) const {
  if (!extendedIndexTable_)
    return malformedObject("found an extended symbol index (" +
                           decimal(symbol.entry) +
                           "), but unable to locate the extended symbol index "
                           "table");
  VEXA_TRY_ASSIGN(SectionHeader table, sectionHeader(*extendedIndexTable_));
  VEXA_TRY_ASSIGN(SectionHeader linked, sectionHeader(table.link));
  if (linked.type != 2 && linked.type != 11)
    return malformedObject(
        "SHT_SYMTAB_SHNDX section is linked with " +
        std::string(elfSectionTypeName(machine(), linked.type)) +
        " section (expected SHT_SYMTAB/SHT_DYNSYM)");
  VEXA_TRY_ASSIGN(ByteRange bytes, contentsOf(table));
  // Entries are four bytes wide in both classes. Example: a 64-bit symbol table of 240 bytes has
  // 240 / 24 = 10 symbols, so the extended table must have 10 entries, which is 40 bytes.
  std::uint64_t entries = bytes.size() / 4;
  std::uint64_t symbols = linked.size / symbolEntrySize();
  if (entries != symbols)
    return malformedObject("SHT_SYMTAB_SHNDX has " + decimal(entries) +
                           " entries, but the symbol table associated has " +
                           decimal(symbols));
  // prepareContent remembers one extended table. A symbol of another symbol table must not be
  // looked up in it, since the same entry number stands for a different symbol there.
  if (linked.index != symbol.table)
    return malformedObject("found an extended symbol index (" +
                           decimal(symbol.entry) +
                           "), but unable to locate the extended symbol index "
                           "table");
  if (symbol.entry >= entries)
    return malformedObject("unable to read an extended symbol table at index " +
                           decimal(symbol.entry) +
                           ": the index is greater than or equal to the "
                           "number of entries (" +
                           decimal(entries) + ")");
  // The entry number is below the entry count and contentsOf placed the table in the file, so the
  // word lies in the buffer.
  return reader().u32At(table.offset + std::uint64_t(symbol.entry) * 4);
}

ValueOrError<ObjectSection>
ElfObjectView::symbolSection(ObjectSymbol symbol) const {
  VEXA_TRY_ASSIGN(SymbolRecord s, symbolRecord(symbol));
  return sectionOf(s);
}

// Turns st_shndx into a section handle. Undefined, absolute, common and the other reserved indexes
// give sectionsEnd, meaning "in no section", while a number beyond the section table is an error.
ValueOrError<ObjectSection>
ElfObjectView::sectionOf(const SymbolRecord &s) const {
  std::uint64_t index = s.sectionIndex;
  // Tested first because 0xFFFF is also above IndexReservedLow and would otherwise be answered
  // with sectionsEnd.
  if (s.sectionIndex == IndexExtended) {
    VEXA_TRY_ASSIGN(std::uint32_t extended, extendedSectionIndex(s));
    index = extended;
  } else if (s.sectionIndex == IndexUndefined ||
             s.sectionIndex >= IndexReservedLow) {
    return sectionsEnd();
  }
  // In a prepared view an index below the count needs no further check. Other cases go through
  // sectionHeader, which reads the table if necessary and words the error for an index that does
  // not exist.
  if (!prepared_ || index >= preparedTable_.count)
    VEXA_TRY(sectionHeader(index).takeError());
  return ObjectSection(this, sectionHeaderOffset(index));
}

ValueOrError<std::uint64_t>
ElfObjectView::symbolAddress(ObjectSymbol symbol) const {
  // The generic symbol value, computed from one read of the record.
  std::uint64_t at;
  if (checkedSymbolOffset(symbol, at)) {
    // The decoder and fastAddress run inside one withLayout call, so the layout is chosen once for
    // both the record and the section header.
    std::optional<std::uint64_t> address =
        withLayout([&]<const detail::ElfClassLayout &layout, bool foreign>() {
          SymbolRecord s = decodeSymbolOf<layout, foreign>(
              reader(), tableOf(symbol.raw()), entryOf(symbol.raw()), at);
          return fastAddress<layout, foreign>(symbolContext(), s);
        });
    if (address)
      return *address;
  }
  return symbolAddressSlow(symbol);
}

template <const detail::ElfClassLayout &layout, bool foreign>
std::optional<std::uint64_t>
ElfObjectView::fastAddress(const SymbolContext &context, const SymbolRecord &s) {
  std::uint16_t sectionIndex = s.sectionIndex;
  // An undefined symbol has address 0 whatever its st_value says, the same answer
  // symbolAddressSlow gives.
  if (sectionIndex == IndexUndefined)
    return std::uint64_t(0);
  // Absolute, common and extended indexes are all in the reserved range and are left to
  // symbolAddressSlow, as are numbers outside the checked section table, whose headers must not be
  // read here.
  if (sectionIndex >= IndexReservedLow || sectionIndex >= context.sectionCount)
    return std::nullopt;
  // The common case: defined in a section of the checked table, so neither
  // undefined, absolute nor common by its index.
  std::uint64_t value = s.type() == 5 ? s.size : s.value;
  // Bit 0 of a Thumb or microMIPS function's value selects the instruction
  // set (the rule of rawValueOf).
  if (context.clearsCodeBit && s.type() == 2)
    value &= ~std::uint64_t(1);
  // In a relocatable file st_value counts from the start of the section, so the section's address
  // is added: value 0x10 in a section at 0x400 gives 0x410. In other file types st_value is an
  // address already.
  if (context.relocatable) {
    // A header of the checked section table.
    std::uint64_t header =
        context.sectionTable + sectionIndex * layout.section.recordSize;
    // The reader wants to know whether the data is big-endian, but the template knows whether it
    // differs from the host. On a little-endian host foreign data is big-endian (true != false);
    // on a big-endian host it is little-endian (true != true).
    detail::ByteReader bytes(context.start, context.size,
                             foreign != (std::endian::native == std::endian::big));
    value += bytes.fieldInOrder<layout.section.address, foreign>(header);
  }
  return value;
}

template <const detail::ElfClassLayout &layout>
std::optional<ObjectSection>
ElfObjectView::fastSection(const SymbolContext &context, const SymbolRecord &s,
                           ObjectSection sectionsEnd) {
  // Follows sectionOf, except that it returns nothing where that function would look up an
  // extended index or report an error. The caller passes in the end handle, so it is not worked
  // out again for each symbol.
  std::uint16_t sectionIndex = s.sectionIndex;
  if (sectionIndex == IndexUndefined ||
      (sectionIndex >= IndexReservedLow && sectionIndex != IndexExtended))
    return sectionsEnd;
  if (sectionIndex < IndexReservedLow && sectionIndex < context.sectionCount)
    return ObjectSection(context.view, context.sectionTable +
                                           sectionIndex * layout.section.recordSize);
  return std::nullopt;
}

template <const detail::ElfClassLayout &layout, bool foreign>
void ElfObjectView::decodeSymbols(std::uint32_t table, std::uint64_t first,
                                  std::size_t count,
                                  std::span<SymbolEntry> out) const {
  // Decodes count symbols of the checked table, starting at entry first. readSymbols has made sure
  // that they lie in that table and that out has room, so there are no bounds checks in the loop.
  // What is the same for all of them is fetched before it starts.
  detail::ByteReader bytes = reader();
  const SymbolContext context = symbolContext();
  const ObjectSection noSection = sectionsEnd();
  const std::uint64_t records = checked_.offset;
  const std::uint64_t tableBits = std::uint64_t(table) << 32;
  constexpr std::uint64_t size = layout.symbol.recordSize;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t entryIndex = std::uint32_t(first + i);
    SymbolRecord s = decodeSymbolOf<layout, foreign>(bytes, table, entryIndex,
                                                     records + entryIndex * size);
    SymbolEntry &entry = out[i];
    // Built by hand in the form that pack produces: the table in the upper half, the entry in the
    // lower.
    ObjectSymbol symbol(context.view, tableBits | entryIndex);
    std::optional<ObjectSymbolFlags> flags = fastFlags(context, s);
    std::optional<std::uint64_t> address = fastAddress<layout, foreign>(context, s);
    std::optional<ObjectSection> section = fastSection<layout>(context, s, noSection);
    // All three must have been decided. If one was not, readSymbolEntry fills the entry through
    // the per-symbol queries, which also know how to report errors.
    if (flags && address && section) [[likely]] {
      // Stored before the name's length is taken, so that little stays live
      // across that call.
      entry.handle = symbol;
      entry.flags = *flags;
      entry.address = *address;
      entry.section = *section;
      entry.failed = 0;
      // If the name is not decided, the fields stored above are not final: control falls through
      // to readSymbolEntry, which is handed the same entry. The continue is what skips it.
      if (std::optional<std::string_view> name = fastName(context, s)) [[likely]] {
        entry.name = *name;
        continue;
      }
    }
    // A rare case somewhere in this record: all of it by the queries.
    readSymbolEntry(symbol, entry);
  }
}

std::size_t ElfObjectView::readSymbols(ObjectSymbol from, ObjectSymbol end,
                                       std::span<SymbolEntry> out) const {
  // Decodes a stretch of symbols into out and returns how many entries it filled. Both handles
  // must name the same table in the right order, with the end no further than the table's count;
  // the end handle itself is not decoded.
  std::uint64_t table = tableOf(from.raw());
  std::uint64_t first = entryOf(from.raw()), last = entryOf(end.raw());
  // Only a stretch of the checked table is decoded here; anything else goes
  // through the per-symbol queries.
  if (checked_.count == 0 || table != checked_.table ||
      tableOf(end.raw()) != table || first > last || last > checked_.count)
    return ObjectView::readSymbols(from, end, out);
  // The smaller of the room in out and what is left of the stretch. From entry 1 to 101 with room
  // for 64, the call fills 64 entries and the caller has 36 to go.
  std::size_t count = std::size_t(std::min<std::uint64_t>(out.size(), last - first));
  withLayout([&]<const detail::ElfClassLayout &layout, bool foreign>() {
    decodeSymbols<layout, foreign>(std::uint32_t(table), first, count, out);
  });
  return count;
}

ValueOrError<std::uint64_t>
ElfObjectView::symbolAddressSlow(ObjectSymbol symbol) const {
  // Covers what fastAddress declines and must give the same results for the rest. The common
  // alignment is tested first, so an invalid one is an error here just as it is for the flags.
  VEXA_TRY_ASSIGN(SymbolRecord s, symbolRecord(symbol));
  // Undefined and common as symbolFlags tells them, with its one failure.
  if (s.sectionIndex == IndexCommon &&
      (!isPowerOfTwoOrZero(s.value) || s.value > 0x80000000u))
    return invalidCommonAlignment(s.value);
  // The cases are tried in this order: undefined gives 0, a common symbol (by type or by section
  // index) gives its size, and the rest give the value with the code bit removed.
  std::uint64_t value;
  if (s.sectionIndex == IndexUndefined)
    value = 0;
  else if (s.type() == 5 || s.sectionIndex == IndexCommon)
    value = s.size;
  else
    value = rawValueOf(s);
  // These symbols have no section whose address could be added, and outside relocatable files
  // (type 1) the value is an address already.
  if (s.sectionIndex == IndexUndefined || s.sectionIndex == IndexAbsolute ||
      s.sectionIndex == IndexCommon || fileType() != 1)
    return value;
  // A shortcut past sectionOf for the usual section numbers. The first test keeps reserved indexes
  // out even if the file has more than 0xFF00 sections.
  if (s.sectionIndex < IndexReservedLow && s.sectionIndex < checkedSectionCount_)
    // A header of the checked section table.
    return value + reader().fieldAt(sectionHeaderOffset(s.sectionIndex),
                                    layout_->section.address);
  // Reached by extended indexes, by other reserved ones and by numbers outside the checked table.
  // sectionOf looks up the first, answers sectionsEnd for the second, and checks the third or
  // reports an error.
  VEXA_TRY_ASSIGN(ObjectSection section, sectionOf(s));
  if (section != sectionsEnd())
    value += sectionAddress(section);
  return value;
}

// --- Relocations -----------------------------------------------------------

ObjectSymbol ElfObjectView::nextSymbol(ObjectSymbol symbol) const {
  // The entry number is in the low half, so adding 1 moves to the next record of the same table.
  // The end is not checked.
  return ObjectSymbol(this, symbol.raw() + 1);
}

ObjectRelocation
ElfObjectView::nextRelocation(ObjectRelocation relocation) const {
  // The step depends on the kind of table, which the handle remembers in a flag. The addition
  // changes the offset bits alone, because relocationRange refuses tables whose end does not fit
  // in them.
  bool withAddend = relocation.raw() & relocationWithAddend;
  return ObjectRelocation(this, relocation.raw() + relocationEntrySize(withAddend));
}

std::uint64_t ElfObjectView::sectionHeaderOffset(std::uint64_t index) const {
  // Plain arithmetic without a check: the index must be below the section count before the result
  // is read through. The result doubles as the raw value of a section handle.
  return shoff_ + index * sectionHeaderEntrySize();
}

// r_offset and r_info of the record at `at`, which lies in the buffer.
template <const detail::ElfClassLayout &layout, bool foreign>
ElfObjectView::RelocationFields
ElfObjectView::relocationFieldsOf(detail::ByteReader bytes,
                                  std::uint64_t at) const {
  constexpr const detail::ElfRelocationLayout &L = layout.relocation;
  RelocationFields fields;
  fields.offset = bytes.fieldInOrder<L.offset, foreign>(at);
  std::uint64_t info = bytes.fieldInOrder<L.info, foreign>(at);
  // Decided at compile time, so the 32-bit decoders do not contain the MIPS test at all. The
  // rearranging has to happen before the shift and mask below, which expect the usual form.
  if constexpr (L.info.size == 8)
    if (mips64LittleEndian_) [[unlikely]]
      info = mips64Info(info);
  // The class decides where r_info is split. In a 64-bit file 0x0000000500000002 is symbol 5 with
  // type 2; in a 32-bit file, where the type has the low 8 bits, the same pair is 0x502.
  fields.symbol = info >> L.symbolShift;
  fields.type = info & L.typeMask;
  return fields;
}

// Inline: each per-relocation query is this read and a few operations.
[[gnu::always_inline]] inline ElfObjectView::RelocationFields
ElfObjectView::relocationFields(ObjectRelocation relocation) const {
  // The offset bits are below 2^40, so the sums below cannot overflow. A
  // handle the view made lies in a checked table; any other raw value reads
  // as zeros where it leaves the buffer.
  std::uint64_t at = relocation.raw() & relocationOffsetMask;
  detail::ByteReader bytes = reader();
  return withLayout([&]<const detail::ElfClassLayout &layout, bool foreign>() {
    constexpr const detail::ElfRelocationLayout &L = layout.relocation;
    // Testing the shorter REL size is enough for both kinds of record, because offset and info are
    // all that is read and both kinds begin with them.
    if (!bytes.fits(at, L.relSize)) [[unlikely]] {
      RelocationFields fields;
      // A record cut off after its offset still gives that offset, in agreement with
      // relocationOffset, which asks for this field alone.
      if (bytes.fits(at, L.offset.end()))
        fields.offset = bytes.fieldInOrder<L.offset, foreign>(at);
      return fields;
    }
    return relocationFieldsOf<layout, foreign>(bytes, at);
  });
}

std::uint64_t ElfObjectView::relocationOffset(ObjectRelocation relocation) const {
  // Clears the section index and the flags from the handle, leaving the record's file offset.
  std::uint64_t at = relocation.raw() & relocationOffsetMask;
  detail::ByteReader bytes = reader();
  return withLayout([&]<const detail::ElfClassLayout &layout,
                        bool foreign>() -> std::uint64_t {
    constexpr detail::RecordField offset = layout.relocation.offset;
    if (!bytes.fits(at, offset.end())) [[unlikely]]
      return 0;
    return bytes.fieldInOrder<offset, foreign>(at);
  });
}

std::uint64_t ElfObjectView::relocationType(ObjectRelocation relocation) const {
  return relocationFields(relocation).type;
}

ObjectSymbol ElfObjectView::relocationSymbol(ObjectRelocation relocation) const {
  // The handle's flag says that the relocation section is linked to the checked symbol table. With
  // it, a nonzero index below the count becomes a handle without touching a section header; other
  // cases go to relocationSymbolSlow.
  RelocationFields fields = relocationFields(relocation);
  // Only an index inside a readable symbol table makes a handle: every
  // handle the view gives out can be read.
  if ((relocation.raw() & relocationCheckedSymbols) && fields.symbol != 0 &&
      fields.symbol < checked_.count)
    return ObjectSymbol(this, packSymbol(checked_.table, fields.symbol));
  return relocationSymbolSlow(relocation, fields.symbol);
}

ValueOrError<std::int64_t>
ElfObjectView::relocationAddend(ObjectRelocation relocation) const {
  // REL records have no addend field; it is stored in the bytes being patched. Reading on would
  // take the next record's data for an addend, so the query fails instead.
  if (!(relocation.raw() & relocationWithAddend))
    return malformedObject("Section is not SHT_RELA");
  std::uint64_t at = relocation.raw() & relocationOffsetMask;
  detail::ByteReader bytes = reader();
  return withLayout([&]<const detail::ElfClassLayout &layout,
                        bool foreign>() -> std::int64_t {
    constexpr const detail::ElfRelocationLayout &L = layout.relocation;
    // A made-up handle whose record leaves the buffer reads as addend 0.
    if (!bytes.fits(at, L.relaSize)) [[unlikely]]
      return 0;
    // The field is signed. In a 32-bit file it has to pass through a 32-bit signed type to be
    // extended properly: 0xFFFFFFFC becomes -4 and not 4294967292.
    std::uint64_t addend = bytes.fieldInOrder<L.addend, foreign>(at);
    if constexpr (L.addend.size == 4)
      return std::int32_t(std::uint32_t(addend));
    else
      return std::int64_t(addend);
  });
}

// Builds the raw begin and end values for a section's relocations: section index and flags in the
// high bits, file offset in the low ones. Sections of other types and tables that cannot be read
// get two equal values, so loops over them do nothing.
ElfObjectView::RelocationRange
ElfObjectView::relocationRange(ObjectSection section) const {
  SectionHeader header = sectionHeader(section);
  // The section index is part of the handle so that relocationSymbolSlow can find the way back to
  // sh_link from a single relocation.
  std::uint64_t base = header.index << relocationIndexShift;
  RelocationRange range{base, base};
  if (!isRelocationSection(header) || header.index >= relocationIndexLimit)
    return range;
  // A table that cannot be read lists nothing; relocatedSection reports why.
  auto array = recordArray(header, relocationEntrySize(header.type == 4));
  if (!array) {
    discardError(array.takeError());
    return range;
  }
  // recordArray placed the table inside the buffer, so its end fits in the
  // offset bits of any buffer below 2^40 bytes.
  std::uint64_t end = array->offset + array->size;
  // An end beyond the offset bits would spill into the section index and corrupt the handle, so
  // such a table lists nothing.
  if (end > relocationOffsetMask)
    return range;
  // The flags go into base, and so into both ends of the range. If begin had a flag that end
  // lacked, stepping by record size would never reach equality.
  base |= header.type == 4 ? relocationWithAddend : 0;
  // Set if the symbols these relocations refer to are in the table that prepareContent checked. An
  // unprepared view leaves it clear, and the symbols are then looked up the slow way.
  if (prepared_ && checked_.count != 0 && header.link == checked_.table)
    base |= relocationCheckedSymbols;
  // OR works as addition here, because base has no bits in the offset part and the offsets were
  // shown to fit there.
  range.begin = base | array->offset;
  range.end = base | end;
  return range;
}

ObjectRelocation
ElfObjectView::relocationsBegin(ObjectSection section) const {
  return ObjectRelocation(this, relocationRange(section).begin);
}

ObjectRelocation ElfObjectView::relocationsEnd(ObjectSection section) const {
  return ObjectRelocation(this, relocationRange(section).end);
}

template <const detail::ElfClassLayout &layout, bool foreign, bool withAddend>
void ElfObjectView::decodeRelocations(detail::ByteReader bytes,
                                      std::uint64_t base, std::uint64_t at,
                                      std::size_t count,
                                      std::span<RelocationEntry> out) const {
  // Decodes count records of one table, the first at file offset `at`. readRelocations has checked
  // that they lie in the buffer. Addend or not is a template argument, so the loop has a fixed
  // record size and no test for the kind of table.
  constexpr const detail::ElfRelocationLayout &L = layout.relocation;
  constexpr std::uint64_t size = withAddend ? L.relaSize : L.relSize;
  // Everything the loop needs of the view, in locals: the entries it writes
  // could otherwise alias the view's fields and force a reload per record.
  const bool checkedSymbols = base & relocationCheckedSymbols;
  const std::uint64_t symbolCount = checkedSymbols ? checked_.count : 0;
  const std::uint64_t symbolTable = checked_.table << 32;
  const ObjectView *view = this;
  for (std::size_t i = 0; i < count; ++i, at += size) {
    RelocationEntry &entry = out[i];
    // Split directly, without mips64Info: readRelocations sends the files that need it to the
    // per-relocation queries and does not come here with them.
    std::uint64_t info = bytes.fieldInOrder<L.info, foreign>(at);
    std::uint64_t symbol = info >> L.symbolShift;
    // base holds the section index and flags of the first handle, so joining it with the offset
    // gives the same raw value that nextRelocation would have reached.
    entry.handle = ObjectRelocation(view, base | at);
    entry.offset = bytes.fieldInOrder<L.offset, foreign>(at);
    entry.type = info & L.typeMask;
    // Only an index inside a readable symbol table makes a handle.
    if (symbol - 1 < symbolCount) [[likely]]
      entry.symbol = ObjectSymbol(view, symbolTable | symbol);
    else
      entry.symbol = relocationSymbolSlow(entry.handle, symbol);
    // REL entries get an addend of 0 along with hasAddend false, so the field does not keep what
    // an earlier use of the buffer left in it.
    entry.hasAddend = withAddend;
    if constexpr (!withAddend)
      entry.addend = 0;
    else if constexpr (L.addend.size == 4)
      entry.addend = std::int32_t(
          std::uint32_t(bytes.fieldInOrder<L.addend, foreign>(at)));
    else
      entry.addend = std::int64_t(bytes.fieldInOrder<L.addend, foreign>(at));
  }
}

std::size_t ElfObjectView::readRelocations(ObjectRelocation from,
                                           ObjectRelocation end,
                                           std::span<RelocationEntry> out) const {
  // Section index and flags, which are equal in all handles of one table. That makes one
  // comparison with the end handle enough to tell that both belong together.
  std::uint64_t base = from.raw() & ~relocationOffsetMask;
  std::uint64_t at = from.raw() & relocationOffsetMask;
  std::uint64_t stop = end.raw() & relocationOffsetMask;
  bool withAddend = base & relocationWithAddend;
  std::uint64_t size = relocationEntrySize(withAddend);
  detail::ByteReader bytes = reader();
  // A stretch of one table that lies in the buffer is decoded here; other
  // handle pairs, and the rare r_info of 64-bit little-endian MIPS, go
  // through the per-relocation queries.
  if ((end.raw() & ~relocationOffsetMask) != base || at > stop ||
      (stop - at) % size != 0 || !bytes.fits(at, stop - at) ||
      mips64LittleEndian_) {
    // The base class fills the entries through the virtual queries, and the loop then sets the
    // addend for tables that carry one.
    std::size_t count = ObjectView::readRelocations(from, end, out);
    for (std::size_t i = 0; i < count && withAddend; ++i)
      if (auto addend = relocationAddend(out[i].handle)) {
        out[i].addend = *addend;
        out[i].hasAddend = true;
      } else {
        discardError(addend.takeError());
      }
    return count;
  }
  // Limited by the room in out. With 24-byte records, 2400 bytes left and room for 64 entries, 64
  // of the 100 records are decoded and the return value says so.
  std::size_t count = std::size_t(std::min<std::uint64_t>(out.size(), (stop - at) / size));
  withLayout([&]<const detail::ElfClassLayout &layout, bool foreign>() {
    // Turns the run-time flag into a template argument once, outside the loop.
    if (withAddend)
      decodeRelocations<layout, foreign, true>(bytes, base, at, count, out);
    else
      decodeRelocations<layout, foreign, false>(bytes, base, at, count, out);
  });
  return count;
}

ValueOrError<ObjectSection>
ElfObjectView::relocatedSection(ObjectSection section) const {
  // Finds the section that a relocation section patches. It repeats the checks that
  // relocationRange makes silently, so that a caller who sees an empty list can learn from here
  // whether the table was broken. Sections of other types are no error and give sectionsEnd.
  SectionHeader header = sectionHeader(section);
  if (!isRelocationSection(header))
    return sectionsEnd();
  VEXA_TRY(recordArray(header, relocationEntrySize(header.type == 4)).takeError());
  // The sum cannot wrap, because recordArray has just shown that the table ends inside the file.
  if (header.index >= relocationIndexLimit ||
      header.offset + header.size > relocationOffsetMask)
    return malformedObject("section " + describe(header.index) +
                           " lies beyond what relocation tables can address");
  // A link of 0 means that the table uses no symbols, which is allowed. Otherwise the linked
  // section must be readable as a symbol array.
  if (header.link != 0) {
    VEXA_TRY(symbolArray(header.link).takeError());
  }
  // sh_info comes from the file, so it is checked against the section table before a handle is
  // made of it.
  VEXA_TRY(sectionHeader(header.info).takeError());
  return ObjectSection(this, sectionHeaderOffset(header.info));
}

void ElfObjectView::relocationTypeName(ObjectRelocation relocation,
                                       std::string &out) const {
  // The name is added to the end of what out already holds; the caller clears the string if that
  // is not wanted.
  out.append(elfRelocationTypeName(machine(),
                                   std::uint32_t(relocationType(relocation))));
}

std::vector<ObjectSection> ElfObjectView::dynamicRelocationSections() const {
  // Works in two passes: the first collects from the dynamic sections the addresses of relocation
  // tables, the second picks the sections that start at one of them. Two passes are needed because
  // a relocation section may come before the dynamic section in the table.
  std::vector<ObjectSection> result;
  auto table = sectionTable();
  if (!table) {
    discardError(table.takeError());
    return result;
  }
  std::vector<std::uint64_t> addresses;
  const detail::ElfDynamicLayout &dynamic = layout_->dynamic;
  detail::ByteReader reader = this->reader();
  for (std::uint64_t i = 0; i < table->count; ++i) {
    SectionHeader header = decodeSectionHeader(sectionHeaderOffset(i), i);
    if (header.type != 6)
      continue;
    // A dynamic section that leaves the file is skipped, and the others still count; the function
    // has no way to report an error.
    auto bytes = contentsOf(header);
    if (!bytes) {
      discardError(bytes.takeError());
      continue;
    }
    // The condition asks for a whole record, so leftover bytes at the end that are shorter than
    // one are not read.
    for (std::uint64_t at = 0; at + dynamic.recordSize <= bytes->size();
         at += dynamic.recordSize) {
      std::uint64_t tag = reader.fieldAt(header.offset + at, dynamic.tag);
      // Tag 0 ends the list. Entries after it are padding and must not be taken for addresses.
      if (tag == 0)
        break;
      // DT_RELA, DT_REL and DT_JMPREL locate relocation tables.
      if (tag == 7 || tag == 17 || tag == 23)
        addresses.push_back(reader.fieldAt(header.offset + at, dynamic.value));
    }
  }
  // Sorted, so that a file with many sections and many dynamic entries
  // costs n log n, not their product.
  std::sort(addresses.begin(), addresses.end());
  // Sections are visited in table order, so the result follows that order and not the sorted
  // addresses, and a section appears once even if two tags name its address. With no addresses
  // found the loop ends at once.
  for (std::uint64_t i = 0; i < table->count && !addresses.empty(); ++i) {
    SectionHeader header = decodeSectionHeader(sectionHeaderOffset(i), i);
    if (std::binary_search(addresses.begin(), addresses.end(), header.address))
      result.push_back(ObjectSection(this, sectionHeaderOffset(i)));
  }
  return result;
}

// Returns the first section of the wanted type whose contents can be read and begin with 'A'. A
// candidate that fails one of these tests is passed over, so a broken section does not hide a good
// one after it.
std::optional<ByteRange> ElfObjectView::buildAttributes() const {
  auto table = sectionTable();
  if (!table) {
    discardError(table.takeError());
    return std::nullopt;
  }
  for (std::uint64_t i = 0; i < table->count; ++i) {
    SectionHeader header = decodeSectionHeader(sectionHeaderOffset(i), i);
    if (header.type != 0x70000003)
      continue;
    auto bytes = contentsOf(header);
    if (!bytes) {
      discardError(bytes.takeError());
      continue;
    }
    // The test for emptiness protects the access to the first byte.
    if (!bytes->empty() && (*bytes)[0] == 'A')
      return *bytes;
  }
  return std::nullopt;
}

// --- The file --------------------------------------------------------------

namespace {

// What a machine number says of a file, by class and byte order. An empty
// format name is "elf32-unknown" or "elf64-unknown"; machines a class does
// not define keep the empty names of that class.
struct ElfMachineFacts {
  // Matched against e_machine by findMachine. The four names and four architectures that follow
  // are in the same order: 32-bit little, 32-bit big, 64-bit little, 64-bit big.
  std::uint16_t machine;
  std::string_view format32Little, format32Big, format64Little, format64Big;
  // Filled in independently of the names. Machine 2 in a 64-bit file, for instance, has no format
  // name and is called "elf64-unknown", yet its architecture is still one of the Sparc kinds.
  ArchKind arch32Little, arch32Big, arch64Little, arch64Big;
  // The GPU kinds tell their architecture by the low byte of e_flags.
  bool archFromGpuFlags = false;
};

using A = ArchKind;
// One row for each machine number, since the search stops at the first match. The rows are in
// ascending order for the reader's sake; the linear search does not depend on it.
constexpr ElfMachineFacts elfMachines[] = {
    {2, "elf32-sparc", "elf32-sparc", "", "", A::Sparcel, A::Sparc, A::Sparcel, A::Sparc},
    {3, "elf32-i386", "elf32-i386", "elf64-i386", "elf64-i386", A::I386, A::I386, A::I386, A::I386},
    {4, "elf32-m68k", "elf32-m68k", "", "", A::M68k, A::M68k, A::M68k, A::M68k},
    {6, "elf32-iamcu", "elf32-iamcu", "", "", A::I386, A::I386, A::I386, A::I386},
    {8, "elf32-mips", "elf32-mips", "elf64-mips", "elf64-mips", A::Mipsel, A::Mips, A::Mips64el, A::Mips64},
    {18, "elf32-sparc", "elf32-sparc", "", "", A::Sparcel, A::Sparc, A::Sparcel, A::Sparc},
    {20, "elf32-powerpcle", "elf32-powerpc", "", "", A::PowerPCle, A::PowerPC, A::PowerPCle, A::PowerPC},
    {21, "", "", "elf64-powerpcle", "elf64-powerpc", A::PowerPC64le, A::PowerPC64, A::PowerPC64le, A::PowerPC64},
    {22, "", "", "elf64-s390", "elf64-s390", A::S390x, A::S390x, A::S390x, A::S390x},
    {40, "elf32-littlearm", "elf32-bigarm", "", "", A::Arm, A::Arm, A::Arm, A::Arm},
    {43, "", "", "elf64-sparc", "elf64-sparc", A::SparcV9, A::SparcV9, A::SparcV9, A::SparcV9},
    {62, "elf32-x86-64", "elf32-x86-64", "elf64-x86-64", "elf64-x86-64", A::X86_64, A::X86_64, A::X86_64, A::X86_64},
    {83, "elf32-avr", "elf32-avr", "", "", A::Avr, A::Avr, A::Avr, A::Avr},
    {105, "elf32-msp430", "elf32-msp430", "", "", A::Msp430, A::Msp430, A::Msp430, A::Msp430},
    {164, "elf32-hexagon", "elf32-hexagon", "", "", A::Hexagon, A::Hexagon, A::Hexagon, A::Hexagon},
    {183, "", "", "elf64-littleaarch64", "elf64-bigaarch64", A::Aarch64, A::Aarch64Be, A::Aarch64, A::Aarch64Be},
    {224, "elf32-amdgpu", "elf32-amdgpu", "elf64-amdgpu", "elf64-amdgpu", A::Unknown, A::Unknown, A::Unknown, A::Unknown, true},
    {243, "elf32-littleriscv", "elf32-littleriscv", "elf64-littleriscv", "elf64-littleriscv", A::RiscV32, A::RiscV32, A::RiscV64, A::RiscV64},
    {244, "elf32-lanai", "elf32-lanai", "", "", A::Lanai, A::Lanai, A::Lanai, A::Lanai},
    {247, "", "", "elf64-bpf", "elf64-bpf", A::Bpfel, A::Bpfeb, A::Bpfel, A::Bpfeb},
    {251, "", "", "elf64-ve", "elf64-ve", A::Ve, A::Ve, A::Ve, A::Ve},
    {252, "elf32-csky", "elf32-csky", "", "", A::Csky, A::Csky, A::Csky, A::Csky},
    {300, "elf32-p2", "", "", "", A::P2, A::Unknown, A::P2, A::Unknown},
};

// Returns a pointer into the constant table, or null for a machine that has no row. Both callers
// handle null as an unknown machine.
const ElfMachineFacts *findMachine(std::uint16_t machine) {
  for (const ElfMachineFacts &facts : elfMachines)
    if (facts.machine == machine)
      return &facts;
  return nullptr;
}

} // namespace

std::string_view ElfObjectView::formatName() const {
  bool little = isLittleEndian();
  // Stays empty in two cases, a machine without a row and a row without a name for this class and
  // byte order. The test below then gives both the same "unknown" name.
  std::string_view name;
  if (const ElfMachineFacts *facts = findMachine(machine())) {
    if (is64_)
      name = little ? facts->format64Little : facts->format64Big;
    else
      name = little ? facts->format32Little : facts->format32Big;
  }
  if (name.empty())
    return is64_ ? "elf64-unknown" : "elf32-unknown";
  return name;
}

ArchKind ElfObjectView::architecture() const {
  bool little = isLittleEndian();
  const ElfMachineFacts *facts = findMachine(machine());
  if (!facts)
    return ArchKind::Unknown;
  // Checked before the ordinary columns, because rows with this flag hold Unknown in all four of
  // them.
  if (facts->archFromGpuFlags) {
    if (!little)
      return ArchKind::Unknown;
    // Values 1 to 16 mean R600 and 32 to 69 Amdgcn; 0, the gap from 17 to 31 and values from 70 up
    // are unknown. With e_flags 0x12C the low byte is 0x2C, which is 44 and so Amdgcn.
    unsigned gpu = headerFlags() & 0xFF;
    if (gpu >= 1 && gpu <= 16)
      return ArchKind::R600;
    if (gpu >= 32 && gpu <= 69)
      return ArchKind::Amdgcn;
    return ArchKind::Unknown;
  }
  if (is64_)
    return little ? facts->arch64Little : facts->arch64Big;
  return little ? facts->arch32Little : facts->arch32Big;
}

} // namespace vexa
