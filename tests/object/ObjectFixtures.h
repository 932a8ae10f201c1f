// Small writers of COFF and ELF files for the reader tests. They lay out
// well-formed files; tests then cut or patch bytes at the offsets the
// writers report to make the malformed cases.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::test {

using Bytes = std::vector<std::uint8_t>;

// Appends and patches integers in either byte order.
struct ByteWriter {
  // Offsets used with patch are positions in this vector, so they stay usable however much is
  // appended later.
  Bytes bytes;
  // Must be set before the first integer is written: it affects each put from then on and leaves
  // earlier bytes as they are.
  bool bigEndian = false;

  std::size_t size() const { return bytes.size(); }
  // Appends the low width bytes of value and drops higher bits, so a negative number cast to
  // unsigned keeps its two's complement form. The value 0x1234 with width 2 comes out as 34 12, or
  // as 12 34 when bigEndian is set. Width may be at most 8, since a larger one would shift a
  // 64-bit value too far.
  void put(std::uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) {
      unsigned shift = bigEndian ? 8 * (width - 1 - i) : 8 * i;
      bytes.push_back(std::uint8_t(value >> shift));
    }
  }
  void u8(std::uint64_t v) { put(v, 1); }
  void u16(std::uint64_t v) { put(v, 2); }
  void u32(std::uint64_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void raw(std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); }
  void raw(const Bytes &more) { bytes.insert(bytes.end(), more.begin(), more.end()); }
  void zeros(std::size_t count) { bytes.insert(bytes.end(), count, 0); }
  // Pads with zeros up to the next multiple, adding nothing if the size is one already. The
  // alignment must not be zero, because it is a divisor.
  void alignTo(std::size_t alignment) {
    while (bytes.size() % alignment)
      bytes.push_back(0);
  }
};

// Overwrites bytes that exist already and never grows the buffer: at() throws std::out_of_range
// past the end. The byte order defaults to little-endian whatever the writer used, so a caller
// with big-endian data has to pass it.
inline void patch(Bytes &bytes, std::size_t offset, std::uint64_t value,
                  unsigned width, bool bigEndian = false) {
  for (unsigned i = 0; i < width; ++i) {
    unsigned shift = bigEndian ? 8 * (width - 1 - i) : 8 * i;
    bytes.at(offset + i) = std::uint8_t(value >> shift);
  }
}

// --- COFF ------------------------------------------------------------------

struct CoffRelocationSpec {
  std::uint32_t offset;
  // Index into the symbol table in records, so auxiliary records before the target count too.
  std::uint32_t symbol;
  std::uint16_t type;
};

struct CoffSectionSpec {
  std::string name; // up to 8 bytes inline; longer names go to the strings
  std::uint32_t characteristics = 0x60000020;
  Bytes data;
  std::vector<CoffRelocationSpec> relocations;
  std::uint32_t virtualAddress = 0;
  std::uint32_t virtualSize = 0;
};

struct CoffSymbolSpec {
  std::string name;
  std::uint32_t value = 0;
  // Section number counted from 1; zero and negative values are the special COFF ones, such as -2
  // for a debugging symbol.
  std::int32_t section = 0;
  std::uint16_t type = 0;
  std::uint8_t storageClass = 2;
  std::vector<Bytes> aux; // each one record long (18 or 20 bytes)
};

// File offsets of the parts that build wrote. The two vectors run parallel to CoffFile::sections,
// with 0 for a section that has no data or no relocations. The table offsets stay 0 when the
// symbol table is left out.
struct CoffLayout {
  Bytes bytes;
  std::size_t sectionTable = 0;
  std::vector<std::size_t> sectionData;
  std::vector<std::size_t> relocationTables;
  std::size_t symbolTable = 0;
  std::size_t stringTable = 0;
};

struct CoffFile {
  std::uint16_t machine = 0x8664;
  bool bigObject = false;
  std::vector<CoffSectionSpec> sections;
  std::vector<CoffSymbolSpec> symbols;
  bool withSymbolTable = true;

