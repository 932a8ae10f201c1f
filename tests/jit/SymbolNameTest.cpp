#include "jit/SymbolName.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace vexa;
using namespace vexa::dud;

namespace {

TEST(SymbolNamePool, InterningCountsAndKeepsEntries) {
  SymbolNamePool pool;
  std::uintptr_t address;
  {
    PooledName a = pool.intern("foo");
    PooledName b = pool.intern("foo");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.referenceCount(), 2u);
    EXPECT_EQ(a.text(), "foo");
    address = a.raw();
  }
  // Both released: the entry stays with count 0 and is found again.
  EXPECT_EQ(pool.size(), 1u);
  PooledName c = pool.intern("foo");
  EXPECT_EQ(c.raw(), address);
  EXPECT_EQ(c.referenceCount(), 1u);
}

TEST(SymbolNamePool, EntryLayoutIsLengthCountBytesNul) {
  SymbolNamePool pool;
  std::string text("a\0b", 3);
  PooledName name = pool.intern(text);
  auto *bytes = reinterpret_cast<const unsigned char *>(name.raw());
  std::uint64_t length;
  std::memcpy(&length, bytes, 8);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(std::memcmp(bytes + 16, "a\0b\0", 4), 0);
  EXPECT_EQ(name.text(), text);
  // Names differing after a NUL byte are different names.
  EXPECT_NE(pool.intern(std::string("a\0c", 3)), name);
  EXPECT_NE(pool.intern("a"), name);
}

TEST(SymbolNamePool, EmptyNameIsARealName) {
  SymbolNamePool pool;
  PooledName empty = pool.intern("");
  EXPECT_TRUE(empty.isReal());
  EXPECT_EQ(empty.text(), "");
  EXPECT_EQ(pool.intern(""), empty);
  EXPECT_NE(pool.intern("x"), empty);
}

TEST(SymbolNamePool, CopyMoveAndAssignmentAdjustCounts) {
  SymbolNamePool pool;
  PooledName a = pool.intern("a");
  PooledName b = pool.intern("b");
  {
    PooledName copy = a;
    EXPECT_EQ(a.referenceCount(), 2u);
    PooledName moved = std::move(copy);
    EXPECT_EQ(a.referenceCount(), 2u);
    EXPECT_FALSE(copy.isReal());
    moved = b; // drops a, takes b
    EXPECT_EQ(a.referenceCount(), 1u);
    EXPECT_EQ(b.referenceCount(), 2u);
    moved = moved; // self-assignment keeps the count
    EXPECT_EQ(b.referenceCount(), 2u);
  }
  EXPECT_EQ(b.referenceCount(), 1u);
}

