// Attributes: the vocabulary, text rendering, set ordering, uniquing and the
// slot layout of attribute lists.
#include "ir/Attributes.h"

#include "support/OutputStream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace vexa;

namespace {

TEST(AttributeKinds, NamesAndNumbersAreInverse) {
  for (std::uint32_t number = 1; number <= LastAttrKind; ++number) {
    auto kind = static_cast<AttrKind>(number);
    std::string_view name = attrKindName(kind);
    SCOPED_TRACE(number);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(attrKindFromName(name), kind);
  }
  EXPECT_EQ(attrKindName(AttrKind::None), "");
  EXPECT_EQ(attrKindName(static_cast<AttrKind>(LastAttrKind + 1)), "");
  EXPECT_EQ(attrKindName(static_cast<AttrKind>(0xFFFFFFFFu)), "");
}

TEST(AttributeKinds, LookupComparesTheWholeText) {
  struct Case {
    const char *name;
    std::uint32_t kind;
  };
  const Case cases[] = {
      {"alwaysinline", 1},
      {"cogmain", 4},
      {"cold", 6},
      {"hot", 9},
      {"nounwind", 37},
      {"ssp", 58},
      {"sspreq", 59},
      {"sspstrong", 60},
      {"strictfp", 61},
      {"zeroext", 68},
      {"byref", 69},
      {"sret", 74},
      {"align", 75},
      {"vscale_range", 80},
      {"sspreq ", 0},
      {" sspreq", 0},
      {"sspre", 0},
      {"ss", 0},
      {"Cold", 0},
      {"", 0},
      {"none", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attrKindFromName(c.name), static_cast<AttrKind>(c.kind));
  }
  EXPECT_EQ(attrKindFromName(std::string_view("cold\0", 5)), AttrKind::None);
}

using MakeAttribute = std::function<const AttrEntry *(AttributeStore &)>;

MakeAttribute kindValue(AttrKind kind, std::uint64_t value = 0) {
  return [=](AttributeStore &store) { return store.get(kind, value); };
}
MakeAttribute text(std::string key, std::string value = {}) {
  return [=](AttributeStore &store) { return store.getString(key, value); };
}

TEST(AttributeText, RenderingOutsideAndInsideGroups) {
  struct Case {
    const char *what;
    MakeAttribute make;
    const char *outside;
    const char *inside;
  };
  const Case cases[] = {
      {"enum", kindValue(AttrKind::NoInline), "noinline", "noinline"},
      {"enum with underscore", kindValue(AttrKind::NoCfCheck), "nocf_check",
       "nocf_check"},
      {"align", kindValue(AttrKind::Alignment, 8), "align 8", "align=8"},
      {"align large", kindValue(AttrKind::Alignment, 4294967296), "align 4294967296",
       "align=4294967296"},
      {"align without value", kindValue(AttrKind::Alignment), "align", "align"},
      {"dereferenceable", kindValue(AttrKind::Dereferenceable, 16),
       "dereferenceable(16)", "dereferenceable=16"},
      {"dereferenceable_or_null",
       kindValue(AttrKind::DereferenceableOrNull, 4),
       "dereferenceable_or_null(4)", "dereferenceable_or_null=4"},
      {"alignstack", kindValue(AttrKind::StackAlignment, 16), "alignstack(16)",
       "alignstack=16"},
      {"allocsize one", kindValue(AttrKind::AllocSize, packAllocSize(0, {})),
       "allocsize(0)", "allocsize(0)"},
      {"allocsize two", kindValue(AttrKind::AllocSize, packAllocSize(1, 2)),
       "allocsize(1,2)", "allocsize(1,2)"},
      {"vscale_range", kindValue(AttrKind::VScaleRange, packVScaleRange(1, 16)),
       "vscale_range(1,16)", "vscale_range(1,16)"},
      {"plain kind with a number", kindValue(AttrKind::NoUnwind, 5),
       "nounwind", "nounwind"},
      {"string key", text("a"), "\"a\"", "\"a\""},
      {"string pair", text("key", "val"), "\"key\"=\"val\"",
       "\"key\"=\"val\""},
      {"string escapes",
       text("k", std::string("a\\b\"c\n\x7f\xff~ ", 10)),
       "\"k\"=\"a\\\\b\\22c\\0A\\7F\\FF~ \"",
       "\"k\"=\"a\\\\b\\22c\\0A\\7F\\FF~ \""},
      {"string with NUL", text("k", std::string("\0z", 2)), "\"k\"=\"\\00z\"",
       "\"k\"=\"\\00z\""},
      {"key written as it is", text("a\\b", "\\"), "\"a\\b\"=\"\\\\\"",
       "\"a\\b\"=\"\\\\\""},
      {"type form without type",
       [](AttributeStore &store) {
         return store.getType(AttrKind::ByVal, nullptr);
       },
       "byval()", "byval()"},
      {"no attribute", [](AttributeStore &) { return nullptr; }, "", ""},
  };
  AttributeStore store;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const AttrEntry *attribute = c.make(store);
    EXPECT_EQ(attributeText(attribute, false), c.outside);
    EXPECT_EQ(attributeText(attribute, true), c.inside);
  }
}