  // Writes header, section headers, each section's data followed by its relocations, then symbols
  // and strings. Pointers to later parts are first written as zero and patched once the position
  // is known. The string table has to come last because both section and symbol names add to it.
  CoffLayout build() const {
    CoffLayout layout;
    ByteWriter w;
    // The four placeholder bytes stand for the table's size field, because COFF string offsets
    // count from the start of that field. The first long name therefore gets offset 4.
    std::string strings(4, '\0');
    auto addString = [&](const std::string &text) {
      std::size_t offset = strings.size();
      strings += text;
      strings.push_back('\0');
      return offset;
    };
    std::size_t entrySize = bigObject ? 20 : 18;
    if (bigObject) {
      // A zero machine followed by 0xFFFF where a plain header has its section count is what tells
      // a big object from a plain one.
      w.u16(0);
      w.u16(0xFFFF);
      w.u16(2);
      w.u16(machine);
      w.u32(0);
      w.raw(std::string_view(
          "\xC7\xA1\xBA\xD1\xEE\xBA\xA9\x4B\xAF\x20\xFA\xF6\x6A\xA4\xDC\xB8", 16));
      w.zeros(16);
      w.u32(std::uint32_t(sections.size()));
      w.u32(0); // symbol table pointer, patched
      w.u32(0); // symbol count, patched
    } else {
      w.u16(machine);
      w.u16(sections.size());
      w.u32(0);
      w.u32(0);
      w.u32(0);
      w.u16(0);
      w.u16(0);
    }
    layout.sectionTable = w.size();
    std::vector<std::size_t> headers;
    for (const CoffSectionSpec &section : sections) {
      headers.push_back(w.size());
      std::string name = section.name;
      // A name of exactly 8 bytes still fits inline, without a terminator. A longer one becomes a
      // slash and its decimal string offset: ".data$long_name" as the first long name is stored as
      // "/4", and its 16 bytes with the terminator put the next string at 20.
      if (name.size() > 8)
        name = "/" + std::to_string(addString(section.name));
      name.resize(8, '\0');
      w.raw(name);
      w.u32(section.virtualSize);
      w.u32(section.virtualAddress);
      w.u32(section.data.size());
      w.u32(0); // data pointer, patched
      w.u32(0); // relocation pointer, patched
      w.u32(0);
      w.u16(section.relocations.size());
      w.u16(0);
      w.u32(section.characteristics);
    }
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const CoffSectionSpec &section = sections[i];
      std::size_t data = 0;
      // An empty section keeps a zero data pointer in its header.
      if (!section.data.empty()) {
        data = w.size();
        w.raw(section.data);
        // The data pointer is at 20 in the 40-byte section header and the relocation pointer at
        // 24.
        patch(w.bytes, headers[i] + 20, data, 4);
      }
      layout.sectionData.push_back(data);
      std::size_t relocations = 0;
      if (!section.relocations.empty()) {
        relocations = w.size();
        // Each relocation takes 10 bytes, packed without padding.
        for (const CoffRelocationSpec &r : section.relocations) {
          w.u32(r.offset);
          w.u32(r.symbol);
          w.u16(r.type);
        }
        patch(w.bytes, headers[i] + 24, relocations, 4);
      }
      layout.relocationTables.push_back(relocations);
    }
    if (withSymbolTable) {
      layout.symbolTable = w.size();
      // Counts auxiliary records as well as symbols, since the header field and symbol indexes do
      // so. If the first symbol has one auxiliary record, the second symbol has index 2.
      std::size_t records = 0;
      for (const CoffSymbolSpec &symbol : symbols) {
        if (symbol.name.size() > 8) {
          w.u32(0);
          w.u32(addString(symbol.name));
        } else {
          std::string name = symbol.name;
          name.resize(8, '\0');
          w.raw(name);
        }
        w.u32(symbol.value);
        if (bigObject) {
          w.u32(std::uint32_t(symbol.section));
        } else {
          // Narrowing keeps the special numbers recognisable: -2 becomes 0xFFFE here and
          // 0xFFFFFFFE in the wider field.
          w.u16(std::uint16_t(symbol.section));
        }
        w.u16(symbol.type);
        w.u8(symbol.storageClass);
        // The count is one byte, so a symbol can have at most 255 auxiliary records.
        w.u8(symbol.aux.size());
        ++records;
        for (const Bytes &aux : symbol.aux) {
          Bytes record = aux;
          // Brings each record to the table's stride; weakExternalAux returns 18 bytes, which a
          // big object needs padded to 20. Any other length would shift the symbols that follow.
          record.resize(entrySize, 0);
          w.raw(record);
          ++records;
        }
      }
      layout.stringTable = w.size();
      // The stored size includes its own four bytes, so a table without strings has size 4. The
      // placeholder is skipped below because the real size has just been written.
      std::uint32_t size = std::uint32_t(strings.size());
      w.u32(size);
      w.raw(std::string_view(strings).substr(4));
      if (bigObject) {
        patch(w.bytes, 48, layout.symbolTable, 4);
        patch(w.bytes, 52, records, 4);
      } else {
        patch(w.bytes, 8, layout.symbolTable, 4);
        patch(w.bytes, 12, records, 4);
      }
    }
    layout.bytes = std::move(w.bytes);
    return layout;
  }
};

