// The COFF reader on hand-made objects and images: headers, symbols, names,
// relocations, directories, and the malformed inputs with their errors.

#include "object/CoffObjectView.h"
#include "support/OutputStream.h"

#include "ObjectFixtures.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <thread>

namespace vexa {
namespace {

using test::Bytes;
using test::CoffFile;
using test::CoffSectionSpec;
using test::CoffSymbolSpec;
using test::Directory;
using test::facts;
using test::makeImage;

std::unique_ptr<CoffObjectView> open(const Bytes &bytes) {
  auto view = createCoffObjectView(BufferRef(bytes));
  EXPECT_TRUE(view) << describeError(view.takeError());
  return view ? std::move(*view) : nullptr;
}

std::vector<ObjectSymbol> symbolsOf(const ObjectView &view) {
  std::vector<ObjectSymbol> list;
  for (ObjectSymbol s : test::collect(view.symbols()))
    list.push_back(s);
  return list;
}

std::vector<ObjectSection> sectionsOf(const ObjectView &view) {
  std::vector<ObjectSection> list;
  for (ObjectSection s : test::collect(view.sections()))
    list.push_back(s);
  return list;
}

// A typical small object: code with two relocations, data, a file record,
// a section definition, defined, undefined and common symbols.
CoffFile sampleObject() {
  CoffFile file;
  CoffSectionSpec text{".text", 0x60500020, Bytes(16, 0x90), {}, 0, 0};
  text.relocations = {{4, 5, 4}, {10, 4, 1}};
  CoffSectionSpec data{".data", 0xC0300040, Bytes{1, 2, 3, 4}, {}, 0, 0};
  CoffSectionSpec bss{".bss", 0xC0300080, {}, {}, 0, 0};
  file.sections = {text, data, bss};
  file.symbols = {
      {"a.c", 0, -2, 0, 103, {Bytes(18, 'x')}},
      {".text", 0, 1, 0, 3, {Bytes(18, 0)}},
      {"main", 0, 1, 0x20, 2, {}},
      {"counter", 2, 2, 0, 2, {}},
      {"a_very_long_symbol_name", 0, 0, 0x20, 2, {}},
      {"common", 24, 0, 0, 2, {}},
      {"absolute", 7, -1, 0, 3, {}},
  };
  return file;
}

TEST(CoffReaderTest, HeaderSizes) {
  EXPECT_EQ(facts(createCoffObjectView(BufferRef(Bytes(19, 0)))).text,
            test::truncatedText());
  auto view = open(Bytes(20, 0));
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->sections().empty());
  EXPECT_TRUE(view->symbols().empty());
  EXPECT_TRUE(view->isRelocatableObject());
  EXPECT_EQ(view->formatName(), "COFF-<unknown arch>");
}

TEST(CoffReaderTest, SampleObjectSectionsSymbolsAndRelocations) {
  Bytes bytes = sampleObject().build().bytes;
  auto view = open(bytes);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->formatName(), "COFF-x86-64");
  EXPECT_EQ(view->architecture(), ArchKind::X86_64);
  EXPECT_EQ(view->bytesInAddress(), 8);
  EXPECT_EQ(view->makeTriple().arch(), ArchKind::X86_64);

  auto sections = sectionsOf(*view);
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(*view->sectionName(sections[0]), ".text");
  EXPECT_EQ(view->sectionIndex(sections[2]), 2u);
  EXPECT_EQ(view->sectionSize(sections[0]), 16u);
  EXPECT_EQ(view->sectionContents(sections[1])->size(), 4u);
  EXPECT_EQ((*view->sectionContents(sections[1]))[3], 4);
  EXPECT_TRUE(view->isSectionText(sections[0]));
  EXPECT_TRUE(view->isSectionData(sections[1]));
  EXPECT_TRUE(view->isSectionZeroFill(sections[2]));
  EXPECT_TRUE(view->isSectionVirtual(sections[2]));
  EXPECT_TRUE(view->sectionContents(sections[2])->empty());
  EXPECT_TRUE(sections[0] < sections[1]);
  // Auxiliary records are skipped in the entries as in the symbols.
  EXPECT_EQ(test::expectEntriesMatchQueries(*view).size(), 7u);