TEST(PooledName, ReservedValuesAreNeverCounted) {
  struct Case {
    std::uintptr_t raw;
    bool real;
  };
  const Case cases[] = {
      {0, false},
      {std::uintptr_t(-1), false},
      {std::uintptr_t(-8), false},
      {std::uintptr_t(-16), false},
      {std::uintptr_t(-31), false},
      {std::uintptr_t(-32), true},
      {1, true},
      {0x1000, true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(PooledName::isRealValue(c.raw), c.real) << c.raw;
  // Library and tracker references reserve the 8192 highest values, which
  // hold their tables' markers (-4096 empty, -8192 removed).
  const Case references[] = {
      {0, false},
      {std::uintptr_t(-4096), false},
      {std::uintptr_t(-8192), false},
      {std::uintptr_t(-8193), true},
      {0x1000, true},
  };
  for (const Case &c : references)
    EXPECT_EQ(RefPtr<JitLibrary>::isRealValue(c.raw), c.real) << c.raw;
  // Copying and destroying markers touches no memory (they would crash).
  PooledName marker = PooledName::fromMarker(std::uintptr_t(-8));
  PooledName copy = marker;
  EXPECT_EQ(copy.text(), "");
  EXPECT_EQ(copy.referenceCount(), 0u);
  PooledName null;
  PooledName nullCopy = null;
  EXPECT_FALSE(nullCopy);
}

// The empty name is a real name with its own entry, whether the view has
// data or is a default one with none.
TEST(SymbolNamePool, EmptyNameFromAnyView) {
  SymbolNamePool pool;
  PooledName fromLiteral = pool.intern("");
  PooledName fromDefault = pool.intern(std::string_view());
  PooledName fromDefaultAgain = pool.intern(std::string_view());
  EXPECT_TRUE(fromLiteral.isReal());
  EXPECT_EQ(fromLiteral, fromDefault);
  EXPECT_EQ(fromDefault, fromDefaultAgain);
  EXPECT_EQ(fromLiteral.text(), "");
  EXPECT_EQ(fromLiteral.referenceCount(), 3u);
  EXPECT_NE(pool.intern("x"), fromLiteral);
  EXPECT_EQ(pool.size(), 2u);
}

TEST(SymbolNamePool, ManyNamesSurviveGrowth) {
  SymbolNamePool pool;
  std::vector<PooledName> names;
  for (int i = 0; i < 5000; ++i)
    names.push_back(pool.intern("name" + std::to_string(i)));
  for (int i = 0; i < 5000; ++i) {
    EXPECT_EQ(names[i].text(), "name" + std::to_string(i));
    EXPECT_EQ(pool.intern("name" + std::to_string(i)), names[i]);
  }
  EXPECT_EQ(pool.size(), 5000u);
}

// Entries are packed into chunks that grow up to a large block, and a long
// name gets a block of its own between them: every entry must keep its
// bytes, its 8-byte alignment (the count is an atomic word) and its
// identity across all of that and the table's growth.
TEST(SymbolNamePool, EntriesOfAllSizesAcrossChunksAndOwnBlocks) {
  SymbolNamePool pool;
  std::vector<std::string> texts;
  const std::size_t longSizes[] = {600000, 2 << 20, (2 << 20) + 1, 3000000};
  for (std::size_t i = 0; i < 150000; ++i) {
    // Short names of every length from 0 to 60, with a NUL inside some.
    std::string text = std::to_string(i);
    text.resize(i % 61, char('a' + i % 26));
    if (i % 7 == 0 && !text.empty())
      text[text.size() / 2] = '\0';
    texts.push_back(std::move(text));
    if (i % 40000 == 1)
      texts.push_back(std::string(longSizes[i / 40000], char('A' + i % 26)));
  }
  // Same bytes, different lengths.
  texts.push_back(std::string("zz\0", 3));
  texts.push_back("zz");
  std::vector<PooledName> names;
  std::vector<std::string> distinct;
  for (const std::string &text : texts) {
    PooledName name = pool.intern(text);
    if (name.referenceCount() == 1) {
      names.push_back(std::move(name));
      distinct.push_back(text);
    }
  }
  EXPECT_EQ(pool.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(names[i].text(), distinct[i]) << i;
    EXPECT_EQ(names[i].raw() % 8, 0u);
    EXPECT_EQ(reinterpret_cast<const char *>(names[i].raw())[16 + distinct[i].size()], '\0');
    PooledName again = pool.intern(distinct[i]);
    ASSERT_EQ(again, names[i]) << i;
    EXPECT_EQ(again.referenceCount(), 2u);
  }
}

TEST(SymbolNamePool, ConcurrentInterningYieldsOneEntryPerName) {
  SymbolNamePool pool;
  constexpr int threads = 8, namesPerThread = 400;
  std::vector<std::vector<PooledName>> seen(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < namesPerThread; ++i) {
        // Every thread interns the same names, and copies and drops them,
        // so counts change while other threads intern.
        PooledName name = pool.intern("shared" + std::to_string(i));
        PooledName copy = name;
        seen[t].push_back(std::move(name));
      }
    });
  for (std::thread &worker : workers)
    worker.join();
  EXPECT_EQ(pool.size(), std::size_t(namesPerThread));
  for (int i = 0; i < namesPerThread; ++i) {
    for (int t = 1; t < threads; ++t)
      EXPECT_EQ(seen[t][i], seen[0][i]);
    EXPECT_EQ(seen[0][i].referenceCount(), std::uint64_t(threads));
  }
}

// --- Pointer-keyed tables ----------------------------------------------------