// Gives one plain 18-byte record. The tag is the symbol table index of the fallback symbol, with
// auxiliary records counted.
inline Bytes weakExternalAux(std::uint32_t tag, std::uint32_t characteristics) {
  ByteWriter w;
  w.u32(tag);
  w.u32(characteristics);
  w.zeros(10);
  return w.bytes;
}

// --- PE images -------------------------------------------------------------

struct Directory {
  unsigned index;
  std::uint32_t address;
  std::uint32_t size;
};

// A PE image with one section (.text at 0x1000, 0x200 bytes) and the given
// data directories.
inline Bytes makeImage(bool plus, const std::vector<Directory> &directories,
                std::uint32_t directoryCount = 16) {
  test::ByteWriter w;
  w.raw("MZ");
  w.zeros(58);
  // This lands at offset 60, after 2 + 58 bytes, and points to the signature that directly follows
  // at 64.
  w.u32(64);
  // The explicit length keeps the two zero bytes, which a plain literal would lose.
  w.raw(std::string_view("PE\0\0", 4));
  std::uint32_t optionalSize = (plus ? 112 : 96) + directoryCount * 8;
  w.u16(plus ? 0x8664 : 0x14C);
  w.u16(1);
  w.u32(0);
  w.u32(0);
  w.u32(0);
  w.u16(optionalSize);
  w.u16(0x22);
  std::size_t optional = w.size();
  w.zeros(optionalSize);
  test::patch(w.bytes, optional, plus ? 0x20B : 0x10B, 2);
  test::patch(w.bytes, optional + 16, 0x1010, 4);
  if (plus) {
    test::patch(w.bytes, optional + 24, 0x140000000ull, 8);
    test::patch(w.bytes, optional + 108, directoryCount, 4);
  } else {
    test::patch(w.bytes, optional + 28, 0x400000, 4);
    test::patch(w.bytes, optional + 92, directoryCount, 4);
  }
  std::size_t table = optional + (plus ? 112 : 96);
  for (const Directory &d : directories) {
    // The optional header is the end of the buffer at this point, so an index not below
    // directoryCount makes patch throw instead of running into the section header.
    test::patch(w.bytes, table + d.index * 8, d.address, 4);
    test::patch(w.bytes, table + d.index * 8 + 4, d.size, 4);
  }
  std::size_t header = w.size();
  w.raw(std::string_view(".text\0\0\0", 8));
  w.u32(0x180);  // VirtualSize
  w.u32(0x1000); // VirtualAddress
  w.u32(0x200);  // SizeOfRawData
  w.u32(0);      // PointerToRawData, patched
  w.u32(0);
  w.u32(0);
  w.u16(0);
  w.u16(0);
  w.u32(0x60000020);
  // With 16 directories the headers end at 368 for the plus form and 352 otherwise, so the data
  // starts at 0x200 in both. Address 0x1010 then lies at file offset 0x210.
  w.alignTo(0x200);
  test::patch(w.bytes, header + 20, w.size(), 4);
  w.zeros(0x200);
  return w.bytes;
}

// --- ELF -------------------------------------------------------------------

