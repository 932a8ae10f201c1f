// Readiness and failure when the symbols a responsibility emits together
// share their dependency bookkeeping: cycles of several responsibilities,
// members with dependencies of their own, failures reaching a responsibility
// whose members are only partly Ready, and dependencies across libraries.
#include "JitTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

using namespace vexa;
using namespace vexa::dud;
using namespace vexa::dud::testing;

namespace {

// One responsibility of a case: its library, its symbols, what all of them
// depend on (recordDependenciesForAll) and what single members depend on
// (recordDependencies), by symbol name; the members' own are recorded first
// unless `allFirst`.
struct Unit {
  std::string library;
  std::vector<std::string> symbols;
  std::vector<std::string> all;
  std::map<std::string, std::vector<std::string>> own;
  bool allFirst = false;
};

struct GroupCase {
  const char *what;
  std::vector<Unit> units; // dependencies are recorded in this order
  // False when a member gets dependencies of its own after others came to
  // depend on its responsibility: those then wait for them too, so only
  // "never Ready too early" is checked.
  bool exact = true;
};

// Everything a symbol reaches through the dependencies, itself included.
std::set<std::string> reachable(const GroupCase &c, const std::string &from) {
  std::map<std::string, std::vector<std::string>> edges;
  for (const Unit &unit : c.units)
    for (const std::string &s : unit.symbols) {
      edges[s] = unit.all;
      if (auto at = unit.own.find(s); at != unit.own.end())
        edges[s].insert(edges[s].end(), at->second.begin(), at->second.end());
    }
  std::set<std::string> seen{from};
  std::vector<std::string> work{from};
  while (!work.empty()) {
    std::string next = work.back();
    work.pop_back();
    for (const std::string &d : edges[next])
      if (seen.insert(d).second)
        work.push_back(d);
  }
  return seen;
}

TEST(GroupDependencies, ReadyExactlyWhenEverythingReachedIsEmitted) {
  const GroupCase cases[] = {
      {"cycle of three groups",
       {{"main", {"a1", "a2"}, {"b1"}, {}},
        {"main", {"b1", "b2"}, {"c2"}, {}},
        {"main", {"c1", "c2"}, {"a1"}, {}}}},
      {"only some members have dependencies of their own",
       {{"main", {"a", "b", "c"}, {}, {{"a", {"x"}}, {"c", {"y"}}}},
        {"main", {"x"}, {}, {}},
        {"main", {"y"}, {}, {}}}},
      {"shared and own dependencies",
       {{"main", {"a", "b"}, {"p"}, {{"a", {"q"}}}},
        {"main", {"p"}, {}, {}},
        {"main", {"q"}, {}, {}}}},
      {"own dependencies after shared ones",
       {{"main", {"a", "b"}, {"p"}, {{"a", {"q"}}}, true},
        {"main", {"p"}, {}, {}},
        {"main", {"q"}, {}, {}}}},
      {"dependants of single members",
       {{"main", {"a", "b"}, {}, {{"a", {"q"}}}},
        {"main", {"d"}, {}, {{"d", {"a"}}}},
        {"main", {"e"}, {"b"}, {}},
        {"main", {"q"}, {}, {}}}},
      {"cycle across two libraries",
       {{"main", {"a1", "a2"}, {"o1"}, {}},
        {"other", {"o1", "o2"}, {"a2"}, {}},
        {"other", {"t"}, {"a1", "o2"}, {}}}},
      {"own dependency after others depend on the group",
       {{"main", {"e"}, {"b"}, {}},
        {"main", {"f"}, {"a"}, {}},
        {"main", {"a", "b"}, {}, {{"a", {"q"}}}},
        {"main", {"q"}, {}, {}}},
       false},
  };
  for (const GroupCase &c : cases) {
    std::vector<std::size_t> order(c.units.size());
    for (std::size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    do {
      SCOPED_TRACE(std::string(c.what) + ", emitted in order " + [&] {
        std::string text;
        for (std::size_t u : order)
          text += c.units[u].symbols.front() + " ";
        return text;
      }());
      auto session = makeSession();
      std::map<std::string, LibraryRef> libraries;
      std::map<std::string, std::string> libraryOf;
      for (const Unit &unit : c.units) {
        if (!libraries.count(unit.library))
          libraries[unit.library] = *session->createLibrary(unit.library);
        for (const std::string &s : unit.symbols)
          libraryOf[s] = unit.library;
      }
      SearchOrder order_;
      for (auto &[text, library] : libraries)
        order_.emplace_back(library, LibraryMatch::AllSymbols);
      HeldResponsibilities keep;
      for (const Unit &unit : c.units) {
        FlagsMap flags;
        for (const std::string &s : unit.symbols)
          flags.tryEmplace(session->intern(s), SymbolFlags(Exported));
        ASSERT_FALSE(libraries[unit.library]->define(
            std::make_unique<TestSource>(std::move(flags), keep.keeper())));
      }
      std::map<std::string, std::unique_ptr<Answer>> answers;
      for (const auto &[s, library] : libraryOf) {
        answers[s] = std::make_unique<Answer>();
        session->lookupAsync(LookupMode::Static, order_, LookupList{session->intern(s)},
                             SymbolStage::Ready, answers[s]->callback());
      }
      ASSERT_EQ(keep.held.size(), c.units.size());
      auto responsibilityOf = [&](const Unit &unit) -> MaterializationResponsibility & {
        return keep.holding(session->intern(unit.symbols.front()));
      };
      auto dependencies = [&](const std::vector<std::string> &names) {
        DependencyMap map;
        for (const std::string &d : names)
          map[libraries[libraryOf[d]]].insert(session->intern(d));
        return map;
      };
      for (const Unit &unit : c.units) {
        MaterializationResponsibility &r = responsibilityOf(unit);
        ResolvedMap addresses;
        for (const std::string &s : unit.symbols)
          addresses.tryEmplace(session->intern(s), ResolvedSymbol{0x100, SymbolFlags(Exported)});
        ASSERT_FALSE(r.reportResolved(addresses));
        if (unit.allFirst && !unit.all.empty())
          r.recordDependenciesForAll(dependencies(unit.all));
        for (const auto &[s, names] : unit.own)
          ASSERT_FALSE(r.recordDependencies(session->intern(s), dependencies(names)));
        if (!unit.allFirst && !unit.all.empty())
          r.recordDependenciesForAll(dependencies(unit.all));
      }
      std::set<std::string> emitted;
      for (std::size_t u : order) {
        const Unit &unit = c.units[u];
        ASSERT_FALSE(responsibilityOf(unit).reportEmitted());
        emitted.insert(unit.symbols.begin(), unit.symbols.end());
        for (const auto &[t, library] : libraryOf) {
          std::set<std::string> needs = reachable(c, t);
          bool due = std::includes(emitted.begin(), emitted.end(), needs.begin(),
                                   needs.end());
          bool ready = stageOf(*libraries[library], session->intern(t)) == SymbolStage::Ready;
          EXPECT_EQ(answers[t]->called, ready) << t;
          if (ready) {
            EXPECT_TRUE(due) << t << " Ready before all it reaches was emitted";
          }
          if (c.exact || emitted.size() == libraryOf.size()) {
            EXPECT_TRUE(ready || !due) << t << " not Ready after all it reaches was emitted";
          }
        }
      }
      for (auto &[s, answer] : answers) {
        EXPECT_EQ(answer->calls, 1) << s;
        EXPECT_TRUE(answer->symbols) << s << ": " << answer->failure;
      }
      keep.held.clear();
      EXPECT_FALSE(session->closeSession());
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// The "library:name" pairs of a "Failed to materialize symbols" message,
// whose entries come in table order; empty for any other text.
std::set<std::string> failedNames(const std::string &message) {
  const std::string head = "Failed to materialize symbols: { ";
  std::set<std::string> names;
  if (message.rfind(head, 0) != 0)
    return names;
  std::size_t at = head.size();
  while ((at = message.find('(', at)) != std::string::npos) {
    std::size_t comma = message.find(", { ", at);
    std::size_t close = message.find(" })", at);
    if (comma == std::string::npos || close == std::string::npos)
      return {};
    std::string library = message.substr(at + 1, comma - at - 1);
    std::string list = message.substr(comma + 4, close - comma - 4);
    for (std::size_t from = 0; from <= list.size();) {
      std::size_t end = list.find(", ", from);
      if (end == std::string::npos)
        end = list.size();
      names.insert(library + ":" + list.substr(from, end - from));
      from = end + 2;
    }
    at = close;
  }
  return names;
}

using Names = std::set<std::string>;

class GroupFailureTest : public ::testing::Test {
protected:
  void SetUp() override {
    session = makeSession();
    main = *session->createLibrary("main");
    other = *session->createLibrary("other");
  }
  void TearDown() override {
    held.failAndRelease();
    EXPECT_FALSE(session->closeSession());
  }
  PooledName name(const char *text) { return session->intern(text); }
  void define(JitLibrary &library, std::initializer_list<const char *> symbols,
              TrackerRef tracker = TrackerRef()) {
    FlagsMap flags;
    for (const char *s : symbols)
      flags.tryEmplace(name(s), SymbolFlags(Exported));
    ASSERT_FALSE(library.define(std::make_unique<TestSource>(std::move(flags), held.keeper()),
                                std::move(tracker)));
  }
  Answer &lookUp(std::initializer_list<const char *> symbols) {
    Answer &answer = answers.emplace_back();
    LookupList names;
    for (const char *s : symbols)
      names.add(name(s));
    session->lookupAsync(LookupMode::Static,
                         {{main, LibraryMatch::AllSymbols}, {other, LibraryMatch::AllSymbols}},
                         std::move(names), SymbolStage::Ready, answer.callback());
    return answer;
  }
  MaterializationResponsibility &responsibilityFor(const char *symbol) {
    return held.holding(name(symbol));
  }
  void resolve(MaterializationResponsibility &r) {
    ResolvedMap addresses;
    for (const auto &slot : r.symbols())
      addresses.tryEmplace(slot.first, ResolvedSymbol{0x100, SymbolFlags(Exported)});
    ASSERT_FALSE(r.reportResolved(addresses));
  }
  DependencyMap in(const LibraryRef &library, std::initializer_list<const char *> symbols) {
    DependencyMap map;
    for (const char *s : symbols)
      map[library].insert(name(s));
    return map;
  }
  bool failed(JitLibrary &library, const char *symbol) {
    auto info = library.symbolInfo(name(symbol));
    return info && info->entry.flags.has(SymbolFlags::Failed);
  }

  std::unique_ptr<JitSession> session;
  LibraryRef main, other;
  std::deque<Answer> answers;
  HeldResponsibilities held;
};

TEST_F(GroupFailureTest, OneMembersDependencyFailsAfterTheOthersBecameReady) {
  define(*main, {"a", "b"});
  define(*main, {"x"});
  define(*main, {"c"});
  define(*main, {"d"});
  Answer &forA = lookUp({"a"});
  Answer &forB = lookUp({"b"});
  Answer &forC = lookUp({"c"});
  Answer &forD = lookUp({"d"});
  lookUp({"x"});
  MaterializationResponsibility &ab = responsibilityFor("a");
  resolve(ab);
  ASSERT_FALSE(ab.recordDependencies(name("a"), in(main, {"x"})));
  ASSERT_FALSE(ab.reportEmitted());
  // b waits for nothing; a waits for x.
  EXPECT_EQ(stageOf(*main, name("b")), SymbolStage::Ready);
  EXPECT_EQ(stageOf(*main, name("a")), SymbolStage::Emitted);
  ASSERT_TRUE(forB.symbols);
  // c depends on the waiting a, d on the Ready b; both are emitted.
  for (auto [symbol, dependency] : {std::pair{"c", "a"}, std::pair{"d", "b"}}) {
    MaterializationResponsibility &r = responsibilityFor(symbol);
    resolve(r);
    r.recordDependenciesForAll(in(main, {dependency}));
    ASSERT_FALSE(r.reportEmitted());
  }
  EXPECT_EQ(stageOf(*main, name("c")), SymbolStage::Emitted);
  ASSERT_TRUE(forD.symbols);

  responsibilityFor("x").failAll();
  // The emitted a and c are told here; b and d stay Ready.
  EXPECT_EQ(failedNames(forA.failure), (Names{"main:x", "main:a", "main:c"})) << forA.failure;
  EXPECT_EQ(forC.failure, forA.failure);
  for (const char *symbol : {"x", "a", "c"})
    EXPECT_TRUE(failed(*main, symbol)) << symbol;
  for (const char *symbol : {"b", "d"}) {
    EXPECT_FALSE(failed(*main, symbol)) << symbol;
    EXPECT_EQ(stageOf(*main, name(symbol)), SymbolStage::Ready) << symbol;
  }
  EXPECT_EQ(forA.calls + forB.calls + forC.calls + forD.calls, 4);
}

TEST_F(GroupFailureTest, FailureOfOneSideOfAnEmittedCycleFailsTheOtherWhole) {
  define(*main, {"a1", "a2"});
  define(*other, {"o1", "o2"});
  Answer &answer = lookUp({"a1", "a2", "o1", "o2"});
  MaterializationResponsibility &a = responsibilityFor("a1");
  MaterializationResponsibility &o = responsibilityFor("o1");
  resolve(a);
  resolve(o);
  a.recordDependenciesForAll(in(other, {"o1", "o2"}));
  o.recordDependenciesForAll(in(main, {"a1"}));
  ASSERT_FALSE(a.reportEmitted());
  EXPECT_EQ(stageOf(*main, name("a2")), SymbolStage::Emitted);
  o.failAll();
  ASSERT_TRUE(answer.called);
  EXPECT_EQ(failedNames(answer.failure),
            (Names{"main:a1", "main:a2", "other:o1", "other:o2"}))
      << answer.failure;
  // Already reported on both sides: nothing is left to answer for.
  EXPECT_TRUE(failed(*main, "a1") && failed(*main, "a2"));
}

TEST_F(GroupFailureTest, RemovingTheOtherLibrarysTrackerFailsEmittedDependants) {
  TrackerRef tracker = other->createResourceTracker();
  define(*other, {"o"}, tracker);
  define(*main, {"m1", "m2"});
  Answer &answer = lookUp({"m1", "m2"});
  lookUp({"o"});
  MaterializationResponsibility &m = responsibilityFor("m1");
  resolve(m);
  m.recordDependenciesForAll(in(other, {"o"}));
  ASSERT_FALSE(m.reportEmitted());
  EXPECT_FALSE(answer.called);
  ASSERT_FALSE(tracker->remove());
  ASSERT_TRUE(answer.called);
  EXPECT_EQ(failedNames(answer.failure), (Names{"other:o", "main:m1", "main:m2"}))
      << answer.failure;
  // A later dependency on the removed name fails the recording group.
  define(*main, {"late1", "late2"});
  lookUp({"late1"});
  MaterializationResponsibility &late = responsibilityFor("late1");
  late.recordDependenciesForAll(in(other, {"o"}));
  EXPECT_TRUE(failed(*main, "late1") && failed(*main, "late2"));
}

TEST_F(GroupFailureTest, DependencyOnASymbolNotYetMaterializing) {
  TrackerRef tracker = other->createResourceTracker();
  define(*other, {"u", "v"}, tracker);
  define(*main, {"m"});
  define(*main, {"n"});
  Answer &forM = lookUp({"m"});
  Answer &forN = lookUp({"n"});
  MaterializationResponsibility &m = responsibilityFor("m");
  resolve(m);
  ASSERT_FALSE(m.recordDependencies(name("m"), in(other, {"v"})));
  ASSERT_FALSE(m.reportEmitted());
  EXPECT_EQ(stageOf(*other, name("u")), SymbolStage::Unsearched);
  EXPECT_EQ(stageOf(*main, name("m")), SymbolStage::Emitted);
  // Starting the source keeps what waits for it.
  Answer &forU = lookUp({"u"});
  MaterializationResponsibility &uv = responsibilityFor("u");
  resolve(uv);
  ASSERT_FALSE(uv.reportEmitted());
  EXPECT_TRUE(forU.symbols && forM.symbols);

  // The same before a removal: the unstarted source's symbols fail, and so
  // does the emitted dependant.
  define(*other, {"w"}, tracker);
  MaterializationResponsibility &n = responsibilityFor("n");
  resolve(n);
  ASSERT_FALSE(n.recordDependencies(name("n"), in(other, {"w"})));
  ASSERT_FALSE(n.reportEmitted());
  ASSERT_FALSE(tracker->remove());
  EXPECT_EQ(failedNames(forN.failure), (Names{"other:w", "main:n"})) << forN.failure;
}

TEST_F(GroupFailureTest, SymbolsAddedWhileMaterializingShareTheWait) {
  define(*main, {"a"});
  define(*main, {"x"});
  Answer &answer = lookUp({"a", "x"});
  MaterializationResponsibility &a = responsibilityFor("a");
  ASSERT_FALSE(a.addMaterializingSymbols(flagsOf(*session, {{"extra", Exported}})));
  a.recordDependenciesForAll(in(main, {"x"}));
  // Added after the dependencies were recorded: waits for nothing.
  ASSERT_FALSE(a.addMaterializingSymbols(flagsOf(*session, {{"late", Exported}})));
  resolve(a);
  ASSERT_FALSE(a.reportEmitted());
  EXPECT_EQ(stageOf(*main, name("a")), SymbolStage::Emitted);
  EXPECT_EQ(stageOf(*main, name("extra")), SymbolStage::Emitted);
  EXPECT_EQ(stageOf(*main, name("late")), SymbolStage::Ready);
  MaterializationResponsibility &x = responsibilityFor("x");
  resolve(x);
  ASSERT_FALSE(x.reportEmitted());
  EXPECT_EQ(stageOf(*main, name("extra")), SymbolStage::Ready);
  EXPECT_TRUE(answer.symbols);
}

TEST_F(GroupFailureTest, ClosingWithGroupsLeftWaitingAcrossLibraries) {
  // Materializers that never report leave groups in both libraries waiting
  // for each other; closing must let go of them without touching freed
  // ones (the sanitizer builds check).
  define(*main, {"m1", "m2"});
  define(*other, {"o1", "o2"});
  Answer &answer = lookUp({"m1", "o1"});
  MaterializationResponsibility &m = responsibilityFor("m1");
  MaterializationResponsibility &o = responsibilityFor("o1");
  resolve(m);
  m.recordDependenciesForAll(in(other, {"o1", "o2"}));
  o.recordDependenciesForAll(in(main, {"m2"}));
  ASSERT_FALSE(m.reportEmitted());
  held.held.clear(); // o is destroyed without reporting
  EXPECT_FALSE(session->closeSession());
  EXPECT_TRUE(answer.called);
  EXPECT_FALSE(answer.symbols);
}

} // namespace
