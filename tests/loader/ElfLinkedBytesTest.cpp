// The loader's relocated bytes against GNU ld's, for i386, AArch64 and
// big-endian AArch64 objects compiled by the cross compilers at build time.
//
// Each object was linked alone with its target's ld, every allocated
// section at an address of its own and every outside name at a fixed
// address (link-fixture.sh). Here the loader places each section at the
// same address, resolves the names to the same values, and every byte it
// wrote must equal the linker's. The objects are processed, never run, so
// this runs natively whatever their architecture.
//
// The linker builds and orders its own GOT and rewrites some GOT loads into
// direct ones; there the bytes differ by design. For those places the test
// follows the loader's code to the GOT entry it reads and checks that the
// entry holds the symbol's address.
#include "LoaderTestSupport.h"

#include "object/ElfObjectView.h"

#include <cstring>
#include <set>

namespace vexa {
namespace {

using test::Bytes;
using test::FixedAddressMemory;
using test::readBytes;
using test::RelocatedObject;

enum : std::uint32_t {
  R_386_GOT32 = 3,
  R_386_GOT32X = 43,
  R_AARCH64_ADR_GOT_PAGE = 311,
  R_AARCH64_LD64_GOT_LO12_NC = 312,
};

constexpr std::uint16_t EM_386 = 3;
constexpr std::uint16_t EM_AARCH64 = 183;

// What the linker made of the object: its sections by name and its symbols.
struct LinkedImage {
  struct Section {
    std::uint64_t address = 0;
    Bytes bytes; // zeros for a zero-fill section
  };
  std::map<std::string, Section, std::less<>> sections;
  std::map<std::string, std::uint64_t, std::less<>> symbols;
};

std::string readLinked(const Bytes &file, LinkedImage &image) {
  ValueOrError<std::unique_ptr<ObjectView>> view = openObjectView(BufferRef(file));
  if (!view)
    return describeError(view.takeError());
  const auto &elf = static_cast<const ElfObjectView &>(**view);
  for (const ObjectSection &section : elf.sections()) {
    ValueOrError<std::string_view> name = section.name();
    if (!name)
      return describeError(name.takeError());
    if (name->empty() || !(elf.sectionFlags(section) & 0x2))
      continue;
    LinkedImage::Section &entry = image.sections[std::string(*name)];
    entry.address = section.address();
    if (elf.sectionType(section) == 8) {
      entry.bytes.assign(std::size_t(section.size()), 0);
    } else {
      ValueOrError<ByteRange> contents = section.contents();
      if (!contents)
        return describeError(contents.takeError());
      entry.bytes.assign(contents->begin(), contents->end());
    }
  }
  for (const ObjectSymbol &symbol : elf.symbols()) {
    ValueOrError<std::string_view> name = symbol.name();
    ValueOrError<std::uint64_t> address = symbol.address();
    if (!name || !address) {
      discardError(name ? ErrorValue::success() : name.takeError());
      discardError(address ? ErrorValue::success() : address.takeError());
      continue;
    }
    if (!name->empty())
      image.symbols[std::string(*name)] = *address;
  }
  return "";
}

// One relocation of the object, as the tests need it.
struct ObjectRelocationInfo {
  std::string section; // the section it patches
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::string symbol;
  std::int64_t addend = 0;
};

std::vector<ObjectRelocationInfo> relocationsOf(const ObjectView &view) {
  const auto &elf = static_cast<const ElfObjectView &>(view);
  std::vector<ObjectRelocationInfo> list;
  for (const ObjectSection &table : view.sections()) {
    ValueOrError<ObjectSection> target = table.relocatedSection();
    if (!target || *target == view.sectionsEnd()) {
      if (!target)
        discardError(target.takeError());
      continue;
    }
    ValueOrError<std::string_view> name = target->name();
    if (!name) {
      discardError(name.takeError());
      continue;
    }
    for (const ObjectRelocation &relocation : view.relocations(table)) {
      ObjectRelocationInfo info;
      info.section = std::string(*name);
      info.offset = relocation.offset();
      info.type = std::uint32_t(relocation.type());
      if (ObjectSymbol symbol = relocation.symbol(); symbol != view.symbolsEnd()) {
        if (ValueOrError<std::string_view> symbolName = symbol.name())
          info.symbol = std::string(*symbolName);
        else
          discardError(symbolName.takeError());
      }
      if (ValueOrError<std::int64_t> addend = elf.relocationAddend(relocation))
        info.addend = *addend;
      else
        discardError(addend.takeError());
      list.push_back(info);
    }
  }
  return list;
}

std::uint32_t littleWord(const std::uint8_t *at) {
  return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 |
         std::uint32_t(at[3]) << 24;
}

std::uint64_t readWord(const std::uint8_t *at, unsigned width, bool bigEndian) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i)
    value |= std::uint64_t(at[i]) << (8 * (bigEndian ? width - 1 - i : i));
  return value;
}

