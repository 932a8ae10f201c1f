// ELF x86-64 relocation processing and arithmetic on hand-made objects:
// the bytes written for each relocation kind, stubs and GOT entries, the
// thread-local rewrites, and the exact failures of malformed input. The
// objects are loaded and resolved but never run, so this runs on every
// platform.
#include "HandMadeElf.h"
#include "LoaderTestSupport.h"

#include "loader/SectionMemoryManager.h"

#include <cstring>

namespace vexa {
namespace {

using namespace test;

// Short names for x86-64 ELF relocation type numbers. They go straight into the type field of a
// HandRelocation, whose fields are offset, symbol index, type and addend, so a changed value here
// changes the object under test.
enum : std::uint32_t {
  R_NONE = 0,
  R_64 = 1,
  R_PC32 = 2,
  R_PLT32 = 4,
  R_GOTPCREL = 9,
  R_32 = 10,
  R_32S = 11,
  R_16 = 12,
  R_8 = 14,
  R_PC8 = 15,
  R_DTPMOD64 = 16,
  R_TLSGD = 19,
  R_TLSLD = 20,
  R_GOTTPOFF = 22,
  R_PC64 = 24,
  R_GOTOFF64 = 25,
  R_GOTPC32 = 26,
  R_GOT64 = 27,
  R_GOTPCREL64 = 28,
  R_GOTPC64 = 29,
  R_PLTOFF64 = 31,
  R_GOTPCRELX = 41,
};

// One load through RuntimeDyld, resolved with the resolver's table but not
// finalized, so the bytes written can be read back.
using Load = SectionLoad;

// ".text" of 64 zero bytes, ".data" of 16 with "data_symbol" at 8, and the
// external "ext"; symbols 1 (.data section), 2 (data_symbol), 3 (ext),
// 4 (the .text section).
Bytes textAndData(std::vector<HandRelocation> relocations, Bytes text = Bytes(64, 0)) {
  // Sections are numbered from 1 in list order, so the symbols' 2 means .data and 1 means .text.
  // Symbols count from 1 as well, and the tests below use these indices as bare numbers: adding a
  // section or symbol anywhere but at the end shifts them. Text that no relocation touches reads
  // back as zero unless the caller passes its own bytes.
  return buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, text, 16, 0, relocations},
                   {".data", 1, SHF_ALLOC | SHF_WRITE, Bytes(16, 0xAB), 8}},
                  {{"", localSection, 2},
                   {"data_symbol", globalObject, 2, 8, 4},
                   {"ext", globalNoType, 0},
                   {"", localSection, 1}});
}

// An external far enough to be out of every 32-bit reach, and one close to
// the loaded code (written only, never run).
constexpr std::uint64_t farAway = 0x123456789A00;