TEST(AttributeForms, ValueChoosesTheForm) {
  AttributeStore store;
  const AttrEntry *plain = store.get(AttrKind::Alignment);
  const AttrEntry *number = store.get(AttrKind::Alignment, 8);
  const AttrEntry *pair = store.getString("k", "v");
  const AttrEntry *typed = store.getType(AttrKind::StructRet, nullptr);
  EXPECT_EQ(plain->form(), AttrForm::Enum);
  EXPECT_EQ(number->form(), AttrForm::Integer);
  EXPECT_EQ(number->intValue(), 8u);
  EXPECT_EQ(pair->form(), AttrForm::String);
  EXPECT_EQ(pair->kind(), AttrKind::None);
  EXPECT_EQ(pair->stringKey(), "k");
  EXPECT_EQ(pair->stringValue(), "v");
  EXPECT_EQ(typed->form(), AttrForm::Type);
  EXPECT_EQ(typed->kind(), AttrKind::StructRet);
  EXPECT_EQ(typed->typeValue(), nullptr);

  // Kinds outside the vocabulary give no attribute.
  EXPECT_EQ(store.get(AttrKind::None), nullptr);
  EXPECT_EQ(store.get(static_cast<AttrKind>(81), 3), nullptr);
  EXPECT_EQ(store.getType(AttrKind::None, nullptr), nullptr);

  const AttrEntry *alloc = store.get(AttrKind::AllocSize, packAllocSize(3, 7));
  EXPECT_EQ(alloc->allocSizeElementArg(), 3u);
  EXPECT_EQ(alloc->allocSizeCountArg(), std::optional<std::uint32_t>(7));
  EXPECT_EQ(store.get(AttrKind::AllocSize, packAllocSize(3, {}))
                ->allocSizeCountArg(),
            std::nullopt);
  const AttrEntry *range =
      store.get(AttrKind::VScaleRange, packVScaleRange(2, 0xFFFFFFFFu));
  EXPECT_EQ(range->vscaleRangeMin(), 2u);
  EXPECT_EQ(range->vscaleRangeMax(), 0xFFFFFFFFu);
}

