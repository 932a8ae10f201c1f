// COFF x86-64 relocation processing and arithmetic on hand-made objects:
// the value each type writes, stubs and import slots, unwind handlers and
// function tables, weak externals, and the exact failures of malformed
// input. The objects are loaded and resolved but never run, so this runs
// on every platform.
#include "HandMadeCoff.h"

#include "loader/ProcessMemory.h"

#include <algorithm>

namespace vexa {
namespace {

using namespace test;

enum : std::uint16_t {
  TypeAbsolute = 0,
  TypeAddr64 = 1,
  TypeAddr32 = 2,
  TypeAddr32Nb = 3,
  TypeRel32 = 4,
  TypeRel32_2 = 6,
  TypeRel32_5 = 9,
  TypeSection = 10,
  TypeSecrel = 11,
  TypeSrel32 = 14,
};

constexpr std::uint64_t farAway = 0x123456789A00;

Bytes withBytes(Bytes data, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), data.begin() + at);
  return data;
}

// ".text" (64 bytes) and ".data" (16 bytes, "data_symbol" at 8). Symbols:
// 0 the .data section, 1 data_symbol, 2 the function "ext" outside, 3 the
// .text section, 4 the variable "ext_data" outside.
Bytes textAndData(std::vector<CoffRelocationSpec> relocations,
                  Bytes text = Bytes(64, 0x90)) {
  return buildCoff({coffSection(".text", coffText, text, relocations),
                    coffSection(".data", coffData, Bytes(16, 0xAB))},
                   {coffSymbol(".data", 0, 2, 0, coffStatic),
                    coffSymbol("data_symbol", 8, 2),
                    coffSymbol("ext", 0, 0, coffFunctionType),
                    coffSymbol(".text", 0, 1, 0, coffStatic),
                    coffSymbol("ext_data", 0, 0)});
}

std::uint64_t imageBaseOf(CoffLoad &load) {
  std::uint64_t base = UINT64_MAX;
  for (const LoadedSection &section : load.impl().sections())
    if (section.loadAddress != 0)
      base = std::min(base, section.loadAddress);
  return base;
}

