// The ELF reader on hand-made files in all four layouts: the header and
// section-table checks in their order, names, symbols, relocations, and the
// malformed inputs with their exact messages.

#include "object/ElfObjectView.h"
#include "support/OutputStream.h"

#include "ObjectFixtures.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <thread>

namespace vexa {
namespace {

using test::Bytes;
using test::ElfFile;
using test::ElfSectionSpec;
using test::ElfSymbolSpec;
using test::facts;

// Section indexes of the sample file.
enum : unsigned {
  // The fixture puts the null section at index 0 and appends .shstrtab after the listed ones, so
  // the first entry of sampleElf's sections vector is 1 and the name table is 7. A vector position
  // is therefore the index minus one, as in rel.sections[RelaText - 1].
  Text = 1,
  Data = 2,
  Bss = 3,
  RelaText = 4,
  Symtab = 5,
  Strtab = 6,
  Shstrtab = 7,
};

// Builds the file most tests start from. The tests patch its headers by index and expect exact
// sizes, offsets and names in messages, so adding, reordering or renaming a section or symbol here
// changes expectations throughout. The default machine, 62, is x86-64.
ElfFile sampleElf(bool is64, bool bigEndian, std::uint16_t machine = 62) {
  ElfFile file;
  file.is64 = is64;
  file.bigEndian = bigEndian;
  file.machine = machine;
  // The table opens with a null byte, so the names start at 1, 3, 11 and 15, the values the
  // symbols below carry as st_name. The whole table is 20 bytes, the 0x14 that SymbolNames expects
  // in a message.
  Bytes strings = test::stringTableBytes({"f", "counter", "ext", "blob"});
  // Each row is name offset, info, other, section index, value and size. Info holds the binding in
  // the high four bits and the type in the low four: 0x12 is a global function. Section 0xFFF2
  // marks a common symbol, whose value is its alignment. The null symbol goes in front, so these
  // are entries 1 to 5 and relocations count from there.
  std::vector<ElfSymbolSpec> symbols = {
      {0, 0x03, 0, Text, 0, 0},        // section symbol of .text
      {1, 0x12, 0, Text, 4, 8},        // f: global function
      {3, 0x01, 0, Data, 0, 4},        // counter: local object
      {11, 0x10, 0, 0, 0, 0},          // ext: global, undefined
      {15, 0x11, 2, 0xFFF2, 16, 32},   // blob: hidden common, aligned 16
  };
  // A row gives name, type, flags, address, link, info, alignment, entry size, contents and the
  // size of a section that has no bytes in the file; .bss uses the last one. The relocation rows
  // are offset, symbol, type and addend, so {2, 4, 2, -4} is a type 2 relocation at offset 2
  // against ext.
  file.sections = {
      {".text", 1, 0x6, 0, 0, 0, 16, 0, Bytes(16, 0x90), 0},
      {".data", 1, 0x3, 0x100, 0, 0, 8, 0, Bytes{1, 2, 3, 4}, 0},
      {".bss", 8, 0x3, 0, 0, 0, 4, 0, {}, 64},
      {".rela.text", 4, 0x40, 0, Symtab, Text, 8, file.relocationSize(true),
       file.relocations({{2, 4, 2, -4}, {8, 3, 1, 0}}, true), 0},
      {".symtab", 2, 0, 0, Strtab, 3, 8, file.symbolSize(), file.symbols(symbols), 0},
      {".strtab", 3, 0, 0, 0, 0, 1, 0, strings, 0},
  };
  return file;
}

// Opens a view that is expected to succeed. Callers keep the bytes in a local declared before the
// view, and stop on a null result with ASSERT_TRUE, since a failed EXPECT in a helper doesn't end
// the test.
std::unique_ptr<ElfObjectView> open(const Bytes &bytes, bool prepare = true) {
  auto view = createElfObjectView(BufferRef(bytes), prepare);
  // The message operand is evaluated just when the expectation fails, so the error is taken only
  // if there is one.
  EXPECT_TRUE(view) << describeError(view.takeError());
  return view ? std::move(*view) : nullptr;
}

// Walks the iterator from the null section, index 0. There is no bound check, so the index must be
// below the file's section count.
ObjectSection sectionAt(const ObjectView &view, unsigned index) {
  ObjectSection s = view.sectionsBegin();
  for (unsigned i = 0; i < index; ++i)
    s = view.nextSection(s);
  return s;
}

// The view starts at entry 1 and leaves out the null symbol, so list position i is symbol table
// entry i + 1: symbols[4] is blob, entry 5.
std::vector<ObjectSymbol> symbolsOf(const ObjectView &view) {
  std::vector<ObjectSymbol> list;
  for (ObjectSymbol s : test::collect(view.symbols()))
    list.push_back(s);
  return list;
}

// One combination of class and byte order with what the view must report for it. For x86-64 the
// format name follows the class alone, so both byte orders share a name while the kind tells them
// apart.
struct Layout {
  bool is64;
  bool bigEndian;
  ObjectViewKind kind;
  const char *format;
};
constexpr Layout layouts[] = {
    {false, false, ObjectViewKind::Elf32LE, "elf32-x86-64"},
    {false, true, ObjectViewKind::Elf32BE, "elf32-x86-64"},
    {true, false, ObjectViewKind::Elf64LE, "elf64-x86-64"},
    {true, true, ObjectViewKind::Elf64BE, "elf64-x86-64"},
};

TEST(ElfReaderTest, FourLayoutsReadAlike) {
  for (const Layout &layout : layouts) {
    SCOPED_TRACE(layout.format + std::string(layout.bigEndian ? " big" : " little"));
    Bytes bytes = sampleElf(layout.is64, layout.bigEndian).build().bytes;
    auto view = open(bytes);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->kind(), layout.kind);
    EXPECT_EQ(view->formatName(), layout.format);
    EXPECT_EQ(view->bytesInAddress(), layout.is64 ? 8 : 4);
    EXPECT_TRUE(view->isRelocatableObject());
    // Checks that the entries decoded in bulk agree with the one-at-a-time queries, so the values
    // compared below stand for both ways of reading.
    test::expectEntriesMatchQueries(*view);

    std::vector<std::string> names;
    for (ObjectSection s : test::collect(view->sections()))
      names.push_back(std::string(*view->sectionName(s)));
    EXPECT_EQ(names, (std::vector<std::string>{"", ".text", ".data", ".bss",
                                               ".rela.text", ".symtab",
                                               ".strtab", ".shstrtab"}));
    ObjectSection text = sectionAt(*view, Text);
    ObjectSection data = sectionAt(*view, Data);
    ObjectSection bss = sectionAt(*view, Bss);
    EXPECT_EQ(view->sectionIndex(bss), Bss);
    EXPECT_EQ(view->sectionAlignment(text), 16u);
    EXPECT_EQ(view->sectionAddress(data), 0x100u);
    // A zero-fill section takes its size from sh_size, 64 here, and has no bytes in the file. Its
    // contents are a successful empty result, not a failure.
    EXPECT_EQ(view->sectionSize(bss), 64u);
    EXPECT_TRUE(view->sectionContents(bss)->empty());
    EXPECT_EQ((*view->sectionContents(data))[2], 3);
    EXPECT_TRUE(view->isSectionText(text));
    EXPECT_TRUE(view->isSectionData(data));
    EXPECT_TRUE(view->isSectionZeroFill(bss));
    EXPECT_TRUE(view->isSectionVirtual(bss));
    EXPECT_TRUE(view->isSectionTextForSize(text));
    EXPECT_TRUE(view->isSectionDataForSize(data));
    EXPECT_FALSE(view->isSectionDataForSize(bss));

    auto symbols = symbolsOf(*view);
    ASSERT_EQ(symbols.size(), 5u);
    using F = ObjectSymbolFlags;
    // Rows follow the order of symbolsOf. The section symbol has name offset 0 and borrows the
    // name .text. Addresses add the section's sh_addr in this relocatable file: counter is 0x100 +
    // 0. For blob the address query gives its size, 32, not the alignment of 16 held in its value.
    // Hidden visibility is also why blob lacks Exported, unlike f and ext.
    struct Expected {
      std::string name;
      ObjectSymbolFlags flags;
      ObjectSymbolKind kind;
      std::uint64_t address;
    } expected[] = {
        {".text", F::FormatSpecific, ObjectSymbolKind::Debug, 0},
        {"f", F::Global | F::Exported, ObjectSymbolKind::Function, 4},
        {"counter", F::None, ObjectSymbolKind::Data, 0x100},
        {"ext", F::Global | F::Undefined | F::Exported, ObjectSymbolKind::Unknown, 0},
        {"blob", F::Global | F::Common | F::Hidden, ObjectSymbolKind::Data, 32},
    };
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      SCOPED_TRACE(expected[i].name);
      EXPECT_EQ(*view->symbolName(symbols[i]), expected[i].name);
      // The flags and kinds are compared as integers, so that a mismatch prints numbers.
      EXPECT_EQ(std::uint32_t(*view->symbolFlags(symbols[i])),
                std::uint32_t(expected[i].flags));
      EXPECT_EQ(int(*view->symbolKind(symbols[i])), int(expected[i].kind));
      EXPECT_EQ(*view->symbolAddress(symbols[i]), expected[i].address);
    }
    // For a common symbol the alignment comes from st_value and the common size from st_size, 16
    // and 32 in blob's row.
    EXPECT_EQ(view->symbolAlignment(symbols[4]), 16u);
    EXPECT_EQ(view->symbolCommonSize(symbols[4]), 32u);
    EXPECT_EQ(view->symbolSize(symbols[1]), 8u);
    EXPECT_EQ(view->symbolBinding(symbols[1]), 1);
    EXPECT_EQ(view->symbolType(symbols[1]), 2);
    EXPECT_EQ(view->symbolOther(symbols[4]), 2);
    EXPECT_EQ(*view->symbolSection(symbols[2]), data);
    // An undefined symbol belongs to no section. That is the end iterator, not an error.
    EXPECT_EQ(*view->symbolSection(symbols[3]), view->sectionsEnd());

