// The readers against GNU binutils: objects compiled from the same source by
// gcc (x86-64, PIC, i386), the AArch64 cross compiler (both byte orders) and
// the MinGW compiler (plain and big-object COFF), compared section by
// section, symbol by symbol and relocation by relocation with what
// `readelf -W` or `objdump -h -t -r` printed for the same file at build time.

#include "object/CoffObjectView.h"
#include "object/ElfObjectView.h"

#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#ifndef VEXA_OBJECT_FIXTURES
#error "VEXA_OBJECT_FIXTURES names the folder of compiled fixtures"
#endif

namespace vexa {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Fixture {
  Bytes bytes;
  std::string dump;
};

// Loads <name>.o and its dump; false when the fixture was not built.
bool loadFixture(const std::string &name, Fixture &fixture) {
  std::string path = std::string(VEXA_OBJECT_FIXTURES) + "/" + name + ".o";
  std::ifstream object(path, std::ios::binary);
  std::ifstream dump(path + ".dump");
  if (!object || !dump)
    return false;
  fixture.bytes.assign(std::istreambuf_iterator<char>(object),
                       std::istreambuf_iterator<char>());
  std::stringstream text;
  text << dump.rdbuf();
  fixture.dump = text.str();
  // Dumps written on the host may reach a Windows reader with CR LF.
  std::erase(fixture.dump, '\r');
  return true;
}

std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> result;
  std::string word;
  while (in >> word)
    result.push_back(word);
  return result;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    result.push_back(line);
  return result;
}