struct ElfSectionSpec {
  std::string name;
  std::uint32_t type = 1;
  std::uint64_t flags = 0;
  std::uint64_t address = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t align = 1;
  std::uint64_t entrySize = 0;
  Bytes data;
  std::uint64_t noBitsSize = 0; // sh_size of a SHT_NOBITS section
};

struct ElfSymbolSpec {
  std::uint32_t name = 0; // offset in the linked string table
  std::uint8_t info = 0;
  std::uint8_t other = 0;
  std::uint16_t section = 0;
  std::uint64_t value = 0;
  std::uint64_t size = 0;
};

struct ElfRelocationSpec {
  std::uint64_t offset = 0;
  std::uint64_t symbol = 0;
  std::uint64_t type = 0;
  std::int64_t addend = 0;
};

struct ElfLayout {
  Bytes bytes;
  std::size_t sectionHeaders = 0; // e_shoff
  std::size_t headerSize = 0;     // one section header
  // Indexed like the section headers: entry 0 is the null section and the last is ".shstrtab", so
  // ElfFile::sections[i] is found at i + 1.
  std::vector<std::size_t> sectionData;
  std::size_t sectionHeader(std::size_t index) const {
    return sectionHeaders + index * headerSize;
  }
};

struct ElfFile {
  bool is64 = true;
  bool bigEndian = false;
  std::uint16_t type = 1;
  std::uint16_t machine = 62;
  std::uint32_t flags = 0;
  std::uint64_t entry = 0;
  // Sections after the null section; a ".shstrtab" is appended last.
  std::vector<ElfSectionSpec> sections;

  // The null section comes first, which shifts the rest by one: with 9 sections the name table has
  // index 10.
  std::size_t shstrtabIndex() const { return sections.size() + 1; }

  // Encodes a symbol table for this file's class and byte order, so both must be set before the
  // call. A null symbol is put first, which makes list[0] symbol 1.
  Bytes symbols(const std::vector<ElfSymbolSpec> &list) const {
    ByteWriter w;
    w.bigEndian = bigEndian;
    auto one = [&](const ElfSymbolSpec &s) {
      if (is64) {
        w.u32(s.name);
        w.u8(s.info);
        w.u8(s.other);
        w.u16(s.section);
        w.u64(s.value);
        w.u64(s.size);
      } else {
        // The 32-bit layout has value and size before info, unlike the 64-bit one.
        w.u32(s.name);
        w.u32(s.value);
        w.u32(s.size);
        w.u8(s.info);
        w.u8(s.other);
        w.u16(s.section);
      }
    };
    one(ElfSymbolSpec{});
    for (const ElfSymbolSpec &s : list)
      one(s);
    return w.bytes;
  }

  // Encodes entries for a RELA section, or for a REL section when withAddend is false; the addend
  // is then not written at all.
  Bytes relocations(const std::vector<ElfRelocationSpec> &list,
                    bool withAddend) const {
    ByteWriter w;
    w.bigEndian = bigEndian;
    for (const ElfRelocationSpec &r : list) {
      if (is64) {
        w.u64(r.offset);
        // Symbol 2 with type 4 packs to 0x200000004 here, and to 0x204 in the 32-bit form, which
        // has just 8 bits for the type.
        w.u64((r.symbol << 32) | r.type);
        if (withAddend)
          w.u64(std::uint64_t(r.addend));
      } else {
        w.u32(r.offset);
        w.u32((r.symbol << 8) | (r.type & 0xFF));
        if (withAddend)
          w.u32(std::uint32_t(r.addend));
      }
    }
    return w.bytes;
  }

  std::uint64_t symbolSize() const { return is64 ? 24 : 16; }
  std::uint64_t relocationSize(bool withAddend) const {
    return is64 ? (withAddend ? 24 : 16) : (withAddend ? 12 : 8);
  }

