// Sessions, libraries, definitions and resource trackers.
#include "JitTestSupport.h"

#include "support/OutputStream.h"

#include <gtest/gtest.h>


using namespace vexa;
using namespace vexa::dud;
using namespace vexa::dud::testing;

namespace {

// --- define: duplicates and overrides -----------------------------------------

TEST(Define, DuplicateAndOverrideRules) {
  enum Outcome { Duplicate, ReplacesOld, NewDiscarded };
  struct Case {
    const char *what;
    unsigned existing;
    bool existingMaterializing;
    unsigned added;
    Outcome outcome;
  };
  const Case cases[] = {
      {"weak over unsearched weak", Weak, false, Weak, NewDiscarded},
      {"common over unsearched weak", Weak, false, Common, NewDiscarded},
      {"weak over unsearched strong", Exported, false, Weak, NewDiscarded},
      {"strong over unsearched weak", Weak, false, Exported, ReplacesOld},
      {"strong over unsearched common", Common, false, 0, ReplacesOld},
      {"strong over unsearched strong", 0, false, 0, Duplicate},
      {"strong over materializing weak", Weak, true, 0, Duplicate},
      {"strong over materializing strong", 0, true, 0, Duplicate},
      {"weak over materializing strong", 0, true, Weak, NewDiscarded},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto session = makeSession();
    LibraryRef main = *session->createLibrary("main");
    HeldResponsibilities held;
    auto old = std::make_unique<TestSource>(
        flagsOf(*session, {{"x", c.existing}, {"keep", 0}}), held.keeper(),
        "old");
    auto oldDiscarded = old->discarded;
    ASSERT_FALSE(main->define(std::move(old)));
    PooledName x = session->intern("x");
    Answer answer;
    if (c.existingMaterializing) {
      session->lookupAsync(LookupMode::Static, searchIn(main), LookupList{x},
                           SymbolStage::Ready, answer.callback());
      ASSERT_EQ(held.held.size(), 1u);
    }
    auto added = std::make_unique<TestSource>(
        flagsOf(*session, {{"x", c.added}, {"other", 0}}), held.keeper(),
        "new");
    auto newDiscarded = added->discarded;
    ErrorValue result = main->define(std::move(added));
    switch (c.outcome) {
    case Duplicate:
      EXPECT_EQ(messageOf(std::move(result)),
                "Duplicate definition of symbol 'x'");
      EXPECT_FALSE(main->symbolInfo(session->intern("other")));
      EXPECT_TRUE(oldDiscarded->empty());
      break;
    case ReplacesOld:
      EXPECT_FALSE(result);
      EXPECT_EQ(*oldDiscarded, std::vector<std::string>{"x"});
      EXPECT_TRUE(newDiscarded->empty());
      EXPECT_EQ(main->symbolInfo(x)->entry.flags, SymbolFlags(c.added));
      break;
    case NewDiscarded:
      EXPECT_FALSE(result);
      EXPECT_TRUE(oldDiscarded->empty());
      EXPECT_EQ(*newDiscarded, std::vector<std::string>{"x"});
      EXPECT_EQ(main->symbolInfo(x)->entry.flags, SymbolFlags(c.existing));
      EXPECT_TRUE(main->symbolInfo(session->intern("other")));
      break;
    }
    for (auto &r : held.held)
      r->failAll();
    held.held.clear();
    EXPECT_FALSE(session->closeSession());
  }
}

TEST(Define, ReplacingTheOnlySymbolOfASourceDestroysTheSource) {
  auto session = makeSession();
  LibraryRef main = *session->createLibrary("main");
  auto old = std::make_unique<TestSource>(flagsOf(*session, {{"x", Weak}}),
                                          [](auto) {});
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  old->destroyed = destroyed;
  ASSERT_FALSE(main->define(std::move(old)));
  ASSERT_FALSE(main->defineAbsolute(addressesOf(*session, {{"x", 5, 0}})));
  EXPECT_TRUE(destroyed->load());
  auto found = session->lookup(searchIn(main), session->intern("x"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address, 5u);
  EXPECT_FALSE(session->closeSession());
}

TEST(Define, EmptySourceIsAcceptedAndDropped) {
  auto session = makeSession();
  LibraryRef main = *session->createLibrary("main");
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  auto source = std::make_unique<TestSource>(FlagsMap(), [](auto) {});
  source->destroyed = destroyed;
  EXPECT_FALSE(main->define(std::move(source)));
  EXPECT_TRUE(destroyed->load());
  EXPECT_EQ(main->symbolCount(), 0u);
  EXPECT_FALSE(main->define(nullptr));
  EXPECT_FALSE(session->closeSession());
}

TEST(Define, NewSymbolsAreUnsearchedWithAPendingSource) {
  auto session = makeSession();
  LibraryRef main = *session->createLibrary("main");
  ASSERT_FALSE(main->define(std::make_unique<TestSource>(
      flagsOf(*session, {{"f", Exported | Callable}}), [](auto) {})));
  auto info = main->symbolInfo(session->intern("f"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->entry.stage(), SymbolStage::Unsearched);
  EXPECT_TRUE(info->entry.hasPendingSource());
  EXPECT_EQ(info->entry.address, 0u);
  EXPECT_EQ(info->entry.flags, SymbolFlags(Exported | Callable));
  EXPECT_FALSE(session->closeSession());
}

TEST(Define, TrackerOfAnotherLibraryOrDefunctTrackerIsRejected) {
  auto session = makeSession();
  LibraryRef main = *session->createLibrary("main");
  LibraryRef other = *session->createLibrary("other");
  TrackerRef foreign = other->createResourceTracker();
  EXPECT_EQ(messageOf(main->defineAbsolute(addressesOf(*session, {{"x", 1, 0}}),
                                           foreign)),
            "Resource tracker of library 'other' used to define symbols in "
            "library 'main'");
  TrackerRef gone = main->createResourceTracker();
  ASSERT_FALSE(main->defineAbsolute(addressesOf(*session, {{"y", 1, 0}}), gone));
  ASSERT_FALSE(gone->remove());
  std::string text =
      messageOf(main->defineAbsolute(addressesOf(*session, {{"x", 1, 0}}), gone));
  EXPECT_EQ(text.rfind("Resource tracker 0x", 0), 0u) << text;
  EXPECT_EQ(main->symbolCount(), 0u);
  EXPECT_FALSE(session->closeSession());
}

// --- Platform hook -------------------------------------------------------------

struct RecordingHook final : PlatformHook {
  std::vector<std::string> *calls;
  bool failAdding = false, failPreparing = false;
  ErrorValue prepareLibrary(JitLibrary &library) override {
    calls->push_back("prepare " + library.name());
    if (failPreparing)
      return createMessageError("cannot prepare");
    return ErrorValue::success();
  }
  ErrorValue beforeAdding(ResourceTracker &,
                          const MaterializationSource &source) override {
    calls->push_back("adding " + std::to_string(source.symbols().size()));
    if (failAdding)
      return createMessageError("hook refuses");
    return ErrorValue::success();
  }
  ErrorValue beforeRemoving(ResourceTracker &) override {
    calls->push_back("removing");
    return ErrorValue::success();
  }
};

TEST(PlatformHook, FailingBeforeAddingLeavesTheLibraryUnchanged) {
  auto session = makeSession();
  std::vector<std::string> calls;
  auto hook = std::make_unique<RecordingHook>();
  hook->calls = &calls;
  RecordingHook *raw = hook.get();
  session->setPlatformHook(std::move(hook));
  LibraryRef main = *session->createLibrary("main");
  auto old = std::make_unique<TestSource>(flagsOf(*session, {{"w", Weak}}),
                                          [](auto) {});
  auto oldDiscarded = old->discarded;
  ASSERT_FALSE(main->define(std::move(old)));

  raw->failAdding = true;
  auto added = std::make_unique<TestSource>(
      flagsOf(*session, {{"w", 0}, {"fresh", 0}}), [](auto) {});
  auto newDiscarded = added->discarded;
  EXPECT_EQ(messageOf(main->define(std::move(added))), "hook refuses");
  // Nothing discarded, the new name absent, the weak one still pending.
  EXPECT_TRUE(oldDiscarded->empty());
  EXPECT_TRUE(newDiscarded->empty());
  EXPECT_FALSE(main->symbolInfo(session->intern("fresh")));
  auto weak = main->symbolInfo(session->intern("w"));
  ASSERT_TRUE(weak);
  EXPECT_TRUE(weak->entry.hasPendingSource());
  EXPECT_EQ(weak->entry.flags, SymbolFlags(Weak));
  EXPECT_EQ(calls, (std::vector<std::string>{"prepare main", "adding 1",
                                             "adding 2"}));
  raw->failAdding = false;
  EXPECT_FALSE(session->closeSession());
  EXPECT_EQ(calls.back(), "removing");
}

TEST(PlatformHook, HookMayDefineWhileDefineRuns) {
  // The hook re-enters the session (the lock is recursive) and defines the
  // very name being added: the definition then counts as a duplicate.
  struct Reentrant final : PlatformHook {
    LibraryRef library;
    bool armed = true;
    ErrorValue prepareLibrary(JitLibrary &) override { return {}; }
    ErrorValue beforeAdding(ResourceTracker &,
                            const MaterializationSource &) override {
      if (!armed)
        return {};
      armed = false;
      return library->defineAbsolute(
          addressesOf(library->session(), {{"x", 7, 0}}));
    }
    ErrorValue beforeRemoving(ResourceTracker &) override { return {}; }
  };
  auto session = makeSession();
  auto hook = std::make_unique<Reentrant>();
  Reentrant *raw = hook.get();
  session->setPlatformHook(std::move(hook));
  LibraryRef main = *session->createLibrary("main");
  raw->library = main;
  EXPECT_EQ(messageOf(main->defineAbsolute(addressesOf(*session, {{"x", 1, 0}}))),
            "Duplicate definition of symbol 'x'");
  auto found = session->lookup(searchIn(main), session->intern("x"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address, 7u);
  raw->library = LibraryRef();
  EXPECT_FALSE(session->closeSession());
}

TEST(PlatformHook, PrepareFailureIsReturnedAndTheLibraryStays) {
  auto session = makeSession();
  std::vector<std::string> calls;
  auto hook = std::make_unique<RecordingHook>();
  hook->calls = &calls;
  hook->failPreparing = true;
  session->setPlatformHook(std::move(hook));
  auto created = session->createLibrary("lib");
  ASSERT_FALSE(created);
  EXPECT_EQ(messageOf(created), "cannot prepare");
  ASSERT_EQ(session->libraries().size(), 1u);
  EXPECT_EQ(session->libraries()[0]->name(), "lib");
  EXPECT_FALSE(session->closeSession());
}

// --- Trackers ------------------------------------------------------------------

TEST(Trackers, RemovalTakesOnlyItsOwnSymbols) {
  auto session = makeSession();
  LibraryRef main = *session->createLibrary("main");
  TrackerRef first = main->createResourceTracker();
  TrackerRef second = main->createResourceTracker();
  ASSERT_FALSE(main->defineAbsolute(addressesOf(*session, {{"d", 1, 0}})));
  ASSERT_FALSE(
      main->defineAbsolute(addressesOf(*session, {{"a1", 2, 0}, {"a2", 3, 0}}), first));
  ASSERT_FALSE(main->defineAbsolute(addressesOf(*session, {{"b", 4, 0}}), second));
  EXPECT_EQ(main->symbolCount(), 4u);

  ASSERT_FALSE(main->defaultTracker()->remove());
  EXPECT_EQ(main->symbolCount(), 3u);
  EXPECT_FALSE(main->symbolInfo(session->intern("d")));
  ASSERT_FALSE(first->remove());
  EXPECT_TRUE(first->isDefunct());
  EXPECT_EQ(main->symbolCount(), 1u);
  EXPECT_TRUE(main->symbolInfo(session->intern("b")));
  // A second removal is harmless.
  EXPECT_FALSE(first->remove());
  // The default tracker was forgotten; a new one is made on demand.
  TrackerRef fresh = main->defaultTracker();
  EXPECT_FALSE(fresh->isDefunct());
  EXPECT_FALSE(session->closeSession());
  EXPECT_TRUE(second->isDefunct());
  EXPECT_TRUE(fresh->isDefunct());
}

TEST(Trackers, OverriddenNameStaysWithTheNewDefinition) {
  auto session = makeSession();
  LibraryRef main = *session->createLibrary("main");
  TrackerRef weakOwner = main->createResourceTracker();
  ASSERT_FALSE(main->define(
      std::make_unique<TestSource>(flagsOf(*session, {{"x", Weak}, {"y", 0}}),
                                   [](auto) {}),
      weakOwner));
  ASSERT_FALSE(main->defineAbsolute(addressesOf(*session, {{"x", 9, 0}})));
  // Removing the weak definition's tracker must not erase the strong x.
  ASSERT_FALSE(weakOwner->remove());
  EXPECT_FALSE(main->symbolInfo(session->intern("y")));
  auto found = session->lookup(searchIn(main), session->intern("x"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address, 9u);
  EXPECT_FALSE(session->closeSession());
}

struct Holder final : ResourceHolder {
  std::vector<std::string> *log;
  std::string name;
  bool fail = false;
  ErrorValue releaseResources(std::uint64_t) override {
    log->push_back(name);
    if (fail)
      return createMessageError(name + " failed");
    return ErrorValue::success();
  }
  void transferResources(std::uint64_t, std::uint64_t) override {}
};

TEST(Trackers, HoldersReleaseLastRegisteredFirstAndJoinFailures) {
  auto session = makeSession();
  std::vector<std::string> log;
  Holder one, two, three;
  one.log = two.log = three.log = &log;
  one.name = "one";
  two.name = "two";
  three.name = "three";
  one.fail = three.fail = true;
  session->addResourceHolder(&one);
  session->addResourceHolder(&two);
  session->addResourceHolder(&three);
  LibraryRef main = *session->createLibrary("main");
  TrackerRef tracker = main->createResourceTracker();
  ASSERT_FALSE(main->defineAbsolute(addressesOf(*session, {{"x", 1, 0}}), tracker));
  ErrorValue result = tracker->remove();
  EXPECT_TRUE(result.isA<ErrorGroup>());
  EXPECT_EQ(messageOf(std::move(result)), "three failed\none failed");
  EXPECT_EQ(log, (std::vector<std::string>{"three", "two", "one"}));
  EXPECT_EQ(main->symbolCount(), 0u);
  // No tracker is left, so closing releases nothing more.
  EXPECT_FALSE(session->closeSession());
}

// --- Closing -------------------------------------------------------------------

TEST(CloseSession, EmptySessionClosesCleanly) {
  auto session = makeSession();
  EXPECT_TRUE(session->isOpen());
  EXPECT_FALSE(session->closeSession());
  EXPECT_FALSE(session->isOpen());
  EXPECT_FALSE(session->closeSession());
}

TEST(CloseSession, ClosedSessionRefusesWorkAndEmptiesLibraries) {
  auto session = makeSession();
  LibraryRef main = *session->createLibrary("main");
  ASSERT_FALSE(main->defineAbsolute(addressesOf(*session, {{"x", 1, 0}})));
  ASSERT_FALSE(session->closeSession());
  EXPECT_TRUE(session->libraries().empty());
  EXPECT_EQ(main->symbolCount(), 0u); // still alive through `main`, but empty
  EXPECT_EQ(main->name(), "main");

  const std::string closed = "JIT session has been closed";
  EXPECT_EQ(messageOf(main->defineAbsolute(addressesOf(*session, {{"y", 1, 0}}))),
            closed);
  auto created = session->createLibrary("late");
  ASSERT_FALSE(created);
  EXPECT_EQ(messageOf(created), closed);
  auto found = session->lookup(searchIn(main), session->intern("x"));
  ASSERT_FALSE(found);
  EXPECT_EQ(messageOf(found), closed);
  EXPECT_TRUE(main->defaultTracker()->isDefunct());
  EXPECT_EQ(main->symbolCount(), 0u);
}

TEST(CloseSession, DestructionClosesAndReportsFailures) {
  std::vector<std::string> reported;
  std::vector<std::string> log;
  Holder holder;
  holder.log = &log;
  holder.name = "layer";
  holder.fail = true;
  {
    auto session = makeSession();
    session->setFailureReporter([&](ErrorValue failure) {
      reported.push_back(describeError(std::move(failure)));
    });
    session->addResourceHolder(&holder);
    LibraryRef main = *session->createLibrary("main");
    ASSERT_FALSE(main->defineAbsolute(addressesOf(*session, {{"x", 1, 0}})));
  }
  EXPECT_EQ(reported, std::vector<std::string>{"layer failed"});
}

// --- Hooks, tasks and reporting -------------------------------------------------

TEST(Session, DefaultReporterPrintsTheBanner) {
  auto session = makeSession();
  ::testing::internal::CaptureStderr();
  session->reportFailure(combineErrors(createMessageError("first"),
                                       createMessageError("second")));
  std::string text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "JIT session error: first\nsecond\n");
}

TEST(Session, WrapperCallsWithoutAHandlerFail) {
  auto session = makeSession();
  auto result = session->runWrapperHandler(0x2a, "");
  ASSERT_FALSE(result);
  EXPECT_EQ(messageOf(result), "No function registered for tag 0x2a");
  session->registerWrapperHandler(
      0x2a, std::make_shared<WrapperHandler>([](std::string_view argument) {
        return ValueOrError<std::string>(std::string(argument) + "!");
      }));
  auto answered = session->runWrapperHandler(0x2a, "hi");
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, "hi!");
}

// --- Error payloads --------------------------------------------------------------

TEST(Errors, TextsCodesAndCategory) {
  auto session = makeSession();
  LibraryRef main = *session->createLibrary("main");
  auto pool = session->pool();
  auto map = std::make_shared<DependencyMap>();
  (*map)[main].insert(session->intern("x"));
  struct Case {
    ErrorValue error;
    std::string text;
    int code;
  };
  std::vector<Case> cases;
  cases.push_back({makeError<DuplicateSymbolError>("f"),
                   "Duplicate definition of symbol 'f'", 2});
  cases.push_back({makeError<SymbolsNotFoundError>(
                       pool, NameList{session->intern("a"), session->intern("b")}),
                   "Symbols not found: [ a, b ]", 1});
  cases.push_back({makeError<SymbolsNotFoundError>(pool, NameList{}),
                   "Symbols not found: [ ]", 1});
  cases.push_back({makeError<MaterializationFailedError>(pool, map),
                   "Failed to materialize symbols: { (main, { x }) }", 1});
  cases.push_back({makeError<MaterializationFailedError>(
                       pool, std::make_shared<DependencyMap>()),
                   "Failed to materialize symbols: { }", 1});
  cases.push_back({makeError<MissingDefinitionsError>(
                       pool, "unit", NameList{session->intern("m")}),
                   "Missing definitions in module unit: [ m ]", 16});
  cases.push_back({makeError<UnexpectedDefinitionsError>(
                       pool, "unit", NameList{session->intern("u")}),
                   "Unexpected definitions in module unit: [ u ]", 17});
  for (Case &c : cases) {
    ErrorCode code = c.error.payload()->toErrorCode();
    EXPECT_EQ(code.value(), c.code) << c.text;
    EXPECT_STREQ(code.category().name(), "dud");
    EXPECT_EQ(messageOf(std::move(c.error)), c.text);
  }

  TrackerRef tracker = main->defaultTracker();
  std::string expected = "Resource tracker ";
  {
    StringOutputStream os(expected);
    os << static_cast<const void *>(tracker.get()) << " became defunct";
  }
  EXPECT_EQ(messageOf(makeError<TrackerDefunctError>(tracker)), expected);
  EXPECT_EQ(expected.rfind("Resource tracker 0x", 0), 0u);

  const ErrorCategory &category = jitErrorCategory();
  struct Message {
    int code;
    const char *text;
  };
  const Message messages[] = {
      {0, "Unknown DUD error"},
      {1, "Unknown DUD error"},
      {2, "Duplicate symbol definition"},
      {3, "JIT symbol not found"},
      {9, "RPC connection closed"},
      {14, "Unknown error returned from remote RPC function (Use StringError "
           "to get error message)"},
      {15, "Unknown resource handle"},
      {16, "MissingSymbolsDefinitions"},
      {17, "UnexpectedSymbolDefinitions"},
      {18, "Unknown DUD error"},
      {-5, "Unknown DUD error"},
  };
  for (const Message &m : messages)
    EXPECT_EQ(category.message(m.code), m.text) << m.code;
  EXPECT_FALSE(session->closeSession());
}

TEST(Printing, DependencyMapNamesTheLibrary) {
  auto session = makeSession();
  LibraryRef main = *session->createLibrary("main");
  DependencyMap map;
  EXPECT_EQ(printed(map), "{ }");
  map[main].insert(session->intern("x"));
  EXPECT_EQ(printed(map), "{ (main, { x }) }");
  EXPECT_FALSE(session->closeSession());
}

TEST(SearchOrder, DefaultsToTheLibraryItselfWithoutKeepingItAlive) {
  auto session = makeSession();
  LibraryRef main = *session->createLibrary("main");
  SearchOrder order = main->searchOrder();
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0].first, main);
  EXPECT_EQ(order[0].second, LibraryMatch::AllSymbols);
  EXPECT_FALSE(session->closeSession());
}

} // namespace