TEST(PointerMap, StartsWithoutSlotsAndGrowsByPolicy) {
  SymbolNamePool pool;
  FlagsMap map;
  EXPECT_EQ(map.slotCount(), 0u);
  std::vector<PooledName> names;
  for (int i = 0; i < 48; ++i)
    names.push_back(pool.intern("n" + std::to_string(i)));
  for (int i = 0; i < 47; ++i)
    map.tryEmplace(names[i], SymbolFlags(SymbolFlags::Exported));
  // 47 entries: (47 + 1) * 4 = 192 reaches 3 * 64, so the 48th doubles.
  EXPECT_EQ(map.slotCount(), 64u);
  map.tryEmplace(names[47], SymbolFlags());
  EXPECT_EQ(map.slotCount(), 128u);
  for (int i = 0; i < 48; ++i)
    ASSERT_NE(map.find(names[i]), nullptr);
  EXPECT_EQ(names[0].referenceCount(), 2u); // one held by the table
}

TEST(PointerMap, RemovedSlotsAreReusedAndDropped) {
  SymbolNamePool pool;
  NameSet set;
  // Insert and erase many different names in a small table: removed markers
  // accumulate and must be cleared by same-size rebuilds, not by growth.
  PooledName keep = pool.intern("keep");
  set.insert(keep);
  for (int i = 0; i < 1000; ++i) {
    PooledName name = pool.intern("t" + std::to_string(i));
    EXPECT_TRUE(set.insert(name));
    EXPECT_FALSE(set.insert(name));
    EXPECT_TRUE(set.erase(name));
    EXPECT_FALSE(set.contains(name));
    EXPECT_EQ(name.referenceCount(), 1u); // the set let go
  }
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(set.slotCount(), 64u);
  EXPECT_TRUE(set.contains(keep));
}

TEST(PointerMap, EraseWhileIteratingAndCopies) {
  SymbolNamePool pool;
  ResolvedMap map;
  for (int i = 0; i < 100; ++i)
    map.tryEmplace(pool.intern("s" + std::to_string(i)),
                   ResolvedSymbol{TargetAddress(i), SymbolFlags()});
  ResolvedMap copy = map;
  for (auto &slot : map)
    if (slot.second.address % 2 == 0)
      map.eraseSlot(slot);
  EXPECT_EQ(map.size(), 50u);
  EXPECT_EQ(copy.size(), 100u);
  for (auto &slot : map)
    EXPECT_EQ(slot.second.address % 2, 1u);
  ResolvedMap moved = std::move(copy);
  EXPECT_EQ(moved.size(), 100u);
  EXPECT_TRUE(copy.empty());
}

// --- Flags -------------------------------------------------------------------

TEST(SymbolFlags, StrengthAndBits) {
  EXPECT_TRUE(SymbolFlags().isStrong());
  EXPECT_TRUE(SymbolFlags(SymbolFlags::Exported).isStrong());
  EXPECT_FALSE(SymbolFlags(SymbolFlags::Weak).isStrong());
  EXPECT_FALSE(SymbolFlags(SymbolFlags::Common).isStrong());
  SymbolFlags flags(SymbolFlags::Exported | SymbolFlags::Weak, 0x7f);
  EXPECT_EQ(flags.target(), 0x7f);
  EXPECT_EQ(flags.without(SymbolFlags::Weak | SymbolFlags::Common),
            SymbolFlags(SymbolFlags::Exported, 0x7f));
  static_assert(sizeof(SymbolFlags) == 2);
  static_assert(sizeof(PooledName) == sizeof(void *));
}