  std::vector<std::pair<std::uint64_t, std::string>> relocations;
  for (ObjectRelocation r : test::collect(view->relocations(sections[0]))) {
    std::string name;
    view->relocationTypeName(r, name);
    auto symbolName = view->symbolName(view->relocationSymbol(r));
    relocations.push_back({view->relocationOffset(r), name + " " + std::string(*symbolName)});
  }
  ASSERT_EQ(relocations.size(), 2u);
  EXPECT_EQ(relocations[0].first, 4u);
  EXPECT_EQ(relocations[0].second, "IMAGE_REL_AMD64_REL32 counter");
  EXPECT_EQ(relocations[1].second, "IMAGE_REL_AMD64_ADDR64 main");
  EXPECT_EQ(*view->relocatedSection(sections[0]), sections[0]);

  struct Expected {
    std::string name;
    ObjectSymbolFlags flags;
    ObjectSymbolKind kind;
    std::uint64_t value;
  } expected[] = {
      {"a.c", ObjectSymbolFlags::FormatSpecific, ObjectSymbolKind::File, 0},
      {".text", ObjectSymbolFlags::FormatSpecific, ObjectSymbolKind::Debug, 0},
      {"main", ObjectSymbolFlags::Global, ObjectSymbolKind::Function, 0},
      {"counter", ObjectSymbolFlags::Global, ObjectSymbolKind::Data, 2},
      {"a_very_long_symbol_name",
       ObjectSymbolFlags::Global | ObjectSymbolFlags::Undefined,
       ObjectSymbolKind::Function, 0},
      {"common", ObjectSymbolFlags::Global | ObjectSymbolFlags::Common,
       ObjectSymbolKind::Data, 24},
      {"absolute", ObjectSymbolFlags::Absolute, ObjectSymbolKind::Other, 7},
  };
  auto symbols = symbolsOf(*view);
  ASSERT_EQ(symbols.size(), std::size(expected));
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(*view->symbolName(symbols[i]), expected[i].name);
    EXPECT_EQ(std::uint32_t(*view->symbolFlags(symbols[i])),
              std::uint32_t(expected[i].flags));
    EXPECT_EQ(int(*view->symbolKind(symbols[i])), int(expected[i].kind));
    EXPECT_EQ(*view->symbolValue(symbols[i]), expected[i].value);
  }
  EXPECT_EQ(*view->symbolSection(symbols[3]), sections[1]);
  EXPECT_EQ(*view->symbolSection(symbols[4]), view->sectionsEnd());
  std::string printed;
  StringOutputStream os(printed);
  EXPECT_FALSE(view->printSymbolName(os, symbols[4]));
  EXPECT_EQ(printed, "a_very_long_symbol_name");
  EXPECT_EQ(*view->symbolSection(symbols[6]), view->sectionsEnd());
}

TEST(CoffReaderTest, BigObjectAndImportLibraryHeaders) {
  CoffFile file = sampleObject();
  file.bigObject = true;
  file.symbols[1].aux = {Bytes(20, 0)};
  file.symbols[0].aux = {Bytes(20, 'x')};
  Bytes bytes = file.build().bytes;
  auto view = open(bytes);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->isBigObject());
  EXPECT_EQ(view->machine(), 0x8664);
  EXPECT_EQ(test::countOf(view->sections()), 3u);
  auto symbols = symbolsOf(*view);
  ASSERT_EQ(symbols.size(), 7u);
  EXPECT_EQ(*view->symbolName(symbols[6]), "absolute");
  EXPECT_EQ(view->symbolSectionNumber(symbols[6]), -1);
  EXPECT_EQ(*view->symbolSection(symbols[3]), sectionsOf(*view)[1]);

  // Version 1 is read as an ordinary header whose 0xFFFF section count makes
  // it an import library; so is a header without the class identifier.
  Bytes version1 = bytes;
  test::patch(version1, 4, 1, 2);
  Bytes noClass = bytes;
  noClass[12] ^= 0xFF;
  for (const Bytes &stub : {version1, noClass}) {
    auto library = open(stub);
    ASSERT_TRUE(library);
    EXPECT_TRUE(library->isImportLibrary());
    EXPECT_TRUE(library->sections().empty());
    EXPECT_TRUE(library->symbols().empty());
  }
}