// Each case builds an object with a single relocation at .text+16, loads it, and computes the
// expected field from the addresses the sections really got, since those are not known beforehand.
TEST(ElfX86_64Arithmetic, WritesEachKindAsTheAbiSays) {
  struct Case {
    const char *what;
    std::uint32_t type;
    std::uint32_t symbol;
    std::int64_t addend;
    // Bytes read back at the place. The "NONE" case reads 8 so that a stray write of up to that
    // width would show against the zero-filled text.
    unsigned width;
    // The expected value from S (target), A, P and GOT (the GOT's address).
    std::uint64_t (*expected)(std::uint64_t s, std::int64_t a, std::uint64_t p,
                              std::uint64_t got);
  };
  // Where a formula leaves a parameter unnamed, the value passed for it has no effect. The two
  // GOTPC cases name symbol 3 but depend on the GOT's address alone, so the S computed for them
  // below is ignored.
  const Case cases[] = {
      {"64 to a section", R_64, 1, 8, 8,
       [](std::uint64_t s, std::int64_t a, std::uint64_t, std::uint64_t) { return s + a; }},
      {"64 to a defined symbol", R_64, 2, 2, 8,
       [](std::uint64_t s, std::int64_t a, std::uint64_t, std::uint64_t) { return s + a; }},
      {"PC32 to a defined symbol", R_PC32, 2, -4, 4,
       [](std::uint64_t s, std::int64_t a, std::uint64_t p, std::uint64_t) {
         // The 4-byte read is compared as an unsigned value, so a negative distance must be cut to
         // its low 32 bits: -0x14 is expected as 0xFFFFFFEC, not as a 64-bit number with the upper
         // half set.
         return std::uint64_t(std::uint32_t(s + a - p));
       }},
      {"PC64", R_PC64, 2, 0, 8,
       [](std::uint64_t s, std::int64_t a, std::uint64_t p, std::uint64_t) { return s + a - p; }},
      {"DTPMOD64 is always module 1", R_DTPMOD64, 2, 5, 8,
       [](std::uint64_t, std::int64_t, std::uint64_t, std::uint64_t) { return std::uint64_t(1); }},
      {"GOTOFF64", R_GOTOFF64, 2, 4, 8,
       [](std::uint64_t s, std::int64_t a, std::uint64_t, std::uint64_t got) { return s + a - got; }},
      {"PLTOFF64 reaches the function itself", R_PLTOFF64, 2, 0, 8,
       [](std::uint64_t s, std::int64_t a, std::uint64_t, std::uint64_t got) { return s + a - got; }},
      {"GOTPC32", R_GOTPC32, 3, 3, 4,
       [](std::uint64_t, std::int64_t a, std::uint64_t p, std::uint64_t got) {
         return std::uint64_t(std::uint32_t(got + a - p));
       }},
      {"GOTPC64", R_GOTPC64, 3, 9, 8,
       [](std::uint64_t, std::int64_t a, std::uint64_t p, std::uint64_t got) { return got + a - p; }},
      {"NONE writes nothing", R_NONE, 2, 0, 8,
       [](std::uint64_t, std::int64_t, std::uint64_t, std::uint64_t) { return std::uint64_t(0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Load load(textAndData({{16, c.symbol, c.type, c.addend}}));
    ASSERT_TRUE(load.loadAndResolve());
    // An object whose relocations need no GOT has no .got section, and asking for its address
    // would be wrong. Zero stands in there, and those cases' formulas do not use it.
    std::uint64_t got = load.hasSection(".got") ? load.address(".got") : 0;
    // Symbol 1 is the unnamed section symbol, so it can't be looked up by name and S comes from
    // the section. For symbol 2 with addend 2, S is .data+8 and the 8 bytes written must equal
    // .data+10.
    std::uint64_t s = c.symbol == 1 ? load.address(".data") : load.symbol("data_symbol");
    std::uint64_t p = load.address(".text") + 16;
    EXPECT_EQ(load.read(".text", 16, c.width), c.expected(s, c.addend, p, got));
  }
}

// With addend 0 the absolute types must store exactly the value "ext" resolves to, so the table
// can probe both sides of each limit directly. The PC-relative types subtract the place first, and
// farAway is out of reach from wherever the code was loaded.
TEST(ElfX86_64Arithmetic, NarrowFieldsFailWhenTheValueDoesNotFit) {
  struct Case {
    std::uint32_t type;
    std::uint64_t value;
    std::string failure; // "" when it fits
  };
  // The limits differ by type. R_32 takes values that zero-extend from 32 bits, so 0xFFFFFFFF
  // fits. R_32S takes those that sign-extend, so 0x80000000 fails while 0xFFFFFFFF80000000 fits.
  // R_16 accepts both readings: 0xFFFF and 0xFFFFFFFFFFFF8000 pass, 0x10000 does not.
  const Case cases[] = {
      {R_32, 0xFFFFFFFF, ""},
      {R_32, 0x100000000,
       "relocation R_X86_64_32 at offset 0x10 of section '.text': value 0x100000000 "
       "does not fit in 32 bits against symbol 'ext'"},
      {R_32S, 0x7FFFFFFF, ""},
      {R_32S, 0xFFFFFFFF80000000, ""},
      {R_32S, 0x80000000,
       "relocation R_X86_64_32S at offset 0x10 of section '.text': value 0x80000000 "
       "does not fit in 32 bits against symbol 'ext'"},
      {R_16, 0xFFFF, ""},
      {R_16, 0xFFFFFFFFFFFF8000, ""},
      {R_16, 0x10000,
       "relocation R_X86_64_16 at offset 0x10 of section '.text': value 0x10000 "
       "does not fit in 16 bits against symbol 'ext'"},
      {R_8, 0x1FF,
       "relocation R_X86_64_8 at offset 0x10 of section '.text': value 0x1ff "
       "does not fit in 8 bits against symbol 'ext'"},
      {R_PC32, farAway, "does not fit in 32 bits against symbol 'ext'"},
      {R_PC8, farAway, "does not fit in 8 bits against symbol 'ext'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    SCOPED_TRACE(c.value);
    Load load(textAndData({{16, 3, c.type, 0}}));
    // Loading must succeed even for values that will not fit, because "ext" has no value yet. The
    // table entry has to be set before resolve(), which is where the range check reports.
    ASSERT_EQ(load.load(), "");
    load.resolver.table["ext"] = c.value;
    std::string failure = load.resolve();
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "");
      unsigned width = c.type == R_16 ? 2 : c.type == R_8 ? 1 : 4;
      // The mask keeps the bytes that were stored: 0xFFFFFFFFFFFF8000 in a 2-byte field is
      // expected as 0x8000. The shift is valid only for widths below 8, so an 8-byte type could
      // not be added to this table without changing it.
      EXPECT_EQ(load.read(".text", 16, width), c.value & ((std::uint64_t(1) << (8 * width)) - 1));
    } else {
      // The expected text is searched for, not compared whole, because the value in a PC-relative
      // message depends on the load address. For those two types the start of the message is
      // checked separately just below.
      EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
      if (c.type == R_PC32 || c.type == R_PC8) {
        EXPECT_EQ(failure.find("relocation "), 0u) << failure;
      }
    }
  }
  // Within the object the same holds: out of reach fails at resolution,
  // within reach is written.
  for (std::int64_t addend : {std::int64_t(0x100000000), std::int64_t(-0x100000000), std::int64_t(-4)}) {
    SCOPED_TRACE(addend);
    // An addend of 4 GiB either way is twice the reach of a signed 32-bit field, so the sum stays
    // out of range as long as .text and .data lie within 2 GiB of each other. Addend -4 is the
    // control that must be written.
    Load load(textAndData({{16, 2, R_PC32, addend}}));
    ASSERT_EQ(load.load(), "");
    std::string failure = load.resolve();
    if (addend == -4) {
      EXPECT_EQ(failure, "");
      // S + A - P as a signed number, since .data may lie below .text and the distance may then be
      // negative.
      EXPECT_EQ(load.read32(".text", 16),
                std::int64_t(load.symbol("data_symbol") - 4 - (load.address(".text") + 16)));
    } else {
      EXPECT_EQ(failure.find("relocation R_X86_64_PC32 at offset 0x10 of section '.text': "),
                0u)
          << failure;
      EXPECT_NE(failure.find("does not fit in 32 bits"), std::string::npos) << failure;
    }
  }
}

// A stub is shared only when section, target and addend all agree. The first two calls therefore
// share the stub at 32, the call with addend -8 gets a second one at 38, and .text2 gets its own.
TEST(ElfX86_64Stubs, ExternalCallsGoThroughOneStubPerTargetAndSection) {
  // Two calls to "ext" with the same addend from .text, one from .text2,
  // and one with another addend.
  Bytes object = buildElf(
      {{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(32, 0x90), 16, 0,
        {{1, 1, R_PLT32, -4}, {9, 1, R_PLT32, -4}, {17, 1, R_PLT32, -8}}},
       {".text2", 1, SHF_ALLOC | SHF_EXEC, Bytes(16, 0x90), 16, 0, {{1, 1, R_PLT32, -4}}}},
      {{"ext", globalFunction, 0}});
  Load load(object);
  ASSERT_EQ(load.load(), "");
  // One gigabyte away is within direct reach of a 32-bit call, yet the checks below still expect a
  // stub: an external target gets one whatever its distance.
  std::uint64_t ext = load.address(".text") + 0x40000000;
  load.resolver.table["ext"] = ext;
  ASSERT_EQ(load.resolve(), "");

  // Stubs follow the data: 32 bytes of code, then 6-byte stubs.
  std::uint64_t text = load.address(".text");
  // The field holds stub + A - P, so the stub takes the place of the symbol in the usual formula.
  // The three calls expect 32-4-1 = 27, 32-4-9 = 19 and 38-8-17 = 13.
  EXPECT_EQ(load.read32(".text", 1), std::int64_t(text + 32) - 4 - std::int64_t(text + 1));
  EXPECT_EQ(load.read32(".text", 9), std::int64_t(text + 32) - 4 - std::int64_t(text + 9));
  EXPECT_EQ(load.read32(".text", 17), std::int64_t(text + 38) - 8 - std::int64_t(text + 17));
  std::uint64_t got = load.address(".got");
  // Each stub is `jmp *entry(%rip)` and its entry holds the target.
  for (std::uint64_t stub : {32u, 38u}) {
    EXPECT_EQ(load.bytes(".text", stub, 2), (Bytes{0xFF, 0x25}));
    // The displacement sits after the two opcode bytes and counts from the end of the 6-byte jump,
    // so the entry is at stub + 6 + displacement.
    std::uint64_t entry = text + stub + 6 + load.read32(".text", stub + 2);
    // The addresses are unsigned: an entry below the GOT would make entry - got wrap to a huge
    // offset in the next read, so this check has to stop the test first.
    ASSERT_GE(entry, got);
    EXPECT_EQ(load.read(".got", entry - got, 8), ext);
  }
  std::uint64_t text2 = load.address(".text2");
  // The stub area of .text2 starts right after its 16 bytes of code, giving 16-4-1 = 11.
  EXPECT_EQ(load.read32(".text2", 1), std::int64_t(text2 + 16) - 4 - std::int64_t(text2 + 1));
  // One 8-byte entry for each of the three stubs, two in .text and one in .text2. The shared stub
  // adds none.
  EXPECT_EQ(load.section(".got").size, 3u * 8);
}

// The target is global but defined in this object, so the call is patched directly to offset 24.
// The unchanged stubOffset of 32, the end of the code, shows that no stub was written.
TEST(ElfX86_64Stubs, CallsWithinTheObjectNeedNoStub) {
  Bytes object = buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(32), 16, 0,
                            {{1, 1, R_PLT32, -4}}}},
                          {{"local_function", globalFunction, 1, 24, 8}});
  Load load(object);
  ASSERT_TRUE(load.loadAndResolve());
  EXPECT_EQ(load.read32(".text", 1), 24 - 4 - 1);
  EXPECT_FALSE(load.hasSection(".got"));
  EXPECT_EQ(load.section(".text").stubOffset, 32u);
}