TEST(FlagsForGlobal, LinkageVisibilityKindAndMangling) {
  using L = GlobalLinkage;
  using V = GlobalVisibility;
  constexpr unsigned E = SymbolFlags::Exported, W = SymbolFlags::Weak,
                     C = SymbolFlags::Common, F = SymbolFlags::Callable;
  struct Case {
    GlobalDescription global;
    unsigned flags;
  };
  const Case cases[] = {
      {{"f", L::External, V::Default, true, false}, E | F},
      {{"v", L::External, V::Default, false, false}, E},
      {{"v", L::External, V::Hidden, false, false}, 0},
      {{"v", L::External, V::Protected, false, false}, E},
      {{"v", L::Internal, V::Default, false, false}, 0},
      {{"v", L::Private, V::Default, true, false}, F},
      {{"v", L::WeakAny, V::Default, false, false}, W | E},
      {{"v", L::WeakOdr, V::Default, false, false}, W | E},
      {{"v", L::LinkOnceAny, V::Hidden, false, false}, W},
      {{"v", L::LinkOnceOdr, V::Default, true, false}, W | E | F},
      {{"v", L::Common, V::Default, false, false}, C | E},
      {{"v", L::ExternalWeak, V::Default, false, false}, E},
      {{"\x01lfoo", L::External, V::Default, false, true}, 0},
      {{"\x01lfoo", L::External, V::Default, false, false}, E},
      {{"\x01Lfoo", L::External, V::Default, false, true}, E},
      {{"lfoo", L::External, V::Default, false, true}, E},
      {{"\x01", L::External, V::Default, false, true}, E},
  };
  for (const Case &c : cases)
    EXPECT_EQ(flagsForGlobal(c.global).generic(), c.flags)
        << c.global.name << " linkage " << int(c.global.linkage);
}

// --- LookupList --------------------------------------------------------------

std::string namesOf(const LookupList &list) {
  std::string text;
  for (const auto &pair : list)
    text += pair.first.text();
  return text;
}

TEST(LookupList, RemovalMovesTheLastPairIntoTheHole) {
  SymbolNamePool pool;
  PooledName a = pool.intern("a"), b = pool.intern("b"), c = pool.intern("c"),
             d = pool.intern("d");
  struct Case {
    std::string removed;
    std::string expected;
  };
  const Case cases[] = {
      {"a", "dbc"}, {"b", "adc"}, {"d", "abc"},  {"ad", "cb"},
      {"ab", "dc"}, {"abcd", ""}, {"", "abcd"}, {"bc", "ad"},
  };
  for (const Case &test : cases) {
    LookupList list{a, b, c, d};
    list.removeWhere([&](const PooledName &name, SymbolRequirement) {
      return test.removed.find(name.text()) != std::string::npos;
    });
    EXPECT_EQ(namesOf(list), test.expected) << "removing " << test.removed;
  }
}

TEST(LookupList, FilterEachStopsAtTheFirstFailure) {
  SymbolNamePool pool;
  LookupList list{pool.intern("a"), pool.intern("b"), pool.intern("c"),
                  pool.intern("d")};
  std::string visited;
  ErrorValue failure =
      list.filterEach([&](const PooledName &name,
                          SymbolRequirement) -> ValueOrError<bool> {
        visited += name.text();
        if (name.text() == "c")
          return createMessageError("stop at c");
        return name.text() == "a";
      });
  ASSERT_TRUE(failure);
  EXPECT_EQ(describeError(std::move(failure)), "stop at c");
  // a removed (d moved into its place), d and b kept, c stopped the walk.
  EXPECT_EQ(visited, "adbc");
  EXPECT_EQ(namesOf(list), "dbc");
}

TEST(LookupList, AppendNamesAndRequirements) {
  SymbolNamePool pool;
  LookupList first{pool.intern("x")};
  LookupList second;
  second.add(pool.intern("y"), SymbolRequirement::Optional);
  second.add(pool.intern("z"));
  first.append(second);
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(namesOf(first), "xyz");
  EXPECT_EQ(first[1].second, SymbolRequirement::Optional);
  EXPECT_EQ(printed(first.names()), "[ x, y, z ]");
  LookupList empty;
  empty.append(first);
  EXPECT_EQ(namesOf(empty), "xyz");
}

// --- Printing ----------------------------------------------------------------

TEST(Printing, ListsAndSets) {
  SymbolNamePool pool;
  PooledName a = pool.intern("a"), b = pool.intern("b");
  EXPECT_EQ(printed(NameList{}), "[ ]");
  EXPECT_EQ(printed(NameList{a}), "[ a ]");
  EXPECT_EQ(printed(NameList{a, b}), "[ a, b ]");
  EXPECT_EQ(printed(NameSet{}), "{ }");
  EXPECT_EQ(printed(NameSet{a}), "{ a }");
  std::string two = printed(NameSet{a, b});
  EXPECT_TRUE(two == "{ a, b }" || two == "{ b, a }") << two;
  EXPECT_EQ(printed(pool.intern(std::string("x\0y", 3))),
            std::string("x\0y", 3));
}

} // namespace
