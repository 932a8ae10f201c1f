// The object load layer on its own: which symbols of a real object it
// reports, with what flags, what it claims, objects added as they are,
// listeners, and the memory it files per tracker.
#include "EngineTestSupport.h"
#include "tests/jit/JitTestSupport.h"

#include "loader/ObjectLoadLayer.h"
#include "loader/SectionMemoryManager.h"

#include <gtest/gtest.h>

using namespace vexa;
using namespace vexa::dud;
using namespace vexa::dud::testing;

namespace {

class LoadLayer : public ::testing::Test {
protected:
  void SetUp() override {
    session = makeSession();
    failures = std::make_shared<std::vector<std::string>>();
    session->setFailureReporter(
        [f = failures](ErrorValue e) { f->push_back(describeError(std::move(e))); });
    library = *session->createLibrary("main");
    layer = std::make_unique<ObjectLoadLayer>(*session, [] {
      return std::unique_ptr<LoaderMemoryManager>(std::make_unique<SectionMemoryManager>());
    });
  }
  void TearDown() override {
    if (session) {
      ASSERT_FALSE(bool(session->closeSession()));
    }
    layer.reset();
  }

  // A source for `symbols` that hands the fixture object to the layer.
  void defineObject(const char *fixture, FlagsMap symbols, TrackerRef tracker = {}) {
    std::optional<Bytes> bytes = readFixture(fixture);
    ASSERT_TRUE(bytes.has_value()) << fixture;
    auto object = std::make_shared<Bytes>(std::move(*bytes));
    ObjectLoadLayer *target = layer.get();
    std::string name = fixture;
    ASSERT_FALSE(bool(library->define(
        std::make_unique<TestSource>(
            std::move(symbols),
            [object, target, name](std::unique_ptr<MaterializationResponsibility> r) {
              target->materializeObject(std::move(r), ObjectBuffer::copyOf(*object, name));
            }),
        tracker)));
  }
  ValueOrError<ResolvedSymbol> lookup(const char *name) {
    return session->lookup(searchIn(library), session->intern(name));
  }
  SymbolFlags entryFlags(const char *name) {
    auto info = library->symbolInfo(session->intern(name));
    return info ? info->entry.flags : SymbolFlags();
  }