// Three references to the same symbol produce three entries, 24 bytes in total. Unlike the stubs
// above, GOT entries for these types are not shared.
TEST(ElfX86_64Got, EachGotReferenceHasItsOwnEntry) {
  Load load(textAndData({{3, 3, R_GOTPCREL, -4}, {13, 3, R_GOTPCRELX, -4}, {23, 3, R_GOTPCREL, -4}}));
  ASSERT_EQ(load.load(), "");
  load.resolver.table["ext"] = farAway;
  ASSERT_EQ(load.resolve(), "");
  std::uint64_t text = load.address(".text");
  std::uint64_t got = load.address(".got");
  EXPECT_EQ(load.section(".got").size, 24u);
  std::set<std::uint64_t> entries;
  for (std::uint64_t at : {3u, 13u, 23u}) {
    // With addend -4 the field is entry - 4 - P, so adding 4 to the place and the field gives the
    // entry back.
    std::uint64_t entry = text + at + 4 + load.read32(".text", at);
    entries.insert(entry);
    EXPECT_EQ(load.read(".got", entry - got, 8), farAway);
  }
  // The set would merge equal addresses, so a size of 3 proves the entries are distinct and not
  // just that the GOT has room for them.
  EXPECT_EQ(entries.size(), 3u);
}

// The field holds the entry's offset from the start of the GOT plus the addend, not an address.
// Entries are handed out in relocation order: the first is 0+0, the second 8+16 = 24. The addend
// affects only the field, as the second entry still holds the plain address of data_symbol.
TEST(ElfX86_64Got, Got64WritesTheEntryOffsetPlusTheAddend) {
  Load load(textAndData({{8, 3, R_GOT64, 0}, {24, 2, R_GOT64, 16}}));
  ASSERT_EQ(load.load(), "");
  load.resolver.table["ext"] = farAway;
  ASSERT_EQ(load.resolve(), "");
  EXPECT_EQ(load.read(".text", 8, 8), 0u);
  EXPECT_EQ(load.read(".text", 24, 8), 8u + 16);
  EXPECT_EQ(load.read(".got", 0, 8), farAway);
  EXPECT_EQ(load.read(".got", 8, 8), load.symbol("data_symbol"));
}