struct Fixture {
  const char *target; // i386, aarch64, aarch64_be
  const char *set;

  friend void PrintTo(const Fixture &fixture, std::ostream *os) {
    *os << fixture.target << "/" << fixture.set;
  }
};

std::string fixtureStem(const Fixture &fixture) {
  return std::string(VEXA_LINKED_FIXTURES) + "/" + fixture.target + "/" + fixture.set;
}

class ElfLinkedBytes : public testing::TestWithParam<Fixture> {};

TEST_P(ElfLinkedBytes, EveryRelocatedByteMatchesTheLinker) {
  const Fixture &fixture = GetParam();
  Bytes object = readBytes(fixtureStem(fixture) + ".o");
  Bytes linked = readBytes(fixtureStem(fixture) + ".elf");
  if (object.empty() || linked.empty())
    GTEST_SKIP() << "no fixture " << fixtureStem(fixture)
                 << " (its cross compiler was not found at build time)";
  LinkedImage image;
  ASSERT_EQ(readLinked(linked, image), "");

  FixedAddressMemory memory;
  for (const auto &[name, section] : image.sections)
    memory.addresses[name] = section.address;
  // GOT-relative values are relative to the linker's GOT symbol: the
  // loader's GOT goes there, so that those bytes agree too.
  if (auto base = image.symbols.find("_GLOBAL_OFFSET_TABLE_"); base != image.symbols.end())
    memory.addresses[".got"] = base->second;
  RelocatedObject load(object, memory);
  ASSERT_EQ(load.load(), "");
  const auto &elf = static_cast<const ElfObjectView &>(load.view());
  bool bigEndian = !elf.isLittleEndian();
  bool i386 = elf.machine() == EM_386;
  ASSERT_TRUE(i386 || elf.machine() == EM_AARCH64);
  // Outside names resolve to the values the linker gave them.
  for (const std::string &name : load.impl().externalNames()) {
    ASSERT_TRUE(image.symbols.count(name)) << name;
    load.resolver.table[name] = image.symbols.at(name);
  }
  ASSERT_EQ(load.resolve(), "");

  // Places the linker fills from a GOT of its own: checked by following
  // the loader's code to its GOT entry instead.
  std::vector<ObjectRelocationInfo> relocations = relocationsOf(load.view());
  std::map<std::string, std::set<std::uint64_t>> excluded;
  const LoadedSection *got = load.find(".got");
  std::uint64_t gotBase = got ? got->loadAddress : 0;
  // AArch64: per symbol, the page adrp forms and the offset ldr adds.
  std::map<std::string, std::set<std::uint64_t>> pages, offsets;
  for (const ObjectRelocationInfo &r : relocations) {
    const LoadedSection *patched = load.find(r.section);
    if (!patched || !patched->isLoaded())
      continue;
    const std::uint8_t *at = patched->hostAddress + r.offset;
    if (i386 && (r.type == R_386_GOT32 || r.type == R_386_GOT32X)) {
      // ld turns the load into an address computation: the opcode and
      // ModR/M bytes change too.
      for (std::uint64_t i = r.offset >= 2 ? r.offset - 2 : 0; i < r.offset + 4; ++i)
        excluded[r.section].insert(i);
      ASSERT_TRUE(got);
      std::uint32_t field = std::uint32_t(readWord(at, 4, false));
      bool absolute = r.offset >= 1 && (at[-1] & 0xC7) == 0x05;
      std::uint64_t entry = absolute ? field : gotBase + field;
      ASSERT_GE(entry, gotBase);
      ASSERT_LE(entry + 4, gotBase + got->size);
      EXPECT_EQ(readWord(got->hostAddress + (entry - gotBase), 4, false),
                image.symbols.at(r.symbol))
          << r.symbol << " at " << r.section << "+" << r.offset;
    } else if (!i386 &&
               (r.type == R_AARCH64_ADR_GOT_PAGE || r.type == R_AARCH64_LD64_GOT_LO12_NC)) {
      for (std::uint64_t i = r.offset; i < r.offset + 4; ++i)
        excluded[r.section].insert(i);
      std::uint32_t word = littleWord(at);
      std::string key = r.symbol + "+" + std::to_string(r.addend);
      if (r.type == R_AARCH64_ADR_GOT_PAGE) {
        std::uint64_t immediate = ((word >> 29) & 3) | (((word >> 5) & 0x7FFFF) << 2);
        std::int64_t delta = std::int64_t(immediate << 43) >> 31; // sign-extended, * 4096
        std::uint64_t place = patched->loadAddress + r.offset;
        pages[key].insert((place & ~std::uint64_t(0xFFF)) + std::uint64_t(delta));
      } else {
        offsets[key].insert(((word >> 10) & 0xFFF) * 8);
      }
    }
  }
  for (const auto &[key, pageSet] : pages) {
    SCOPED_TRACE(key);
    ASSERT_EQ(pageSet.size(), 1u);
    ASSERT_EQ(offsets[key].size(), 1u);
    std::uint64_t entry = *pageSet.begin() + *offsets[key].begin();
    ASSERT_TRUE(got);
    ASSERT_GE(entry, gotBase);
    ASSERT_LE(entry + 8, gotBase + got->size);
    std::string symbol = key.substr(0, key.rfind('+'));
    std::int64_t addend = std::stoll(key.substr(key.rfind('+') + 1));
    EXPECT_EQ(readWord(got->hostAddress + (entry - gotBase), 8, bigEndian),
              image.symbols.at(symbol) + std::uint64_t(addend));
  }

  // Every other byte of every section the linker placed.
  unsigned compared = 0;
  for (const LoadedSection &section : load.impl().sections()) {
    auto linkedSection = image.sections.find(section.name);
    // The GOT is each one's own (checked through the code above).
    if (!section.isLoaded() || linkedSection == image.sections.end() ||
        section.name == ".got")
      continue;
    SCOPED_TRACE(section.name);
    const Bytes &theirs = linkedSection->second.bytes;
    // The linker edits unwind tables (it drops duplicate entries and
    // padding); one it left alone is compared like any other section.
    if (section.name == ".eh_frame" && section.dataSize != theirs.size())
      continue;
    ASSERT_EQ(section.dataSize, theirs.size());
    EXPECT_EQ(section.loadAddress, linkedSection->second.address);
    const std::set<std::uint64_t> &skip = excluded[section.name];
    unsigned differences = 0;
    for (std::uint64_t i = 0; i < theirs.size(); ++i) {
      if (skip.count(i) || section.hostAddress[i] == theirs[i])
        continue;
      if (++differences <= 4) {
        std::string near;
        for (const ObjectRelocationInfo &r : relocations)
          if (r.section == section.name && i >= r.offset && i < r.offset + 8)
            near += " " + load.impl().relocationTypeName(r.type) + "@" +
                    std::to_string(r.offset) + " (" + r.symbol + ")";
        ADD_FAILURE() << "byte " << i << ": 0x" << std::hex << int(section.hostAddress[i])
                      << " instead of 0x" << int(theirs[i]) << ";" << near;
      }
    }
    EXPECT_EQ(differences, 0u);
    ++compared;
  }
  EXPECT_GE(compared, 2u);
}