    // Relocations belong to the section that holds the table, and relocatedSection leads from
    // there to the target through sh_info. Asking the target itself gives an empty range, and a
    // section that isn't a relocation table has the end iterator as its target.
    ObjectSection rela = sectionAt(*view, RelaText);
    EXPECT_EQ(*view->relocatedSection(rela), text);
    EXPECT_EQ(*view->relocatedSection(text), view->sectionsEnd());
    EXPECT_TRUE(view->relocations(text).empty());
    std::vector<std::string> relocations;
    for (ObjectRelocation r : test::collect(view->relocations(rela))) {
      std::string line;
      view->relocationTypeName(r, line);
      line += " " + std::to_string(view->relocationOffset(r)) + " " +
              std::string(*view->symbolName(view->relocationSymbol(r))) + " " +
              std::to_string(*view->relocationAddend(r));
      relocations.push_back(line);
    }
    EXPECT_EQ(relocations, (std::vector<std::string>{"R_X86_64_PC32 2 ext -4",
                                                     "R_X86_64_64 8 counter 0"}));
  }
}

TEST(ElfReaderTest, CreationChecks) {
  Bytes good = sampleElf(true, false).build().bytes;
  struct Case {
    const char *what;
    Bytes bytes;
    std::string error;
  };
  std::vector<Case> cases;
  // Every case starts from the same well-formed 64-bit little-endian file and changes one byte of
  // a copy. Offset 4 of the header holds the class and offset 5 the data encoding.
  auto withByte = [&](std::size_t offset, std::uint8_t value) {
    Bytes b = good;
    b[offset] = value;
    return b;
  };
  cases.push_back({"class 3", withByte(4, 3), "Invalid ELF class"});
  cases.push_back({"encoding 3", withByte(5, 3), "Invalid ELF data"});
  cases.push_back({"class 0 and encoding 0", withByte(4, 0), "Invalid ELF class"});
  // The identification part of the header is 16 bytes. With 15 the class can't be relied on, so
  // the file is refused as having a bad class before any header size is considered.
  cases.push_back({"shorter than e_ident", Bytes(good.begin(), good.begin() + 15),
                   "Invalid ELF class"});
  // Here the identification is complete and names a 64-bit file, so the length is measured against
  // that class's header: 40 bytes against 64.
  cases.push_back({"64-bit header cut", Bytes(good.begin(), good.begin() + 40),
                   "invalid buffer: the size (40) is smaller than an ELF header (64)"});
  Bytes small32 = sampleElf(false, true).build().bytes;
  // One byte short of the 52 bytes a 32-bit header takes, so this pins the exact limit as well as
  // the choice of limit by class.
  small32.resize(51);
  cases.push_back({"32-bit header cut", small32,
                   "invalid buffer: the size (51) is smaller than an ELF header (52)"});
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Creation failures carry code 3 in the object error category. Callers can tell them apart by
    // the text alone.
    auto failure = facts(createElfObjectView(BufferRef(c.bytes), true));
    EXPECT_EQ(failure.text, c.error);
    EXPECT_EQ(failure.code, 3);
    EXPECT_TRUE(failure.objectCategory);
  }

  // Odd start addresses are refused before anything is read.
  Bytes shifted(good.size() + 1);
  // Vector storage is aligned, so starting one byte in gives an odd address. The contents are the
  // valid file, which leaves the address as the sole reason to refuse it.
  std::copy(good.begin(), good.end(), shifted.begin() + 1);
  EXPECT_EQ(facts(createElfObjectView(BufferRef(shifted.data() + 1, good.size()),
                                      true))
                .text,
            "Insufficient alignment");
}