// This type needs the GOT's address but no entry in it, so the section must exist with size 0. An
// object with only a PC-relative relocation, checked second, gets no GOT section.
TEST(ElfX86_64Got, GotRelativeOnlyObjectsGetAnEmptyGot) {
  Load load(textAndData({{8, 3, R_GOTPC64, 0}}));
  ASSERT_TRUE(load.loadAndResolve());
  ASSERT_TRUE(load.hasSection(".got"));
  EXPECT_EQ(load.section(".got").size, 0u);
  EXPECT_EQ(load.read(".text", 8, 8), load.address(".got") - (load.address(".text") + 8));

  Load none(textAndData({{8, 2, R_PC32, -4}}));
  ASSERT_TRUE(none.loadAndResolve());
  EXPECT_FALSE(none.hasSection(".got"));
}

// --- Thread-local storage ---------------------------------------------------

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Code with a thread-local access sequence at offset 8, and the variable
// "tls_var" outside the object.
Bytes tlsObject(const Bytes &sequence, std::vector<HandRelocation> relocations) {
  // The 8 bytes of padding on both sides put the sequence at offset 8, which is why the callers
  // add 8 to their relocation offsets. They also leave room before and after it, so a rewrite that
  // spans the whole sequence stays inside the section. Symbol 1 is tls_var and symbol 2 is
  // __tls_get_addr.
  Bytes text = concat({Bytes(8, 0x90), sequence, Bytes(8, 0x90)});
  return buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, text, 16, 0, relocations}},
                  {{"tls_var", 0x16, 0}, {"__tls_get_addr", globalFunction, 0}});
}

