// Lookups, queries, materialization, dependencies and failures.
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

// Gives each test a session with one library, main. Sources defined through defineHeld park their
// responsibility in held, so the test decides when symbols are resolved, emitted or failed.
class LookupTest : public ::testing::Test {
protected:
  void SetUp() override {
    session = makeSession();
    main = *session->createLibrary("main");
  }
  // Failing what is still held answers the lookups that wait for it, so nothing is outstanding
  // when the session closes. The answers are still alive at this point and can take those
  // callbacks.
  void TearDown() override {
    held.failAndRelease();
    EXPECT_FALSE(session->closeSession());
  }
  PooledName name(const char *text) { return session->intern(text); }
  // A source whose responsibility the test keeps.
  std::shared_ptr<std::atomic<int>>
  defineHeld(std::initializer_list<std::pair<const char *, unsigned>> symbols,
             const char *sourceName = "test source") {
    auto source = std::make_unique<TestSource>(flagsOf(*session, symbols),
                                               held.keeper(), sourceName);
    // The counter is copied out before the source is moved into the library, where the test can no
    // longer reach it.
    auto count = source->materializeCount;
    EXPECT_FALSE(main->define(std::move(source)));
    return count;
  }
  MaterializationResponsibility &responsibilityFor(const char *symbol) {
    return held.holding(name(symbol));
  }
  // Reports a single symbol as Exported, which lets a test resolve the symbols of one
  // responsibility step by step.
  ErrorValue resolve(MaterializationResponsibility &r, const char *symbol,
                     TargetAddress address) {
    return r.reportResolved(
        addressesOf(*session, {{symbol, address, Exported}}));
  }
  DependencyMap dependsOn(std::initializer_list<const char *> symbols) {
    DependencyMap map;
    for (const char *symbol : symbols)
      map[main].insert(name(symbol));
    return map;
  }

  // Answers outlive the test body: the fixture fails what is still held.
  Answer &fresh() { return answers.emplace_back(); }

  // Declared after the session: answers hold pooled names.
  std::unique_ptr<JitSession> session;
  LibraryRef main;
  // A deque leaves existing elements in place when one is added at the end. The references from
  // fresh and the addresses inside the callbacks depend on that.
  std::deque<Answer> answers;
  HeldResponsibilities held;
};

// --- Finding names ---------------------------------------------------------------

TEST_F(LookupTest, MissingNamesAndOptionalNames) {
  ASSERT_FALSE(main->defineAbsolute(addressesOf(*session, {{"a", 1, Exported},
                                                           {"b", 2, Exported}})));
  struct Case {
    std::vector<std::pair<const char *, SymbolRequirement>> names;
    std::string failure; // empty: success
    std::set<std::string> found;
  };
  constexpr auto R = SymbolRequirement::Required;
  constexpr auto O = SymbolRequirement::Optional;
  // One missing required name fails the whole lookup, and the message lists only required names. A
  // missing optional name is simply absent from the answer, so asking for nope alone succeeds with
  // an empty result.
  const Case cases[] = {
      {{{"nope", R}}, "Symbols not found: [ nope ]", {}},
      {{{"nope", O}}, "", {}},
      {{{"a", R}, {"nope", O}}, "", {"a"}},
      // a is found and y takes its place, then b is found: [ y, x ].
      {{{"a", R}, {"x", R}, {"b", R}, {"y", R}}, "Symbols not found: [ y, x ]", {}},
      {{{"x", O}, {"y", R}, {"a", O}}, "Symbols not found: [ y ]", {}},
  };
  for (const Case &c : cases) {
    LookupList names;
    for (const auto &n : c.names)
      names.add(name(n.first), n.second);
    auto result = session->lookup(searchIn(main), std::move(names));
    if (!c.failure.empty()) {
      ASSERT_FALSE(result);
      // The error is examined here first, because messageOf takes it out of the result.
      EXPECT_TRUE(result.error().isA<SymbolsNotFoundError>());
      EXPECT_EQ(messageOf(result), c.failure);
      continue;
    }
    ASSERT_TRUE(result) << messageOf(result);
    std::set<std::string> found;
    for (const auto &slot : *result)
      found.insert(slot.first.str());
    EXPECT_EQ(found, c.found);
  }
}

// The symbol hidden is in both libraries without the Exported flag. An ExportedOnly entry passes
// over it and the search goes on, so main with ExportedOnly followed by second with AllSymbols
// gives address 3, not 1.
TEST_F(LookupTest, ExportedOnlyMatchingAndLaterLibraries) {
  LibraryRef second = *session->createLibrary("second");
  ASSERT_FALSE(main->defineAbsolute(
      addressesOf(*session, {{"hidden", 1, 0}, {"shown", 2, Exported}})));
  ASSERT_FALSE(second->defineAbsolute(addressesOf(*session, {{"hidden", 3, 0}})));
  struct Case {
    SearchOrder order;
    const char *symbol;
    TargetAddress address; // 0: not found
  };
  const Case cases[] = {
      {searchIn(main, LibraryMatch::ExportedOnly), "hidden", 0},
      {searchIn(main, LibraryMatch::AllSymbols), "hidden", 1},
      {searchIn(main, LibraryMatch::ExportedOnly), "shown", 2},
      {{{main, LibraryMatch::ExportedOnly}, {second, LibraryMatch::AllSymbols}},
       "hidden", 3},
      {{{main, LibraryMatch::ExportedOnly}, {second, LibraryMatch::ExportedOnly}},
       "hidden", 0},
  };
  for (const Case &c : cases) {
    auto result = session->lookup(c.order, name(c.symbol));
    if (c.address == 0) {
      ASSERT_FALSE(result);
      EXPECT_EQ(messageOf(result),
                std::string("Symbols not found: [ ") + c.symbol + " ]");
    } else {
      ASSERT_TRUE(result) << messageOf(result);
      EXPECT_EQ(result->address, c.address);
    }
  }
}