TEST(ElfReaderTest, SectionTableChecks) {
  ElfFile file = sampleElf(true, false);
  auto layout = file.build();
  // Byte offsets of these fields in a 64-bit ELF header. In the section headers patched below, the
  // offset is at 24, the size at 32, the link at 40, the alignment at 48 and the entry size at 56.
  const std::size_t shoff = 40, shentsize = 58, shnum = 60;
  // One little-endian field to overwrite: its file offset, the new value and its width in bytes.
  // The width must be the field's own, or a neighbouring field changes too.
  struct Patch {
    std::size_t offset;
    std::uint64_t value;
    unsigned width;
  };
  // Several values are chosen to wrap. An e_shoff of 0xFFFFFFFFFFFFFFF0 plus one 64-byte header
  // comes to 0x30, which would look as if it lay inside the file. A count of 2^58 + 1 times 64
  // wraps to 64, the size of a single header. A count of 2^58 - 1 gives 2^64 - 64, which still
  // fits, but adding the table's offset doesn't.
  struct Case {
    const char *what;
    // The two count cases need two patches: sh_size of the null section is read as the count just
    // when e_shnum is 0.
    std::vector<Patch> patches;
    std::string error;
  } cases[] = {
      {"e_shentsize", {{shentsize, 40, 2}}, "invalid e_shentsize in ELF header: 40"},
      {"e_shoff past the end", {{shoff, 0x100000, 8}},
       "section header table goes past the end of the file: e_shoff = 0x100000"},
      {"e_shoff wrapping", {{shoff, 0xFFFFFFFFFFFFFFF0ull, 8}},
       "section header table goes past the end of the file: e_shoff = "
       "0xfffffffffffffff0"},
      {"count overflowing 64 bits",
       {{shnum, 0, 2}, {layout.sectionHeader(0) + 32, 0x0400000000000001ull, 8}},
       "invalid number of sections specified in the NULL section's sh_size "
       "field (288230376151711745)"},
      {"table end overflowing",
       {{shnum, 0, 2}, {layout.sectionHeader(0) + 32, 0x03FFFFFFFFFFFFFFull, 8}},
       "invalid section header table offset (e_shoff = 0x" +
           [&] {
             // The table's offset depends on how the fixture lays out the file, so the expected
             // text is built from the layout. The format matches the message: lowercase hex
             // without leading zeros.
             char t[32];
             std::snprintf(t, sizeof t, "%zx", layout.sectionHeaders);
             return std::string(t);
           }() +
           ") or invalid number of sections specified in the first section "
           "header's sh_size field (0x3ffffffffffffff)"},
      {"table past the end", {{shnum, 9, 2}}, "section table goes past the end of file"},
      {"sh_addralign 3", {{layout.sectionHeader(Text) + 48, 3, 8}},
       "section [index 1] has an invalid sh_addralign (0x3): it is not 0 or a "
       "power of two"},
      {"symbol table entry size 0", {{layout.sectionHeader(Symtab) + 56, 0, 8}},
       "section [index 5] has invalid sh_entsize: expected 24, but got 0"},
      {"symbol table size", {{layout.sectionHeader(Symtab) + 32, 25, 8}},
       "section [index 5] has an invalid sh_size (25) which is not a multiple "
       "of its sh_entsize (24)"},
      {"symbol table past the end", {{layout.sectionHeader(Symtab) + 24, 0x10000, 8}},
       "section [index 5] has a sh_offset (0x10000) + sh_size (0x90) that is "
       "greater than the file size (0x" +
           [&] {
             // Patching overwrites bytes in place and leaves the length alone, so the size of the
             // unpatched file is the one the message reports. The 0x90 in the same message is six
             // symbols of 24 bytes, the null symbol included.
             char t[32];
             std::snprintf(t, sizeof t, "%zx", layout.bytes.size());
             return std::string(t);
           }() +
           ")"},
      {"symbol table offset wrapping",
       {{layout.sectionHeader(Symtab) + 24, 0xFFFFFFFFFFFFFFF0ull, 8}},
       "section [index 5] has a sh_offset (0xfffffffffffffff0) + sh_size (0x90) "
       "that cannot be represented"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that patches don't pile up.
    Bytes bytes = layout.bytes;
    for (const Patch &p : c.patches)
      test::patch(bytes, p.offset, p.value, p.width);
    auto failure = facts(createElfObjectView(BufferRef(bytes), true));
    EXPECT_EQ(failure.text, c.error);
    EXPECT_EQ(failure.code, 3);
    // Without preparing, the view opens; preparing later fails alike.
    auto lazy = createElfObjectView(BufferRef(bytes), false);
    // Creation without preparing skips the section checks, so the same broken bytes open. The
    // error moves to prepareContent and must have the same text.
    ASSERT_TRUE(lazy);
    EXPECT_EQ(facts((*lazy)->prepareContent()).text, c.error);
  }

  // No section table at all: no sections, no symbols, no failure.
  Bytes none = layout.bytes;
  // A zero e_shoff means there is no table, even though e_shnum still says 8. The offset decides
  // before the count is looked at.
  test::patch(none, shoff, 0, 8);
  auto view = open(none);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->sections().empty());
  EXPECT_TRUE(view->symbols().empty());

  // e_shnum 0 takes the count from the first header's sh_size.
  Bytes counted = layout.bytes;
  test::patch(counted, shnum, 0, 2);
  // The sample has eight headers with the null section. Writing that number into the null
  // section's sh_size must give the same file as before: eight sections, and five symbols without
  // the null one.
  test::patch(counted, layout.sectionHeader(0) + 32, 8, 8);
  view = open(counted);
  ASSERT_TRUE(view);
  EXPECT_EQ(test::countOf(view->sections()), 8u);
  EXPECT_EQ(test::countOf(view->symbols()), 5u);
}