TEST(ElfX86_64Tls, InitialExecBecomesLocalExec) {
  const Bytes sequence = {0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0, 0x48, 0x03, 0x05, 0, 0, 0, 0};
  // The relocated field is the last 4 bytes of the 16-byte sequence, hence 12 into it.
  Load load(tlsObject(sequence, {{8 + 12, 1, R_GOTTPOFF, -4}}));
  ASSERT_EQ(load.load(), "");
  // For a thread-local name the resolver's value is an offset from the thread pointer, not an
  // address. After the rewrite -0x40 appears in the code itself as C0 FF FF FF, so no GOT entry is
  // needed.
  load.resolver.table["tls_var"] = std::uint64_t(-0x40);
  ASSERT_EQ(load.resolve(), "");
  EXPECT_EQ(load.bytes(".text", 8, 16),
            (Bytes{0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0, 0x48, 0x8D, 0x80, 0xC0, 0xFF,
                   0xFF, 0xFF}));
  EXPECT_FALSE(load.hasSection(".got"));
}

// The rewrite applies to an exact byte sequence. Code that uses the same relocation in another
// form must keep its instructions, and the offset then has to be reachable through a real GOT
// entry.
TEST(ElfX86_64Tls, OtherInitialExecCodeKeepsItsGotLoad) {
  // movq tls_var@gottpoff(%rip), %rax; movl %fs:(%rax), %eax
  const Bytes sequence = {0x48, 0x8B, 0x05, 0, 0, 0, 0, 0x64, 0x8B, 0x00};
  Load load(tlsObject(sequence, {{8 + 3, 1, R_GOTTPOFF, -4}}));
  ASSERT_EQ(load.load(), "");
  load.resolver.table["tls_var"] = std::uint64_t(-0x40);
  ASSERT_EQ(load.resolve(), "");
  EXPECT_EQ(load.bytes(".text", 8, 3), (Bytes{0x48, 0x8B, 0x05}));
  EXPECT_EQ(load.bytes(".text", 15, 3), (Bytes{0x64, 0x8B, 0x00}));
  // The field is 3 bytes into the sequence and is followed directly by the next instruction, so
  // the entry is counted from .text + 8 + 3 + 4. It holds the full 64-bit offset.
  std::uint64_t entry = load.address(".text") + 8 + 3 + 4 + load.read32(".text", 8 + 3);
  EXPECT_EQ(load.read(".got", entry - load.address(".got"), 8), std::uint64_t(-0x40));
}

