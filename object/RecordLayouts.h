// Where every field of the ELF and COFF records lies: one table of field
// offsets and widths per ELF class and per COFF header kind. The readers
// (ByteReader::fieldAt and fieldIn) and the loader, which reads some tables
// where they lie, read records through these tables, never through numeric
// offsets of their own, so a 32-bit and a 64-bit record, or a standard and a
// big-object symbol, are read by the same code with another table. The
// tables are facts of the published formats, not an interface promise, so
// they live in namespace detail.
//
// The static_asserts below pin each record's size and keep every field inside
// its record; the sizes are those of the published formats.
#pragma once

#include <cstdint>
#include <string_view>

namespace vexa::detail {

// Where one integer field sits inside its record: byte offset and width
// (1, 2, 4 or 8 bytes).
struct RecordField {
  std::uint8_t offset = 0;
  std::uint8_t size = 0;

  constexpr std::uint32_t end() const { return std::uint32_t(offset) + size; }
};

// --- ELF -------------------------------------------------------------------

struct ElfFileHeaderLayout {
  RecordField type, machine, version, entry, programHeaderOffset,
      sectionHeaderOffset, flags, headerSize, programHeaderEntrySize,
      programHeaderCount, sectionHeaderEntrySize, sectionHeaderCount,
      sectionNameIndex;
  std::uint8_t size;
};

struct ElfSectionHeaderLayout {
  RecordField name, type, flags, address, offset, size, link, info,
      addressAlign, entrySize;
  std::uint8_t recordSize;
};

struct ElfSymbolLayout {
  RecordField name, value, size, info, other, sectionIndex;
  std::uint8_t recordSize;
};

// r_info packs the symbol index and the relocation type: symbol =
// r_info >> symbolShift, type = r_info & typeMask.
struct ElfRelocationLayout {
  RecordField offset, info, addend;
  std::uint8_t relSize, relaSize;
  std::uint8_t symbolShift;
  std::uint64_t typeMask;
};

struct ElfDynamicLayout {
  RecordField tag, value;
  std::uint8_t recordSize;
};

struct ElfClassLayout {
  ElfFileHeaderLayout header;
  ElfSectionHeaderLayout section;
  ElfSymbolLayout symbol;
  ElfRelocationLayout relocation;
  ElfDynamicLayout dynamic;
  // Width of an address-sized word (e_entry, sh_addr, st_value, ...).
  std::uint8_t wordSize;
};

// The identification bytes come first in both classes.
inline constexpr std::uint8_t elfClassByte = 4;
inline constexpr std::uint8_t elfEncodingByte = 5;
inline constexpr std::uint8_t elfIdentSize = 16;

inline constexpr ElfClassLayout elf32Layout{
    .header = {.type = {16, 2},
               .machine = {18, 2},
               .version = {20, 4},
               .entry = {24, 4},
               .programHeaderOffset = {28, 4},
               .sectionHeaderOffset = {32, 4},
               .flags = {36, 4},
               .headerSize = {40, 2},
               .programHeaderEntrySize = {42, 2},
               .programHeaderCount = {44, 2},
               .sectionHeaderEntrySize = {46, 2},
               .sectionHeaderCount = {48, 2},
               .sectionNameIndex = {50, 2},
               .size = 52},
    .section = {.name = {0, 4},
                .type = {4, 4},
                .flags = {8, 4},
                .address = {12, 4},
                .offset = {16, 4},
                .size = {20, 4},
                .link = {24, 4},
                .info = {28, 4},
                .addressAlign = {32, 4},
                .entrySize = {36, 4},
                .recordSize = 40},
    .symbol = {.name = {0, 4},
               .value = {4, 4},
               .size = {8, 4},
               .info = {12, 1},
               .other = {13, 1},
               .sectionIndex = {14, 2},
               .recordSize = 16},
    .relocation = {.offset = {0, 4},
                   .info = {4, 4},
                   .addend = {8, 4},
                   .relSize = 8,
                   .relaSize = 12,
                   .symbolShift = 8,
                   .typeMask = 0xFF},
    .dynamic = {.tag = {0, 4}, .value = {4, 4}, .recordSize = 8},
    .wordSize = 4,
};

inline constexpr ElfClassLayout elf64Layout{
    .header = {.type = {16, 2},
               .machine = {18, 2},
               .version = {20, 4},
               .entry = {24, 8},
               .programHeaderOffset = {32, 8},
               .sectionHeaderOffset = {40, 8},
               .flags = {48, 4},
               .headerSize = {52, 2},
               .programHeaderEntrySize = {54, 2},
               .programHeaderCount = {56, 2},
               .sectionHeaderEntrySize = {58, 2},
               .sectionHeaderCount = {60, 2},
               .sectionNameIndex = {62, 2},
               .size = 64},
    .section = {.name = {0, 4},
                .type = {4, 4},
                .flags = {8, 8},
                .address = {16, 8},
                .offset = {24, 8},
                .size = {32, 8},
                .link = {40, 4},
                .info = {44, 4},
                .addressAlign = {48, 8},
                .entrySize = {56, 8},
                .recordSize = 64},
    .symbol = {.name = {0, 4},
               .value = {8, 8},
               .size = {16, 8},
               .info = {4, 1},
               .other = {5, 1},
               .sectionIndex = {6, 2},
               .recordSize = 24},
    .relocation = {.offset = {0, 8},
                   .info = {8, 8},
                   .addend = {16, 8},
                   .relSize = 16,
                   .relaSize = 24,
                   .symbolShift = 32,
                   .typeMask = 0xFFFFFFFF},
    .dynamic = {.tag = {0, 8}, .value = {8, 8}, .recordSize = 16},
    .wordSize = 8,
};

inline constexpr const ElfClassLayout &elfLayout(bool is64) {
  return is64 ? elf64Layout : elf32Layout;
}

// --- COFF and PE -----------------------------------------------------------

struct CoffDosHeaderLayout {
  RecordField magic, signatureOffset;
  std::uint8_t size;
};

struct CoffFileHeaderLayout {
  RecordField machine, sectionCount, timeDateStamp, symbolTable, symbolCount,
      optionalHeaderSize, characteristics;
  std::uint8_t size;
};

// Begins with the two fields Machine = 0 and NumberOfSections = 0xFFFF of an
// ordinary file header, which is how an import-library stub begins too.
struct CoffBigObjectHeaderLayout {
  RecordField signature1, signature2, version, machine, timeDateStamp;
  std::uint8_t classIdOffset, classIdSize;
  RecordField sectionCount, symbolTable, symbolCount;
  std::uint8_t size;
};

// PE32 and PE32+ optional headers: the same fields at other places.
struct CoffOptionalHeaderLayout {
  std::uint16_t magic;
  RecordField magicField, entryPoint, imageBase, directoryCount;
  // The fixed part read before the directories.
  std::uint8_t size;
  std::uint8_t directories;
  // The size a TLS directory has in images of this kind.
  std::uint8_t tlsDirectorySize;
};

struct CoffDataDirectoryLayout {
  RecordField address, size;
  std::uint8_t recordSize;
};

struct CoffSectionHeaderLayout {
  std::uint8_t nameSize;
  RecordField virtualSize, virtualAddress, rawDataSize, rawDataPointer,
      relocationPointer, lineNumberPointer, relocationCount, lineNumberCount,
      characteristics;
  std::uint8_t recordSize;
};

// The standard and the big-object symbol record: the section number is 16
// bits wide in one and 32 bits in the other, and everything behind it moves.
struct CoffSymbolLayout {
  std::uint8_t nameSize;
  // A long name: four zero bytes, then the string-table offset.
  RecordField nameZeroes, nameOffset;
  RecordField value, sectionNumber, type, storageClass, auxCount;
  std::uint8_t recordSize;
};

// Auxiliary records take the place of one symbol record each.
struct CoffWeakExternalLayout {
  RecordField tagIndex, characteristics;
};

struct CoffSectionDefinitionLayout {
  RecordField length, relocationCount, lineNumberCount, checkSum, number,
      selection, numberHigh;
};

struct CoffRelocationLayout {
  RecordField virtualAddress, symbolIndex, type;
  std::uint8_t recordSize;
};

inline constexpr CoffDosHeaderLayout coffDosHeader{
    .magic = {0, 2}, .signatureOffset = {60, 4}, .size = 64};
inline constexpr std::uint8_t coffSignatureSize = 4;

inline constexpr CoffFileHeaderLayout coffFileHeader{
    .machine = {0, 2},
    .sectionCount = {2, 2},
    .timeDateStamp = {4, 4},
    .symbolTable = {8, 4},
    .symbolCount = {12, 4},
    .optionalHeaderSize = {16, 2},
    .characteristics = {18, 2},
    .size = 20};

inline constexpr CoffBigObjectHeaderLayout coffBigObjectHeader{
    .signature1 = {0, 2},
    .signature2 = {2, 2},
    .version = {4, 2},
    .machine = {6, 2},
    .timeDateStamp = {8, 4},
    .classIdOffset = 12,
    .classIdSize = 16,
    .sectionCount = {44, 4},
    .symbolTable = {48, 4},
    .symbolCount = {52, 4},
    .size = 56};

inline constexpr CoffOptionalHeaderLayout coffPe32Header{
    .magic = 0x10B,
    .magicField = {0, 2},
    .entryPoint = {16, 4},
    .imageBase = {28, 4},
    .directoryCount = {92, 4},
    .size = 96,
    .directories = 96,
    .tlsDirectorySize = 24};

inline constexpr CoffOptionalHeaderLayout coffPe32PlusHeader{
    .magic = 0x20B,
    .magicField = {0, 2},
    .entryPoint = {16, 4},
    .imageBase = {24, 8},
    .directoryCount = {108, 4},
    // Only the first 96 bytes must be present for the magic to be read; the
    // directories start further on.
    .size = 96,
    .directories = 112,
    .tlsDirectorySize = 40};

inline constexpr CoffDataDirectoryLayout coffDataDirectory{
    .address = {0, 4}, .size = {4, 4}, .recordSize = 8};

inline constexpr CoffSectionHeaderLayout coffSectionHeader{
    .nameSize = 8,
    .virtualSize = {8, 4},
    .virtualAddress = {12, 4},
    .rawDataSize = {16, 4},
    .rawDataPointer = {20, 4},
    .relocationPointer = {24, 4},
    .lineNumberPointer = {28, 4},
    .relocationCount = {32, 2},
    .lineNumberCount = {34, 2},
    .characteristics = {36, 4},
    .recordSize = 40};

inline constexpr CoffSymbolLayout coffSymbol{.nameSize = 8,
                                             .nameZeroes = {0, 4},
                                             .nameOffset = {4, 4},
                                             .value = {8, 4},
                                             .sectionNumber = {12, 2},
                                             .type = {14, 2},
                                             .storageClass = {16, 1},
                                             .auxCount = {17, 1},
                                             .recordSize = 18};

inline constexpr CoffSymbolLayout coffBigObjectSymbol{.nameSize = 8,
                                                      .nameZeroes = {0, 4},
                                                      .nameOffset = {4, 4},
                                                      .value = {8, 4},
                                                      .sectionNumber = {12, 4},
                                                      .type = {16, 2},
                                                      .storageClass = {18, 1},
                                                      .auxCount = {19, 1},
                                                      .recordSize = 20};

inline constexpr CoffWeakExternalLayout coffWeakExternal{
    .tagIndex = {0, 4}, .characteristics = {4, 4}};

inline constexpr CoffSectionDefinitionLayout coffSectionDefinition{
    .length = {0, 4},
    .relocationCount = {4, 2},
    .lineNumberCount = {6, 2},
    .checkSum = {8, 4},
    .number = {12, 2},
    .selection = {14, 1},
    .numberHigh = {16, 2}};

inline constexpr CoffRelocationLayout coffRelocation{
    .virtualAddress = {0, 4}, .symbolIndex = {4, 4}, .type = {8, 2},
    .recordSize = 10};

inline constexpr std::string_view coffBigObjectClassId(
    "\xC7\xA1\xBA\xD1\xEE\xBA\xA9\x4B\xAF\x20\xFA\xF6\x6A\xA4\xDC\xB8", 16);

// --- Checks ----------------------------------------------------------------

namespace layout_checks {
constexpr bool inside(RecordField field, unsigned recordSize) {
  return (field.size == 1 || field.size == 2 || field.size == 4 ||
          field.size == 8) &&
         field.end() <= recordSize;
}

constexpr bool check(const ElfClassLayout &l) {
  const auto &h = l.header;
  const auto &s = l.section;
  const auto &y = l.symbol;
  const auto &r = l.relocation;
  for (RecordField f : {h.type, h.machine, h.version, h.entry,
                        h.programHeaderOffset, h.sectionHeaderOffset, h.flags,
                        h.headerSize, h.programHeaderEntrySize,
                        h.programHeaderCount, h.sectionHeaderEntrySize,
                        h.sectionHeaderCount, h.sectionNameIndex})
    if (!inside(f, h.size) || f.offset < elfIdentSize)
      return false;
  for (RecordField f : {s.name, s.type, s.flags, s.address, s.offset, s.size,
                        s.link, s.info, s.addressAlign, s.entrySize})
    if (!inside(f, s.recordSize))
      return false;
  for (RecordField f : {y.name, y.value, y.size, y.info, y.other, y.sectionIndex})
    if (!inside(f, y.recordSize))
      return false;
  // The addend is the field a RELA record adds to a REL record.
  return inside(r.offset, r.relSize) && inside(r.info, r.relSize) &&
         r.addend.offset == r.relSize && inside(r.addend, r.relaSize) &&
         r.info.size * 8 > r.symbolShift &&
         inside(l.dynamic.tag, l.dynamic.recordSize) &&
         inside(l.dynamic.value, l.dynamic.recordSize) &&
         h.entry.size == l.wordSize && s.address.size == l.wordSize &&
         y.value.size == l.wordSize;
}

constexpr bool check(const CoffSymbolLayout &l) {
  for (RecordField f : {l.nameZeroes, l.nameOffset, l.value, l.sectionNumber,
                        l.type, l.storageClass, l.auxCount})
    if (!inside(f, l.recordSize))
      return false;
  return l.nameZeroes.offset == 0 && l.nameZeroes.size == 4 &&
         l.nameOffset.end() == l.nameSize &&
         l.value.offset == l.nameSize;
}
} // namespace layout_checks

static_assert(elf32Layout.header.size == 52 && elf64Layout.header.size == 64);
static_assert(elf32Layout.section.recordSize == 40 &&
              elf64Layout.section.recordSize == 64);
static_assert(elf32Layout.symbol.recordSize == 16 &&
              elf64Layout.symbol.recordSize == 24);
static_assert(elf32Layout.relocation.relSize == 8 &&
              elf32Layout.relocation.relaSize == 12);
static_assert(elf64Layout.relocation.relSize == 16 &&
              elf64Layout.relocation.relaSize == 24);
static_assert(layout_checks::check(elf32Layout) &&
              layout_checks::check(elf64Layout));

static_assert(coffDosHeader.size == 64 &&
              layout_checks::inside(coffDosHeader.signatureOffset,
                                    coffDosHeader.size));
static_assert(coffFileHeader.size == 20 &&
              layout_checks::inside(coffFileHeader.optionalHeaderSize,
                                    coffFileHeader.size) &&
              layout_checks::inside(coffFileHeader.characteristics,
                                    coffFileHeader.size));
// The big-object header shares its first two fields with the file header.
static_assert(coffBigObjectHeader.size == 56 &&
              coffBigObjectHeader.signature1.offset ==
                  coffFileHeader.machine.offset &&
              coffBigObjectHeader.signature2.offset ==
                  coffFileHeader.sectionCount.offset &&
              coffBigObjectHeader.classIdOffset + coffBigObjectHeader.classIdSize <=
                  coffBigObjectHeader.sectionCount.offset &&
              layout_checks::inside(coffBigObjectHeader.symbolCount,
                                    coffBigObjectHeader.size));
static_assert(coffBigObjectClassId.size() == coffBigObjectHeader.classIdSize);
static_assert(layout_checks::inside(coffPe32Header.directoryCount,
                                    coffPe32Header.directories) &&
              layout_checks::inside(coffPe32PlusHeader.directoryCount,
                                    coffPe32PlusHeader.directories) &&
              layout_checks::inside(coffPe32Header.imageBase,
                                    coffPe32Header.size) &&
              layout_checks::inside(coffPe32PlusHeader.imageBase,
                                    coffPe32PlusHeader.size) &&
              layout_checks::inside(coffPe32Header.entryPoint,
                                    coffPe32Header.size));
static_assert(coffDataDirectory.recordSize == 8);
static_assert(coffSectionHeader.recordSize == 40 &&
              layout_checks::inside(coffSectionHeader.characteristics,
                                    coffSectionHeader.recordSize) &&
              coffSectionHeader.virtualSize.offset == coffSectionHeader.nameSize);
static_assert(coffSymbol.recordSize == 18 && coffBigObjectSymbol.recordSize == 20);
static_assert(layout_checks::check(coffSymbol) &&
              layout_checks::check(coffBigObjectSymbol));
// Auxiliary records are read inside one symbol record of either form.
static_assert(coffWeakExternal.characteristics.end() <= coffSymbol.recordSize &&
              coffSectionDefinition.numberHigh.end() <= coffSymbol.recordSize);
static_assert(coffRelocation.recordSize == 10 &&
              layout_checks::inside(coffRelocation.type,
                                    coffRelocation.recordSize));

} // namespace vexa::detail