TEST(CoffReaderTest, SixteenBitSectionNumbersWiden) {
  struct Case {
    std::uint16_t raw;
    std::int32_t number;
  } cases[] = {{0, 0}, {1, 1}, {0xFEFF, 0xFEFF}, {0xFF00, -256},
               {0xFFFE, -2}, {0xFFFF, -1}};
  for (const Case &c : cases) {
    CoffFile file;
    file.symbols = {{"s", 0, c.raw, 0, 3, {}}};
    Bytes bytes = file.build().bytes;
    auto view = open(bytes);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->symbolSectionNumber(view->symbolsBegin()), c.number) << c.raw;
  }
}

TEST(CoffReaderTest, StringTableSizes) {
  // A long symbol name at offset 4, then the table's size field is rewritten.
  CoffFile file;
  file.symbols = {{"long_name_here", 0, 0, 0, 2, {}}};
  auto layout = file.build();
  struct Case {
    std::uint32_t size;
    std::uint32_t offset;
    std::string expected; // the name, or the failure text
    bool symbolsLeft;
  } cases[] = {
      {0, 4, test::malformedText(), true},
      {1, 4, test::malformedText(), true},
      {4, 4, test::malformedText(), true},
      {19, 4, "long_name_here", true},
      {19, 19, test::truncatedText(), true},
      {19, 18, "", true},
      {200, 4, "", false}, // the table would leave the buffer
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    Bytes bytes = layout.bytes;
    test::patch(bytes, layout.stringTable, c.size, 4);
    test::patch(bytes, layout.symbolTable + 4, c.offset, 4);
    auto view = open(bytes);
    ASSERT_TRUE(view);
    ASSERT_EQ(!view->symbols().empty(), c.symbolsLeft);
    if (!c.symbolsLeft)
      continue;
    auto name = view->symbolName(view->symbolsBegin());
    std::vector<SymbolEntry> entries = test::expectEntriesMatchQueries(*view);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(bool(entries[0].failed & SymbolEntry::NameFailed), !name);
    if (name)
      EXPECT_EQ(*name, c.expected);
    else
      EXPECT_EQ(facts(std::move(name)).text, c.expected);
  }

  // Size 8 with "abc\0" at offset 4: offset 4 is the text, offset 8 is past.
  Bytes eight = layout.bytes;
  test::patch(eight, layout.stringTable, 8, 4);
  test::patch(eight, layout.stringTable + 4, 0x00636261, 4);
  auto view = open(eight);
  ASSERT_TRUE(view);
  EXPECT_EQ(*view->stringAt(4), "abc");
  EXPECT_EQ(facts(view->stringAt(8)).text, test::truncatedText());

  // A five-byte table whose last byte is not NUL leaves no symbols at all.
  Bytes five = layout.bytes;
  test::patch(five, layout.stringTable, 5, 4);
  five[layout.stringTable + 4] = 'x';
  view = open(five);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->symbols().empty());
  EXPECT_EQ(view->symbolCount(), 0u);
}

TEST(CoffReaderTest, SectionNames) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"/4", "long_section_name"},
      {"//AAAAAE", "long_section_name"},
      {"//", "\x16"}, // offset 0: the size field (22), read as text
      {"/", "invalid section name"},
      {"/4x", "invalid section name"},
      {"//A*", "invalid section name"},
      {"//zzzzzz", "invalid section name"}, // 36 bits
      {"/9999999", test::truncatedText()},
      {"/1000", test::truncatedText()},
      {"abcdefgh", "abcdefgh"},
      {std::string("ab\0\0\0\0\0h", 8), std::string("ab\0\0\0\0\0h", 8)},
      {std::string("ab\0\0cd\0\0", 8), "ab"},
      {".text", ".text"},
  };
  CoffFile file;
  file.sections = {{"placeholder", 0x40, {}, {}, 0, 0}};
  file.symbols = {};
  auto layout = file.build();
  // The builder stored "long_section_name"... rewrite the string table.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = layout.bytes;
    std::string strings = std::string(4, '\0') + "long_section_name";
    strings.push_back('\0');
    bytes.resize(layout.stringTable);
    bytes.insert(bytes.end(), strings.begin(), strings.end());
    test::patch(bytes, layout.stringTable, strings.size(), 4);
    std::string name = c.name.substr(0, 8);
    name.resize(8, '\0');
    for (std::size_t i = 0; i < 8; ++i)
      bytes[layout.sectionTable + i] = std::uint8_t(name[i]);
    auto view = open(bytes);
    ASSERT_TRUE(view);
    auto result = view->sectionName(view->sectionsBegin());
    if (result)
      EXPECT_EQ(*result, c.expected);
    else
      EXPECT_EQ(facts(std::move(result)).text, c.expected);
  }
}