bool isHex(const std::string &word) {
  return !word.empty() &&
         word.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::uint64_t hexValue(const std::string &word) {
  return std::stoull(word, nullptr, 16);
}

// --- What readelf says -----------------------------------------------------

struct DumpSection {
  std::string name, type;
  std::uint64_t address, offset, size, entrySize, link, info, align;
};
struct DumpSymbol {
  std::uint64_t index, value, size;
  std::string type, bind, visibility, sectionIndex, name;
};
struct DumpRelocation {
  std::uint64_t offset;
  std::string type, symbol;
  std::optional<std::int64_t> addend;
};
struct ElfDump {
  std::vector<DumpSection> sections;
  std::vector<DumpSymbol> symbols;
  std::map<std::string, std::vector<DumpRelocation>> relocations;
};

ElfDump parseReadelf(const std::string &text) {
  ElfDump dump;
  enum { None, Sections, Symbols, Relocations } part = None;
  std::string relocationSection;
  for (const std::string &line : lines(text)) {
    if (line.starts_with("Section Headers:")) {
      part = Sections;
      continue;
    }
    if (line.starts_with("Symbol table '.symtab'")) {
      part = Symbols;
      continue;
    }
    if (line.starts_with("Relocation section '")) {
      part = Relocations;
      relocationSection = line.substr(20, line.find('\'', 20) - 20);
      dump.relocations[relocationSection];
      continue;
    }
    if (line.starts_with("Key to Flags") || line.starts_with("Symbol table '")) {
      part = None;
      continue;
    }
    std::vector<std::string> w = words(line);
    if (w.empty())
      continue;
    if (part == Sections && line.find('[') != std::string::npos &&
        line.find("Nr]") == std::string::npos) {
      std::vector<std::string> rest = words(line.substr(line.find(']') + 1));
      // The address is the first 8- or 16-digit hexadecimal word.
      std::size_t a = 0;
      while (a < rest.size() &&
             !(isHex(rest[a]) && (rest[a].size() == 8 || rest[a].size() == 16)))
        ++a;
      if (a == 0 || a + 3 >= rest.size())
        continue;
      DumpSection s;
      s.type = rest[a - 1];
      s.name = a >= 2 ? rest[0] : "";
      s.address = hexValue(rest[a]);
      s.offset = hexValue(rest[a + 1]);
      s.size = hexValue(rest[a + 2]);
      s.entrySize = hexValue(rest[a + 3]);
      std::size_t n = rest.size();
      s.align = std::stoull(rest[n - 1]);
      s.info = std::stoull(rest[n - 2]);
      s.link = std::stoull(rest[n - 3]);
      dump.sections.push_back(s);
    } else if (part == Symbols && w[0].back() == ':' && w[0] != "Num:" &&
               w.size() >= 7) {
      DumpSymbol s;
      s.index = std::stoull(w[0]);
      s.value = hexValue(w[1]);
      s.size = w[2].starts_with("0x") ? std::stoull(w[2], nullptr, 16)
                                      : std::stoull(w[2]);
      s.type = w[3];
      s.bind = w[4];
      s.visibility = w[5];
      std::size_t next = 6;
      while (next < w.size() && w[next].starts_with("["))
        while (next < w.size() && w[next++].back() != ']')
          ;
      s.sectionIndex = next < w.size() ? w[next] : "";
      s.name = next + 1 < w.size() ? w[next + 1] : "";
      dump.symbols.push_back(s);
    } else if (part == Relocations && isHex(w[0]) && w.size() >= 3 && isHex(w[1])) {
      DumpRelocation r;
      r.offset = hexValue(w[0]);
      r.type = w[2];
      if (w.size() >= 5) {
        r.symbol = w[4];
        if (w.size() >= 7)
          r.addend = (w[5] == "-" ? -1 : 1) * std::int64_t(hexValue(w[6]));
      } else if (w.size() == 4) {
        r.addend = std::int64_t(hexValue(w[3]));
      }
      dump.relocations[relocationSection].push_back(r);
    }
  }
  return dump;
}

std::string readelfSymbolType(unsigned type) {
  static const char *names[] = {"NOTYPE", "OBJECT", "FUNC",   "SECTION",
                                "FILE",   "COMMON", "TLS"};
  return type < std::size(names) ? names[type] : "?";
}
std::string readelfBinding(unsigned binding) {
  static const char *names[] = {"LOCAL", "GLOBAL", "WEAK"};
  if (binding == 10)
    return "UNIQUE";
  return binding < std::size(names) ? names[binding] : "?";
}
std::string readelfVisibility(unsigned visibility) {
  static const char *names[] = {"DEFAULT", "INTERNAL", "HIDDEN", "PROTECTED"};
  return names[visibility & 3];
}

struct ElfCase {
  const char *fixture;
  ObjectViewKind kind;
  std::uint16_t machine;
  bool withAddends;
};

// Printed by its fixture's name, so that the test names stay the same from
// build to build (without a printer the parameter prints as its bytes,
// pointers included).
void PrintTo(const ElfCase &c, std::ostream *os) { *os << c.fixture; }

class ElfAgainstReadelf : public ::testing::TestWithParam<ElfCase> {};

TEST_P(ElfAgainstReadelf, SectionsSymbolsAndRelocationsMatch) {
  const ElfCase &c = GetParam();
  Fixture fixture;
  if (!loadFixture(c.fixture, fixture))
    GTEST_SKIP() << "fixture " << c.fixture << " was not built (compiler missing)";
  auto opened = createElfObjectView(BufferRef(fixture.bytes, c.fixture), true);
  ASSERT_TRUE(opened) << describeError(opened.takeError());
  const ElfObjectView &view = **opened;
  ElfDump dump = parseReadelf(fixture.dump);

  // The input has what this test is about.
  ASSERT_EQ(view.kind(), c.kind);
  ASSERT_EQ(view.machine(), c.machine);
  ASSERT_GT(dump.sections.size(), 8u);
  ASSERT_GT(dump.symbols.size(), 10u);
  ASSERT_FALSE(dump.relocations.empty());
  bool sawCommon = false, sawWeak = false, sawTls = false;
  for (const DumpSymbol &s : dump.symbols) {
    sawCommon |= s.sectionIndex == "COM";
    sawWeak |= s.bind == "WEAK";
    sawTls |= s.type == "TLS";
  }
  EXPECT_TRUE(sawCommon && sawWeak && sawTls);

  // Sections.
  std::vector<ObjectSection> sections;
  for (ObjectSection s : test::collect(view.sections()))
    sections.push_back(s);
  ASSERT_EQ(sections.size(), dump.sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const DumpSection &expected = dump.sections[i];
    SCOPED_TRACE("section " + expected.name);
    ObjectSection s = sections[i];
    EXPECT_EQ(*view.sectionName(s), expected.name);
    EXPECT_EQ(view.sectionIndex(s), i);
    EXPECT_EQ(view.sectionAddress(s), expected.address);
    EXPECT_EQ(view.sectionFileOffset(s), expected.offset);
    EXPECT_EQ(view.sectionSize(s), expected.size);
    EXPECT_EQ(view.sectionAlignment(s), expected.align);
    ElfObjectView::SectionHeader header = view.sectionHeader(s);
    EXPECT_EQ(header.entrySize, expected.entrySize);
    EXPECT_EQ(header.link, expected.link);
    EXPECT_EQ(header.info, expected.info);
    std::string_view type = elfSectionTypeName(view.machine(), header.type);
    if (type != "Unknown") {
      EXPECT_EQ(type.substr(4), expected.type);
    }
    auto contents = view.sectionContents(s);
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->size(), expected.type == "NOBITS" ? 0 : expected.size);
  }

  // Symbols (readelf lists the null entry 0, the view starts at 1).
  std::vector<ObjectSymbol> symbols;
  for (ObjectSymbol s : test::collect(view.symbols()))
    symbols.push_back(s);
  ASSERT_EQ(symbols.size() + 1, dump.symbols.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const DumpSymbol &expected = dump.symbols[i + 1];
    SCOPED_TRACE("symbol " + expected.name);
    ObjectSymbol s = symbols[i];
    EXPECT_EQ(*view.symbolName(s), expected.name);
    EXPECT_EQ(view.symbolRawValue(s), expected.value);
    EXPECT_EQ(view.symbolSize(s), expected.size);
    EXPECT_EQ(readelfSymbolType(view.symbolType(s)), expected.type);
    EXPECT_EQ(readelfBinding(view.symbolBinding(s)), expected.bind);
    EXPECT_EQ(readelfVisibility(view.symbolOther(s)), expected.visibility);
    auto flags = view.symbolFlags(s);
    ASSERT_TRUE(flags);
    auto section = view.symbolSection(s);
    ASSERT_TRUE(section);
    if (expected.sectionIndex == "UND") {
      EXPECT_TRUE(hasFlag(*flags, ObjectSymbolFlags::Undefined));
      EXPECT_EQ(*section, view.sectionsEnd());
    } else if (expected.sectionIndex == "ABS") {
      EXPECT_TRUE(hasFlag(*flags, ObjectSymbolFlags::Absolute));
    } else if (expected.sectionIndex == "COM") {
      EXPECT_TRUE(hasFlag(*flags, ObjectSymbolFlags::Common));
      EXPECT_EQ(*view.symbolValue(s), expected.size);
    } else {
      ASSERT_NE(*section, view.sectionsEnd());
      EXPECT_EQ(std::to_string(view.sectionIndex(*section)), expected.sectionIndex);
      // Relocatable: sections sit at address 0, so the address is the value.
      EXPECT_EQ(*view.symbolAddress(s), expected.value);
    }
    EXPECT_EQ(hasFlag(*flags, ObjectSymbolFlags::Weak), expected.bind == "WEAK");
    EXPECT_EQ(hasFlag(*flags, ObjectSymbolFlags::Hidden),
              expected.visibility == "HIDDEN");
  }

  // Relocations.
  std::size_t tables = 0;
  for (ObjectSection s : sections) {
    auto target = view.relocatedSection(s);
    ASSERT_TRUE(target);
    if (*target == view.sectionsEnd())
      continue;
    ++tables;
    std::string name(*view.sectionName(s));
    SCOPED_TRACE("relocations of " + name);
    EXPECT_EQ(name, (c.withAddends ? ".rela" : ".rel") +
                        std::string(*view.sectionName(*target)));
    const std::vector<DumpRelocation> &expected = dump.relocations[name];
    std::size_t i = 0;
    for (ObjectRelocation r : test::collect(view.relocations(s))) {
      ASSERT_LT(i, expected.size());
      EXPECT_EQ(view.relocationOffset(r), expected[i].offset);
      std::string type;
      view.relocationTypeName(r, type);
      EXPECT_EQ(type, expected[i].type);
      ObjectSymbol symbol = view.relocationSymbol(r);
      std::string symbolName;
      if (symbol != view.symbolsEnd())
        symbolName = *view.symbolName(symbol);
      EXPECT_EQ(symbolName, expected[i].symbol);
      auto addend = view.relocationAddend(r);
      if (c.withAddends) {
        ASSERT_TRUE(addend);
        EXPECT_EQ(*addend, expected[i].addend.value_or(0));
      } else {
        EXPECT_EQ(test::facts(std::move(addend)).text, "Section is not SHT_RELA");
      }
      ++i;
    }
    EXPECT_EQ(i, expected.size());
  }
  EXPECT_EQ(tables, dump.relocations.size());
}