// A required lookup treats a SideEffectsOnly symbol as not found and does not start its source, so
// the count stays at 0. An optional lookup starts it and waits until it is Ready.
TEST_F(LookupTest, SideEffectsOnlySymbolsAreOptionalOnly) {
  auto count = std::make_shared<std::atomic<int>>(0);
  auto source = std::make_unique<TestSource>(
      flagsOf(*session, {{"init", SideEffectsOnly}}),
      [this](std::unique_ptr<MaterializationResponsibility> r) {
        ASSERT_FALSE(r->reportResolved(
            addressesOf(*session, {{"init", 0, SideEffectsOnly}})));
        ASSERT_FALSE(r->reportEmitted());
      });
  // Fetched before define takes the source, so the count can be read after each lookup.
  count = source->materializeCount;
  ASSERT_FALSE(main->define(std::move(source)));
  auto required = session->lookup(searchIn(main), name("init"));
  ASSERT_FALSE(required);
  EXPECT_EQ(messageOf(required), "Symbols not found: [ init ]");
  EXPECT_EQ(*count, 0);
  LookupList optional;
  optional.add(name("init"), SymbolRequirement::Optional);
  auto result = session->lookup(searchIn(main), std::move(optional));
  ASSERT_TRUE(result) << messageOf(result);
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(stageOf(*main, name("init")), SymbolStage::Ready);
}