TEST(CoffReaderTest, SectionAlignment) {
  struct Case {
    std::uint32_t characteristics;
    std::uint64_t alignment;
  } cases[] = {
      {0x00500000, 16}, {0x00100000, 1}, {0, 16}, {0x00500008, 1},
      {0x00E00000, 8192}, {0x00F00000, 16384}, {0x8, 1},
  };
  for (const Case &c : cases) {
    CoffFile file;
    file.sections = {{".s", c.characteristics, {}, {}, 0, 0}};
    Bytes bytes = file.build().bytes;
    auto view = open(bytes);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->sectionAlignment(view->sectionsBegin()), c.alignment)
        << std::hex << c.characteristics;
  }
}

TEST(CoffReaderTest, CommonSymbolAlignment) {
  struct Case {
    std::uint32_t value;
    std::uint32_t alignment;
  } cases[] = {{24, 32}, {100, 32}, {3, 4}, {0, 0}, {1, 1}, {16, 16}};
  for (const Case &c : cases) {
    CoffFile file;
    file.symbols = {{"c", c.value, 0, 0, 2, {}}};
    Bytes bytes = file.build().bytes;
    auto view = open(bytes);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->symbolAlignment(view->symbolsBegin()), c.alignment) << c.value;
  }
}

TEST(CoffReaderTest, WeakExternals) {
  using F = ObjectSymbolFlags;
  struct Case {
    std::uint32_t characteristics;
    ObjectSymbolFlags flags;
  } cases[] = {
      {3, F::Global | F::Weak},
      {2, F::Global | F::Weak | F::Undefined},
      {1, F::Global | F::Weak | F::Undefined},
  };
  for (const Case &c : cases) {
    CoffFile file;
    file.symbols = {{"target", 0, 1, 0, 2, {}},
                    {"weak", 0, 0, 0, 105, {test::weakExternalAux(0, c.characteristics)}}};
    file.sections = {{".text", 0x60000020, Bytes(4, 0), {}, 0, 0}};
    Bytes bytes = file.build().bytes;
    auto view = open(bytes);
    ASSERT_TRUE(view);
    auto symbols = symbolsOf(*view);
    ASSERT_EQ(symbols.size(), 2u);
    EXPECT_EQ(std::uint32_t(*view->symbolFlags(symbols[1])), std::uint32_t(c.flags))
        << c.characteristics;
    EXPECT_EQ(*view->symbolKind(symbols[1]), ObjectSymbolKind::Unknown);
  }

  // A weak external that claims an auxiliary record but is the last record
  // of the table: nothing past the table is read, and it is not weak.
  CoffFile file;
  file.symbols = {{"weak", 0, 0, 0, 105, {}}};
  auto layout = file.build();
  Bytes bytes = layout.bytes;
  bytes[layout.symbolTable + 17] = 1;
  auto view = open(bytes);
  ASSERT_TRUE(view);
  auto symbols = symbolsOf(*view);
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(std::uint32_t(*view->symbolFlags(symbols[0])),
            std::uint32_t(ObjectSymbolFlags::Global));
  EXPECT_TRUE(view->symbolAuxRecords(symbols[0]).empty());
}

TEST(CoffReaderTest, ExtendedRelocationCount) {
  CoffFile file;
  CoffSectionSpec text{".text", 0x60000020 | 0x1000000, Bytes(16, 0), {}, 0, 0};
  // The first record carries the count (4 = itself plus three).
  text.relocations = {{4, 0, 0}, {1, 0, 4}, {2, 0, 4}, {3, 0, 4}};
  file.sections = {text};
  file.symbols = {{"s", 0, 1, 0, 2, {}}};
  auto layout = file.build();
  Bytes bytes = layout.bytes;
  test::patch(bytes, layout.sectionTable + 32, 0xFFFF, 2);
  auto view = open(bytes);
  ASSERT_TRUE(view);
  std::vector<std::uint64_t> offsets;
  for (ObjectRelocation r : test::collect(view->relocations(view->sectionsBegin())))
    offsets.push_back(view->relocationOffset(r));
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{1, 2, 3}));

  // A count of 0 in the first record means no relocations, not 2^32 - 1.
  Bytes zero = bytes;
  test::patch(zero, layout.relocationTables[0], 0, 4);
  view = open(zero);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->relocations(view->sectionsBegin()).empty());
  EXPECT_TRUE(view->relocatedSection(view->sectionsBegin()));

  // A count beyond the buffer: no relocations, and the table is reported.
  Bytes huge = bytes;
  test::patch(huge, layout.relocationTables[0], 1000000, 4);
  view = open(huge);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->relocations(view->sectionsBegin()).empty());
  EXPECT_EQ(facts(view->relocatedSection(view->sectionsBegin())).text,
            test::truncatedText());
}

