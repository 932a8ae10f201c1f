// The objects the back end writes, read back through our own readers: every
// section, symbol and relocation reads without failure, and symbols,
// sections and relocations say what the module asked for.
#include "tests/codegen/CodegenTestSupport.h"
#include "tests/codegen/ModuleFixtures.h"

#include "object/ObjectView.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <set>
#include <string>

using namespace vexa;
using namespace vexa::test;

namespace {

// The section name stays empty for a symbol that the reader places in no section, such as an
// undefined one.
struct SymbolFacts {
  ObjectSymbolFlags flags;
  ObjectSymbolKind kind;
  std::string section;
};

// Everything a reader can be asked, gathered; any failure fails the test.
struct ReadObject {
  // Keyed by name: of two symbols sharing a name, the later one replaces the earlier.
  std::map<std::string, SymbolFacts> symbols;
  // Filled with emplace, so the first section of a name is the one kept; later ones of the same
  // name are still read for errors.
  std::map<std::string, ObjectSection> sections;
  // Raw type numbers whose meaning depends on the object format, so each test compares them with a
  // list of its own.
  std::set<uint64_t> relocationTypes;
  // Relocation targets by relocated section.
  std::map<std::string, std::vector<std::string>> relocations;
};

// Unwraps a result without ending the test: an error is recorded as a non-fatal failure and a
// default-constructed T stands in, so one run can report several bad entries. T therefore needs a
// default constructor.
template <class T> T take(ValueOrError<T> value) {
  EXPECT_TRUE(bool(value)) << (value ? "" : describeError(value.takeError()));
  return value ? std::move(*value) : T();
}

ReadObject readAll(const ObjectView &view) {
  ReadObject result;
  for (ObjectSection section : view.sections()) {
    std::string name(take(section.name()));
    // The bytes are dropped; the call is here so that unreadable contents fail the test.
    take(section.contents());
    result.sections.emplace(name, section);
  }
  for (ObjectSymbol symbol : view.symbols()) {
    std::string name(take(symbol.name()));
    SymbolFacts facts;
    facts.flags = take(symbol.flags());
    facts.kind = take(symbol.kind());
    take(symbol.address());
    ObjectSection section = take(symbol.section());
    // sectionsEnd() means that the symbol has no section, so there is no name to ask for.
    if (section != view.sectionsEnd())
      facts.section = std::string(take(section.name()));
    result.symbols[name] = facts;
  }
  for (ObjectSection section : view.sections()) {
    // A section that relocates nothing answers sectionsEnd(). For the others, targets are filed
    // under the name of the relocated section, and sections with equal names share one list.
    ObjectSection target = take(section.relocatedSection());
    if (target == view.sectionsEnd())
      continue;
    std::string targetName(take(target.name()));
    for (ObjectRelocation relocation : view.relocations(section)) {
      result.relocationTypes.insert(relocation.type());
      ObjectSymbol symbol = relocation.symbol();
      // A failed expectation does not leave the function, so the same condition guards the use of
      // the symbol below.
      EXPECT_NE(symbol, view.symbolsEnd()) << "relocation without symbol";
      if (symbol != view.symbolsEnd())
        result.relocations[targetName].push_back(std::string(take(symbol.name())));
    }
  }
  return result;
}

bool has(ObjectSymbolFlags flags, ObjectSymbolFlags flag) {
  return hasFlag(flags, flag);
}

// What a reader says of a symbol's binding.
struct BindingCase {
  const char *name;
  bool global, weak, undefined;
};

// Returns void because ASSERT_TRUE requires it. A missing symbol ends this helper, leaving later
// cases unchecked, but the calling test carries on.
void expectBindings(ReadObject &facts, std::initializer_list<BindingCase> cases) {
  using F = ObjectSymbolFlags;
  for (const BindingCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the lookup with [], which would insert an empty entry for a missing name.
    ASSERT_TRUE(facts.symbols.count(c.name));
    F flags = facts.symbols[c.name].flags;
    EXPECT_EQ(has(flags, F::Global), c.global);
    EXPECT_EQ(has(flags, F::Weak), c.weak);
    EXPECT_EQ(has(flags, F::Undefined), c.undefined);
  }
}

class ObjectFileTest : public ::testing::Test {
protected:
  void SetUp() override { buildEveryConstruct(maker); }