  // Writes the file header, section contents and then the section headers, so that e_shoff is the
  // one offset to patch. Contents, links and entry sizes are taken as given, so the caller keeps
  // link and info consistent with the final section indexes.
  ElfLayout build() const {
    ElfLayout layout;
    ByteWriter w;
    w.bigEndian = bigEndian;
    std::vector<ElfSectionSpec> all;
    all.push_back(ElfSectionSpec{"", 0, 0, 0, 0, 0, 0, 0, {}, 0});
    all.insert(all.end(), sections.begin(), sections.end());
    // The leading zero byte makes offset 0 the empty name, which unnamed sections share.
    std::string names(1, '\0');
    std::vector<std::uint32_t> nameOffsets;
    for (const ElfSectionSpec &s : all) {
      if (s.name.empty()) {
        nameOffsets.push_back(0);
        continue;
      }
      nameOffsets.push_back(std::uint32_t(names.size()));
      names += s.name;
      names.push_back('\0');
    }
    // The table has to contain its own name before its bytes are copied into the section below.
    // Pushing the offset here also keeps nameOffsets parallel to the full section list.
    nameOffsets.push_back(std::uint32_t(names.size()));
    names += ".shstrtab";
    names.push_back('\0');
    ElfSectionSpec shstrtab{".shstrtab", 3, 0, 0, 0, 0, 1, 0,
                            Bytes(names.begin(), names.end()), 0};
    all.push_back(shstrtab);

    std::size_t headerSize = is64 ? 64 : 52;
    layout.headerSize = is64 ? 64 : 40;
    w.raw(std::string_view("\x7f"
                           "ELF",
                           4));
    w.u8(is64 ? 2 : 1);
    w.u8(bigEndian ? 2 : 1);
    w.u8(1);
    w.zeros(9);
    w.u16(type);
    w.u16(machine);
    w.u32(1);
    if (is64) {
      w.u64(entry);
      w.u64(0);
      w.u64(0); // e_shoff, patched
    } else {
      w.u32(entry);
      w.u32(0);
      w.u32(0);
    }
    w.u32(flags);
    w.u16(headerSize);
    w.u16(0);
    w.u16(0);
    w.u16(layout.headerSize);
    w.u16(all.size());
    w.u16(all.size() - 1);

    std::vector<std::size_t> offsets;
    for (const ElfSectionSpec &s : all) {
      // Contents start at multiples of 8 whatever the section's align field says. An empty section
      // gets an offset too.
      w.alignTo(8);
      offsets.push_back(w.size());
      w.raw(s.data);
    }
    layout.sectionData = offsets;
    w.alignTo(8);
    layout.sectionHeaders = w.size();
    // The width and position of e_shoff depend on the class, and the byte order must be passed
    // because patch does not know the writer's.
    patch(w.bytes, is64 ? 40 : 32, layout.sectionHeaders, is64 ? 8 : 4,
          bigEndian);
    for (std::size_t i = 0; i < all.size(); ++i) {
      const ElfSectionSpec &s = all[i];
      // A section of type 8 takes no space in the file, so its size cannot come from the data.
      std::uint64_t size = s.type == 8 ? s.noBitsSize : s.data.size();
      // The null header must have offset 0, although the loop above recorded a position for it.
      std::uint64_t offset = i == 0 ? 0 : offsets[i];
      w.u32(nameOffsets[i]);
      w.u32(s.type);
      if (is64) {
        w.u64(s.flags);
        w.u64(s.address);
        w.u64(offset);
        w.u64(size);
        w.u32(s.link);
        w.u32(s.info);
        w.u64(s.align);
        w.u64(s.entrySize);
      } else {
        w.u32(s.flags);
        w.u32(s.address);
        w.u32(offset);
        w.u32(size);
        w.u32(s.link);
        w.u32(s.info);
        w.u32(s.align);
        w.u32(s.entrySize);
      }
    }
    layout.bytes = std::move(w.bytes);
    return layout;
  }
};

// Builds an ELF string table with an empty string at offset 0. The names "f", "$d", "ext" and
// "blob" land at 1, 3, 6 and 10, the values to use as symbol name offsets. Equal names are stored
// again, not shared.
inline Bytes stringTableBytes(std::initializer_list<std::string_view> names) {
  Bytes bytes(1, 0);
  for (std::string_view name : names) {
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back(0);
  }
  return bytes;
}

} // namespace vexa::test