TEST(CoffReaderTest, RelocationTableProblems) {
  CoffFile file;
  CoffSectionSpec text{".text", 0x60000020, Bytes(16, 0), {{0, 0, 4}, {4, 99, 4}}, 0, 0};
  file.sections = {text};
  file.symbols = {{"s", 0, 1, 0, 2, {}}};
  auto layout = file.build();

  auto view = open(layout.bytes);
  ASSERT_TRUE(view);
  auto relocations = view->relocations(view->sectionsBegin());
  ASSERT_EQ(test::countOf(relocations), 2u);
  // An index past the symbol table names no symbol.
  auto second = view->nextRelocation(view->relocationsBegin(view->sectionsBegin()));
  EXPECT_EQ(view->relocationSymbol(second), view->symbolsEnd());

  struct Case {
    const char *what;
    std::size_t offset;
    std::uint64_t value;
    unsigned width;
    std::string error;
  } cases[] = {
      {"count past the buffer", layout.sectionTable + 32, 0xFFF0, 2,
       test::truncatedText()},
      {"pointer past the buffer", layout.sectionTable + 24, 0xFFFFFFF0u, 4,
       test::truncatedText()},
      {"section with an address", layout.sectionTable + 12, 0x1000, 4,
       "Sections with relocations should have an address of 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = layout.bytes;
    test::patch(bytes, c.offset, c.value, c.width);
    auto broken = open(bytes);
    ASSERT_TRUE(broken);
    EXPECT_TRUE(broken->relocations(broken->sectionsBegin()).empty());
    auto failure = facts(broken->relocatedSection(broken->sectionsBegin()));
    EXPECT_EQ(failure.text, c.error);
    EXPECT_TRUE(failure.objectCategory);
  }

  // No symbol table: every relocation names the end of symbols.
  Bytes noSymbols = layout.bytes;
  test::patch(noSymbols, 8, 0, 4);
  view = open(noSymbols);
  ASSERT_TRUE(view);
  for (ObjectRelocation r : test::collect(view->relocations(view->sectionsBegin())))
    EXPECT_EQ(view->relocationSymbol(r), view->symbolsEnd());
}

TEST(CoffReaderTest, RelocationTypeNamesAndMachines) {
  struct Case {
    std::uint16_t machine;
    std::uint16_t type;
    const char *name;
    const char *format;
    ArchKind arch;
    unsigned addressBytes;
  } cases[] = {
      {0x8664, 4, "IMAGE_REL_AMD64_REL32", "COFF-x86-64", ArchKind::X86_64, 8},
      {0x8664, 16, "IMAGE_REL_AMD64_SSPAN32", "COFF-x86-64", ArchKind::X86_64, 8},
      {0x8664, 17, "Unknown", "COFF-x86-64", ArchKind::X86_64, 8},
      {0x14C, 20, "IMAGE_REL_I386_REL32", "COFF-i386", ArchKind::I386, 4},
      {0x14C, 3, "Unknown", "COFF-i386", ArchKind::I386, 4},
      {0x1C4, 22, "IMAGE_REL_ARM_PAIR", "COFF-ARM", ArchKind::Thumb, 4},
      {0xAA64, 17, "IMAGE_REL_ARM64_REL32", "COFF-ARM64", ArchKind::Aarch64, 8},
      {0x1234, 1, "Unknown", "COFF-<unknown arch>", ArchKind::Unknown, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CoffFile file;
    file.machine = c.machine;
    file.sections = {{".text", 0x60000020, Bytes(4, 0), {{0, 0, c.type}}, 0, 0}};
    Bytes bytes = file.build().bytes;
    auto view = open(bytes);
    ASSERT_TRUE(view);
    std::string name;
    view->relocationTypeName(view->relocationsBegin(view->sectionsBegin()), name);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(view->formatName(), c.format);
    EXPECT_EQ(view->architecture(), c.arch);
    EXPECT_EQ(view->bytesInAddress(), c.addressBytes);
  }
  CoffFile thumb;
  thumb.machine = 0x1C4;
  Bytes bytes = thumb.build().bytes;
  EXPECT_EQ(open(bytes)->makeTriple().str(), "thumbv7-windows");
}

// --- Images ----------------------------------------------------------------

TEST(CoffReaderTest, ImagesRecordHeadersAndDirectories) {
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus);
    Bytes bytes = makeImage(plus, {{1, 0x1000, 0x28},
                                   {13, 0x1040, 0x40},
                                   {6, 0x1080, 56},
                                   {9, 0x10C0, plus ? 40u : 24u}});
    auto view = open(bytes);
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->isRelocatableObject());
    EXPECT_EQ(view->isPe32Plus(), plus);
    std::uint64_t base = plus ? 0x140000000ull : 0x400000;
    EXPECT_EQ(view->imageBase(), base);
    ObjectSection text = view->sectionsBegin();
    EXPECT_EQ(view->sectionAddress(text), base + 0x1000);
    EXPECT_EQ(view->sectionSize(text), 0x180u); // the smaller of the two sizes
    EXPECT_EQ(*view->startAddress(), plus ? 0u : 0x1010u);
    ASSERT_TRUE(view->importDirectory());
    EXPECT_EQ(view->directoryBytes(*view->importDirectory())->size(), 0x28u);
    EXPECT_EQ(view->delayImportCount(), 1u);
    ASSERT_TRUE(view->debugDirectory());
    EXPECT_EQ(view->debugDirectory()->size, 56u);
    EXPECT_TRUE(view->tlsDirectory());
    EXPECT_FALSE(view->exportDirectory());
  }
}