TEST(ElfReaderTest, SectionNames) {
  ElfFile file = sampleElf(false, false);
  auto layout = file.build();
  // Offset of e_shstrndx in a 32-bit header. This test uses 32-bit section headers, where the type
  // is at 4, the offset at 16, the size at 20 and the link at 24.
  const std::size_t shstrndx = 50;
  std::size_t shstrtab = layout.sectionHeader(Shstrtab);
  struct Patch {
    std::size_t offset;
    std::uint64_t value;
    unsigned width;
  };
  // An index of 0xFFFF says that the real one is in the null section's sh_link. Cutting the name
  // table to 3 bytes makes it end inside a name instead of on a null byte. The offset 0x7FFFFFF0
  // plus the size 0x37 stays below 2^32, so it is reported as past the end of the file and not as
  // an overflow.
  struct Case {
    const char *what;
    std::vector<Patch> patches;
    std::string text; // name of section 1, or the failure
  } cases[] = {
      {"index 0: no names", {{shstrndx, 0, 2}}, ""},
      {"index past the table", {{shstrndx, 20, 2}},
       "section header string table index 20 does not exist"},
      {"extended index through sh_link",
       {{shstrndx, 0xFFFF, 2}, {layout.sectionHeader(0) + 24, Shstrtab, 4}}, ".text"},
      {"wrong type", {{shstrtab + 4, 1, 4}},
       "invalid sh_type for string table section [index 7]: expected "
       "SHT_STRTAB, but got SHT_PROGBITS"},
      {"linked to a relocation section", {{shstrndx, RelaText, 2}},
       "invalid sh_type for string table section [index 4]: expected "
       "SHT_STRTAB, but got SHT_RELA"},
      {"empty", {{shstrtab + 20, 0, 4}},
       "SHT_STRTAB string table section [index 7] is empty"},
      {"not terminated", {{shstrtab + 20, 3, 4}},
       "SHT_STRTAB string table section [index 7] is non-null terminated"},
      {"sh_name past the table", {{layout.sectionHeader(Text), 0x400, 4}},
       "a section [index 1] has an invalid sh_name (0x400) offset which goes "
       "past the end of the section name string table"},
      {"contents past the end", {{shstrtab + 16, 0x7FFFFFF0, 4}},
       "section [index 7] has a sh_offset (0x7ffffff0) + sh_size (0x37) that "
       "is greater than the file size (0x" +
           [&] {
             char t[32];
             std::snprintf(t, sizeof t, "%zx", layout.bytes.size());
             return std::string(t);
           }() +
           ")"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = layout.bytes;
    for (const Patch &p : c.patches)
      test::patch(bytes, p.offset, p.value, p.width);
    // A broken name table doesn't stop the view from opening, even with preparation. The failure
    // comes out of the name query.
    auto view = open(bytes);
    ASSERT_TRUE(view);
    auto name = view->sectionName(sectionAt(*view, Text));
    if (name)
      EXPECT_EQ(*name, c.text);
    else
      EXPECT_EQ(facts(std::move(name)).text, c.text);
  }

  // Offset 0 gives the empty name even when the name table is empty.
  Bytes bytes = layout.bytes;
  test::patch(bytes, shstrtab + 20, 0, 4);
  auto view = open(bytes);
  ASSERT_TRUE(view);
  EXPECT_EQ(*view->sectionName(view->sectionsBegin()), "");
  // This query returns a plain bool and can't pass on an error. When the name of .text can't be
  // read, the section counts as not being a debug section.
  EXPECT_FALSE(view->isDebugSection(sectionAt(*view, Text)));
}

TEST(ElfReaderTest, SymbolNames) {
  ElfFile file = sampleElf(true, true);
  auto layout = file.build();
  // File offset of the symbol table's contents. Entry n starts n * 24 bytes further on and its
  // first four bytes are st_name, so symbols + 2 * 24 is the name offset of f.
  std::size_t symbols = layout.sectionData[Symtab];
  std::size_t strtab = layout.sectionHeader(Strtab);
  struct Patch {
    std::size_t offset;
    std::uint64_t value;
    unsigned width;
  };
  // The second row breaks the name offset of a section symbol. It still succeeds, because such a
  // symbol falls back to the name of the section it stands for, while the same value in f is an
  // error.
  struct Case {
    const char *what;
    std::vector<Patch> patches;
    unsigned symbol; // 1-based entry
    std::string text;
  } cases[] = {
      {"st_name past the table", {{symbols + 2 * 24, 0x99, 4}}, 2,
       "st_name (0x99) is past the end of the string table of size 0x14"},
      {"section symbol with a broken name uses its section's",
       {{symbols + 1 * 24, 0x99, 4}}, 1, ".text"},
      {"string table of the wrong type", {{strtab + 4, 1, 4}}, 2,
       "invalid sh_type for string table section [index 6]: expected "
       "SHT_STRTAB, but got SHT_PROGBITS"},
      {"string table link past the table",
       {{layout.sectionHeader(Symtab) + 40, 42, 4}}, 2, "invalid section index: 42"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = layout.bytes;
    // The sample is big-endian here, so the last argument makes patch write the fields in that
    // order.
    for (const Patch &p : c.patches)
      test::patch(bytes, p.offset, p.value, p.width, true);
    auto view = open(bytes);
    ASSERT_TRUE(view);
    ObjectSymbol symbol = symbolsOf(*view).at(c.symbol - 1);
    auto name = view->symbolName(symbol);
    std::string printed;
    StringOutputStream os(printed);
    // Printing must agree with the name query: the same text on success, and on failure the same
    // error with nothing written to the stream.
    auto printFailure = facts(view->printSymbolName(os, symbol));
    // The symbol's entry says the same, or marks the name as failed.
    std::vector<SymbolEntry> entries = test::expectEntriesMatchQueries(*view);
    ASSERT_GE(entries.size(), c.symbol);
    // A bulk entry has no room for an error, so a bit in its failed mask must be set exactly when
    // the query fails. This has to come before the name is moved from below.
    EXPECT_EQ(bool(entries[c.symbol - 1].failed & SymbolEntry::NameFailed), !name);
    if (name) {
      EXPECT_EQ(*name, c.text);
      EXPECT_EQ(printed, c.text);
    } else {
      EXPECT_EQ(facts(std::move(name)).text, c.text);
      EXPECT_EQ(printFailure.text, c.text);
      EXPECT_EQ(printed, "");
    }
  }
}

TEST(ElfReaderTest, SymbolFlagsByMachine) {
  using F = ObjectSymbolFlags;
  // The rules depend on the machine: 40 is ARM, 183 AArch64, 243 RISC-V, 8 MIPS and 62 x86-64.
  // Names such as $t and $d are mapping symbols on ARM, but $t is an ordinary name on AArch64, and
  // on RISC-V an empty name is format-specific. Protected symbols (other 3) stay exported;
  // internal ones (other 1) don't, and get no Hidden flag either. Info 0x15 has the common type,
  // which sets Common although the section is 1.
  struct Case {
    std::uint16_t machine;
    std::string name;
    std::uint8_t info;
    std::uint8_t other;
    std::uint16_t section;
    std::uint64_t value;
    ObjectSymbolFlags flags;
    // What the view gives after removing the instruction-set bit. ARM functions lose bit 0, so
    // 0x11 becomes 0x10 and the Thumb flag records it. MIPS functions lose it without a flag, 0x21
    // to 0x20. An absolute symbol keeps its value whole, 0x11.
    std::uint64_t rawValue;
  } cases[] = {
      {40, "thumb_fn", 0x12, 0, 1, 0x11, F::Global | F::Exported | F::Thumb, 0x10},
      {40, "arm_fn", 0x12, 0, 1, 0x10, F::Global | F::Exported, 0x10},
      {40, "abs_fn", 0x12, 0, 0xFFF1, 0x11,
       F::Global | F::Exported | F::Thumb | F::Absolute, 0x11},
      {40, "$t.1", 0x00, 0, 1, 0, F::FormatSpecific, 0},
      {40, "$d", 0x00, 0, 1, 0, F::FormatSpecific, 0},
      {183, "$x", 0x00, 0, 1, 0, F::FormatSpecific, 0},
      {183, "$t", 0x00, 0, 1, 0, F::None, 0},
      {243, "", 0x00, 0, 1, 0, F::FormatSpecific, 0},
      {8, "mips_fn", 0x12, 0, 1, 0x21, F::Global | F::Exported, 0x20},
      {62, "weak", 0x22, 0, 1, 0, F::Global | F::Weak | F::Exported, 0},
      {62, "protected", 0x12, 3, 1, 0, F::Global | F::Exported, 0},
      {62, "internal", 0x12, 1, 1, 0, F::Global, 0},
      {62, "unique", 0xA1, 0, 1, 0, F::Global | F::Exported, 0},
      {62, "tls_common", 0x15, 0, 1, 0, F::Global | F::Exported | F::Common, 0},
      {62, "file", 0x04, 0, 0xFFF1, 0, F::FormatSpecific | F::Absolute, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ElfFile file;
    file.is64 = false;
    file.machine = c.machine;
    Bytes strings = test::stringTableBytes({c.name});
    // An unnamed symbol uses offset 0, so one null byte is all the string table it needs.
    if (c.name.empty())
      strings = Bytes(1, 0);
    file.sections = {
        {".text", 1, 0x6, 0, 0, 0, 4, 0, Bytes(64, 0), 0},
        {".symtab", 2, 0, 0, 3, 1, 4, 16,
         file.symbols({{c.name.empty() ? 0u : 1u, c.info, c.other, c.section,
                        c.value, 0}}),
         0},
        {".strtab", 3, 0, 0, 0, 0, 1, 0, strings, 0},
    };
    Bytes bytes = file.build().bytes;
    auto view = open(bytes);
    ASSERT_TRUE(view);
    // The first symbol handed out is entry 1, the one under test, since the null symbol is
    // skipped.
    ObjectSymbol symbol = view->symbolsBegin();
    EXPECT_EQ(std::uint32_t(*view->symbolFlags(symbol)), std::uint32_t(c.flags));
    EXPECT_EQ(view->symbolRawValue(symbol), c.rawValue);
  }
}

TEST(ElfReaderTest, SymbolSectionsAndExtendedIndexes) {
  // Makes a file with .text, .symtab, .strtab and, if asked, an extended index table as section 4.
  // The symbol table has two entries, the null symbol and s. A section index of 0xFFFF sends the
  // reader to the extended table, and the last two arguments have no effect without one.
  auto build = [](std::uint16_t shndx, bool withIndexTable,
                  std::uint32_t indexLink, std::size_t indexEntries) {
    ElfFile file;
    file.sections = {
        {".text", 1, 0x6, 0x40, 0, 0, 4, 0, Bytes(8, 0), 0},
        {".symtab", 2, 0, 0, 3, 1, 8, 24,
         file.symbols({{1, 0x12, 0, shndx, 4, 0}}), 0},
        {".strtab", 3, 0, 0, 0, 0, 1, 0, test::stringTableBytes({"s"}), 0},
    };
    if (withIndexTable) {
      test::ByteWriter w;
      // Slot 1 runs parallel to symbol 1 and names section 1, .text. The other slots are 0.
      for (std::size_t i = 0; i < indexEntries; ++i)
        w.u32(i == 1 ? 1 : 0);
      file.sections.push_back(
          {".symtab_shndx", 18, 0, 0, indexLink, 0, 4, 4, w.bytes, 0});
    }
    return file.build().bytes;
  };
  // The extended table must link to the symbol table, section 2 here, and have as many slots as
  // that table has symbols. The failing rows break one of these at a time: link 1 points at .text,
  // and one slot is too few for two symbols.
  struct Case {
    const char *what;
    Bytes bytes;
    std::string error; // empty: the symbol is in .text
  } cases[] = {
      {"plain index", build(1, false, 0, 0), ""},
      {"index past the table", build(40, false, 0, 0), "invalid section index: 40"},
      {"extended without a table", build(0xFFFF, false, 0, 0),
       "found an extended symbol index (1), but unable to locate the extended "
       "symbol index table"},
      {"extended", build(0xFFFF, true, 2, 2), ""},
      {"extended table linked to code", build(0xFFFF, true, 1, 2),
       "SHT_SYMTAB_SHNDX section is linked with SHT_PROGBITS section (expected "
       "SHT_SYMTAB/SHT_DYNSYM)"},
      {"extended table too short", build(0xFFFF, true, 2, 1),
       "SHT_SYMTAB_SHNDX has 1 entries, but the symbol table associated has 2"},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto view = open(c.bytes);
    ASSERT_TRUE(view);
    ObjectSymbol symbol = view->symbolsBegin();
    auto section = view->symbolSection(symbol);
    if (c.error.empty()) {
      ASSERT_TRUE(section);
      EXPECT_EQ(*section, sectionAt(*view, 1));
      // In a relocatable file the address adds the section's sh_addr.
      EXPECT_EQ(*view->symbolAddress(symbol), 0x44u);
    } else {
      EXPECT_EQ(facts(std::move(section)).text, c.error);
      // In a relocatable file the address needs the section's sh_addr, so a section that can't be
      // resolved makes the address fail with the same error.
      EXPECT_EQ(facts(view->symbolAddress(symbol)).text, c.error);
    }
  }

  // Outside relocatable files the value is the address.
  Bytes executable = build(1, false, 0, 0);
  // The low byte of e_type, which follows the 16 identification bytes; 2 means an executable. The
  // symbol's value of 4 must now come back without the section's 0x40 added.
  executable[16] = 2;
  auto view = open(executable);
  ASSERT_TRUE(view);
  EXPECT_EQ(*view->symbolAddress(view->symbolsBegin()), 4u);
  EXPECT_FALSE(view->isRelocatableObject());

  // A common symbol whose alignment is not a power of two.
  ElfFile common;
  common.sections = {
      {".symtab", 2, 0, 0, 2, 1, 8, 24, common.symbols({{1, 0x11, 0, 0xFFF2, 12, 4}}), 0},
      {".strtab", 3, 0, 0, 0, 0, 1, 0, test::stringTableBytes({"c"}), 0},
  };
  Bytes bytes = common.build().bytes;
  view = open(bytes);
  ASSERT_TRUE(view);
  // Opening accepts the file. The value 12, printed as 0xc, is checked when the flags of the
  // symbol are asked for.
  EXPECT_EQ(facts(view->symbolFlags(view->symbolsBegin())).text,
            "common symbol has an invalid alignment (0xc)");
}

TEST(ElfReaderTest, RelocationTables) {
  ElfFile file = sampleElf(true, false);
  auto layout = file.build();
  std::size_t rela = layout.sectionHeader(RelaText);
  struct Patch {
    std::size_t offset;
    std::uint64_t value;
    unsigned width;
  };
  // Offsets 40 and 44 of the section header are the links to the symbol table and to the section
  // being relocated. The table holds two 24-byte records, 0x30 bytes, so 47 is one short of a
  // whole number. Linking to .text fails on that section's entry size of 0, not on its type.
  struct Case {
    const char *what;
    std::vector<Patch> patches;
    std::string error;
  } cases[] = {
      {"entry size 0", {{rela + 56, 0, 8}},
       "section [index 4] has invalid sh_entsize: expected 24, but got 0"},
      {"entry size of REL in a RELA table", {{rela + 56, 16, 8}},
       "section [index 4] has invalid sh_entsize: expected 24, but got 16"},
      {"size no multiple", {{rela + 32, 47, 8}},
       "section [index 4] has an invalid sh_size (47) which is not a multiple "
       "of its sh_entsize (24)"},
      {"contents past the end", {{rela + 24, 0xFFFFFF00, 8}},
       "section [index 4] has a sh_offset (0xffffff00) + sh_size (0x30) that is "
       "greater than the file size (0x" +
           [&] {
             char t[32];
             std::snprintf(t, sizeof t, "%zx", layout.bytes.size());
             return std::string(t);
           }() +
           ")"},
      {"target past the table", {{rela + 44, 77, 4}}, "invalid section index: 77"},
      {"symbols past the table", {{rela + 40, 77, 4}}, "invalid section index: 77"},
      {"symbols in a code section", {{rela + 40, Text, 4}},
       "section [index 1] has invalid sh_entsize: expected 24, but got 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = layout.bytes;
    for (const Patch &p : c.patches)
      test::patch(bytes, p.offset, p.value, p.width);
    auto view = open(bytes);
    ASSERT_TRUE(view);
    ObjectSection section = sectionAt(*view, RelaText);
    // The target query checks the table and both of its links, so each row fails here, including
    // those where the target itself is fine.
    EXPECT_EQ(facts(view->relocatedSection(section)).text, c.error);
    // An unreadable table lists nothing; one whose links are broken lists
    // relocations without symbols.
    bool tableBroken = c.error.find("[index 4]") != std::string::npos;
    EXPECT_EQ(view->relocations(section).empty(), tableBroken);
    // The start of the label picks the rows where the symbol link is broken, so renaming those
    // rows would drop this check. Their relocations are still listed but name no symbol.
    if (std::string(c.what).starts_with("symbols")) {
      for (ObjectRelocation r : test::collect(view->relocations(section)))
        EXPECT_EQ(view->relocationSymbol(r), view->symbolsEnd());
    }
  }

  // A symbol index past the symbol table names no symbol.
  Bytes bytes = layout.bytes;
  // The second field of the first record holds the symbol index in its upper 32 bits and the type
  // in its lower 32. Index 99 is far past the six entries, and the type stays 2.
  test::patch(bytes, layout.sectionData[RelaText] + 8, (std::uint64_t(99) << 32) | 2, 8);
  auto view = open(bytes);
  ASSERT_TRUE(view);
  ObjectSection section = sectionAt(*view, RelaText);
  EXPECT_EQ(view->relocationSymbol(view->relocationsBegin(section)), view->symbolsEnd());

  // REL tables have no addends.
  ElfFile rel = sampleElf(false, false, 3);
  // Replaces the relocation section in place, so the other indexes keep their meaning. Type 9 is a
  // table without addends, with 8-byte records in a 32-bit file. Machine 3 is i386, which gives
  // the same type number 2 another name than x86-64 does.
  rel.sections[RelaText - 1] = {".rel.text", 9, 0x40, 0, Symtab, Text, 4, 8,
                                rel.relocations({{2, 4, 2, 0}}, false), 0};
  bytes = rel.build().bytes;
  view = open(bytes);
  ASSERT_TRUE(view);
  section = sectionAt(*view, RelaText);
  ObjectRelocation first = view->relocationsBegin(section);
  EXPECT_EQ(facts(view->relocationAddend(first)).text, "Section is not SHT_RELA");
  std::string name;
  view->relocationTypeName(first, name);
  EXPECT_EQ(name, "R_386_PC32");
  EXPECT_EQ(*view->symbolName(view->relocationSymbol(first)), "ext");
  EXPECT_EQ(view->architecture(), ArchKind::I386);

  // A 64-bit table without addends in the host's byte order: 16-byte
  // records, r_info split at bit 32; per record and decoded in batches.
  ElfFile rel64 = sampleElf(true, false);
  rel64.sections[RelaText - 1] = {
      ".rel.text", 9, 0x40, 0, Symtab, Text, 8, 16,
      rel64.relocations({{2, 4, 2, 0}, {9, 3, 4, 0}, {0x10, 0, 1, 0}}, false), 0};
  bytes = rel64.build().bytes;
  view = open(bytes);
  ASSERT_TRUE(view);
  section = sectionAt(*view, RelaText);
  EXPECT_EQ(view->relocatedSection(section)->index(), std::uint64_t(Text));
  // The third record has symbol index 0, which means no symbol; the null pointer stands for that,
  // and the view must answer with the end iterator.
  struct Expected {
    std::uint64_t offset, type;
    const char *symbol;
    const char *typeName;
  } expected[] = {{2, 2, "ext", "R_X86_64_PC32"},
                  {9, 4, "counter", "R_X86_64_PLT32"},
                  {0x10, 1, nullptr, "R_X86_64_64"}};
  std::vector<ObjectRelocation> records = test::collect(view->relocations(section));
  ASSERT_EQ(records.size(), std::size(expected));
  std::size_t i = 0;
  // The decoded entries must come in the same order as the handles collected above, since they are
  // matched by position.
  for (const RelocationEntry &entry : view->relocationEntries(section)) {
    ASSERT_LT(i, std::size(expected));
    SCOPED_TRACE(i);
    ObjectRelocation r = records[i];
    EXPECT_EQ(entry.handle, r);
    EXPECT_EQ(view->relocationOffset(r), expected[i].offset);
    EXPECT_EQ(view->relocationType(r), expected[i].type);
    EXPECT_EQ(entry.offset, expected[i].offset);
    EXPECT_EQ(entry.type, expected[i].type);
    EXPECT_FALSE(entry.hasAddend);
    EXPECT_EQ(facts(view->relocationAddend(r)).text, "Section is not SHT_RELA");
    // The string is reused from the checks above, so it is emptied first to hold just this
    // record's type name.
    name.clear();
    view->relocationTypeName(r, name);
    EXPECT_EQ(name, expected[i].typeName);
    EXPECT_EQ(entry.symbol, view->relocationSymbol(r));
    if (expected[i].symbol)
      EXPECT_EQ(*view->symbolName(entry.symbol), expected[i].symbol);
    else
      EXPECT_EQ(entry.symbol, view->symbolsEnd());
    ++i;
  }
  // Together with the bound check at the top of the loop, this makes the number of decoded entries
  // exact.
  EXPECT_EQ(i, std::size(expected));
}

// Relocations resolve their symbols through the table their section links
// to, whether that is the symbol table the view checked when it opened or
// another one, in every layout; and symbol queries answer alike for records
// of either table.
TEST(ElfReaderTest, RelocationsLinkedToEitherSymbolTable) {
  // After sampleElf's sections; the fixture puts .shstrtab last.
  enum : unsigned { RelaData = 7, Dynsym = 8, Dynstr = 9 };
  // Index 7 is .rela.data in this file, because three sections are added before the name table
  // goes on the end. The Shstrtab constant of the sample doesn't apply here.
  for (const Layout &layout : layouts) {
    SCOPED_TRACE(layout.format + std::string(layout.bigEndian ? " big" : " little"));
    ElfFile file = sampleElf(layout.is64, layout.bigEndian);
    file.sections.push_back({".rela.data", 4, 0x40, 0, Dynsym, Data, 8,
                             file.relocationSize(true),
                             file.relocations({{0, 1, 1, 5}, {4, 2, 1, 0},
                                               {6, 5, 1, 0}, {7, 0, 1, 0}},
                                              true),
                             0});
    // The dynamic table has three entries with the null symbol: dynfun, whose name is at offset 1,
    // and the undefined weak dynweak at offset 8. Index 1 is .text's section symbol in .symtab, so
    // a reader that took the wrong table would give another name for the first record.
    file.sections.push_back(
        {".dynsym", 11, 0x2, 0, Dynstr, 1, 8, file.symbolSize(),
         file.symbols({{1, 0x12, 0, Text, 12, 4}, {8, 0x20, 0, 0, 0, 0}}), 0});
    file.sections.push_back({".dynstr", 3, 0x2, 0, 0, 0, 1, 0,
                             test::stringTableBytes({"dynfun", "dynweak"}), 0});
    Bytes bytes = file.build().bytes;
    auto view = open(bytes);
    ASSERT_TRUE(view);

    ObjectSection rela = sectionAt(*view, RelaData);
    ASSERT_EQ(*view->sectionName(rela), ".rela.data");
    EXPECT_EQ(*view->relocatedSection(rela), sectionAt(*view, Data));
    std::vector<std::string> lines;
    for (ObjectRelocation r : test::collect(view->relocations(rela))) {
      ObjectSymbol symbol = view->relocationSymbol(r);
      std::string line = std::to_string(view->relocationOffset(r)) + " ";
      // A relocation without a symbol is shown as a dash. The end iterator must not be passed on
      // to the symbol queries.
      if (symbol == view->symbolsEnd()) {
        line += "-";
      } else {
        line += std::string(*view->symbolName(symbol)) + " " +
                std::to_string(std::uint32_t(*view->symbolFlags(symbol))) + " " +
                std::to_string(*view->symbolAddress(symbol));
      }
      lines.push_back(line);
    }
    using F = ObjectSymbolFlags;
    std::string function = std::to_string(std::uint32_t(F::Global | F::Exported));
    // Binding 2 sets both Global and Weak, and section index 0 adds Undefined.
    std::string weak = std::to_string(
        std::uint32_t(F::Global | F::Weak | F::Exported | F::Undefined));
    // Index 5 is past the dynamic table (though inside .symtab) and 0 is no
    // symbol: neither names one.
    EXPECT_EQ(lines, (std::vector<std::string>{"0 dynfun " + function + " 12",
                                               "4 dynweak " + weak + " 0",
                                               "6 -", "7 -"}));

    // The same queries on the checked table's records, through .rela.text.
    lines.clear();
    for (ObjectRelocation r : test::collect(view->relocations(sectionAt(*view, RelaText)))) {
      ObjectSymbol symbol = view->relocationSymbol(r);
      lines.push_back(std::string(*view->symbolName(symbol)) + " " +
                      std::to_string(*view->symbolAddress(symbol)));
    }
    // counter is 256 because its section sits at 0x100. Reading the dynamic symbols first must not
    // change what the other table gives.
    EXPECT_EQ(lines, (std::vector<std::string>{"ext 0", "counter 256"}));
  }
}

// Handles the view never gave out (raw values made up by a caller) read as
// nothing and stay inside the buffer.
TEST(ElfReaderTest, MadeUpHandlesStayInTheBuffer) {
  for (const Layout &layout : layouts) {
    SCOPED_TRACE(layout.format + std::string(layout.bigEndian ? " big" : " little"));
    Bytes bytes = sampleElf(layout.is64, layout.bigEndian).build().bytes;
    auto view = open(bytes);
    ASSERT_TRUE(view);
    std::uint64_t size = bytes.size();
    // The values are put together from two top bits, 22 bits starting at bit 40 and 40 low bits.
    // The low parts include positions 4 and 12 bytes before the end of the file and the largest
    // 40-bit number. The smallest ELF relocation record is 8 bytes, so one starting 4 bytes before
    // the end would run past it.
    const std::uint64_t relocationRaws[] = {
        0,
        ~std::uint64_t(0),
        (std::uint64_t(1) << 62) | (size - 4),
        (std::uint64_t(3) << 62) | (std::uint64_t(RelaText) << 40) | (size - 12),
        (std::uint64_t(1) << 62) | ((std::uint64_t(1) << 40) - 1),
        std::uint64_t(0x3FFFFF) << 40,
    };
    for (std::uint64_t raw : relocationRaws) {
      SCOPED_TRACE(raw);
      ObjectRelocation r(view.get(), raw);
      // Offsets come from inside the buffer or are 0.
      (void)view->relocationOffset(r);
      (void)view->relocationType(r);
      (void)view->relocationAddend(r);
      ObjectSymbol symbol = view->relocationSymbol(r);
      // A made-up relocation may happen to decode to a symbol. If it does, that symbol must be a
      // usable one whose name can be read.
      if (symbol != view->symbolsEnd()) {
        EXPECT_TRUE(view->symbolName(symbol).hasValue());
      }
    }
    // The sample's table has entries 0 to 5, so 6 is the first index past it. The others try the
    // largest index, a section that doesn't exist and a section that is not a symbol table.
    const std::uint64_t symbolRaws[] = {
        ~std::uint64_t(0),
        ElfObjectView::packSymbol(Symtab, 6),
        ElfObjectView::packSymbol(Symtab, 0xFFFFFFFF),
        ElfObjectView::packSymbol(0xFFFFFFFF, 1),
        ElfObjectView::packSymbol(Text, 1),
    };
    for (std::uint64_t raw : symbolRaws) {
      SCOPED_TRACE(raw);
      ObjectSymbol symbol(view.get(), raw);
      // Unlike relocation offsets and types, these queries can return an error, and each has to do
      // so for a handle that matches no entry.
      EXPECT_FALSE(view->symbolName(symbol).hasValue());
      EXPECT_FALSE(view->symbolFlags(symbol).hasValue());
      EXPECT_FALSE(view->symbolAddress(symbol).hasValue());
      EXPECT_FALSE(view->symbolSection(symbol).hasValue());
    }
  }
}

TEST(ElfReaderTest, Mips64LittleEndianRelocationInfo) {
  ElfFile file = sampleElf(true, false, 8);
  auto layout = file.build();
  Bytes bytes = layout.bytes;
  // r_sym 4 in the low word, then r_ssym, r_type3, r_type2, r_type.
  std::uint64_t info = 4 | (std::uint64_t(0x12) << 56) | (std::uint64_t(0x03) << 48);
  // Stored little-endian, the low word is the symbol and the last two bytes are 0x03 and 0x12. The
  // type is put together as r_type, then r_type2 shifted by 8, then r_type3 shifted by 16: 0x12 +
  // 0x300 = 0x312. Splitting the value at bit 32 as on other machines would give symbol 0x12030000
  // and type 4.
  test::patch(bytes, layout.sectionData[RelaText] + 8, info, 8);
  auto view = open(bytes);
  ASSERT_TRUE(view);
  ObjectRelocation first = view->relocationsBegin(sectionAt(*view, RelaText));
  EXPECT_EQ(view->relocationType(first), 0x00000312u);
  EXPECT_EQ(*view->symbolName(view->relocationSymbol(first)), "ext");
  EXPECT_EQ(view->architecture(), ArchKind::Mips64el);
  // The decoded entries reassemble r_info alike.
  test::expectEntriesMatchQueries(*view);
  EXPECT_EQ(view->relocationEntries(sectionAt(*view, RelaText)).begin()->type,
            0x00000312u);
}

TEST(ElfReaderTest, MachinesAndFormatNames) {
  // The format name and the architecture are found separately, so one can be unknown while the
  // other is not: machine 43 in a 32-bit file has no format name but still maps to SparcV9. Class
  // matters for machine 243, which splits into RiscV32 and RiscV64, and byte order for 183 and
  // 247.
  struct Case {
    std::uint16_t machine;
    bool is64;
    bool big;
    // Most rows leave the header flags at 0. Machine 224 needs them to pick its architecture: 40
    // gives Amdgcn and 3 gives R600, and the big-endian row is Unknown despite the same flags of
    // 3.
    std::uint32_t flags;
    const char *format;
    ArchKind arch;
  } cases[] = {
      {3, false, false, 0, "elf32-i386", ArchKind::I386},
      {62, true, false, 0, "elf64-x86-64", ArchKind::X86_64},
      {183, true, false, 0, "elf64-littleaarch64", ArchKind::Aarch64},
      {183, true, true, 0, "elf64-bigaarch64", ArchKind::Aarch64Be},
      {40, false, true, 0, "elf32-bigarm", ArchKind::Arm},
      {8, false, true, 0, "elf32-mips", ArchKind::Mips},
      {21, true, false, 0, "elf64-powerpcle", ArchKind::PowerPC64le},
      {243, false, false, 0, "elf32-littleriscv", ArchKind::RiscV32},
      {243, true, false, 0, "elf64-littleriscv", ArchKind::RiscV64},
      {224, true, false, 40, "elf64-amdgpu", ArchKind::Amdgcn},
      {224, false, false, 3, "elf32-amdgpu", ArchKind::R600},
      {224, false, true, 3, "elf32-amdgpu", ArchKind::Unknown},
      {247, true, true, 0, "elf64-bpf", ArchKind::Bpfeb},
      {2, false, false, 0, "elf32-sparc", ArchKind::Sparcel},
      {300, false, false, 0, "elf32-p2", ArchKind::P2},
      {43, false, false, 0, "elf32-unknown", ArchKind::SparcV9},
      {999, true, false, 0, "elf64-unknown", ArchKind::Unknown},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.format);
    ElfFile file;
    file.is64 = c.is64;
    file.bigEndian = c.big;
    file.machine = c.machine;
    file.flags = c.flags;
    // A nonzero entry point, so that startAddress can't pass by returning a default of 0.
    file.entry = 0x1234;
    Bytes bytes = file.build().bytes;
    auto view = open(bytes);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->formatName(), c.format);
    EXPECT_EQ(view->architecture(), c.arch);
    EXPECT_EQ(view->machine(), c.machine);
    EXPECT_EQ(view->headerFlags(), c.flags);
    EXPECT_EQ(*view->startAddress(), 0x1234u);
    // The triple must carry the same architecture as the direct query.
    EXPECT_EQ(view->makeTriple().arch(), c.arch);
  }
}

TEST(ElfReaderTest, DynamicRelocationSectionsAndAttributes) {
  ElfFile file;
  file.type = 3;
  test::ByteWriter dynamic;
  // Pairs of tag and value, 16 bytes each. Tags 7 and 23 give the addresses of the relocation
  // table and of the one for the procedure linkage table. Tag 0 ends the list, so the tag 17 after
  // it must be ignored.
  for (std::uint64_t entry : {std::uint64_t(7), std::uint64_t(0x2000),
                              std::uint64_t(23), std::uint64_t(0x3000),
                              std::uint64_t(0), std::uint64_t(0),
                              std::uint64_t(17), std::uint64_t(0x4000)})
    dynamic.u64(entry);
  Bytes attributes = {'A', 1, 2, 3};
  // The dynamic entries refer to sections by address, so the sh_addr values here must equal the
  // values above. The section at 0x4000 is named just by the pair after the terminator and so is
  // not reported. The relocation sections are empty, since finding them doesn't need their
  // contents.
  file.sections = {
      {".rela.dyn", 4, 2, 0x2000, 0, 0, 8, 24, {}, 0},
      {".rela.plt", 4, 2, 0x3000, 0, 0, 8, 24, {}, 0},
      {".rel.after_end", 9, 2, 0x4000, 0, 0, 8, 16, {}, 0},
      {".dynamic", 6, 3, 0x5000, 0, 0, 8, 16, dynamic.bytes, 0},
      {".attrs", 0x70000003, 0, 0, 0, 0, 1, 0, attributes, 0},
  };
  Bytes bytes = file.build().bytes;
  auto view = open(bytes);
  ASSERT_TRUE(view);
  std::vector<std::string> names;
  for (ObjectSection s : view->dynamicRelocationSections())
    names.push_back(std::string(*view->sectionName(s)));
  EXPECT_EQ(names, (std::vector<std::string>{".rela.dyn", ".rela.plt"}));
  ASSERT_TRUE(view->buildAttributes());
  // The attributes come back as the section's whole contents, with the leading format byte
  // included.
  EXPECT_EQ(view->buildAttributes()->size(), 4u);
  // There is no dynamic symbol table in this file. That is an empty range, not a failure.
  EXPECT_TRUE(view->dynamicSymbols().empty());
}

TEST(ElfReaderTest, ConcurrentReaders) {
  Bytes bytes = sampleElf(true, true).build().bytes;
  auto view = open(bytes);
  ASSERT_TRUE(view);
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector doesn't move while they write. Each thread adds
  // to its own element, which keeps the test itself free of shared writes.
  std::vector<std::uint64_t> totals(8);
  for (std::size_t t = 0; t < totals.size(); ++t)
    threads.emplace_back([&, t] {
      // All threads read the one view without a lock. In each round the names add 20 and the
      // addresses 4 + 256 + 32 = 292, so the symbols contribute 312; the relocation offsets and
      // symbol handles come on top.
      for (int round = 0; round < 200; ++round) {
        for (ObjectSymbol s : test::collect(view->symbols()))
          if (auto name = view->symbolName(s))
            totals[t] += name->size() + *view->symbolAddress(s);
        for (ObjectRelocation r : test::collect(view->relocations(sectionAt(*view, RelaText))))
          totals[t] += view->relocationOffset(r) + view->relocationSymbol(r).raw();
      }
    });
  // Joining comes before the totals are read. It makes the threads' writes visible here, and a
  // joinable thread must not be destroyed.
  for (std::thread &thread : threads)
    thread.join();
  for (std::uint64_t total : totals)
    EXPECT_EQ(total, totals[0]);
}

} // namespace
} // namespace vexa
