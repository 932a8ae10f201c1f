// The pass registry: the two maps, ownership, listeners, the process-wide
// registry, and lookups racing with registrations.
#include "ir/PassRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace vexa;

namespace {

// Stand-ins for the static objects whose addresses identify pass classes.
char keyA, keyB, keyC;

// Hands out the address of keyA as a recognisable result for the constructor check. No Pass lives
// there, so the pointer may only be compared, not dereferenced.
Pass *fakePassA() { return reinterpret_cast<Pass *>(&keyA); }

// Both trailing flags are false, so these records are neither CFG-only nor analyses. Tests that
// care about the flags or about createPass build their record directly.
std::unique_ptr<PassRecord> record(const char *name, const char *argument,
                                   const void *key,
                                   PassConstructor constructor = nullptr) {
  return std::make_unique<PassRecord>(name, argument, key, constructor, false,
                                      false);
}

TEST(PassRegistry, FindsByKeyAndByArgument) {
  PassRegistry registry;
  // An empty registry answers both kinds of lookup with null.
  EXPECT_EQ(registry.findPassRecord(&keyA), nullptr);
  EXPECT_EQ(registry.findPassRecordByArgument("domtree"), nullptr);

  auto owned = std::make_unique<PassRecord>("Dominator Tree Construction",
                                            "domtree", &keyA, &fakePassA,
                                            true, true);
  // The raw pointer has to be taken before the move, since owned is null afterwards. The checks
  // below compare addresses, which shows that both maps lead to the very record that was handed
  // in.
  const PassRecord *domtree = owned.get();
  registry.registerPass(std::move(owned));
  EXPECT_EQ(registry.findPassRecord(&keyA), domtree);
  EXPECT_EQ(registry.findPassRecordByArgument("domtree"), domtree);
  // A prefix of a registered argument is not a match.
  EXPECT_EQ(registry.findPassRecordByArgument("domtre"), nullptr);
  EXPECT_EQ(registry.findPassRecord(&keyB), nullptr);
  EXPECT_EQ(domtree->passName(), "Dominator Tree Construction");
  EXPECT_TRUE(domtree->isCfgOnly());
  EXPECT_TRUE(domtree->isAnalysis());
  EXPECT_FALSE(domtree->isAnalysisGroup());
  EXPECT_TRUE(domtree->interfaces().empty());
  // createPass calls the stored constructor function, so the result is the marker address from
  // fakePassA.
  EXPECT_EQ(domtree->createPass(), fakePassA());
  EXPECT_EQ(registry.recordCount(), 1u);
}

TEST(PassRegistry, DuplicateKeysAndArguments) {
  PassRegistry registry;
  // The first record clashes with each of the others in one respect only: it shares keyA with the
  // second and the argument "shared" with the third. This tests the two maps independently.
  auto first = record("First", "shared", &keyA);
  auto sameKey = record("Same key", "other", &keyA);
  auto sameArgument = record("Same argument", "shared", &keyB);
  const PassRecord *firstPtr = first.get();
  const PassRecord *sameKeyPtr = sameKey.get();
  const PassRecord *sameArgumentPtr = sameArgument.get();

  registry.registerPass(std::move(first));
  registry.registerPass(std::move(sameKey));
  // The identity map keeps the first record of a key ...
  EXPECT_EQ(registry.findPassRecord(&keyA), firstPtr);
  // ... while the argument map takes the latest record of an argument.
  EXPECT_EQ(registry.findPassRecordByArgument("other"), sameKeyPtr);
  registry.registerPass(std::move(sameArgument));
  EXPECT_EQ(registry.findPassRecordByArgument("shared"), sameArgumentPtr);
  EXPECT_EQ(registry.findPassRecord(&keyB), sameArgumentPtr);
  // Three registrations leave two distinct keys and two distinct arguments, so the count is two,
  // not three.
  EXPECT_EQ(registry.recordCount(), 2u);
  // All three stay owned and are freed once with the registry (the leak
  // checker of the sanitizer builds sees it).
}

TEST(PassRegistry, UnownedRecordsAreNotFreed) {
  // The record is a local declared outside the inner scope, so it outlives the registry. It must
  // be registered with false, because deleting a stack object would be undefined behaviour.
  PassRecord outside("Outside", "outside", &keyC, nullptr, false, false);
  {
    PassRegistry registry;
    registry.registerPass(&outside, false);
    EXPECT_EQ(registry.findPassRecordByArgument("outside"), &outside);
  }
  // The registry is gone here, and the record must still be readable. Its null constructor makes
  // createPass return null instead of calling through it.
  EXPECT_EQ(outside.passArgument(), "outside");
  EXPECT_EQ(outside.createPass(), nullptr);
}

TEST(PassRegistry, OwnedRecordRegisteredTwiceIsFreedOnce) {
  PassRegistry registry;
  // There is no delete in this test: passing true gives the record to the registry. Registering
  // the same pointer again must not add a second claim, or the destructor would free it twice.
  auto *twice = new PassRecord("Twice", "twice", &keyA, nullptr, false, false);
  registry.registerPass(twice, true);
  registry.registerPass(twice, true);
  EXPECT_EQ(registry.findPassRecord(&keyA), twice);
}

class RecordingListener : public RegistrationListener {
public:
  // The log is held by reference so that several listeners can write to one vector, which makes
  // the order between them visible. The vector must outlive every listener that uses it.
  RecordingListener(std::string name, std::vector<std::string> &log)
      : name_(std::move(name)), log_(log) {}
  void passRegistered(const PassRecord &record) override {
    log_.push_back(name_ + ":" + std::string(record.passArgument()));
  }

private:
  std::string name_;
  std::vector<std::string> &log_;
};

TEST(PassRegistry, ListenersHearLaterRegistrationsInOrder) {
  PassRegistry registry;
  std::vector<std::string> log;
  RecordingListener first("first", log), second("second", log);
  // Registered before any listener is attached, so "early" must be missing from the first log:
  // adding a listener does not replay older records.
  registry.registerPass(record("Early", "early", &keyA));
  registry.addRegistrationListener(&first);
  registry.addRegistrationListener(&second);
  registry.registerPass(record("Late", "late", &keyB));
  // From here only the second listener is notified, which is why the last expected entry has no
  // "first:later" beside it.
  registry.removeRegistrationListener(&first);
  registry.registerPass(record("Later", "later", &keyC));
  EXPECT_EQ(log, (std::vector<std::string>{"first:late", "second:late",
                                           "second:later"}));

  log.clear();
  RecordingListener all("all", log);
  // Enumeration reports existing records through the same passRegistered callback. The listener is
  // passed directly without being added, and it also receives the record that predates the other
  // listeners.
  registry.enumerateWith(all);
  // Sorting keeps the check independent of the order in which the registry enumerates.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log,
            (std::vector<std::string>{"all:early", "all:late", "all:later"}));
}