TEST(CoffReaderTest, MalformedImages) {
  Bytes good = makeImage(true, {});
  struct Case {
    const char *what;
    Bytes bytes;
    std::string error;
  };
  std::vector<Case> cases;
  auto patched = [&](std::size_t offset, std::uint64_t value, unsigned width) {
    Bytes bytes = good;
    test::patch(bytes, offset, value, width);
    return bytes;
  };
  cases.push_back({"wrong signature", patched(64, 0x4551, 4), test::malformedText()});
  // An offset that leaves the buffer is a broken header, not a short file.
  cases.push_back({"signature offset past the end", patched(60, 0xFFFFFFFE, 4),
                   test::malformedText()});
  cases.push_back({"signature offset just short", patched(60, good.size() - 3, 4),
                   test::malformedText()});
  cases.push_back({"unknown magic", patched(88, 0x10C, 2), test::malformedText()});
  cases.push_back({"directory count past the end", patched(88 + 108, 0x10000000, 4),
                   test::truncatedText()});
  Bytes shortPlus(good.begin(), good.begin() + 88 + 100);
  cases.push_back({"PE32+ header cut between 96 and 112 bytes", shortPlus,
                   test::truncatedText()});
  Bytes shortFileHeader(good.begin(), good.begin() + 80);
  cases.push_back({"file header cut", shortFileHeader, test::truncatedText()});
  cases.push_back({"directory outside every section",
                   makeImage(true, {{0, 0x9000, 8}}), test::malformedText()});
  cases.push_back({"import table past the end",
                   makeImage(true, {{1, 0x1000, 0x10000}}), test::truncatedText()});
  cases.push_back({"debug directory size", makeImage(true, {{6, 0x1000, 30}}),
                   test::malformedText()});
  cases.push_back({"TLS size PE32+", makeImage(true, {{9, 0x1000, 24}}),
                   "TLS Directory size (24) is not the expected size (40)."});
  cases.push_back({"TLS size PE32", makeImage(false, {{9, 0x1000, 40}}),
                   "TLS Directory size (40) is not the expected size (24)."});
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto failure = facts(createCoffObjectView(BufferRef(c.bytes)));
    EXPECT_EQ(failure.text, c.error);
    EXPECT_TRUE(failure.objectCategory);
    EXPECT_EQ(failure.code, c.error == test::truncatedText() ? 4 : 3);
  }

  // A delay-import directory smaller than one entry holds none.
  Bytes small = makeImage(true, {{13, 0x1000, 16}});
  auto view = open(small);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->delayImportCount(), 0u);
  // Directory ranges are checked when their bytes are asked for.
  Bytes wide = makeImage(true, {{0, 0x1000, 0x100000}});
  view = open(wide);
  ASSERT_TRUE(view);
  EXPECT_EQ(facts(view->directoryBytes(*view->exportDirectory())).text,
            test::truncatedText());
}