// Each fixture's relocation types must include these (the reason the flag
// set is in the list).
struct Expected {
  const char *target;
  const char *set;
  std::vector<std::string_view> types;
};

TEST(ElfLinkedFixtures, HaveTheRelocationsTheyAreThereFor) {
  const Expected expected[] = {
      {"i386", "nopic-o2", {"R_386_32", "R_386_PC32"}},
      {"i386", "pie", {"R_386_GOTPC", "R_386_GOTOFF", "R_386_GOT32X", "R_386_PLT32"}},
      {"i386", "pic", {"R_386_GOTPC", "R_386_GOTOFF", "R_386_GOT32X", "R_386_PLT32"}},
      {"aarch64", "nopic-o2",
       {"R_AARCH64_ADR_PREL_PG_HI21", "R_AARCH64_ADD_ABS_LO12_NC", "R_AARCH64_CALL26",
        "R_AARCH64_JUMP26", "R_AARCH64_LDST32_ABS_LO12_NC", "R_AARCH64_LDST64_ABS_LO12_NC",
        "R_AARCH64_ABS64", "R_AARCH64_PREL32"}},
      // Addresses come from literal pools in read-only data.
      {"aarch64", "large",
       {"R_AARCH64_ADR_PREL_PG_HI21", "R_AARCH64_LDST64_ABS_LO12_NC", "R_AARCH64_ABS64"}},
      {"aarch64", "pic", {"R_AARCH64_ADR_GOT_PAGE", "R_AARCH64_LD64_GOT_LO12_NC"}},
      {"aarch64_be", "nopic-o2", {"R_AARCH64_ADR_PREL_PG_HI21", "R_AARCH64_ABS64"}},
      {"aarch64_be", "pic", {"R_AARCH64_ADR_GOT_PAGE", "R_AARCH64_LD64_GOT_LO12_NC"}},
      {"i386", "asm",
       {"R_386_32", "R_386_PC32", "R_386_PLT32", "R_386_GOTPC", "R_386_GOTOFF",
        "R_386_GOT32X", "R_386_16", "R_386_8"}},
      {"aarch64", "asm",
       {"R_AARCH64_ABS64", "R_AARCH64_ABS32", "R_AARCH64_ABS16", "R_AARCH64_PREL64",
        "R_AARCH64_PREL32", "R_AARCH64_MOVW_UABS_G0", "R_AARCH64_MOVW_UABS_G0_NC",
        "R_AARCH64_MOVW_UABS_G1", "R_AARCH64_MOVW_UABS_G1_NC", "R_AARCH64_MOVW_UABS_G2",
        "R_AARCH64_MOVW_UABS_G2_NC", "R_AARCH64_MOVW_UABS_G3", "R_AARCH64_LD_PREL_LO19",
        "R_AARCH64_ADR_PREL_LO21", "R_AARCH64_ADR_PREL_PG_HI21", "R_AARCH64_ADD_ABS_LO12_NC",
        "R_AARCH64_LDST8_ABS_LO12_NC", "R_AARCH64_LDST16_ABS_LO12_NC",
        "R_AARCH64_LDST32_ABS_LO12_NC", "R_AARCH64_LDST64_ABS_LO12_NC",
        "R_AARCH64_LDST128_ABS_LO12_NC", "R_AARCH64_TSTBR14", "R_AARCH64_CONDBR19",
        "R_AARCH64_JUMP26", "R_AARCH64_CALL26"}},
  };
  for (const Expected &e : expected) {
    SCOPED_TRACE(std::string(e.target) + "/" + e.set);
    Bytes object = readBytes(fixtureStem({e.target, e.set}) + ".o");
    if (object.empty())
      continue;
    ValueOrError<std::unique_ptr<ObjectView>> view = openObjectView(BufferRef(object));
    ASSERT_TRUE(view);
    std::set<std::string, std::less<>> names;
    const auto &elf = static_cast<const ElfObjectView &>(**view);
    for (const ObjectRelocationInfo &r : relocationsOf(**view))
      names.insert(std::string(elfRelocationTypeName(elf.machine(), r.type)));
    for (std::string_view type : e.types)
      EXPECT_TRUE(names.count(type)) << type;
  }
}

std::vector<Fixture> fixtures() {
  std::vector<Fixture> list;
  for (const char *set : {"nopic-o2", "nopic-o0", "nopic-sections", "pie", "pic", "pic-sections"})
    for (const char *target : {"i386", "aarch64", "aarch64_be"})
      list.push_back({target, set});
  for (const char *set : {"large", "large-sections"})
    for (const char *target : {"aarch64", "aarch64_be"})
      list.push_back({target, set});
  for (const char *target : {"i386", "aarch64", "aarch64_be"})
    list.push_back({target, "asm"});
  for (const char *target : {"i386", "aarch64"})
    list.push_back({target, "exceptions"});
  return list;
}

INSTANTIATE_TEST_SUITE_P(Objects, ElfLinkedBytes, testing::ValuesIn(fixtures()),
                         [](const testing::TestParamInfo<Fixture> &info) {
                           std::string name = std::string(info.param.target) + "_" +
                                              info.param.set;
                           for (char &c : name)
                             if (c == '-')
                               c = '_';
                           return name;
                         });

} // namespace
} // namespace vexa