TEST(PassRegistry, GlobalRegistryIsCreatedOnFirstUse) {
  PassRegistry &registry = GlobalPassRegistry.get();
  EXPECT_EQ(&registry, &GlobalPassRegistry.get());
  registry.registerPass(record("Global", "global-pass", &keyA));
  EXPECT_NE(GlobalPassRegistry->findPassRecordByArgument("global-pass"), nullptr);

  // This destroys the registry, so the reference taken above dangles from here on. The remaining
  // checks go through GlobalPassRegistry again, and the last one constructs a new instance.
  shutdownLazyGlobals();
  EXPECT_FALSE(GlobalPassRegistry.isConstructed());
  // A later use starts with an empty registry.
  EXPECT_EQ(GlobalPassRegistry->findPassRecordByArgument("global-pass"), nullptr);
}

// Writers register fresh records while readers look up records that were
// registered before they started and records being registered. Run under
// ThreadSanitizer in the tsan build.
TEST(PassRegistry, ConcurrentLookupsAndRegistrations) {
  constexpr int writers = 4;
  constexpr int readers = 4;
  constexpr int perWriter = 300;
  constexpr int preset = 32;
  // Only the addresses matter, one per record: 32 presets plus 4 * 300 written records make 1232
  // distinct keys.
  static char keys[preset + writers * perWriter];

  PassRegistry registry;
  // The presets are in place before any thread starts, so readers may treat a missing one as a
  // failure.
  for (int i = 0; i < preset; ++i)
    registry.registerPass(
        std::make_unique<PassRecord>("Preset", "preset-" + std::to_string(i),
                                     &keys[i], nullptr, false, true));

  std::atomic<bool> failed{false};
  std::atomic<int> writersDone{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < perWriter; ++i) {
        // Each writer has its own index range, so no keys or arguments clash. Writer 0 covers 32
        // to 331 and writer 3 covers 932 to 1231.
        int index = preset + w * perWriter + i;
        std::string argument = "pass-" + std::to_string(index);
        registry.registerPass(std::make_unique<PassRecord>(
            "Pass", argument, &keys[index], nullptr, false, false));
        // A writer sees its own registration at once.
        if (registry.findPassRecord(&keys[index]) == nullptr ||
            registry.findPassRecordByArgument(argument) == nullptr)
          failed = true;
      }
      ++writersDone;
    });
  for (int r = 0; r < readers; ++r)
    threads.emplace_back([&, r] {
      int round = 0;
      // Readers run until all writers have finished, and for at least 100 rounds even if the
      // writers finish first.
      while (writersDone.load() < writers || round < 100) {
        // Since 7 and 32 share no factor, any 32 successive rounds visit every preset. Round 5 of
        // reader 1 gives 36 % 32 = 4.
        int i = (round * 7 + r) % preset;
        const PassRecord *found = registry.findPassRecord(&keys[i]);
        if (!found || found->identityKey() != &keys[i] ||
            registry.findPassRecordByArgument("preset-" + std::to_string(i)) != found)
          failed = true;
        // Records in flight are either absent or complete.
        int other = preset + (round * 13 + r) % (writers * perWriter);
        if (const PassRecord *late = registry.findPassRecord(&keys[other]))
          if (late->passArgument() != "pass-" + std::to_string(other))
            failed = true;
        ++round;
      }
    });
  // All threads must be joined before the flag is judged and before the locals they captured by
  // reference go away.
  for (std::thread &thread : threads)
    thread.join();

  EXPECT_FALSE(failed.load());
  EXPECT_EQ(registry.recordCount(), std::size_t(preset + writers * perWriter));
  for (int i = 0; i < preset + writers * perWriter; ++i)
    ASSERT_NE(registry.findPassRecord(&keys[i]), nullptr) << i;
}

} // namespace