  // The compiled bytes are kept in the fixture, which outlives the view opened over them; a second
  // read in the same test would replace them under the first view. On failure the view is null, so
  // callers assert it before use.
  std::pair<std::unique_ptr<ObjectView>, ReadObject> read(const char *triple) {
    object = compileObject(maker.module(), triple);
    EXPECT_TRUE(object.ok()) << object.error;
    auto view = openObjectView(BufferRef(object.bytes.data(), object.bytes.size()));
    EXPECT_TRUE(bool(view)) << (view ? "" : describeError(view.takeError()));
    if (!view)
      return {};
    ReadObject facts = readAll(**view);
    return {std::move(*view), std::move(facts)};
  }

  ModuleMaker maker;
  CompiledObject object;
};

TEST_F(ObjectFileTest, ElfSymbolsFollowLinkageAndVisibility) {
  auto [view, facts] = read(ElfTriple);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->kind(), ObjectViewKind::Elf64LE);
  EXPECT_EQ(view->architecture(), ArchKind::X86_64);
  EXPECT_TRUE(view->isRelocatableObject());

  using F = ObjectSymbolFlags;
  expectBindings(facts, {
      {"twelve", true, false, false},       {"helper", false, false, false},
      {"weak_fn", true, true, false},       {"linkonce_fn", true, true, false},
      {"weak_odr_fn", true, true, false},   {"linkonce_any_fn", true, true, false},
      {"maybe_fn", true, true, true},       {"ext_fn", true, false, true},
      {"g_i8", false, false, false},        {"g_i32", true, true, false},
      {"maybe_data", true, true, true},     {"grouped_fn", true, true, false},
  });
  // Hidden visibility takes a symbol out of the exported set, while protected visibility leaves it
  // in.
  EXPECT_TRUE(has(facts.symbols["hidden_fn"].flags, F::Hidden));
  EXPECT_FALSE(has(facts.symbols["hidden_fn"].flags, F::Exported));
  EXPECT_TRUE(has(facts.symbols["protected_fn"].flags, F::Exported));
  EXPECT_TRUE(has(facts.symbols["g_common"].flags, F::Common));
  EXPECT_EQ(facts.symbols["twelve"].kind, ObjectSymbolKind::Function);
  EXPECT_EQ(facts.symbols["g_i16"].kind, ObjectSymbolKind::Data);
  // Private globals have no entry; declarations nothing uses neither.
  EXPECT_FALSE(facts.symbols.count("private_helper"));
  EXPECT_FALSE(facts.symbols.count("g_private"));
  EXPECT_FALSE(facts.symbols.count("unused_fn"));

  // Placement follows the initializer and constness: g_i16 is constant, g_zero and g_i32 hold
  // zero, and p_fn is constant but contains an address to relocate, so it goes to .data.rel.ro and
  // not to .rodata.
  EXPECT_EQ(facts.symbols["g_i16"].section, ".rodata");
  EXPECT_EQ(facts.symbols["g_zero"].section, ".bss");
  EXPECT_EQ(facts.symbols["g_i32"].section, ".bss");
  EXPECT_EQ(facts.symbols["p_fn"].section, ".data.rel.ro");
  EXPECT_EQ(facts.symbols["p_private"].section, ".data");
  EXPECT_EQ(facts.symbols["grouped_fn"].section, ".text.grouped_fn");
  EXPECT_EQ(facts.symbols["grouped_data"].section, ".data.grouped_data");
  EXPECT_TRUE(view->isSectionZeroFill(facts.sections.at(".bss")));
  EXPECT_TRUE(view->isSectionText(facts.sections.at(".text")));
  // The fixture defines fourteen functions, from helper to two_blocks, and the .eh_frame
  // relocation count expected at the end of this test equals that number, so a definition added to
  // buildEveryConstruct changes it.
  EXPECT_TRUE(facts.sections.count(".eh_frame"));
  EXPECT_TRUE(facts.sections.count(".group"));
  EXPECT_TRUE(facts.sections.count(".note.GNU-stack"));