// The TLS relocation and the call relocation after it are handled as one unit: the whole sequence
// is replaced and the call disappears with it. The cases cover both models with the call made
// directly, through the GOT and in the large code model.
TEST(ElfX86_64Tls, DynamicModelsBecomeLocalExecByteForByte) {
  const Bytes leaRdi = {0x66, 0x48, 0x8D, 0x3D, 0, 0, 0, 0};
  const Bytes toLocalExec = {0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0, 0x48, 0x8D, 0x80, 0, 0, 0, 0};
  const Bytes largeCall = {0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0x48, 0x01, 0xD8, 0xFF, 0xD0};
  struct Case {
    const char *what;
    std::uint32_t type;
    Bytes sequence;
    std::uint32_t start; // of the sequence before the TLS relocation's place
    std::uint32_t callType;
    // In the large-model cases the first instruction takes 7 bytes and the call's address field
    // follows 2 more, giving 9. In the general direct case it is 8 + 4 = 12.
    std::uint32_t callOffset; // within the sequence
    Bytes replacement;
    bool hasOffset; // a TPOFF32 field at 12
  };
  const Case cases[] = {
      {"general, direct call", R_TLSGD, concat({leaRdi, {0x66, 0x66, 0x48, 0xE8, 0, 0, 0, 0}}), 4,
       R_PLT32, 12, toLocalExec, true},
      {"general, call through the GOT", R_TLSGD,
       concat({leaRdi, {0x66, 0x48, 0xFF, 0x15, 0, 0, 0, 0}}), 4, R_GOTPCRELX, 12, toLocalExec,
       true},
      {"general, large model", R_TLSGD, concat({{0x48, 0x8D, 0x3D, 0, 0, 0, 0}, largeCall}), 3,
       R_PLTOFF64, 9,
       concat({toLocalExec, {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00}}), true},
      {"local, direct call", R_TLSLD,
       {0x48, 0x8D, 0x3D, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0}, 3, R_PLT32, 8,
       {0x66, 0x66, 0x66, 0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0}, false},
      {"local, call through the GOT", R_TLSLD,
       {0x48, 0x8D, 0x3D, 0, 0, 0, 0, 0xFF, 0x15, 0, 0, 0, 0}, 3, R_GOTPCREL, 9,
       {0x0F, 0x1F, 0x40, 0x00, 0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0}, false},
      {"local, large model", R_TLSLD, concat({{0x48, 0x8D, 0x3D, 0, 0, 0, 0}, largeCall}), 3,
       R_PLTOFF64, 9,
       {0x66, 0x66, 0x66, 0x66, 0x66, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0x48,
        0x8B, 0x04, 0x25, 0, 0, 0, 0},
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The rewrite happens in place and the code after it cannot move, so a replacement of another
    // length would be a mistake in the table.
    ASSERT_EQ(c.sequence.size(), c.replacement.size());
    // The order matters: the call relocation must come directly after the TLS one, which looks to
    // the next record for its partner.
    Load load(tlsObject(c.sequence, {{8 + c.start, 1, c.type, -4},
                                     {8 + c.callOffset, 2, c.callType, -4}}));
    ASSERT_EQ(load.load(), "");
    load.resolver.table["tls_var"] = std::uint64_t(-0x20);
    ASSERT_EQ(load.resolve(), "");
    Bytes expected = c.replacement;
    // In the general model the replacement ends with the variable's offset, here E0 FF FF FF at
    // bytes 12 to 15. The local replacements carry no variable offset and are compared as they
    // stand in the table.
    if (c.hasOffset)
      patch(expected, 12, std::uint32_t(-0x20), 4);
    EXPECT_EQ(load.bytes(".text", 8, c.sequence.size()), expected);
    // The call was part of the sequence: __tls_get_addr is never asked for.
    for (const LoaderNameSet &asked : load.resolver.lookups)
      EXPECT_EQ(asked.count("__tls_get_addr"), 0u);
  }
}

// These objects are built without the padding helper, because two cases need the sequence to touch
// a section boundary. All of them must fail while loading, before any name is resolved.
TEST(ElfX86_64Tls, BrokenDynamicSequencesFailTheLoad) {
  const Bytes generalDirect = {0x66, 0x48, 0x8D, 0x3D, 0, 0, 0, 0, 0x66, 0x66, 0x48, 0xE8, 0, 0, 0, 0};
  struct Case {
    const char *what;
    Bytes text;
    std::vector<HandRelocation> relocations;
    std::string failure;
  };
  const std::string invalidPair =
      "invalid TLS relocations for General/Local Dynamic TLS Model: expected PLT or GOT "
      "relocation for __tls_get_addr function\n";
  // For the cut at the start, the TLS field is at 2 but the sequence begins 4 bytes before it. For
  // the cut at the end, the section has 8 + 12 = 20 bytes while the sequence would run to 24; its
  // call relocation is placed at 8 because the usual 20 would lie outside the section.
  const Case cases[] = {
      {"partner of the wrong type", concat({Bytes(8), generalDirect}),
       {{12, 1, R_TLSGD, -4}, {20, 2, R_PC32, -4}}, invalidPair},
      {"no partner at all", concat({Bytes(8), generalDirect}), {{12, 1, R_TLSGD, -4}}, invalidPair},
      {"sequence cut at the section start", generalDirect,
       {{2, 1, R_TLSGD, -4}, {10, 2, R_PLT32, -4}},
       "unexpected end of section in TLS sequence\n"},
      {"sequence cut at the section end", concat({Bytes(8), Bytes(generalDirect.begin(), generalDirect.begin() + 12)}),
       {{12, 1, R_TLSGD, -4}, {8, 2, R_PLT32, -4}},
       "unexpected end of section in TLS sequence\n"},
      {"other bytes", concat({Bytes(8), Bytes(16, 0x90)}), {{12, 1, R_TLSGD, -4}, {20, 2, R_PLT32, -4}},
       "invalid TLS sequence for Global/Local Dynamic TLS Model\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Load load(buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, c.text, 16, 0, c.relocations}},
                       {{"tls_var", 0x16, 0}, {"__tls_get_addr", globalFunction, 0}}));
    EXPECT_EQ(load.load(), c.failure);
  }
}