TEST(AttributeUniquing, SameRequestSameObjectPerStore) {
  AttributeStore first;
  AttributeStore second;
  struct Case {
    const char *what;
    MakeAttribute make;
  };
  const Case cases[] = {
      {"enum", kindValue(AttrKind::Cold)},
      {"integer", kindValue(AttrKind::Alignment, 16)},
      {"string", text("key", "value")},
      {"string without value", text("key")},
      {"type", [](AttributeStore &store) {
         return store.getType(AttrKind::ByVal, nullptr);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.make(first), c.make(first));
    EXPECT_NE(c.make(first), c.make(second));
  }
  // Keys that differ only in where key ends and value begins stay apart.
  EXPECT_NE(first.getString("ab", "c"), first.getString("a", "bc"));
  EXPECT_NE(first.getString("a", ""), first.getString("a", std::string(1, '\0')));
  EXPECT_NE(first.get(AttrKind::Alignment, 8), first.get(AttrKind::Alignment, 16));
  EXPECT_NE(first.get(AttrKind::Alignment), first.get(AttrKind::Alignment, 1));
  EXPECT_EQ(first.attributeCount(), 12u);
}

TEST(AttributeSets, OrderAndUniquing) {
  struct Case {
    const char *what;
    std::vector<MakeAttribute> members;
    const char *text;
  };
  const Case cases[] = {
      {"mixed",
       {kindValue(AttrKind::NoUnwind), text("b"), kindValue(AttrKind::Cold),
        text("a", "x")},
       "cold nounwind \"a\"=\"x\" \"b\""},
      {"equal kinds by value",
       {kindValue(AttrKind::Alignment, 16), kindValue(AttrKind::Alignment, 4),
        kindValue(AttrKind::Alignment)},
       "align align 4 align 16"},
      {"kind numbers, not names",
       {kindValue(AttrKind::VScaleRange, packVScaleRange(1, 2)),
        kindValue(AttrKind::ZeroExt), kindValue(AttrKind::AlwaysInline),
        kindValue(AttrKind::Dereferenceable, 8)},
       "alwaysinline zeroext dereferenceable(8) vscale_range(1,2)"},
      {"proper prefix first",
       {text("ab"), text("b"), text("a")}, "\"a\" \"ab\" \"b\""},
      {"equal keys by value",
       {text("k", "2"), text("k", "10"), text("k")},
       "\"k\" \"k\"=\"10\" \"k\"=\"2\""},
      {"byte order of keys",
       {text("\xff"), text("z"), text("Z")}, "\"Z\" \"z\" \"\xff\""},
      {"exact duplicates once",
       {kindValue(AttrKind::NoUnwind), kindValue(AttrKind::NoUnwind),
        text("k"), text("k")},
       "nounwind \"k\""},
  };
  AttributeStore store;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<const AttrEntry *> forward;
    for (const MakeAttribute &make : c.members)
      forward.push_back(make(store));
    std::vector<const AttrEntry *> backward(forward.rbegin(), forward.rend());
    AttrSet a = AttrSet::get(store, forward);
    AttrSet b = AttrSet::get(store, backward);
    EXPECT_EQ(a.text(), c.text);
    // Any order of the same attributes is the same set.
    EXPECT_EQ(a, b);
  }
  EXPECT_TRUE(AttrSet::get(store, {}).empty());
  EXPECT_EQ(AttrSet::get(store, {}), AttrSet());
}

TEST(AttributeSets, LookupAndAdd) {
  AttributeStore store;
  const AttrEntry *members[] = {store.get(AttrKind::Alignment, 8),
                                store.getString("frame-pointer", "all")};
  AttrSet set = AttrSet::get(store, members);
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.find(AttrKind::Alignment), members[0]);
  EXPECT_EQ(set.find("frame-pointer"), members[1]);
  EXPECT_EQ(set.find(AttrKind::Cold), nullptr);
  EXPECT_EQ(set.find("frame"), nullptr);
  EXPECT_EQ(set.text(true), "align=8 \"frame-pointer\"=\"all\"");

  AttrSet grown = set.add(store, store.get(AttrKind::Cold));
  EXPECT_EQ(grown.text(), "cold align 8 \"frame-pointer\"=\"all\"");
  EXPECT_EQ(set.text(), "align 8 \"frame-pointer\"=\"all\"");
  EXPECT_EQ(grown.add(store, store.get(AttrKind::Cold)), grown);
}

AttrSet setOf(AttributeStore &store, std::initializer_list<AttrKind> kinds) {
  std::vector<const AttrEntry *> members;
  for (AttrKind kind : kinds)
    members.push_back(store.get(kind));
  return AttrSet::get(store, members);
}

constexpr unsigned fn = AttributeList::FunctionIndex;