  // PLT32 calls, PC32 near references, GOT loads, absolute data words.
  for (uint64_t type : {4u, 2u, 42u, 1u})
    EXPECT_TRUE(facts.relocationTypes.count(type)) << type;
  // Every function has an FDE, each pointing at its text section.
  EXPECT_EQ(facts.relocations[".eh_frame"].size(), 14u);
}

TEST_F(ObjectFileTest, CoffSymbolsFollowLinkage) {
  auto [view, facts] = read(CoffTriple);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->kind(), ObjectViewKind::Coff);
  EXPECT_EQ(view->architecture(), ArchKind::X86_64);
  EXPECT_EQ(view->formatName(), "COFF-x86-64");

  using F = ObjectSymbolFlags;
  expectBindings(facts, {
      {"twelve", true, false, false},  {"helper", false, false, false},
      // Weak definitions are COMDAT sections with a strong symbol.
      {"weak_fn", true, false, false}, {"linkonce_fn", true, false, false},
      {"maybe_fn", true, true, true},  {"ext_fn", true, false, true},
      {"__imp_imp_fn", true, false, true},
  });
  EXPECT_TRUE(has(facts.symbols["g_common"].flags, F::Common));
  // A DLL import is reached only through its "__imp_" cell.
  EXPECT_FALSE(facts.symbols.count("imp_fn"));
  EXPECT_FALSE(facts.symbols.count("private_helper"));

  // Weak code gets a section of its own, with the symbol name after the dollar sign.
  EXPECT_EQ(facts.symbols["weak_fn"].section, ".text$weak_fn");
  EXPECT_EQ(facts.symbols["g_i16"].section, ".rdata");
  // Unlike in ELF, constant data that holds addresses shares the read-only section with plain
  // constants.
  EXPECT_EQ(facts.symbols["p_fn"].section, ".rdata");
  EXPECT_EQ(facts.symbols["g_zero"].section, ".bss");
  EXPECT_TRUE(view->isSectionZeroFill(facts.sections.at(".bss")));
  for (const char *name : {".xdata", ".pdata", ".drectve", ".pdata$weak_fn",
                           ".xdata$grouped_fn", ".data$grouped_data"})
    EXPECT_TRUE(facts.sections.count(name)) << name;

  // REL32 for calls and near references, ADDR64 for data words and far
  // addresses, ADDR32NB in the function tables.
  for (uint64_t type : {4u, 1u, 3u})
    EXPECT_TRUE(facts.relocationTypes.count(type)) << type;
  auto directives = take(facts.sections.at(".drectve").contents());
  std::string text(directives.begin(), directives.end());
  EXPECT_NE(text.find("-export:\"exported_fn\""), std::string::npos) << text;
  // The directive takes the alignment as a power of two: g_common is an i64 aligned to 8 bytes,
  // hence 3.
  EXPECT_NE(text.find("-aligncomm:\"g_common\",3"), std::string::npos) << text;
}

// Both compilations start from the same module, so differing bytes mean that the output depends on
// something besides its input, or that the first compilation changed the module.
TEST_F(ObjectFileTest, CompilingTwiceGivesTheSameBytes) {
  for (const char *triple : {ElfTriple, CoffTriple}) {
    CompiledObject first = compileObject(maker.module(), triple);
    CompiledObject second = compileObject(maker.module(), triple);
    ASSERT_TRUE(first.ok()) << first.error;
    EXPECT_EQ(first.bytes, second.bytes) << triple;
  }
}

} // namespace