  std::unique_ptr<JitSession> session;
  std::shared_ptr<std::vector<std::string>> failures;
  LibraryRef library;
  std::unique_ptr<ObjectLoadLayer> layer;
};

// What the object says of a global function: ELF marks it exported by its
// visibility, a COFF reader never does.
unsigned objectFunctionFlags() {
  return hostUsesCoff() ? unsigned(Callable) : unsigned(Exported | Callable);
}

// Tests that load objects of this host's format.
class LoadedObjects : public LoadLayer {
protected:
  void SetUp() override {
    if (!hostObjectsLoad())
      GTEST_SKIP() << "COFF objects cannot be loaded yet (there is no COFF x86-64 loader)";
    LoadLayer::SetUp();
  }
};

TEST_F(LoadLayer, BytesThatAreNoObjectFailTheSymbols) {
  ObjectLoadLayer *target = layer.get();
  ASSERT_FALSE(bool(library->define(std::make_unique<TestSource>(
      dud::testing::flagsOf(*session, {{"f", Exported | Callable}}),
      [target](std::unique_ptr<MaterializationResponsibility> r) {
        target->materializeObject(std::move(r),
                                  ObjectBuffer::copyOf(Bytes{'n', 'o', 'p', 'e'}, "nope"));
      }))));
  EXPECT_FALSE(bool(lookup("f")));
  EXPECT_EQ(*failures, std::vector<std::string>{"The file was not recognized as a valid object file"});
  EXPECT_EQ(messageOf(layer->addObject(*library, ObjectBuffer::copyOf(Bytes{1, 2, 3}, "junk"))),
            "The file was not recognized as a valid object file");
}

TEST_F(LoadedObjects, OnlyWhatTheResponsibilityHoldsUnlessClaiming) {
  // The object defines "second" and "weak_one" besides "first".
  defineObject("claim", dud::testing::flagsOf(*session, {{"first", Exported | Callable}}));
  EXPECT_FALSE(bool(lookup("first")));
  ASSERT_EQ(failures->size(), 1u);
  EXPECT_EQ((*failures)[0].rfind("Symbols not in this materialization's responsibility: [ ", 0), 0u)
      << (*failures)[0];
  EXPECT_EQ(layer->heldObjects(library->defaultTracker()->key()), 0u);
}

TEST_F(LoadedObjects, AutoClaimTakesGlobalsButNeverInternalNames) {
  layer->setAutoClaimObjectSymbols(true);
  // The library has a weak_one already: the object's weak copy is dropped.
  ASSERT_FALSE(bool(library->defineAbsolute(
      addressesOf(*session, {{"weak_one", 0x4321, Exported | Callable}}))));
  defineObject("claim", dud::testing::flagsOf(*session, {{"first", Exported | Callable}}));
  auto first = lookup("first");
  ASSERT_TRUE(bool(first)) << messageOf(first);
  EXPECT_EQ(reinterpret_cast<int (*)()>(std::uintptr_t(first->address))(), 41);
  auto second = lookup("second");
  ASSERT_TRUE(bool(second)) << messageOf(second);
  EXPECT_EQ(reinterpret_cast<int (*)()>(std::uintptr_t(second->address))(), 2);
  EXPECT_EQ(lookup("weak_one")->address, 0x4321u);
  EXPECT_FALSE(library->symbolInfo(session->intern("hidden_helper")).has_value());
  EXPECT_TRUE(failures->empty()) << (*failures)[0];
}

TEST_F(LoadedObjects, ClaimedCopiesTheLibraryHasAlreadyAreDropped) {
  // COFF COMDAT data counts as weak: the library's definition stays, with
  // no duplicate-definition failure.
  layer->setAutoClaimObjectSymbols(true);
  static int libraryCopy = 7;
  ASSERT_FALSE(bool(library->defineAbsolute(addressesOf(
      *session, {{"shared_value", TargetAddress(reinterpret_cast<std::uintptr_t>(&libraryCopy)),
                  Exported}}))));
  defineObject("comdat", dud::testing::flagsOf(*session, {{"use_shared", Exported | Callable}}));
  auto use = lookup("use_shared");
  ASSERT_TRUE(bool(use)) << messageOf(use);
  EXPECT_EQ(lookup("shared_value")->address,
            TargetAddress(reinterpret_cast<std::uintptr_t>(&libraryCopy)));
  EXPECT_TRUE(failures->empty()) << (*failures)[0];

  // Without a copy in the library, a COFF object's own is claimed (an ELF
  // loader looks a weak definition it does not own up outside, so this
  // part is COFF's).
  if (!hostUsesCoff())
    return;
  LibraryRef other = *session->createLibrary("other");
  std::swap(library, other);
  defineObject("comdat", dud::testing::flagsOf(*session, {{"use_shared", Exported | Callable}}));
  use = lookup("use_shared");
  ASSERT_TRUE(bool(use)) << messageOf(use);
  auto value = lookup("shared_value");
  ASSERT_TRUE(bool(value)) << messageOf(value);
  EXPECT_EQ(*reinterpret_cast<int *>(std::uintptr_t(value->address)), 5);
  std::swap(library, other);
}

TEST_F(LoadedObjects, OverrideReportsTheResponsibilitysFlags) {
  for (bool override : {false, true}) {
    SCOPED_TRACE(override);
    layer->setOverrideObjectFlags(override);
    layer->setAutoClaimObjectSymbols(true);
    TrackerRef tracker = library->createResourceTracker();
    defineObject("claim", dud::testing::flagsOf(*session, {{"first", Exported}}), tracker);
    ASSERT_TRUE(bool(lookup("first")));
    EXPECT_EQ(entryFlags("first").generic(), override ? unsigned(Exported) : objectFunctionFlags());
    ASSERT_FALSE(bool(tracker->remove()));
  }
}

TEST_F(LoadedObjects, ExistingObjectsAreAddedAsTheyAre) {
  ASSERT_FALSE(bool(layer->addObject(*library, ObjectBuffer::copyOf(*readFixture("ping"), "ping.o"))));
  ASSERT_FALSE(bool(layer->addObject(*library, ObjectBuffer::copyOf(*readFixture("pong"), "pong.o"))));
  EXPECT_EQ(entryFlags("ping").generic(), objectFunctionFlags());
  auto ping = lookup("ping");
  ASSERT_TRUE(bool(ping)) << messageOf(ping);
  EXPECT_EQ(reinterpret_cast<int (*)(int)>(std::uintptr_t(ping->address))(3), 212);
}

class RecordingListener final : public ObjectLoadListener {
public:
  void objectLoaded(std::uint64_t key, const ObjectView &view, const LoadedObjectRecord &) override {
    loaded.push_back(key);
    formats.emplace_back(view.formatName());
  }
  void freeingObject(std::uint64_t key) override { freed.push_back(key); }
  std::vector<std::uint64_t> loaded, freed;
  std::vector<std::string> formats;
};

TEST_F(LoadedObjects, ListenersTrackersAndTransfers) {
  RecordingListener listener;
  layer->addListener(listener);
  std::vector<std::string> emitted;
  layer->setEmittedNotification([&](MaterializationResponsibility &, std::unique_ptr<ObjectBuffer> b) {
    emitted.push_back(b->identifier());
  });
  TrackerRef first = library->createResourceTracker();
  TrackerRef second = library->createResourceTracker();
  ASSERT_FALSE(bool(layer->addObject(first, ObjectBuffer::copyOf(*readFixture("ping"), "ping.o"))));
  ASSERT_FALSE(bool(layer->addObject(second, ObjectBuffer::copyOf(*readFixture("pong"), "pong.o"))));
  ASSERT_TRUE(bool(lookup("ping")));
  EXPECT_EQ(listener.loaded.size(), 2u);
  EXPECT_EQ(emitted.size(), 2u);
  EXPECT_EQ(layer->heldObjects(first->key()), 1u);
  EXPECT_EQ(layer->heldObjects(second->key()), 1u);

  layer->transferResources(first->key(), second->key());
  EXPECT_EQ(layer->heldObjects(first->key()), 2u);
  EXPECT_EQ(layer->heldObjects(second->key()), 0u);
  ASSERT_FALSE(bool(layer->releaseResources(first->key())));
  EXPECT_EQ(layer->heldObjects(first->key()), 0u);
  std::vector<std::uint64_t> loaded = listener.loaded, freed = listener.freed;
  std::sort(loaded.begin(), loaded.end());
  std::sort(freed.begin(), freed.end());
  EXPECT_EQ(freed, loaded);
  layer->removeListener(listener);
}

TEST_F(LoadedObjects, ManyTrackersComeAndGo) {
  // Enough trackers that the tracker-key map grows and reuses removed
  // slots; every tracker keeps exactly its own objects.
  Bytes ping = *readFixture("ping"), pong = *readFixture("pong");
  std::vector<LibraryRef> libraries;
  std::vector<TrackerRef> trackers;
  for (int i = 0; i < 64; ++i) {
    libraries.push_back(*session->createLibrary("lib" + std::to_string(i)));
    trackers.push_back(libraries.back()->createResourceTracker());
    ASSERT_FALSE(bool(layer->addObject(trackers.back(), ObjectBuffer::copyOf(ping, "ping.o"))));
    ASSERT_FALSE(bool(layer->addObject(trackers.back(), ObjectBuffer::copyOf(pong, "pong.o"))));
    ASSERT_TRUE(bool(session->lookup(searchIn(libraries.back()), session->intern("ping"))));
  }
  for (std::size_t i = 0; i < trackers.size(); i += 2)
    ASSERT_FALSE(bool(trackers[i]->remove()));
  for (std::size_t i = 0; i < trackers.size(); ++i)
    EXPECT_EQ(layer->heldObjects(trackers[i]->key()), i % 2 ? 2u : 0u) << i;
  // New trackers land in the slots the removed ones left.
  for (std::size_t i = 0; i < trackers.size(); i += 2) {
    trackers[i] = libraries[i]->createResourceTracker();
    ASSERT_FALSE(bool(layer->addObject(trackers[i], ObjectBuffer::copyOf(ping, "ping.o"))));
    ASSERT_FALSE(bool(layer->addObject(trackers[i], ObjectBuffer::copyOf(pong, "pong.o"))));
    ASSERT_TRUE(bool(session->lookup(searchIn(libraries[i]), session->intern("pong"))));
  }
  for (TrackerRef &tracker : trackers)
    EXPECT_EQ(layer->heldObjects(tracker->key()), 2u);
}

} // namespace