TEST(CoffX86_64Arithmetic, WritesEachTypeAsTheAbiSays) {
  struct Case {
    const char *what;
    std::uint16_t type;
    std::uint32_t symbol;
    std::uint32_t inPlace; // the addend the object holds at the place
    unsigned width;
    // The expected value from S (the symbol's address), A, P and the image
    // base B.
    std::uint64_t (*expected)(std::uint64_t s, std::int64_t a, std::uint64_t p,
                              std::uint64_t b);
  };
  using U = std::uint64_t;
  using I = std::int64_t;
  const Case cases[] = {
      {"ADDR64 to a section", TypeAddr64, 0, 8, 8, [](U s, I a, U, U) { return s + a; }},
      {"ADDR64 to a defined symbol", TypeAddr64, 1, 2, 8, [](U s, I a, U, U) { return s + a; }},
      {"ADDR32NB is image-relative", TypeAddr32Nb, 1, 4, 4,
       [](U s, I a, U, U b) { return s + a - b; }},
      {"REL32 from the end of the field", TypeRel32, 1, 0, 4,
       [](U s, I a, U p, U) { return U(std::uint32_t(s + a - (p + 4))); }},
      {"REL32 with a negative addend", TypeRel32, 1, 0xFFFFFFFC, 4,
       [](U s, I, U p, U) { return U(std::uint32_t(s - 4 - (p + 4))); }},
      {"REL32_2 skips two more bytes", TypeRel32_2, 1, 0, 4,
       [](U s, I a, U p, U) { return U(std::uint32_t(s + a - (p + 6))); }},
      {"REL32_5 skips five more bytes", TypeRel32_5, 1, 1, 4,
       [](U s, I a, U p, U) { return U(std::uint32_t(s + a - (p + 9))); }},
      {"SECREL adds the addend to the offset", TypeSecrel, 1, 3, 4,
       [](U, I a, U, U) { return U(8 + a); }},
      {"ABSOLUTE writes nothing", TypeAbsolute, 1, 0x90909090, 4,
       [](U, I, U, U) { return U(0x90909090); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes text = Bytes(64, 0x90);
    patch(text, 16, c.inPlace, c.width);
    CoffLoad load(textAndData({{16, c.symbol, c.type}}, text));
    ASSERT_TRUE(load.loadAndResolve());
    std::uint64_t s = c.symbol == 0 ? load.address(".data") : load.symbol("data_symbol");
    std::uint64_t p = load.address(".text") + 16;
    EXPECT_EQ(load.read(".text", 16, c.width),
              c.expected(s, std::int64_t(c.inPlace), p, imageBaseOf(load)));
  }
}

TEST(CoffX86_64Arithmetic, SectionWritesTheTargetSectionNumber) {
  CoffLoad load(textAndData({{16, 1, TypeSection}}));
  ASSERT_TRUE(load.loadAndResolve());
  std::uint64_t id = 0;
  for (const LoadedSection &section : load.impl().sections()) {
    if (section.name == ".data")
      break;
    ++id;
  }
  EXPECT_EQ(load.read(".text", 16, 2), id);
}

TEST(CoffX86_64Arithmetic, ThirtyTwoBitFieldsFailWhenTheValueDoesNotFit) {
  struct Case {
    std::uint16_t type;
    std::uint64_t value;
    std::string failure; // "" when it fits
  };
  const Case cases[] = {
      {TypeAddr32, 0xFFFFFFFF, ""},
      {TypeAddr32, 0x100000000,
       "relocation IMAGE_REL_AMD64_ADDR32 at offset 0x10 of section '.text': value "
       "0x100000000 does not fit in 32 bits against symbol 'ext_data'"},
      {TypeRel32, farAway,
       "relocation IMAGE_REL_AMD64_REL32 at offset 0x10 of section '.text': value "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    CoffLoad load(textAndData({{16, 4, c.type}}, Bytes(64, 0)));
    ASSERT_EQ(load.load(), "");
    load.resolver.table["ext_data"] = c.value;
    std::string failure = load.resolve();
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(load.read(".text", 16, 4), c.value);
    } else {
      EXPECT_EQ(failure.find(c.failure), 0u) << failure;
      EXPECT_NE(failure.find("does not fit in 32 bits against symbol 'ext_data'"),
                std::string::npos)
          << failure;
    }
  }
}

// --- Stubs and import slots --------------------------------------------------

TEST(CoffX86_64Stubs, EachCallSiteGetsItsOwnStub) {
  // call ext; call ext; mov eax, [rip + ext_data]; jne ext
  Bytes text = withBytes(Bytes(64, 0x90), 0, {0xE8, 0, 0, 0, 0, 0xE8, 0, 0, 0, 0});
  text = withBytes(text, 10, {0x8B, 0x05, 0, 0, 0, 0, 0x0F, 0x85, 0, 0, 0, 0});
  CoffLoad load(textAndData({{1, 2, TypeRel32}, {6, 2, TypeRel32}, {12, 4, TypeRel32}, {18, 2, TypeRel32}},
                            text));
  ASSERT_EQ(load.load(), "");
  std::uint64_t textAddress = load.address(".text");
  std::uint64_t ext = farAway;
  std::uint64_t extData = textAddress + 0x100000;
  load.resolver.table = {{"ext", ext}, {"ext_data", extData}};
  ASSERT_EQ(load.resolve(), "");

  // The stubs follow the 64 bytes of code, 14 bytes each, one per site.
  for (auto [site, stub] : {std::pair{1u, 64u}, {6u, 78u}, {18u, 92u}}) {
    SCOPED_TRACE(site);
    EXPECT_EQ(load.read32(".text", site),
              std::int64_t(textAddress + stub) - std::int64_t(textAddress + site + 4));
    EXPECT_EQ(load.bytes(".text", stub, 6), (Bytes{0xFF, 0x25, 0, 0, 0, 0}));
    EXPECT_EQ(load.read(".text", stub + 6, 8), ext);
  }
  // The load reaches the variable itself, not a stub.
  EXPECT_EQ(load.read32(".text", 12),
            std::int64_t(extData) - std::int64_t(textAddress + 12 + 4));
  EXPECT_EQ(load.section(".text").stubOffset, 64u + 3 * 14);
}

TEST(CoffX86_64Stubs, CallsToNamesTheObjectDefinesNeedNoStub) {
  // A call to a common symbol's name is unusual but must not leave the
  // object; a call to a defined function goes straight there.
  Bytes text = withBytes(Bytes(32, 0x90), 0, {0xE8, 0, 0, 0, 0});
  CoffLoad load(buildCoff({coffSection(".text", coffText, text, {{1, 1, TypeRel32}})},
                          {coffSymbol("f", 24, 1, coffFunctionType),
                           coffSymbol("target", 24, 1, coffFunctionType)}));
  ASSERT_TRUE(load.loadAndResolve());
  EXPECT_EQ(load.read32(".text", 1), 24 - 5);
  EXPECT_EQ(load.section(".text").stubOffset, 32u);
}

TEST(CoffX86_64Stubs, ImportedNamesShareOneSlotPerSection) {
  // call [rip + __imp_ext] twice from .text; a pointer to the slot in .data.
  Bytes text = withBytes(Bytes(32, 0x90), 0, {0xFF, 0x15, 0, 0, 0, 0, 0xFF, 0x15, 0, 0, 0, 0});
  CoffLoad load(buildCoff({coffSection(".text", coffText, text, {{2, 0, TypeRel32}, {8, 0, TypeRel32}}),
                           coffSection(".data", coffData, Bytes(8, 0), {{0, 0, TypeAddr64}})},
                          {coffSymbol("__imp_ext", 0, 0)}));
  ASSERT_EQ(load.load(), "");
  EXPECT_EQ(load.impl().externalNames(), (LoaderNameSet{"ext"}));
  load.resolver.table["ext"] = farAway;
  ASSERT_EQ(load.resolve(), "");

  // The slot: 8 bytes, aligned, after the code.
  EXPECT_EQ(load.read(".text", 32, 8), farAway);
  EXPECT_EQ(load.read32(".text", 2), std::int64_t(32 - 6));
  EXPECT_EQ(load.read32(".text", 8), std::int64_t(32 - 12));
  EXPECT_EQ(load.section(".text").stubOffset, 40u);
  // .data has a slot of its own, and its pointer points at it.
  std::uint64_t data = load.address(".data");
  EXPECT_EQ(load.read(".data", 0, 8), data + 8);
  EXPECT_EQ(load.read(".data", 8, 8), farAway);
}

TEST(CoffX86_64Stubs, UnwindHandlersOutsideTheObjectGetAStubInCode) {
  // .xdata names the handler "handler" image-relatively at offset 4.
  CoffLoad load(buildCoff({coffSection(".text", coffText, Bytes(16, 0xC3)),
                           coffSection(".xdata", coffRdata, Bytes(8, 0), {{4, 0, TypeAddr32Nb}})},
                          {coffSymbol("handler", 0, 0, coffFunctionType)}));
  ASSERT_EQ(load.load(), "");
  load.resolver.table["handler"] = farAway;
  ASSERT_EQ(load.resolve(), "");
  // The stub lies in the code section's stub area, never in .xdata.
  std::uint64_t stub = load.address(".text") + 16;
  EXPECT_EQ(load.bytes(".text", 16, 2), (Bytes{0xFF, 0x25}));
  EXPECT_EQ(load.read(".text", 22, 8), farAway);
  EXPECT_EQ(load.read(".xdata", 4, 4), stub - imageBaseOf(load));
  EXPECT_EQ(load.section(".xdata").stubOffset, load.section(".xdata").size);
}

TEST(CoffX86_64Stubs, ImageRelativeValuesOutOfReachFail) {
  // No code to hold a stub: the handler must be within 4 GiB of the base.
  Bytes object = buildCoff({coffSection(".xdata", coffRdata, Bytes(8, 0), {{4, 0, TypeAddr32Nb}})},
                           {coffSymbol("handler", 0, 0, coffFunctionType)});
  CoffLoad nearLoad(object);
  ASSERT_EQ(nearLoad.load(), "");
  std::uint64_t base = nearLoad.address(".xdata");
  nearLoad.resolver.table["handler"] = base + 0x1000;
  EXPECT_EQ(nearLoad.resolve(), "");
  EXPECT_EQ(nearLoad.read(".xdata", 4, 4), 0x1000u);

  for (std::uint64_t value : {base + (std::uint64_t(5) << 30), base - 16}) {
    CoffLoad farLoad(object);
    ASSERT_EQ(farLoad.load(), "");
    farLoad.resolver.table["handler"] = farLoad.address(".xdata") + (value - base);
    EXPECT_EQ(farLoad.resolve(),
              "IMAGE_REL_AMD64_ADDR32NB relocation requires an ordered section layout "
              "against symbol 'handler'");
  }
}

// --- Weak externals and common symbols ---------------------------------------

// "f" is a weak external whose default ".weak.f.default" lies at offset 16
// of .text; the code at 0 calls f.
Bytes weakObject(std::uint32_t characteristics) {
  Bytes text = withBytes(Bytes(32, 0x90), 0, {0xE8, 0, 0, 0, 0});
  return buildCoff({coffSection(".text", coffText, text, {{1, 1, TypeRel32}})},
                   {coffSymbol(".weak.f.default", 16, 1, coffFunctionType),
                    coffSymbol("f", 0, 0, coffFunctionType, coffWeakExternal,
                               {weakExternalAux(0, characteristics)})});
}

TEST(CoffX86_64Symbols, WeakExternalsDefineTheirNameAtTheDefault) {
  for (std::uint32_t characteristics : {1u, 2u, 3u}) {
    SCOPED_TRACE(characteristics);
    CoffLoad load(weakObject(characteristics));
    ASSERT_TRUE(load.loadAndResolve());
    EXPECT_EQ(load.symbol("f"), load.address(".text") + 16);
    EXPECT_TRUE(load.impl().externalNames().empty());
    EXPECT_EQ(load.read32(".text", 1), 16 - 5);
  }
}

TEST(CoffX86_64Symbols, WeakExternalsDefinedElsewhereAreLookedUp) {
  CoffLoad load(weakObject(2));
  load.resolver.notOwned = {"f"};
  ASSERT_EQ(load.load(), "");
  EXPECT_EQ(load.symbols().count("f"), 0u);
  EXPECT_EQ(load.impl().externalNames(), (LoaderNameSet{"f"}));
}

TEST(CoffX86_64Symbols, WeakExternalsWithoutDefaultAreResolvedByName) {
  Bytes text = withBytes(Bytes(32, 0x90), 0, {0xE8, 0, 0, 0, 0});
  CoffLoad load(buildCoff({coffSection(".text", coffText, text, {{1, 0, TypeRel32}})},
                          {coffSymbol("f", 0, 0, coffFunctionType, coffWeakExternal,
                                      {weakExternalAux(7, 2)})}));
  ASSERT_EQ(load.load(), "");
  EXPECT_EQ(load.impl().externalNames(), (LoaderNameSet{"f"}));
}

TEST(CoffX86_64Symbols, CommonSymbolsAreReachedInTheirBlock) {
  Bytes text = withBytes(Bytes(16, 0x90), 0, {0x8B, 0x05, 0, 0, 0, 0});
  CoffLoad load(buildCoff({coffSection(".text", coffText, text, {{2, 0, TypeRel32}})},
                          {coffSymbol("counter", 8, 0)}));
  ASSERT_TRUE(load.loadAndResolve());
  std::uint64_t counter = load.symbol("counter");
  EXPECT_EQ(load.read32(".text", 2),
            std::int64_t(counter) - std::int64_t(load.address(".text") + 6));
}

// --- Function tables ----------------------------------------------------------

// Code of two functions (0-16, 16-32), their unwind data (4 bytes each) and
// a function table listing them out of order, plus a record that names no
// code of the object, and a ".pdata$" table of a COMDAT function.
Bytes functionTableObject() {
  Bytes pdata(36, 0);
  for (auto [record, begin, end, unwind] :
       {std::array<std::uint32_t, 4>{0, 16, 32, 4}, {1, 0, 16, 0}, {2, 0, 0x100000, 0}}) {
    patch(pdata, 12 * record, begin, 4);
    patch(pdata, 12 * record + 4, end, 4);
    patch(pdata, 12 * record + 8, unwind, 4);
  }
  std::vector<CoffRelocationSpec> table;
  for (std::uint32_t record = 0; record < 3; ++record)
    table.insert(table.end(), {{12 * record, 0, TypeAddr32Nb},
                               {12 * record + 4, 0, TypeAddr32Nb},
                               {12 * record + 8, 1, TypeAddr32Nb}});
  Bytes comdat(12, 0);
  patch(comdat, 4, 8, 4);
  Bytes unwind = {0x01, 0, 0, 0, 0x01, 0, 0, 0};
  return buildCoff({coffSection(".text", coffText, Bytes(32, 0xC3)),
                    coffSection(".xdata", coffRdata, unwind),
                    coffSection(".pdata", coffRdata, pdata, table),
                    coffSection(".text$g", coffText | 0x1000, Bytes(8, 0xC3)),
                    coffSection(".pdata$g", coffRdata | 0x1000, comdat,
                                {{0, 2, TypeAddr32Nb}, {4, 2, TypeAddr32Nb}, {8, 1, TypeAddr32Nb}}),
                    coffSection(".data", coffData, Bytes(8, 1))},
                   {coffSymbol(".text", 0, 1, 0, coffStatic),
                    coffSymbol(".xdata", 0, 2, 0, coffStatic),
                    coffSymbol(".text$g", 0, 4, 0, coffStatic),
                    coffSymbol("f", 0, 1, coffFunctionType),
                    coffSymbol("g", 0, 4, coffFunctionType),
                    coffSymbol("value", 0, 6)});
}

TEST(CoffX86_64Unwind, FunctionTablesAreRegisteredOnceSortedAndChecked) {
  CoffLoad load(functionTableObject());
  ASSERT_TRUE(load.loadAndResolve());
  load.registerUnwind();
  load.registerUnwind();
  ASSERT_EQ(load.memory.registeredFunctionTables().size(), 1u);
  const HostMemoryManager::FunctionTable &table = load.memory.registeredFunctionTables()[0];
  std::uint64_t base = imageBaseOf(load);
  EXPECT_EQ(table.imageBase, base);
  std::uint32_t text = std::uint32_t(load.address(".text") - base);
  std::uint32_t comdat = std::uint32_t(load.address(".text$g") - base);
  std::uint32_t xdata = std::uint32_t(load.address(".xdata") - base);
  // The record without code of the object is left out; the rest sorted.
  std::vector<std::array<std::uint32_t, 3>> records;
  for (std::size_t i = 0; i + 3 <= table.records.size(); i += 3)
    records.push_back({table.records[i], table.records[i + 1], table.records[i + 2]});
  std::vector<std::array<std::uint32_t, 3>> expected = {
      {text, text + 16, xdata}, {text + 16, text + 32, xdata + 4}, {comdat, comdat + 8, xdata}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(records, expected);
  // Nothing goes to the DWARF frame registration.
  EXPECT_TRUE(load.memory.registeredFrames().empty());
}

TEST(CoffX86_64Unwind, FinalizedObjectsHaveTheirProtectionsAndTables) {
  Bytes bytes = functionTableObject();
  TableResolver resolver;
  ObjectImageOptions options;
  options.resolver = &resolver;
  ValueOrError<std::unique_ptr<ObjectImage>> image =
      ObjectImage::load(BufferRef(bytes.data(), bytes.size(), "table"), options);
  ASSERT_TRUE(image) << failureText(image);
  EXPECT_EQ(protectionAt(*(*image)->symbolAddress("f")), "r-x");
  EXPECT_EQ(protectionAt(*(*image)->sectionAddress(".pdata")), "r--");
  EXPECT_EQ(protectionAt(*(*image)->symbolAddress("value")), "rw-");
  EXPECT_EQ((*image)->memory().registeredFunctionTables().size(), 1u);
}

// Hands out blocks from the top of one reservation downwards, so every
// section lies below the ones placed before it.
class DescendingMapper final : public PageMapper {
public:
  DescendingMapper() {
    ErrorCode error;
    region_ = ProcessMemory::allocatePages(std::size_t(64) << 20, nullptr,
                                           PageRead | PageWrite, error);
    top_ = region_.end();
  }
  ~DescendingMapper() override { (void)ProcessMemory::releasePages(region_); }
  PageBlock mapPages(PoolKind, std::size_t size, const PageBlock *, std::uint32_t flags,
                     ErrorCode &) override {
    std::size_t unit = ProcessMemory::granularity();
    size = (size + unit - 1) / unit * unit;
    top_ -= size;
    PageBlock block;
    block.address = reinterpret_cast<void *>(top_);
    block.allocatedSize = size;
    block.flags = flags;
    return block;
  }
  ErrorCode protectMappedPages(const PageBlock &block, std::uint32_t flags) override {
    return ProcessMemory::protectPages(block, flags);
  }
  ErrorCode unmapPages(PageBlock &block) override {
    block = PageBlock();
    return ErrorCode();
  }

private:
  PageBlock region_;
  std::uintptr_t top_ = 0;
};

TEST(CoffX86_64Unwind, ImageBaseIsTheLowestSectionWhateverTheOrder) {
  DescendingMapper mapper;
  CoffLoad load(functionTableObject(), &mapper);
  ASSERT_TRUE(load.loadAndResolve());
  std::uint64_t base = imageBaseOf(load);
  // The last section placed is the lowest one, and everything is relative
  // to it.
  EXPECT_LT(load.address(".pdata$g"), load.address(".text"));
  EXPECT_EQ(load.read(".pdata", 0, 4), load.address(".text") + 16 - base);
  EXPECT_EQ(load.read(".pdata$g", 8, 4), load.address(".xdata") - base);
}

// --- Malformed objects ---------------------------------------------------------

TEST(CoffX86_64Malformed, FailsWithAClearMessage) {
  struct Case {
    const char *what;
    Bytes object;
    std::string failure;
  };
  const Case cases[] = {
      {"a place past the section's end", textAndData({{62, 1, TypeRel32}}),
       "relocation IMAGE_REL_AMD64_REL32 at offset 0x3e of section '.text' lies outside "
       "the section (0x40 bytes)\n"},
      {"an offset that wraps", textAndData({{0xFFFFFFFE, 1, TypeAddr64}}),
       "relocation IMAGE_REL_AMD64_ADDR64 at offset 0xfffffffe of section '.text' lies "
       "outside the section (0x40 bytes)\n"},
      {"a relocation in a zero-fill section",
       buildCoff({coffSection(".bss", coffBss, {}, {{0, 0, TypeAddr64}}, 16)},
                 {coffSymbol("v", 0, 1)}),
       "relocation IMAGE_REL_AMD64_ADDR64 at offset 0x0 of section '.bss' patches a "
       "section without contents\n"},
      {"a symbol index past the table", textAndData({{16, 99, TypeAddr64}}),
       "Unknown symbol in relocation\n"},
      {"a type the loader does not apply", textAndData({{16, 1, TypeSrel32}}),
       "relocation IMAGE_REL_AMD64_SREL32 at offset 0x10 of section '.text' is not "
       "supported\n"},
      {"an unknown type", textAndData({{16, 1, 0x55}}),
       "relocation type 85 at offset 0x10 of section '.text' is not supported\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CoffLoad load(c.object);
    EXPECT_EQ(load.load(), c.failure);
  }
}

TEST(CoffX86_64Malformed, DebugSectionsNeverBreakALoad) {
  // Debug data may carry any type, even unknown ones and bad symbols: it is
  // not loaded, so none of it is read or applied.
  Bytes object = buildCoff(
      {coffSection(".text", coffText, Bytes(16, 0x90)),
       coffSection(".debug_info", coffDebug, Bytes(16, 0),
                   {{0, 0, TypeSecrel}, {4, 0, TypeSection}, {8, 0, 0x55}, {12, 99, TypeAddr64},
                    {14, 1, TypeRel32}})},
      {coffSymbol(".text", 0, 1, 0, coffStatic), coffSymbol("outside", 0, 0)});
  CoffLoad load(object);
  ASSERT_TRUE(load.loadAndResolve());
  EXPECT_FALSE(load.section(".debug_info").isLoaded());
  EXPECT_TRUE(load.impl().externalNames().empty());
}

} // namespace
} // namespace vexa