TEST(CoffReaderTest, MalformedObjects) {
  auto layout = sampleObject().build();
  struct Case {
    const char *what;
    std::size_t offset;
    std::uint64_t value;
    unsigned width;
    std::string error;
  } cases[] = {
      {"section count past the end", 2, 0x4000, 2, test::truncatedText()},
      {"optional header size past the end", 16, 0xFFFF, 2, test::truncatedText()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = layout.bytes;
    test::patch(bytes, c.offset, c.value, c.width);
    EXPECT_EQ(facts(createCoffObjectView(BufferRef(bytes))).text, c.error);
  }

  // Symbol tables that do not fit are dropped: the object keeps its
  // sections and has no symbols.
  struct SymbolCase {
    const char *what;
    std::size_t offset;
    std::uint64_t value;
  } symbolCases[] = {
      {"symbol pointer past the end", 8, 0xFFFFFFF0u},
      {"symbol count past the end", 12, 0x10000000u},
      {"symbol count wrapping 32 bits", 12, 0xFFFFFFFFu},
  };
  for (const SymbolCase &c : symbolCases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = layout.bytes;
    test::patch(bytes, c.offset, c.value, 4);
    auto view = open(bytes);
    ASSERT_TRUE(view);
    EXPECT_EQ(test::countOf(view->sections()), 3u);
    EXPECT_TRUE(view->symbols().empty());
    for (ObjectRelocation r : test::collect(view->relocations(view->sectionsBegin())))
      EXPECT_EQ(view->relocationSymbol(r), view->symbolsEnd());
  }

  // Section numbers past the table.
  Bytes bytes = layout.bytes;
  std::size_t mainRecord = layout.symbolTable + 18 * 4;
  test::patch(bytes, mainRecord + 12, 9, 2);
  auto view = open(bytes);
  ASSERT_TRUE(view);
  auto symbols = symbolsOf(*view);
  EXPECT_EQ(facts(view->symbolSection(symbols[2])).text, test::malformedText());
  EXPECT_EQ(facts(view->symbolAddress(symbols[2])).text, test::malformedText());

  // Section contents past the end.
  bytes = layout.bytes;
  test::patch(bytes, layout.sectionTable + 16, 0x7FFFFFFF, 4);
  view = open(bytes);
  ASSERT_TRUE(view);
  EXPECT_EQ(facts(view->sectionContents(view->sectionsBegin())).text,
            test::truncatedText());
}

TEST(CoffReaderTest, SymbolAddressesAddTheSectionAddress) {
  CoffFile file;
  file.sections = {{".text", 0x60000020, Bytes(16, 0), {}, 0, 0},
                   {".data", 0xC0000040, Bytes(16, 0), {}, 0x2000, 0}};
  file.symbols = {{"f", 4, 2, 0, 2, {}}, {"u", 0, 0, 0, 2, {}}};
  Bytes bytes = file.build().bytes;
  auto view = open(bytes);
  ASSERT_TRUE(view);
  auto symbols = symbolsOf(*view);
  EXPECT_EQ(*view->symbolAddress(symbols[0]), 0x2004u);
  EXPECT_EQ(*view->symbolAddress(symbols[1]), 0u);
  EXPECT_EQ(view->mapDebugSectionName("eh_fram"), "eh_frame");
  EXPECT_EQ(view->mapDebugSectionName(".debug"), ".debug");
}

TEST(CoffReaderTest, ConcurrentReaders) {
  Bytes bytes = sampleObject().build().bytes;
  auto view = open(bytes);
  ASSERT_TRUE(view);
  std::vector<std::thread> threads;
  std::vector<std::size_t> totals(8);
  for (std::size_t t = 0; t < totals.size(); ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round)
        for (ObjectSymbol s : test::collect(view->symbols()))
          if (auto name = view->symbolName(s))
            totals[t] += name->size();
    });
  for (std::thread &thread : threads)
    thread.join();
  for (std::size_t total : totals)
    EXPECT_EQ(total, totals[0]);
}

} // namespace
} // namespace vexa