INSTANTIATE_TEST_SUITE_P(
    Compilers, ElfAgainstReadelf,
    ::testing::Values(ElfCase{"x86_64", ObjectViewKind::Elf64LE, 62, true},
                      ElfCase{"x86_64-pic", ObjectViewKind::Elf64LE, 62, true},
                      ElfCase{"i386", ObjectViewKind::Elf32LE, 3, false},
                      ElfCase{"aarch64", ObjectViewKind::Elf64LE, 183, true},
                      ElfCase{"aarch64_be", ObjectViewKind::Elf64BE, 183, true}),
    [](const ::testing::TestParamInfo<ElfCase> &info) {
      std::string name = info.param.fixture;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// --- What objdump says of COFF ---------------------------------------------

struct CoffDumpSection {
  std::uint64_t index;
  std::string name;
  std::uint64_t size, address, offset, align;
};
struct CoffDumpSymbol {
  std::uint64_t record;
  std::int64_t section;
  std::uint64_t type, storageClass, auxCount, value;
  std::string name;
};
struct CoffDump {
  std::string format;
  std::vector<CoffDumpSection> sections;
  std::vector<CoffDumpSymbol> symbols;
  std::map<std::string, std::vector<DumpRelocation>> relocations;
};

CoffDump parseObjdump(const std::string &text) {
  CoffDump dump;
  enum { None, Sections, Symbols, Relocations } part = None;
  std::string relocationSection;
  for (const std::string &line : lines(text)) {
    std::vector<std::string> w = words(line);
    if (w.empty())
      continue;
    if (line.find("file format ") != std::string::npos) {
      dump.format = w.back();
      continue;
    }
    if (line.starts_with("Sections:")) {
      part = Sections;
      continue;
    }
    if (line.starts_with("SYMBOL TABLE:")) {
      part = Symbols;
      continue;
    }
    if (line.starts_with("RELOCATION RECORDS FOR [")) {
      part = Relocations;
      relocationSection = line.substr(24, line.find(']') - 24);
      continue;
    }
    if (part == Sections && w.size() == 7 && isHex(w[2]) && w[6].starts_with("2**")) {
      dump.sections.push_back({std::stoull(w[0]), w[1], hexValue(w[2]),
                               hexValue(w[3]), hexValue(w[5]),
                               std::uint64_t(1) << std::stoull(w[6].substr(3))});
    } else if (part == Symbols && line.starts_with("[")) {
      CoffDumpSymbol s;
      unsigned long long record, type, storage, aux, value;
      long long section;
      unsigned flags;
      int consumed = 0;
      if (std::sscanf(line.c_str(),
                      "[%llu](sec %lld)(fl 0x%x)(ty %llx)(scl %llu) (nx %llu) "
                      "0x%llx %n",
                      &record, &section, &flags, &type, &storage, &aux, &value,
                      &consumed) < 7)
        continue;
      s.record = record;
      s.section = section;
      s.type = type;
      s.storageClass = storage;
      s.auxCount = aux;
      s.value = value;
      s.name = line.substr(std::size_t(consumed));
      dump.symbols.push_back(s);
    } else if (part == Relocations && isHex(w[0]) && w.size() >= 3) {
      // objdump appends an implicit addend to the name ("name-0x...4").
      std::string symbol = w[2];
      std::size_t sign = symbol.find_first_of("+-", 1);
      if (sign != std::string::npos && symbol.compare(sign + 1, 2, "0x") == 0)
        symbol.resize(sign);
      dump.relocations[relocationSection].push_back({hexValue(w[0]), w[1], symbol, {}});
    }
  }
  return dump;
}

struct CoffCase {
  const char *fixture;
  bool bigObject;
  const char *objdumpFormat;
};

void PrintTo(const CoffCase &c, std::ostream *os) { *os << c.fixture; }

class CoffAgainstObjdump : public ::testing::TestWithParam<CoffCase> {};

TEST_P(CoffAgainstObjdump, SectionsSymbolsAndRelocationsMatch) {
  const CoffCase &c = GetParam();
  Fixture fixture;
  if (!loadFixture(c.fixture, fixture))
    GTEST_SKIP() << "fixture " << c.fixture << " was not built (compiler missing)";
  auto opened = createCoffObjectView(BufferRef(fixture.bytes, c.fixture));
  ASSERT_TRUE(opened) << describeError(opened.takeError());
  const CoffObjectView &view = **opened;
  CoffDump dump = parseObjdump(fixture.dump);

  ASSERT_EQ(dump.format, c.objdumpFormat);
  ASSERT_EQ(view.isBigObject(), c.bigObject);
  ASSERT_EQ(view.machine(), 0x8664);
  ASSERT_GT(dump.sections.size(), 5u);
  ASSERT_GT(dump.symbols.size(), 10u);
  bool sawLongName = false, sawWeakExternal = false, sawCommon = false;

  std::vector<ObjectSection> sections;
  for (ObjectSection s : test::collect(view.sections()))
    sections.push_back(s);
  ASSERT_EQ(sections.size(), dump.sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const CoffDumpSection &expected = dump.sections[i];
    SCOPED_TRACE("section " + expected.name);
    ObjectSection s = sections[i];
    EXPECT_EQ(view.sectionIndex(s), expected.index);
    EXPECT_EQ(*view.sectionName(s), expected.name);
    sawLongName |= expected.name.size() > 8;
    EXPECT_EQ(view.sectionSize(s), expected.size);
    EXPECT_EQ(view.sectionAddress(s), expected.address);
    EXPECT_EQ(view.sectionAlignment(s), expected.align);
    auto contents = view.sectionContents(s);
    ASSERT_TRUE(contents);
    if (expected.offset == 0)
      EXPECT_TRUE(contents->empty());
    else
      EXPECT_EQ(std::uint64_t(contents->data() - fixture.bytes.data()),
                expected.offset);
  }

  std::uint64_t recordSize = c.bigObject ? 20 : 18;
  std::vector<ObjectSymbol> symbols;
  for (ObjectSymbol s : test::collect(view.symbols()))
    symbols.push_back(s);
  ASSERT_EQ(symbols.size(), dump.symbols.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const CoffDumpSymbol &expected = dump.symbols[i];
    SCOPED_TRACE("symbol " + expected.name);
    ObjectSymbol s = symbols[i];
    EXPECT_EQ((s.raw() - view.symbolsBegin().raw()) / recordSize, expected.record);
    // objdump names a file record by the file name in its auxiliary records.
    EXPECT_EQ(*view.symbolName(s),
              expected.storageClass == 103 ? ".file" : expected.name);
    EXPECT_EQ(view.symbolSectionNumber(s), expected.section);
    EXPECT_EQ(view.symbolType(s), expected.type);
    EXPECT_EQ(view.symbolStorageClass(s), expected.storageClass);
    EXPECT_EQ(view.symbolAuxCount(s), expected.auxCount);
    EXPECT_EQ(view.symbolRawValue(s), expected.value);
    auto flags = view.symbolFlags(s);
    ASSERT_TRUE(flags);
    auto section = view.symbolSection(s);
    ASSERT_TRUE(section);
    if (expected.section > 0)
      EXPECT_EQ(view.sectionIndex(*section) + 1, std::uint64_t(expected.section));
    else
      EXPECT_EQ(*section, view.sectionsEnd());
    sawWeakExternal |= hasFlag(*flags, ObjectSymbolFlags::Weak);
    sawCommon |= hasFlag(*flags, ObjectSymbolFlags::Common);
    if (expected.storageClass == 2 && expected.section == 0) {
      EXPECT_TRUE(hasFlag(*flags, expected.value ? ObjectSymbolFlags::Common
                                                 : ObjectSymbolFlags::Undefined));
    }
  }
  EXPECT_TRUE(sawLongName && sawWeakExternal);
  if (!c.bigObject) {
    EXPECT_TRUE(sawCommon);
  }

  std::size_t tables = 0;
  for (ObjectSection s : sections) {
    ASSERT_EQ(*view.relocatedSection(s), s);
    if (view.relocations(s).empty())
      continue;
    ++tables;
    std::string name(*view.sectionName(s));
    SCOPED_TRACE("relocations of " + name);
    const std::vector<DumpRelocation> &expected = dump.relocations[name];
    std::size_t i = 0;
    for (ObjectRelocation r : test::collect(view.relocations(s))) {
      ASSERT_LT(i, expected.size());
      EXPECT_EQ(view.relocationOffset(r), expected[i].offset);
      std::string type;
      view.relocationTypeName(r, type);
      EXPECT_EQ(type, expected[i].type);
      ObjectSymbol symbol = view.relocationSymbol(r);
      ASSERT_NE(symbol, view.symbolsEnd());
      EXPECT_EQ(*view.symbolName(symbol), expected[i].symbol);
      ++i;
    }
    EXPECT_EQ(i, expected.size());
  }
  EXPECT_EQ(tables, dump.relocations.size());
}

INSTANTIATE_TEST_SUITE_P(
    MinGW, CoffAgainstObjdump,
    ::testing::Values(CoffCase{"coff-x86_64", false, "pe-x86-64"},
                      CoffCase{"coff-bigobj", true, "pe-bigobj-x86-64"}),
    [](const ::testing::TestParamInfo<CoffCase> &info) {
      std::string name = info.param.fixture;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

} // namespace
} // namespace vexa