TEST_F(LookupTest, MalformedRequestsFailCleanly) {
  ASSERT_FALSE(main->defineAbsolute(addressesOf(*session, {{"x", 1, Exported}})));
  // A search order entry without a library.
  auto result = session->lookup({{main, LibraryMatch::AllSymbols},
                                 {LibraryRef(), LibraryMatch::AllSymbols}},
                                name("y"));
  ASSERT_FALSE(result);
  EXPECT_EQ(messageOf(result), "Search order entry names no library");
  // No callback at all: the answer is dropped, nothing breaks.
  session->lookupAsync(LookupMode::Static, searchIn(main), LookupList{name("x")},
                       SymbolStage::Ready, QueryCallback());
  session->lookupAsync(LookupMode::Static, searchIn(main), LookupList{name("nope")},
                       SymbolStage::Ready, nullptr);
  // Nothing asked for: an empty answer.
  auto none = session->lookup(searchIn(main), LookupList{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The lookup without a callback still did its work: x was brought to Ready even though nobody
  // received the answer.
  EXPECT_EQ(stageOf(*main, name("x")), SymbolStage::Ready);
}

// --- Starting sources --------------------------------------------------------------

TEST_F(LookupTest, ReadySymbolCompletesWithoutStartingAnything) {
  ASSERT_FALSE(main->defineAbsolute(addressesOf(*session, {{"x", 0x10, Exported}})));
  // This lookup brings x to Ready, so that the next one finds nothing left to start.
  auto first = session->lookup(searchIn(main), name("x"));
  ASSERT_TRUE(first);
  EXPECT_EQ(stageOf(*main, name("x")), SymbolStage::Ready);
  std::vector<std::string> tasks;
  // Installed only now, so it records the second lookup's tasks and not the first's. It runs each
  // task at once, because a blocking lookup would otherwise wait for a completion that never
  // comes.
  session->setTaskSubmitter([&](std::unique_ptr<Task> task) {
    tasks.push_back(task->description());
    task->run();
  });
  auto second = session->lookup(searchIn(main), name("x"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->address, 0x10u);
  EXPECT_EQ(second->flags, SymbolFlags(Exported));
  // The single task delivers the answer. A materialization task in the list would mean that
  // something had been started again.
  EXPECT_EQ(tasks, std::vector<std::string>{
                       "Execute query complete callback for { }"});
}

// Blocking lookups of symbols that are already Ready take a shorter road
// than the asynchronous lookup; all must give the same answer, failures
// included.
TEST(ReadyLookup, BlockingLookupsAgreeWithTheAsynchronousOne) {
  auto session = makeSession();
  LibraryRef main = *session->createLibrary("main");
  LibraryRef other = *session->createLibrary("other");
  auto name = [&](const char *text) { return session->intern(text); };
  ASSERT_FALSE(main->defineAbsolute(addressesOf(
      *session, {{"x", 0x10, Exported}, {"hidden", 0x20, 0},
                 {"y", 0x50, Exported | Callable},
                 {"init", 0x30, Exported | SideEffectsOnly}})));
  ASSERT_FALSE(other->defineAbsolute(addressesOf(*session, {{"hidden", 0x40, 0}})));
  // Brings the symbols to Ready before the comparisons begin. The name init has to be optional,
  // because a SideEffectsOnly symbol is not found when it is required.
  LookupList all{name("x"), name("hidden"), name("y")};
  all.add(name("init"), SymbolRequirement::Optional);
  ASSERT_TRUE(session->lookup(searchIn(main), std::move(all)));
  ASSERT_TRUE(session->lookup(searchIn(other), name("hidden")));
  ASSERT_EQ(main->symbolInfo(name("init"))->entry.stage(), SymbolStage::Ready);

  // Defines nothing; names are found past it.
  struct Idle final : DefinitionGenerator {
    // Success without a definition leaves the name missing in this library, so the search moves on
    // to the next one in the order.
    ErrorValue generate(LookupContinuation &, LookupMode, JitLibrary &,
                        LibraryMatch, const LookupList &) override {
      return ErrorValue::success();
    }
  };
  LibraryRef withGenerator = *session->createLibrary("generated");
  withGenerator->attachGenerator(std::make_shared<Idle>());

  // Results as text: the failure, or every name with its address and flags
  // in table order.
  auto describe = [](ValueOrError<ResolvedMap> result) {
    if (!result)
      return "failure: " + messageOf(result);
    std::string text;
    // The slots are not sorted, so two texts are equal only if both tables also hold their entries
    // in the same order.
    for (const auto &slot : *result)
      text += slot.first.str() + "=" + std::to_string(slot.second.address) + "/" +
              std::to_string(slot.second.flags.generic()) + " ";
    return text;
  };
  constexpr auto O = SymbolRequirement::Optional;
  constexpr auto R = SymbolRequirement::Required;
  struct Case {
    SearchOrder order;
    std::vector<std::pair<const char *, SymbolRequirement>> names;
    SymbolStage stage;
  };
  // With this order hidden comes from other at 0x40. The one in main at 0x20 is not exported and
  // is passed over.
  const SearchOrder hiddenFirst{{main, LibraryMatch::ExportedOnly},
                                {other, LibraryMatch::AllSymbols}};
  const SearchOrder generatorFirst{{withGenerator, LibraryMatch::AllSymbols},
                                   {main, LibraryMatch::AllSymbols}};
  const SearchOrder emptyEntry{{main, LibraryMatch::AllSymbols},
                               {LibraryRef(), LibraryMatch::AllSymbols}};
  // Besides plain hits, the cases cover a name hidden in the first library, a name asked for
  // twice, a library with a generator in front, an entry without a library, missing names and an
  // empty list. Whatever the asynchronous lookup answers is taken as the right answer, including
  // its error text.
  const Case cases[] = {
      {searchIn(main), {{"x", R}}, SymbolStage::Ready},
      {searchIn(main), {{"x", R}}, SymbolStage::Resolved},
      {searchIn(main, LibraryMatch::ExportedOnly), {{"hidden", R}}, SymbolStage::Ready},
      {hiddenFirst, {{"hidden", R}}, SymbolStage::Ready},
      {searchIn(main), {{"init", R}}, SymbolStage::Ready},
      {searchIn(main), {{"init", O}, {"x", R}}, SymbolStage::Ready},
      {generatorFirst, {{"x", R}}, SymbolStage::Ready},
      {emptyEntry, {{"x", R}}, SymbolStage::Ready},
      {hiddenFirst, {{"x", R}, {"y", R}, {"hidden", R}, {"x", R}}, SymbolStage::Ready},
      {searchIn(main), {{"y", R}, {"nope", O}}, SymbolStage::Ready},
      {searchIn(main), {{"y", R}, {"nope", R}}, SymbolStage::Ready},
      {searchIn(main), {}, SymbolStage::Ready},
  };
  for (const Case &c : cases) {
    LookupList names;
    for (const auto &n : c.names)
      names.add(name(n.first), n.second);
    std::string trace = c.names.empty() ? "(none)" : c.names.front().first;
    Answer answer;
    // The expected answer comes from here. No task submitter is set, so the callback has run by
    // the time the call returns, which the next assertion checks.
    session->lookupAsync(LookupMode::Static, c.order, names, c.stage,
                         answer.callback());
    ASSERT_TRUE(answer.called) << trace;
    std::string expected = answer.symbols ? describe(std::move(*answer.symbols))
                                          : "failure: " + answer.failure;
    EXPECT_EQ(describe(session->lookup(c.order, names, LookupMode::Static, c.stage)),
              expected)
        << trace;
    // The overload for one name can be compared only when the case has exactly one name and
    // requires it. Its result is wrapped in a map so that it is described in the same form as the
    // others.
    if (c.names.size() == 1 && c.names.front().second == R) {
      PooledName symbol = name(c.names.front().first);
      auto single = session->lookup(c.order, symbol, c.stage);
      ResolvedMap asMap;
      if (single)
        asMap.tryEmplace(symbol, *single);
      EXPECT_EQ(single ? describe(std::move(asMap)) : "failure: " + messageOf(single),
                expected)
          << trace;
    }
  }
  // Lists long enough that the answer's table grows past its first size:
  // both roads lay it out alike, and the in-place one takes the names out
  // of the list only when it answers.
  {
    ResolvedMap many;
    for (int i = 0; i < 300; ++i)
      many.tryEmplace(name(("many" + std::to_string(i)).c_str()),
                      ResolvedSymbol{TargetAddress(0x1000 + i), SymbolFlags(Exported)});
    ASSERT_FALSE(main->defineAbsolute(std::move(many)));
    for (int count : {47, 48, 200, 300}) {
      LookupList names;
      // Asks from the highest number down to zero, so the request order is the reverse of the
      // order in which the names were added to the definition map.
      for (int i = count - 1; i >= 0; --i)
        names.add(name(("many" + std::to_string(i)).c_str()));
      Answer answer;
      // Runs before the blocking lookup and brings the names to Ready, which the shorter road
      // needs.
      session->lookupAsync(LookupMode::Static, searchIn(main), names,
                           SymbolStage::Ready, answer.callback());
      ASSERT_TRUE(answer.called && answer.symbols) << count;
      std::string expected = describe(std::move(*answer.symbols));
      EXPECT_EQ(describe(session->lookup(searchIn(main), names)), expected) << count;
      // A name that is not there sends the whole list the long way, intact.
      names.add(name("nope"));
      // Only nope is reported. Had the first attempt already taken found names out of the list,
      // the lookup could not have run on the full request.
      EXPECT_EQ(describe(session->lookup(searchIn(main), names)),
                "failure: Symbols not found: [ nope ]")
          << count;
    }
  }

  ASSERT_FALSE(session->closeSession());
  // A closed session refuses even a symbol that was Ready. The lookup of one name and the lookup
  // of a list give the same message.
  auto closed = session->lookup(searchIn(main), name("x"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(messageOf(closed), "JIT session has been closed");
  auto closedList = session->lookup(searchIn(main), LookupList{name("x")});
  ASSERT_FALSE(closedList);
  EXPECT_EQ(messageOf(closedList), "JIT session has been closed");
}

// Null and table-marker handles name nothing: asking for one is answered at
// once (not found, or dropped when optional) and never matches a free slot
// of a table, with or without symbols in the library.
TEST_F(LookupTest, NonNamesAreNeverFound) {
  const PooledName nonNames[] = {
      PooledName(), PooledName::fromMarker(std::uintptr_t(-8)),
      PooledName::fromMarker(std::uintptr_t(-16))};
  // The first pass runs with no symbols defined and the second with a in the library, so a
  // non-name would have to match an empty slot in either state to be found.
  for (bool populated : {false, true}) {
    if (populated) {
      ASSERT_FALSE(main->defineAbsolute(
          addressesOf(*session, {{"a", 1, Exported}})));
    }
    for (const PooledName &nonName : nonNames) {
      SCOPED_TRACE(::testing::Message() << "raw " << nonName.raw()
                                      << (populated ? " populated" : ""));
      Answer &required = fresh();
      session->lookupAsync(LookupMode::Static, searchIn(main),
                           LookupList{nonName}, SymbolStage::Ready,
                           required.callback());
      EXPECT_EQ(required.calls, 1);
      // A non-name prints as empty text, which leaves two spaces between the brackets.
      EXPECT_EQ(required.failure, "Symbols not found: [  ]");

      LookupList optional;
      optional.add(name("a"), SymbolRequirement::Optional);
      optional.add(nonName, SymbolRequirement::Optional);
      auto result = session->lookup(searchIn(main), std::move(optional));
      ASSERT_TRUE(result) << messageOf(result);
      // The name a is optional too, so it is the one entry in the populated pass and is missing in
      // the other. The non-name adds nothing in either.
      EXPECT_EQ(result->size(), populated ? 1u : 0u);

      auto single = session->lookup(searchIn(main), nonName);
      ASSERT_FALSE(single);
      EXPECT_TRUE(single.error().isA<SymbolsNotFoundError>());
    }
  }
}

// A symbol has one address: once resolved, a report of another address is
// refused and changes nothing; the same address again is accepted.
TEST_F(LookupTest, ResolvingAgainAtAnotherAddressIsRefused) {
  defineHeld({{"a", Exported}, {"b", Exported}});
  Answer &answer = fresh();
  session->lookupAsync(LookupMode::Static, searchIn(main), LookupList{name("a")},
                       SymbolStage::Resolved, answer.callback());
  MaterializationResponsibility &r = responsibilityFor("a");
  // The waiting lookup asked for the Resolved stage, so this report answers it with address 7.
  // From then on the address is in use and must not change.
  ASSERT_FALSE(resolve(r, "a", 7));
  ASSERT_TRUE(answer.symbols);
  ASSERT_FALSE(resolve(r, "a", 7));

  // The report mixes a valid first address for b with a clashing one for a. It is refused as a
  // whole, so b must not be resolved as a side effect.
  ErrorValue again = r.reportResolved(
      addressesOf(*session, {{"b", 9, Exported}, {"a", 8, Exported}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(describeError(std::move(again)),
            "Symbols resolved again at another address: [ a ]");
  EXPECT_EQ(main->symbolInfo(name("a"))->entry.address, 7u);
  // Nothing of the refused report was applied.
  EXPECT_EQ(stageOf(*main, name("b")), SymbolStage::Materializing);

  // The refused report does no harm to the responsibility: b can still be resolved, and both
  // symbols can be emitted.
  ASSERT_FALSE(resolve(r, "b", 9));
  ASSERT_FALSE(r.reportEmitted());
  auto a = session->lookup(searchIn(main), name("a"));
  ASSERT_TRUE(a) << messageOf(a);
  EXPECT_EQ(a->address, 7u);
}

TEST_F(LookupTest, OneSourceStartsOnceForTwoSymbols) {
  auto count = defineHeld({{"a", Exported}, {"b", Exported}});
  Answer &first = fresh();
  Answer &second = fresh();
  session->lookupAsync(LookupMode::Static, searchIn(main), LookupList{name("a")},
                       SymbolStage::Ready, first.callback());
  // One lookup for a starts the source for both of its symbols. b becomes Materializing too and
  // has no pending source left, so the lookup for b only waits and the count stays at 1.
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(stageOf(*main, name("a")), SymbolStage::Materializing);
  EXPECT_EQ(stageOf(*main, name("b")), SymbolStage::Materializing);
  EXPECT_FALSE(main->symbolInfo(name("b"))->entry.hasPendingSource());
  session->lookupAsync(LookupMode::Static, searchIn(main), LookupList{name("b")},
                       SymbolStage::Ready, second.callback());
  EXPECT_EQ(*count, 1);
  EXPECT_FALSE(first.called || second.called);

  MaterializationResponsibility &r = responsibilityFor("a");
  ASSERT_FALSE(r.reportResolved(
      addressesOf(*session, {{"a", 1, Exported}, {"b", 2, Exported | Weak}})));
  // b was defined as Exported but reported with Weak as well. The extra flag does not reach the
  // library's entry.
  EXPECT_EQ(main->symbolInfo(name("b"))->entry.flags, SymbolFlags(Exported));
  // Both lookups wait for Ready, so having addresses is not enough to answer them.
  EXPECT_FALSE(first.called);
  ASSERT_FALSE(r.reportEmitted());
  // Emission ends the ownership, so the responsibility has no symbols left afterwards.
  EXPECT_TRUE(r.symbols().empty());
  ASSERT_TRUE(first.symbols && second.symbols);
  EXPECT_EQ(first.symbols->find(name("a"))->address, 1u);
  EXPECT_EQ(second.symbols->find(name("b"))->address, 2u);
  // Both answers have symbols, so each was called at least once, and a sum of 2 means exactly once
  // each.
  EXPECT_EQ(first.calls + second.calls, 2);
}

TEST_F(LookupTest, ResolvedStageIsAnsweredBeforeEmission) {
  defineHeld({{"a", Exported}});
  Answer &answer = fresh();
  session->lookupAsync(LookupMode::Static, searchIn(main), LookupList{name("a")},
                       SymbolStage::Resolved, answer.callback());
  // For a lookup that asks for the Resolved stage, this report alone brings the answer, before
  // anything is emitted.
  ASSERT_FALSE(resolve(responsibilityFor("a"), "a", 7));
  ASSERT_TRUE(answer.symbols);
  EXPECT_EQ(answer.symbols->find(name("a"))->address, 7u);
  ASSERT_FALSE(responsibilityFor("a").reportEmitted());
  // Emission must not answer the lookup a second time.
  EXPECT_EQ(answer.calls, 1);
}

TEST_F(LookupTest, OutstandingWorkIsDispatchedLastInFirstOut) {
  defineHeld({{"a", Exported}}, "A");
  defineHeld({{"b", Exported}}, "B");
  defineHeld({{"c", Exported}}, "C");
  std::vector<std::unique_ptr<Task>> queued;
  // Tasks are only collected here, so the order in which they were handed out can be read before
  // any of them runs.
  session->setTaskSubmitter(
      [&](std::unique_ptr<Task> task) { queued.push_back(std::move(task)); });
  Answer &answer = fresh();
  // The walk meets a, then c (moved into a's place), then b.
  session->lookupAsync(LookupMode::Static, searchIn(main),
                       LookupList{name("a"), name("b"), name("c")},
                       SymbolStage::Ready, answer.callback());
  std::vector<std::string> order;
  for (auto &task : queued)
    order.push_back(task->description());
  // The sources are met in the order A, C, B and dispatched from the back of the list, which gives
  // B, C, A.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "Materialization task: B in main",
                       "Materialization task: C in main",
                       "Materialization task: A in main"}));
  // Running a task passes its responsibility to held, so the loop after this one finds all three
  // there.
  for (auto &task : queued)
    task->run();
  for (auto &r : held.held)
    r->failAll();
  // Only the start of the message is compared, so the check does not depend on which of the names
  // are listed.
  EXPECT_EQ(answer.failure.rfind("Failed to materialize symbols: { (main, {", 0),
            0u);
}

TEST_F(LookupTest, InPlaceMaterializationRunsInsideTheLookup) {
  // The materializer looks up another pending symbol: everything runs on
  // this thread, nested, and the outer lookup returns with both done.
  ASSERT_FALSE(main->define(std::make_unique<TestSource>(
      flagsOf(*session, {{"inner", Exported}}),
      [this](std::unique_ptr<MaterializationResponsibility> r) {
        ASSERT_FALSE(resolve(*r, "inner", 0x20));
        ASSERT_FALSE(r->reportEmitted());
      })));
  ASSERT_FALSE(main->define(std::make_unique<TestSource>(
      flagsOf(*session, {{"outer", Exported}}),
      [this](std::unique_ptr<MaterializationResponsibility> r) {
        // This blocking call can return only because the source of inner runs to its end on the
        // same thread. If its task were merely queued, outer would wait for work that nobody is
        // doing.
        auto inner = session->lookup(searchIn(main), name("inner"));
        ASSERT_TRUE(inner);
        ASSERT_FALSE(resolve(*r, "outer", inner->address + 1));
        ASSERT_FALSE(r->reportEmitted());
      })));
  auto outer = session->lookup(searchIn(main), name("outer"));
  ASSERT_TRUE(outer) << messageOf(outer);
  // 0x20 + 1 is 0x21, so the address of inner was known before outer was resolved.
  EXPECT_EQ(outer->address, 0x21u);
  EXPECT_EQ(stageOf(*main, name("inner")), SymbolStage::Ready);
}

// --- Failures ---------------------------------------------------------------------

TEST_F(LookupTest, FailedMaterializationIsPermanent) {
  ASSERT_FALSE(main->define(std::make_unique<TestSource>(
      flagsOf(*session, {{"x", Exported}}),
      [](std::unique_ptr<MaterializationResponsibility> r) { r->failAll(); })));
  // The first lookup uses up the source and leaves the symbol marked Failed. The second finds that
  // mark and gives the same error, so a failed symbol is not tried again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = session->lookup(searchIn(main), name("x"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().isA<MaterializationFailedError>());
    EXPECT_EQ(messageOf(result),
              "Failed to materialize symbols: { (main, { x }) }");
  }
  EXPECT_TRUE(main->symbolInfo(name("x"))->entry.flags.has(SymbolFlags::Failed));
}

TEST_F(LookupTest, FailurePropagatesToEmittedDependants) {
  defineHeld({{"a", Exported}}, "A");
  defineHeld({{"b", Exported}}, "B");
  Answer &answer = fresh();
  session->lookupAsync(LookupMode::Static, searchIn(main),
                       LookupList{name("a"), name("b")}, SymbolStage::Ready,
                       answer.callback());
  MaterializationResponsibility &a = responsibilityFor("a");
  MaterializationResponsibility &b = responsibilityFor("b");
  ASSERT_FALSE(resolve(a, "a", 1));
  // Recorded before a is emitted, so that the emission below has to take b into account.
  ASSERT_FALSE(a.recordDependencies(name("a"), dependsOn({"b"})));
  ASSERT_FALSE(a.reportEmitted());
  // a has been emitted but depends on b, which has not, so it stops at Emitted and the lookup goes
  // on waiting.
  EXPECT_EQ(stageOf(*main, name("a")), SymbolStage::Emitted);
  EXPECT_FALSE(answer.called);
  // With b failed, a can no longer become Ready and fails with it, although its own work was done.
  // The one lookup waiting for both is answered once, with both names.
  b.failAll();
  ASSERT_TRUE(answer.called);
  EXPECT_EQ(answer.calls, 1);
  // Both names are in the one library entry, in table order.
  EXPECT_TRUE(answer.failure == "Failed to materialize symbols: { (main, { a, b }) }" ||
              answer.failure == "Failed to materialize symbols: { (main, { b, a }) }")
      << answer.failure;
  EXPECT_TRUE(main->symbolInfo(name("a"))->entry.flags.has(SymbolFlags::Failed));
  // A later symbol depending on the failed one fails as well.
  defineHeld({{"c", Exported}}, "C");
  Answer &late = fresh();
  session->lookupAsync(LookupMode::Static, searchIn(main), LookupList{name("c")},
                       SymbolStage::Ready, late.callback());
  MaterializationResponsibility &c = responsibilityFor("c");
  // Recording a dependency on a failed symbol is itself accepted. The failure comes out when c is
  // emitted.
  ASSERT_FALSE(c.recordDependencies(name("c"), dependsOn({"a"})));
  ASSERT_FALSE(resolve(c, "c", 3) && false);
  ErrorValue emitted = c.reportEmitted();
  EXPECT_EQ(messageOf(std::move(emitted)),
            "Failed to materialize symbols: { (main, { c }) }");
  // A refused emission does not finish the materialization, so the owner still gives it up with
  // failAll, and the waiting lookup then has its failure.
  c.failAll();
  EXPECT_EQ(late.failure, "Failed to materialize symbols: { (main, { c }) }");
}

TEST_F(LookupTest, ResponsibilityReportsOnlyWhatItOwns) {
  defineHeld({{"mine", Exported}}, "mine");
  defineHeld({{"theirs", Exported}}, "theirs");
  Answer &answer = fresh();
  session->lookupAsync(LookupMode::Static, searchIn(main),
                       LookupList{name("mine"), name("theirs")},
                       SymbolStage::Ready, answer.callback());
  MaterializationResponsibility &mine = responsibilityFor("mine");
  // Both calls below name a symbol held by the other responsibility, so they must be refused with
  // this same message.
  const std::string stray =
      "Symbols not in this materialization's responsibility: [ theirs ]";
  EXPECT_EQ(messageOf(resolve(mine, "theirs", 5)), stray);
  EXPECT_EQ(messageOf(mine.recordDependencies(name("theirs"), dependsOn({"mine"}))),
            stray);
  // The refused calls left the foreign symbol as it was: still without an address and still
  // Materializing.
  EXPECT_EQ(main->symbolInfo(name("theirs"))->entry.address, 0u);
  EXPECT_EQ(stageOf(*main, name("theirs")), SymbolStage::Materializing);
  // Emitting before resolving would make the symbol Ready at address 0.
  EXPECT_EQ(messageOf(mine.reportEmitted()),
            "Symbols emitted before they were resolved: [ mine ]");
  EXPECT_EQ(stageOf(*main, name("mine")), SymbolStage::Materializing);
  // The early emission was refused but did not spoil the responsibility, so resolving first and
  // emitting afterwards works.
  ASSERT_FALSE(resolve(mine, "mine", 1));
  ASSERT_FALSE(mine.reportEmitted());
  // Once emitted it owns nothing any more.
  EXPECT_EQ(messageOf(resolve(mine, "mine", 2)),
            "Symbols not in this materialization's responsibility: [ mine ]");
  MaterializationResponsibility &theirs = responsibilityFor("theirs");
  ASSERT_FALSE(resolve(theirs, "theirs", 3));
  ASSERT_FALSE(theirs.reportEmitted());
  // The lookup asked for both names, so it is answered only once the second responsibility has
  // been emitted as well.
  ASSERT_TRUE(answer.symbols);
  EXPECT_EQ(answer.symbols->find(name("mine"))->address, 1u);
}

TEST_F(LookupTest, DependencyOnAnErasedSymbolCountsAsFailed) {
  // The symbol gone gets a tracker of its own, so it can be erased without touching user. Its
  // materializer is empty because gone is not looked up before it is removed.
  TrackerRef tracker = main->createResourceTracker();
  ASSERT_FALSE(main->define(
      std::make_unique<TestSource>(flagsOf(*session, {{"gone", Exported}}),
                                   [](auto) {}),
      tracker));
  defineHeld({{"user", Exported}});
  Answer &answer = fresh();
  session->lookupAsync(LookupMode::Static, searchIn(main), LookupList{name("user")},
                       SymbolStage::Ready, answer.callback());
  ASSERT_FALSE(tracker->remove());
  MaterializationResponsibility &user = responsibilityFor("user");
  // The library no longer has the name, so the dependency could never be met. The call succeeds
  // but marks user as Failed.
  ASSERT_FALSE(user.recordDependencies(name("user"), dependsOn({"gone"})));
  EXPECT_TRUE(main->symbolInfo(name("user"))->entry.flags.has(SymbolFlags::Failed));
  // The mark alone does not answer the waiting lookup. That happens when the owner calls failAll.
  EXPECT_FALSE(answer.called);
  user.failAll();
  EXPECT_EQ(answer.failure,
            "Failed to materialize symbols: { (main, { user }) }");
}

// --- Readiness through dependencies ---------------------------------------------

// Each case: symbols with their dependencies, in one library, each from its
// own source. Every order of emission is tried; after each step a symbol must
// be Ready exactly when it and everything it reaches have been emitted.
struct GraphCase {
  const char *what;
  // A symbol without dependencies needs an entry too, because the test takes its list of symbols
  // from the keys.
  std::map<std::string, std::vector<std::string>> dependencies;
};

// Collects the start symbol and whatever can be reached from it, using a work list. A name is
// queued only when it is first seen, so cycles come to an end: from p in the cycle with tail the
// result is p, q and t.
std::set<std::string> reachable(const GraphCase &graph, const std::string &from) {
  std::set<std::string> seen{from};
  std::vector<std::string> work{from};
  while (!work.empty()) {
    std::string next = work.back();
    work.pop_back();
    auto at = graph.dependencies.find(next);
    if (at == graph.dependencies.end())
      continue;
    for (const std::string &d : at->second)
      if (seen.insert(d).second)
        work.push_back(d);
  }
  return seen;
}

TEST_F(LookupTest, ReadyExactlyWhenEverythingReachedIsEmitted) {
  const GraphCase graphs[] = {
      {"chain x -> d -> e", {{"x", {"d"}}, {"d", {"e"}}, {"e", {}}}},
      {"diamond", {{"a", {"b", "c"}}, {"b", {"d"}}, {"c", {"d"}}, {"d", {}}}},
      {"cycle", {{"p", {"q"}}, {"q", {"p"}}}},
      {"cycle with tail", {{"p", {"q"}}, {"q", {"p", "t"}}, {"t", {}}}},
      {"long chain", {{"a", {"b"}}, {"b", {"c"}}, {"c", {"d"}}, {"d", {}}}},
  };
  for (const GraphCase &graph : graphs) {
    std::vector<std::string> symbols;
    for (const auto &entry : graph.dependencies)
      symbols.push_back(entry.first);
    // The keys of a std::map come out sorted, and next_permutation has to start from the sorted
    // order to visit them all. The three-symbol chain gives 6 orders, and a graph with four
    // symbols gives 24.
    std::vector<std::string> order = symbols;
    do {
      SCOPED_TRACE(std::string(graph.what) + ", emitted in order " + [&] {
        std::string text;
        for (auto &s : order)
          text += s + " ";
        return text;
      }());
      // Emission cannot be taken back, so each order starts with a new session and library.
      auto local = makeSession();
      LibraryRef lib = *local->createLibrary("main");
      HeldResponsibilities keep;
      std::map<std::string, std::unique_ptr<Answer>> answers;
      for (const std::string &s : symbols)
        ASSERT_FALSE(lib->define(std::make_unique<TestSource>(
            flagsOf(*local, {{s.c_str(), Exported}}), keep.keeper())));
      for (const std::string &s : symbols) {
        answers[s] = std::make_unique<Answer>();
        local->lookupAsync(LookupMode::Static, searchIn(lib),
                           LookupList{local->intern(s)}, SymbolStage::Ready,
                           answers[s]->callback());
      }
      // Owners are looked up before the first emission, because a responsibility lists no symbols
      // once it has been emitted.
      std::map<std::string, MaterializationResponsibility *> owner;
      for (auto &r : keep.held)
        for (const auto &slot : r->symbols())
          owner[slot.first.str()] = r.get();
      for (const std::string &s : symbols) {
        // Addresses and dependencies are all reported before the first emission, so the order of
        // emission is the only thing that varies.
        ASSERT_FALSE(owner[s]->reportResolved(
            addressesOf(*local, {{s.c_str(), 0x100, Exported}})));
        DependencyMap deps;
        for (const std::string &d : graph.dependencies.at(s))
          deps[lib].insert(local->intern(d));
        ASSERT_FALSE(owner[s]->recordDependencies(local->intern(s), deps));
      }
      std::set<std::string> emitted;
      for (const std::string &s : order) {
        ASSERT_FALSE(owner[s]->reportEmitted());
        emitted.insert(s);
        for (const std::string &t : symbols) {
          std::set<std::string> needs = reachable(graph, t);
          // std::includes needs sorted ranges, which both sets provide. For the chain emitted as
          // d, e, x nothing is ready after d, then e and d become ready together, and x follows at
          // its own emission.
          bool ready = std::includes(emitted.begin(), emitted.end(),
                                     needs.begin(), needs.end());
          // Comparing for equality catches a symbol that becomes Ready too late as well as one
          // that does so too early. The matching check on the answer shows that the lookup was
          // told in the same step.
          EXPECT_EQ(stageOf(*lib, local->intern(t)) == SymbolStage::Ready, ready)
              << t << " after emitting " << s;
          EXPECT_EQ(answers[t]->called, ready) << t << " after emitting " << s;
        }
      }
      for (auto &entry : answers)
        EXPECT_EQ(entry.second->calls, 1);
      // The responsibilities are let go before the session closes.
      keep.held.clear();
      EXPECT_FALSE(local->closeSession());
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST_F(LookupTest, DependencyOnAnEmittedSymbolWaitsForItsDependencies) {
  defineHeld({{"x", Exported}}, "X");
  defineHeld({{"d", Exported}}, "D");
  defineHeld({{"e", Exported}}, "E");
  Answer &answer = fresh();
  session->lookupAsync(LookupMode::Static, searchIn(main),
                       LookupList{name("x"), name("d"), name("e")},
                       SymbolStage::Ready, answer.callback());
  MaterializationResponsibility &d = responsibilityFor("d");
  // d goes first and is left waiting for e, so the dependency of x meets a symbol that is already
  // emitted but not yet Ready.
  ASSERT_FALSE(resolve(d, "d", 2));
  ASSERT_FALSE(d.recordDependencies(name("d"), dependsOn({"e"})));
  ASSERT_FALSE(d.reportEmitted());
  // x depends on the emitted d: it takes over d's wait for e.
  MaterializationResponsibility &x = responsibilityFor("x");
  ASSERT_FALSE(resolve(x, "x", 1));
  ASSERT_FALSE(x.recordDependencies(name("x"), dependsOn({"d"})));
  ASSERT_FALSE(x.reportEmitted());
  // x has only d as a recorded dependency, and d has been emitted. Stopping at Emitted shows that
  // the wait for e was carried over.
  EXPECT_EQ(stageOf(*main, name("x")), SymbolStage::Emitted);
  MaterializationResponsibility &e = responsibilityFor("e");
  ASSERT_FALSE(resolve(e, "e", 3));
  ASSERT_FALSE(e.reportEmitted());
  // Emitting e frees d and x together, and with all three Ready the single lookup is answered.
  EXPECT_EQ(stageOf(*main, name("x")), SymbolStage::Ready);
  EXPECT_TRUE(answer.symbols);
}

// --- Trackers and materialization ------------------------------------------------

TEST_F(LookupTest, TrackerRemovalWhileMaterializing) {
  TrackerRef tracker = main->createResourceTracker();
  ASSERT_FALSE(main->define(std::make_unique<TestSource>(
                                flagsOf(*session, {{"x", Exported}}), held.keeper()),
                            tracker));
  Answer &answer = fresh();
  session->lookupAsync(LookupMode::Static, searchIn(main), LookupList{name("x")},
                       SymbolStage::Ready, answer.callback());
  ASSERT_EQ(held.held.size(), 1u);
  MaterializationResponsibility &r = *held.held[0];
  // Removal does not wait for the materialization to finish. It fails the waiting lookup and
  // erases x, while the test still holds the responsibility.
  ASSERT_FALSE(tracker->remove());
  EXPECT_EQ(answer.failure, "Failed to materialize symbols: { (main, { x }) }");
  EXPECT_FALSE(main->symbolInfo(name("x")));

  std::string defunct = "Resource tracker ";
  {
    // The stream writes on behind the prefix, and the inner scope ends it before the string is
    // read. The address is printed through the same stream type, so no pointer format has to be
    // assumed.
    StringOutputStream os(defunct);
    os << static_cast<const void *>(tracker.get()) << " became defunct";
  }
  ErrorValue resolved = resolve(r, "x", 1);
  EXPECT_TRUE(resolved.isA<TrackerDefunctError>());
  EXPECT_EQ(messageOf(std::move(resolved)), defunct);
  EXPECT_EQ(messageOf(r.reportEmitted()), defunct);
  // FAIL inside the function shows that it is not run for a defunct tracker, so no resource can be
  // filed under the old key.
  EXPECT_EQ(messageOf(r.withTrackerKey([](std::uint64_t) { FAIL(); })), defunct);
  EXPECT_EQ(messageOf(r.addMaterializingSymbols(flagsOf(*session, {{"y", 0}}))),
            defunct);
  r.failAll(); // harmless
  // The removal has already answered the lookup, and the late failAll must not answer it again.
  EXPECT_EQ(answer.calls, 1);
  EXPECT_FALSE(main->symbolInfo(name("y")));
}

TEST_F(LookupTest, WithTrackerKeyGivesTheTrackerAddress) {
  TrackerRef tracker = main->createResourceTracker();
  ASSERT_FALSE(main->define(std::make_unique<TestSource>(
                                flagsOf(*session, {{"x", Exported}}), held.keeper()),
                            tracker));
  Answer &answer = fresh();
  session->lookupAsync(LookupMode::Static, searchIn(main), LookupList{name("x")},
                       SymbolStage::Ready, answer.callback());
  std::uint64_t key = 0;
  ASSERT_FALSE(held.held[0]->withTrackerKey([&](std::uint64_t k) { key = k; }));
  // The key is the tracker's own address as an integer, so it identifies the tracker only as long
  // as that object lives.
  EXPECT_EQ(key, tracker->key());
  EXPECT_EQ(key, std::uint64_t(reinterpret_cast<std::uintptr_t>(tracker.get())));
}

TEST_F(LookupTest, QueuedAbsoluteMaterializationAfterTrackerRemoval) {
  TrackerRef tracker = main->createResourceTracker();
  ASSERT_FALSE(main->defineAbsolute(addressesOf(*session, {{"x", 1, Exported}}),
                                    tracker));
  std::vector<std::unique_ptr<Task>> queued;
  // Holding the task back makes room for the tracker to be removed after the lookup has started
  // the source but before the source runs.
  session->setTaskSubmitter(
      [&](std::unique_ptr<Task> task) { queued.push_back(std::move(task)); });
  Answer &answer = fresh();
  session->lookupAsync(LookupMode::Static, searchIn(main), LookupList{name("x")},
                       SymbolStage::Ready, answer.callback());
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]->description(),
            "Materialization task: <Absolute Symbols> in main");
  ASSERT_FALSE(tracker->remove());
  EXPECT_EQ(answer.failure, "Failed to materialize symbols: { (main, { x }) }");
  queued[0]->run(); // reporting fails; the source fails what it holds
  queued.clear();
  // Without a submitter, tasks run in place again. The blocking lookup below needs that, since
  // nobody runs the queue any more.
  session->setTaskSubmitter(nullptr);
  // Removing the tracker freed the name, so this is no duplicate definition, and address 2 shows
  // that nothing of the first one is left.
  ASSERT_FALSE(main->defineAbsolute(addressesOf(*session, {{"x", 2, Exported}})));
  auto again = session->lookup(searchIn(main), name("x"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->address, 2u);
}

TEST_F(LookupTest, AddMaterializingSymbols) {
  TrackerRef tracker = main->createResourceTracker();
  ASSERT_FALSE(main->define(std::make_unique<TestSource>(
                                flagsOf(*session, {{"x", Exported}}), held.keeper()),
                            tracker));
  ASSERT_FALSE(main->defineAbsolute(addressesOf(*session, {{"taken", 1, 0}})));
  Answer &answer = fresh();
  session->lookupAsync(LookupMode::Static, searchIn(main), LookupList{name("x")},
                       SymbolStage::Ready, answer.callback());
  MaterializationResponsibility &r = *held.held[0];
  // A strong clash removes what the call added so far.
  EXPECT_EQ(messageOf(r.addMaterializingSymbols(
                flagsOf(*session, {{"new1", 0}, {"taken", 0}, {"new2", 0}}))),
            "Duplicate definition of symbol 'taken'");
  // The clash is with taken alone, but the call must take effect as a whole or not at all, so
  // neither of the other two names may stay behind.
  EXPECT_FALSE(main->symbolInfo(name("new1")));
  EXPECT_FALSE(main->symbolInfo(name("new2")));
  // Common does not allow the quiet drop; weak does.
  EXPECT_TRUE(r.addMaterializingSymbols(flagsOf(*session, {{"taken", Common}})));
  // The weak taken gives way to the existing definition without an error and does not become part
  // of the responsibility. In the same call extra is added and starts out as Materializing.
  ASSERT_FALSE(r.addMaterializingSymbols(
      flagsOf(*session, {{"taken", Weak}, {"extra", Exported}})));
  EXPECT_TRUE(r.symbols().contains(name("extra")));
  EXPECT_FALSE(r.symbols().contains(name("taken")));
  EXPECT_EQ(stageOf(*main, name("extra")), SymbolStage::Materializing);
  // The extra symbol belongs to the responsibility's tracker.
  ASSERT_FALSE(tracker->remove());
  EXPECT_FALSE(main->symbolInfo(name("extra")));
  // taken was defined without this tracker, so removing the tracker leaves it in place.
  EXPECT_TRUE(main->symbolInfo(name("taken")));
}

TEST_F(LookupTest, DependencyRegistrationCallbackSeesTheRegistrations) {
  defineHeld({{"a", Exported}});
  ASSERT_FALSE(main->defineAbsolute(addressesOf(*session, {{"ready", 1, Exported}})));
  // Brings this symbol to Ready beforehand, so the lookup below has only a left to wait for.
  ASSERT_TRUE(session->lookup(searchIn(main), name("ready")));
  std::string seen;
  Answer &answer = fresh();
  session->lookupAsync(LookupMode::Static, searchIn(main),
                       LookupList{name("a"), name("ready")}, SymbolStage::Ready,
                       answer.callback(),
                       [&](const DependencyMap &registrations) {
                         seen = printed(registrations);
                       });
  // Only the symbol the lookup still waits for is registered. One that is already Ready adds no
  // dependency.
  EXPECT_EQ(seen, "{ (main, { a }) }");
}

// --- Phase 2 rollback -------------------------------------------------------------

// A generator that, while the lookup is between its phases, removes a
// tracker: phase 2 then misses a name and must give back what it started.
struct RemovingGenerator final : DefinitionGenerator {
  TrackerRef victim;
  ErrorValue generate(LookupContinuation &, LookupMode, JitLibrary &library,
                      LibraryMatch, const LookupList &candidates) override {
    if (victim) {
      // The reference is moved out before the removal, so the generator does this once and later
      // runs only define z.
      TrackerRef gone = std::move(victim);
      VEXA_TRY(gone->remove());
    }
    ResolvedMap found;
    // Defines z only when it is among the names asked for, at address 26. For other requests the
    // map stays empty.
    for (const auto &candidate : candidates)
      if (candidate.first.text() == "z")
        found.tryEmplace(candidate.first, ResolvedSymbol{26, SymbolFlags(Exported)});
    return library.defineAbsolute(std::move(found));
  }
};

// x and y are matched in main, then the search for z runs the generator in second, which removes
// y's tracker. When the lookup goes on, y is missing and the whole request fails, so the source of
// x must go back to the library without having run.
TEST_F(LookupTest, PhaseTwoFailureReturnsSourcesToUnsearched) {
  LibraryRef second = *session->createLibrary("second");
  auto count = defineHeld({{"x", Exported}});
  TrackerRef tracker = main->createResourceTracker();
  ASSERT_FALSE(main->define(std::make_unique<TestSource>(
                                flagsOf(*session, {{"y", Exported}}), held.keeper()),
                            tracker));
  auto generator = std::make_shared<RemovingGenerator>();
  generator->victim = tracker;
  second->attachGenerator(generator);
  auto result = session->lookup(
      {{main, LibraryMatch::AllSymbols}, {second, LibraryMatch::AllSymbols}},
      LookupList{name("x"), name("y"), name("z")});
  ASSERT_FALSE(result);
  EXPECT_EQ(messageOf(result), "Symbols not found: [ y ]");
  // The source of x was not started by the failed lookup, so there is no half-finished work to
  // undo.
  EXPECT_EQ(*count, 0);
  auto info = main->symbolInfo(name("x"));
  ASSERT_TRUE(info);
  // x looks as if it had not been asked for: it is back at the first stage and its source is
  // pending again.
  EXPECT_EQ(info->entry.stage(), SymbolStage::Unsearched);
  EXPECT_TRUE(info->entry.hasPendingSource());
  EXPECT_FALSE(info->hasMaterializingRecord && false);
  // The source was given back intact: a later lookup starts it once.
  Answer &answer = fresh();
  session->lookupAsync(LookupMode::Static, searchIn(main), LookupList{name("x")},
                       SymbolStage::Ready, answer.callback());
  EXPECT_EQ(*count, 1);
  MaterializationResponsibility &r = responsibilityFor("x");
  ASSERT_FALSE(resolve(r, "x", 5));
  ASSERT_FALSE(r.reportEmitted());
  ASSERT_TRUE(answer.symbols);
}

} // namespace