TEST(AttributeLists, SlotsFollowPositions) {
  AttributeStore store;
  AttrSet cold = setOf(store, {AttrKind::Cold});
  AttrSet noundef = setOf(store, {AttrKind::NoUndef});
  AttrSet nonnull = setOf(store, {AttrKind::NonNull, AttrKind::NoAlias});

  struct Case {
    const char *what;
    std::vector<std::pair<unsigned, AttrSet>> positions;
    unsigned slotCount;
    const char *dump;
  };
  const Case cases[] = {
      {"nothing", {}, 0, "AttributeList[\n]\n"},
      {"only empty sets", {{0, AttrSet()}, {fn, AttrSet()}}, 0,
       "AttributeList[\n]\n"},
      // The function position is all ones; it must not decide the size.
      {"function only", {{fn, cold}}, 1,
       "AttributeList[\n  { function => cold }\n]\n"},
      {"return only", {{0, noundef}}, 2,
       "AttributeList[\n  { return => noundef }\n]\n"},
      {"all kinds of positions",
       {{0, noundef}, {1, nonnull}, {3, noundef}, {fn, cold}}, 5,
       "AttributeList[\n  { function => cold }\n  { return => noundef }\n"
       "  { arg(0) => noalias nonnull }\n  { arg(2) => noundef }\n]\n"},
      {"trailing empty slots are dropped",
       {{1, nonnull}, {6, AttrSet()}, {fn, AttrSet()}}, 3,
       "AttributeList[\n  { arg(0) => noalias nonnull }\n]\n"},
      {"same position merges", {{1, cold}, {1, nonnull}}, 3,
       "AttributeList[\n  { arg(0) => cold noalias nonnull }\n]\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    AttributeList list = AttributeList::get(store, c.positions);
    EXPECT_EQ(list.slotCount(), c.slotCount);
    EXPECT_EQ(list.empty(), c.slotCount == 0);
    EXPECT_EQ(list.dumpText(), c.dump);
    EXPECT_EQ(AttributeList::get(store, c.positions), list);
  }

  std::pair<unsigned, AttrSet> positions[] = {{0, noundef}, {2, cold}, {fn, nonnull}};
  AttributeList list = AttributeList::get(store, positions);
  EXPECT_EQ(list.functionAttributes(), nonnull);
  EXPECT_EQ(list.at(fn), nonnull);
  EXPECT_EQ(list.returnAttributes(), noundef);
  EXPECT_EQ(list.argumentAttributes(0), AttrSet());
  EXPECT_EQ(list.argumentAttributes(1), cold);
  EXPECT_EQ(list.at(2), cold);
  // Beyond the stored slots every position is empty.
  EXPECT_EQ(list.argumentAttributes(2), AttrSet());
  EXPECT_EQ(list.argumentAttributes(0xFFFFFFF0u), AttrSet());
  EXPECT_EQ(AttributeList().slot(0), AttrSet());
}

TEST(AttributeLists, AddingYieldsUniquedLists) {
  AttributeStore store;
  AttributeList empty;
  AttributeList strict = empty.add(store, fn, AttrKind::StrictFp);
  EXPECT_EQ(strict.slotCount(), 1u);
  EXPECT_EQ(strict.dumpText(),
            "AttributeList[\n  { function => strictfp }\n]\n");
  EXPECT_EQ(strict.add(store, fn, AttrKind::StrictFp), strict);
  EXPECT_EQ(empty.add(store, fn, AttrKind::StrictFp), strict);
  EXPECT_TRUE(empty.empty());

  AttributeList withArg = strict.add(store, 3, AttrKind::ZeroExt);
  EXPECT_EQ(withArg.slotCount(), 5u);
  EXPECT_EQ(withArg.dumpText(), "AttributeList[\n  { function => strictfp }\n"
                                "  { arg(2) => zeroext }\n]\n");
  EXPECT_EQ(strict.slotCount(), 1u);

  AttributeList both = withArg.add(store, fn, store.get(AttrKind::Alignment, 16));
  EXPECT_EQ(both.functionAttributes().text(), "strictfp align 16");
  EXPECT_NE(both, withArg);

  std::pair<unsigned, AttrSet> direct[] = {
      {3, setOf(store, {AttrKind::ZeroExt})},
      {fn, setOf(store, {AttrKind::StrictFp})}};
  EXPECT_EQ(AttributeList::get(store, direct), withArg);
  EXPECT_EQ(empty.add(store, fn, AttrKind::None), AttributeList());
}

TEST(AttributeLists, StoresKeepTheirOwnLists) {
  AttributeStore first;
  AttributeStore second;
  AttributeList a = AttributeList().add(first, fn, AttrKind::StrictFp);
  AttributeList b = AttributeList().add(second, fn, AttrKind::StrictFp);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.dumpText(), b.dumpText());
  EXPECT_EQ(first.listCount(), 1u);
  EXPECT_EQ(first.setCount(), 1u);
}

} // namespace
