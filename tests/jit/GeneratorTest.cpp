// Definition generators: the process-symbol generator and generators that
// pause a lookup and resume it later.
#include "JitTestSupport.h"

#include "support/DynamicLibrary.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vexa;
using namespace vexa::dud;
using namespace vexa::dud::testing;

namespace {

class GeneratorTest : public ::testing::Test {
protected:
  void SetUp() override {
    session = makeSession();
    main = *session->createLibrary("main");
  }
  void TearDown() override { EXPECT_FALSE(session->closeSession()); }
  PooledName name(std::string_view text) { return session->intern(text); }

  std::unique_ptr<JitSession> session;
  LibraryRef main;
};

TargetAddress processAddress(const char *text) {
  return TargetAddress(reinterpret_cast<std::uintptr_t>(
      DynamicLibrary::openPermanent(nullptr).addressOf(text)));
}

// --- Process symbols ----------------------------------------------------------------

TEST_F(GeneratorTest, PrefixFilterAndNames) {
  ASSERT_NE(processAddress("strlen"), 0u) << "the C library must export strlen";
  struct Case {
    const char *what;
    char prefix;
    bool filterAllows;
    std::string candidate;
    const char *searchedAs; // null: not found
  };
  const Case cases[] = {
      {"no prefix, searched as is", 0, true, "strlen", "strlen"},
      {"prefix stripped", '_', true, "_strlen", "strlen"},
      {"name without the prefix is not searched", '_', true, "strlen", nullptr},
      {"filter rejects", 0, false, "strlen", nullptr},
      {"not exported by the process", 0, true, "no_such_symbol_anywhere", nullptr},
      {"embedded NUL byte", 0, true, std::string("strlen\0junk", 11), nullptr},
      {"only the prefix", '_', true, "_", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto local = makeSession();
    LibraryRef lib = *local->createLibrary("main");
    std::vector<std::string> filtered;
    auto generator = ProcessSymbolsGenerator::forProcess(
        c.prefix, [&](const PooledName &n) {
          filtered.push_back(n.str());
          return c.filterAllows;
        });
    ASSERT_TRUE(generator) << messageOf(generator);
    lib->attachGenerator(std::move(*generator));
    PooledName candidate = local->intern(c.candidate);
    auto result = local->lookup(searchIn(lib), candidate);
    if (c.searchedAs) {
      ASSERT_TRUE(result) << messageOf(result);
      EXPECT_EQ(result->address, processAddress(c.searchedAs));
      // Only Exported, whatever the process symbol is.
      EXPECT_EQ(result->flags, SymbolFlags(Exported));
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().isA<SymbolsNotFoundError>());
      EXPECT_EQ(lib->symbolCount(), 0u);
    }
    // The filter sees the full name, prefix included; empty and NUL names
    // are skipped before it.
    if (c.candidate.find('\0') == std::string::npos)
      EXPECT_EQ(filtered, std::vector<std::string>{c.candidate});
    else
      EXPECT_TRUE(filtered.empty());
    EXPECT_FALSE(local->closeSession());
  }
}

TEST_F(GeneratorTest, DefinedNamesDoNotReachTheGeneratorAgain) {
  int asked = 0;
  auto generator = ProcessSymbolsGenerator::forProcess(
      0, [&](const PooledName &) { return ++asked, true; });
  ASSERT_TRUE(generator);
  main->attachGenerator(std::move(*generator));
  LookupList names{name("strlen"), name("malloc")};
  names.add(name("missing_optional_name"), SymbolRequirement::Optional);
  auto first = session->lookup(searchIn(main), std::move(names));
  ASSERT_TRUE(first) << messageOf(first);
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ(asked, 3);
  auto again = session->lookup(searchIn(main), name("malloc"));
  ASSERT_TRUE(again);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(again->address, processAddress("malloc"));
}

TEST_F(GeneratorTest, StrongDefinitionWinsOverTheGenerator) {
  // The name is defined hidden in the library, so phase 1 does not offer
  // it to the library's generators under an exported-only match.
  ASSERT_FALSE(main->defineAbsolute(addressesOf(*session, {{"strlen", 0x99, 0}})));
  bool asked = false;
  auto generator = ProcessSymbolsGenerator::forProcess(
      0, [&](const PooledName &) { return asked = true; });
  main->attachGenerator(std::move(*generator));
  auto result = session->lookup(searchIn(main, LibraryMatch::ExportedOnly),
                                name("strlen"));
  ASSERT_FALSE(result);
  EXPECT_EQ(messageOf(result), "Symbols not found: [ strlen ]");
  EXPECT_FALSE(asked);
}

// --- Generators in general ------------------------------------------------------------

// Defines each candidate at a fixed address, optionally from another thread
// after pausing the lookup.
struct PausingGenerator final : DefinitionGenerator {
  enum Mode { Answer, Decline, PauseAndResumeOnThread, PauseAndDrop, Fail };
  Mode mode = Answer;
  std::thread resumer;
  int calls = 0;
  ErrorValue generate(LookupContinuation &token, LookupMode, JitLibrary &library,
                      LibraryMatch, const LookupList &candidates) override {
    ++calls;
    ResolvedMap found;
    for (const auto &candidate : candidates)
      found.tryEmplace(candidate.first, ResolvedSymbol{0x1234, SymbolFlags(Exported)});
    switch (mode) {
    case Answer:
      return library.defineAbsolute(std::move(found));
    case Decline:
      return ErrorValue::success();
    case Fail:
      return createMessageError("generator failed");
    case PauseAndDrop: {
      LookupContinuation dropped = std::move(token);
      return ErrorValue::success();
    }
    case PauseAndResumeOnThread:
      resumer = std::thread([&library, found = std::move(found),
                             kept = std::move(token)]() mutable {
        ErrorValue defined = library.defineAbsolute(std::move(found));
        kept.resume(std::move(defined));
      });
      return ErrorValue::success();
    }
    return ErrorValue::success();
  }
};

TEST_F(GeneratorTest, KeptTokenResumesTheLookupFromAnotherThread) {
  auto generator = std::make_shared<PausingGenerator>();
  generator->mode = PausingGenerator::PauseAndResumeOnThread;
  main->attachGenerator(generator);
  auto result = session->lookup(searchIn(main), name("later"));
  generator->resumer.join();
  ASSERT_TRUE(result) << messageOf(result);
  EXPECT_EQ(result->address, 0x1234u);
  EXPECT_EQ(generator->calls, 1);
  // The generators lock was handed over and released by the resumer: a
  // second lookup can run the generators again.
  generator->mode = PausingGenerator::Answer;
  auto second = session->lookup(searchIn(main), name("other"));
  ASSERT_TRUE(second);
  EXPECT_EQ(generator->calls, 2);
}

TEST_F(GeneratorTest, ResumingWithAFailureFailsTheLookup) {
  struct Refuser final : DefinitionGenerator {
    std::thread resumer;
    ErrorValue generate(LookupContinuation &token, LookupMode, JitLibrary &,
                        LibraryMatch, const LookupList &) override {
      resumer = std::thread([kept = std::move(token)]() mutable {
        kept.resume(createMessageError("remote side refused"));
      });
      return ErrorValue::success();
    }
  };
  auto generator = std::make_shared<Refuser>();
  main->attachGenerator(generator);
  auto result = session->lookup(searchIn(main), name("x"));
  generator->resumer.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(messageOf(result), "remote side refused");
}

TEST_F(GeneratorTest, DroppedTokenFailsTheLookupInsteadOfHanging) {
  auto generator = std::make_shared<PausingGenerator>();
  generator->mode = PausingGenerator::PauseAndDrop;
  main->attachGenerator(generator);
  auto result = session->lookup(searchIn(main), name("x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(messageOf(result),
            "Lookup abandoned: a definition generator dropped its continuation "
            "without resuming it");
}

TEST_F(GeneratorTest, GeneratorFailureEndsTheLookup) {
  auto generator = std::make_shared<PausingGenerator>();
  generator->mode = PausingGenerator::Fail;
  main->attachGenerator(generator);
  auto result = session->lookup(searchIn(main), name("x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(messageOf(result), "generator failed");
}

TEST_F(GeneratorTest, GeneratorsAreTriedInOrderOfAttachment) {
  std::vector<int> order;
  struct Named final : DefinitionGenerator {
    int id;
    std::vector<int> *order;
    bool answers;
    ErrorValue generate(LookupContinuation &, LookupMode, JitLibrary &library,
                        LibraryMatch, const LookupList &candidates) override {
      order->push_back(id);
      if (!answers)
        return ErrorValue::success();
      ResolvedMap found;
      for (const auto &candidate : candidates)
        found.tryEmplace(candidate.first, ResolvedSymbol{TargetAddress(id), {}});
      return library.defineAbsolute(std::move(found));
    }
  };
  for (int id = 1; id <= 3; ++id) {
    auto g = std::make_shared<Named>();
    g->id = id;
    g->order = &order;
    g->answers = id == 2;
    main->attachGenerator(g);
  }
  auto result = session->lookup(searchIn(main), name("x"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->address, 2u);
  // The third is not asked: nothing is missing any more.
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(GeneratorTest, GeneratorRemovedDuringTheLookup) {
  struct Remover final : DefinitionGenerator {
    DefinitionGenerator *victim = nullptr;
    ErrorValue generate(LookupContinuation &, LookupMode, JitLibrary &library,
                        LibraryMatch, const LookupList &) override {
      if (victim)
        library.removeGenerator(*victim);
      return ErrorValue::success();
    }
  };
  auto remover = std::make_shared<Remover>();
  auto victim = std::make_shared<PausingGenerator>();
  remover->victim = victim.get();
  main->attachGenerator(remover);
  main->attachGenerator(victim);
  victim.reset(); // the library holds the only reference now
  auto result = session->lookup(searchIn(main), name("x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(messageOf(result),
            "DefinitionGenerator removed while lookup in progress");
  EXPECT_FALSE(main->removeGenerator(*remover->victim));
}

TEST_F(GeneratorTest, HiddenNameIsStillOfferedToLaterLibraries) {
  LibraryRef second = *session->createLibrary("second");
  ASSERT_FALSE(main->defineAbsolute(addressesOf(*session, {{"x", 1, 0}})));
  auto generator = std::make_shared<PausingGenerator>();
  second->attachGenerator(generator);
  auto result = session->lookup(
      {{main, LibraryMatch::ExportedOnly}, {second, LibraryMatch::AllSymbols}},
      name("x"));
  ASSERT_TRUE(result) << messageOf(result);
  EXPECT_EQ(result->address, 0x1234u);
  EXPECT_EQ(generator->calls, 1);
}

TEST_F(GeneratorTest, GeneratorsLeftOverInOneLibraryDoNotRunForTheNext) {
  // main's first generator answers everything main is asked for, so its
  // second one is never needed; the name hidden in main then reaches the
  // second library, whose own generator declines. The unused generator of
  // main must not be asked to define it in the second library.
  LibraryRef second = *session->createLibrary("second");
  ASSERT_FALSE(main->defineAbsolute(addressesOf(*session, {{"h", 1, 0}})));
  auto answering = std::make_shared<PausingGenerator>();
  auto unused = std::make_shared<PausingGenerator>();
  auto other = std::make_shared<PausingGenerator>();
  other->mode = PausingGenerator::Decline;
  main->attachGenerator(answering);
  main->attachGenerator(unused);
  second->attachGenerator(other);
  auto result = session->lookup(
      {{main, LibraryMatch::ExportedOnly}, {second, LibraryMatch::AllSymbols}},
      LookupList{name("x"), name("h")});
  ASSERT_FALSE(result);
  EXPECT_EQ(messageOf(result), "Symbols not found: [ h ]");
  EXPECT_EQ(answering->calls, 1);
  EXPECT_EQ(unused->calls, 0);
  EXPECT_EQ(other->calls, 1);
  EXPECT_EQ(second->symbolCount(), 0u);
}

} // namespace
