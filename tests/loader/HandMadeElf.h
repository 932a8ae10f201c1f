// Hand-made ELF relocatable objects for the loader tests (x86-64, i386 and
// AArch64 of either byte order): sections with their relocations and a
// symbol table, laid out by the object tests' ELF writer. Each case shows
// one behaviour in a few bytes.
#pragma once

#include "tests/object/ObjectFixtures.h"

#include <string>
#include <vector>

namespace vexa::test {

constexpr std::uint64_t SHF_WRITE = 0x1;
constexpr std::uint64_t SHF_ALLOC = 0x2;
constexpr std::uint64_t SHF_EXEC = 0x4;
constexpr std::uint64_t SHF_TLS = 0x400;
constexpr std::uint16_t SHN_ABS = 0xFFF1;
constexpr std::uint16_t SHN_COMMON = 0xFFF2;

// st_info values.
constexpr std::uint8_t localSection = 0x03;
constexpr std::uint8_t globalFunction = 0x12;
constexpr std::uint8_t globalObject = 0x11;
constexpr std::uint8_t globalNoType = 0x10;
constexpr std::uint8_t weakFunction = 0x22;
constexpr std::uint8_t globalCommon = 0x15;

struct HandRelocation {
  std::uint64_t offset = 0;
  std::uint32_t symbol = 0; // 1-based position in the symbol list; 0 none
  std::uint32_t type = 0;
  std::int64_t addend = 0;
};

struct HandSection {
  HandSection(std::string name, std::uint32_t type = 1,
              std::uint64_t flags = SHF_ALLOC | SHF_EXEC, Bytes data = {},
              std::uint64_t align = 16, std::uint64_t noBitsSize = 0,
              std::vector<HandRelocation> relocations = {})
      : name(std::move(name)), type(type), flags(flags), data(std::move(data)),
        align(align), noBitsSize(noBitsSize), relocations(std::move(relocations)) {}

  std::string name;
  std::uint32_t type;
  std::uint64_t flags;
  Bytes data;
  std::uint64_t align;
  std::uint64_t noBitsSize;
  std::vector<HandRelocation> relocations;
};

struct HandSymbol {
  HandSymbol(std::string name, std::uint8_t info = globalNoType, std::uint16_t section = 0,
             std::uint64_t value = 0, std::uint64_t size = 0)
      : name(std::move(name)), info(info), section(section), value(value), size(size) {}

  std::string name;
  std::uint8_t info;
  std::uint16_t section; // 1-based position in the section list, or SHN_*
  std::uint64_t value;
  std::uint64_t size;
};

// The kind of ELF file: x86-64 by default; i386 objects are 32-bit with
// relocation tables without addends, AArch64 ones may be big-endian.
struct ElfShape {
  std::uint16_t machine = 62;
  bool is64 = true;
  bool bigEndian = false;
  bool withAddends = true;
};

constexpr ElfShape elfI386{3, false, false, false};
constexpr ElfShape elfAArch64{183, true, false, true};
constexpr ElfShape elfAArch64Be{183, true, true, true};

// Sections keep their positions (section i is ELF section i + 1); the
// relocation tables, ".symtab" and ".strtab" follow them.
inline Bytes buildElf(const std::vector<HandSection> &sections,
                      const std::vector<HandSymbol> &symbols, const ElfShape &shape) {
  ElfFile file;
  file.machine = shape.machine;
  file.is64 = shape.is64;
  file.bigEndian = shape.bigEndian;
  std::string strings(1, '\0');
  std::vector<ElfSymbolSpec> records;
  std::uint32_t firstGlobal = 1;
  for (const HandSymbol &symbol : symbols) {
    std::uint32_t name = 0;
    if (!symbol.name.empty()) {
      name = std::uint32_t(strings.size());
      strings += symbol.name;
      strings.push_back('\0');
    }
    if ((symbol.info >> 4) == 0)
      ++firstGlobal;
    records.push_back({name, symbol.info, 0, symbol.section, symbol.value, symbol.size});
  }
  std::uint32_t relocationTables = 0;
  for (const HandSection &section : sections)
    relocationTables += section.relocations.empty() ? 0 : 1;
  std::uint32_t symtab = std::uint32_t(sections.size()) + relocationTables + 1;
  for (const HandSection &section : sections)
    file.sections.push_back({section.name, section.type, section.flags, 0, 0, 0,
                             section.align, 0, section.data, section.noBitsSize});
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (sections[i].relocations.empty())
      continue;
    std::vector<ElfRelocationSpec> list;
    for (const HandRelocation &r : sections[i].relocations)
      list.push_back({r.offset, r.symbol, r.type, r.addend});
    bool rela = shape.withAddends;
    file.sections.push_back({(rela ? ".rela" : ".rel") + sections[i].name, rela ? 4u : 9u,
                             0x40, 0, symtab, std::uint32_t(i + 1), shape.is64 ? 8u : 4u,
                             file.relocationSize(rela), file.relocations(list, rela), 0});
  }
  file.sections.push_back({".symtab", 2, 0, 0, symtab + 1, firstGlobal,
                           shape.is64 ? 8u : 4u, file.symbolSize(),
                           file.symbols(records), 0});
  file.sections.push_back(
      {".strtab", 3, 0, 0, 0, 0, 1, 0, Bytes(strings.begin(), strings.end()), 0});
  return file.build().bytes;
}

inline Bytes buildElf(const std::vector<HandSection> &sections,
                      const std::vector<HandSymbol> &symbols,
                      std::uint16_t machine = 62) {
  ElfShape shape;
  shape.machine = machine;
  return buildElf(sections, symbols, shape);
}

} // namespace vexa::test