// --- Malformed objects --------------------------------------------------------

TEST(ElfMalformed, FailWithAClearMessage) {
  struct Case {
    const char *what;
    std::vector<HandSection> sections;
    std::vector<HandSymbol> symbols;
    std::string failure;
  };
  // The offset near 2^64 covers overflow: adding the 8-byte width to 0xfffffffffffffffe wraps to
  // 6, which would pass a plain end-of-section comparison. The first case is the ordinary one,
  // where 14 + 4 = 18 exceeds the 16 bytes.
  const Case cases[] = {
      {"relocation past the section end",
       {{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(16), 16, 0, {{14, 1, R_PC32, -4}}}},
       {{"f", globalFunction, 1}},
       "relocation R_X86_64_PC32 at offset 0xe of section '.text' lies outside the section "
       "(0x10 bytes)\n"},
      {"relocation offset near 2^64",
       {{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(16), 16, 0, {{~std::uint64_t(1), 1, R_64, 0}}}},
       {{"f", globalFunction, 1}},
       "relocation R_X86_64_64 at offset 0xfffffffffffffffe of section '.text' lies outside the "
       "section (0x10 bytes)\n"},
      {"relocation in a zero-fill section",
       {{".bss", 8, SHF_ALLOC | SHF_WRITE, {}, 16, 64, {{0, 1, R_64, 0}}}},
       {{"b", globalObject, 1}},
       "relocation R_X86_64_64 at offset 0x0 of section '.bss' patches a section without "
       "contents\n"},
      {"huge alignment",
       {{".data", 1, SHF_ALLOC | SHF_WRITE, Bytes(8), std::uint64_t(1) << 40}},
       {{"d", globalObject, 1}},
       "section '.data' asks for a larger alignment than the loader supports "
       "(0x10000000000)\n"},
      {"alignment that is no power of two",
       {{".data", 1, SHF_ALLOC | SHF_WRITE, Bytes(8), 24}},
       {{"d", globalObject, 1}},
       "section [index 1] has an invalid sh_addralign (0x18): it is not 0 or a power of "
       "two"},
      {"absurd zero-fill size",
       {{".bss", 8, SHF_ALLOC | SHF_WRITE, {}, 16, std::uint64_t(1) << 50}},
       {{"b", globalObject, 1}},
       "section '.bss' is too large to load (0x4000000000000 bytes)\n"},
      {"absurd common size",
       {{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(4)}},
       {{"huge", globalCommon, SHN_COMMON, 16, std::uint64_t(1) << 62}},
       "common symbols are too large to load (symbol 'huge' of size 0x4000000000000000)\n"},
      {"common symbol alignment that is no power of two",
       {{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(4)}},
       {{"odd", globalCommon, SHN_COMMON, 12, 8}},
       "common symbol has an invalid alignment (0xc)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Load load(buildElf(c.sections, c.symbols));
    // The whole message is compared, so the hexadecimal form and the final newline, which the
    // alignment-24 message lacks, are part of what callers can rely on.
    EXPECT_EQ(load.load(), c.failure);
  }
}

// A type the loader can't apply is accepted by load() and reported by resolve(), and only if its
// section was given memory. The same relocation in .debug_info, which has no SHF_ALLOC flag, does
// no harm.
TEST(ElfMalformed, UnknownTypesFailOnlyWhereTheyWouldBeApplied) {
  // Type 200 has no meaning on x86-64; GOTPCREL64 is known but not applied.
  for (std::uint32_t type : {200u, std::uint32_t(R_GOTPCREL64)}) {
    SCOPED_TRACE(type);
    Load loaded(buildElf(
        {{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(16), 16, 0, {{0, 1, type, 0}}}},
        {{"f", globalFunction, 1}}));
    ASSERT_EQ(loaded.load(), "");
    EXPECT_EQ(loaded.resolve(), "Relocation type not implemented yet!");

    Load debug(buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(16)},
                         {".debug_info", 1, 0, Bytes(16), 1, 0, {{0, 1, type, 0}}}},
                        {{"f", globalFunction, 1}}));
    ASSERT_TRUE(debug.loadAndResolve());
    EXPECT_EQ(debug.section(".debug_info").hostAddress, nullptr);
  }
}

// The section's zero bytes do not form a TLS sequence, so load() would fail if the TLSGD
// relocation and the call after it were checked here as they are in loaded code.
TEST(ElfMalformed, NothingIsWrittenIntoSectionsThatWereNotLoaded) {
  // A debug section's calls, GOT loads and TLS sequences are recorded and
  // never applied: no stub, no GOT entry, no rewrite.
  Load load(buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(16)},
                      {".debug_info", 1, 0, Bytes(32), 1, 0,
                       {{1, 1, R_PLT32, -4}, {8, 1, R_GOTPCREL, -4}, {16, 1, R_TLSGD, -4},
                        {24, 1, R_PLT32, -4}}}},
                     {{"ext", globalFunction, 0}}));
  ASSERT_EQ(load.load(), "");
  EXPECT_FALSE(load.hasSection(".got"));
  EXPECT_EQ(load.section(".debug_info").hostAddress, nullptr);
  // This target is out of 32-bit reach of the code, so patching a call directly to it would fail.
  // An empty result therefore also shows that the recorded relocations were skipped.
  load.resolver.table["ext"] = farAway;
  EXPECT_EQ(load.resolve(), "");
}

} // namespace
} // namespace vexa
