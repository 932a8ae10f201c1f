// The process-wide pass registry through the C interface and the core pass
// registrations. The registrations run once per process, so the whole story
// is one test: a binary that ran them before would see nothing new.
#include "vexa-c/Core.h"
#include "vexa-c/Error.h"

#include "ir/CorePasses.h"
#include "ir/Dominators.h"
#include "ir/Pass.h"
#include "ir/PassRegistry.h"
#include "ir/Verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace vexa;

namespace {

class Recorder : public RegistrationListener {
public:
  void passRegistered(const PassRecord &record) override {
    arguments.emplace_back(record.passArgument());
  }
  std::vector<std::string> arguments;
};

PassRegistry &registryOf(VexaPassRegistryRef handle) {
  return *reinterpret_cast<PassRegistry *>(handle);
}

TEST(CoreRegistrations, OncePerProcessInOrder) {
  VexaPassRegistryRef handle = VexaGetGlobalPassRegistry();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(VexaGetGlobalPassRegistry(), handle);
  PassRegistry &registry = registryOf(handle);
  EXPECT_EQ(&registry, &GlobalPassRegistry.get());
  EXPECT_EQ(registry.recordCount(), 0u);

  // Several threads register and look up at once: each registration still
  // runs once, and in its place in the order.
  Recorder recorder;
  registry.addRegistrationListener(&recorder);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      while (!go.load())
        std::this_thread::yield();
      for (int round = 0; round < 3; ++round) {
        VexaInitializeCore(handle);
        const PassRecord *record = registry.findPassRecordByArgument("verify");
        EXPECT_TRUE(record == nullptr || record->passName() == "Module Verifier");
      }
    });
  go.store(true);
  for (std::thread &thread : threads)
    thread.join();
  VexaInitializeCore(handle);
  registry.removeRegistrationListener(&recorder);
  EXPECT_EQ(recorder.arguments,
            (std::vector<std::string>{"domtree", "print-module",
                                      "print-function", "verify-safepoint-ir",
                                      "verify"}));
  EXPECT_EQ(registry.recordCount(), 5u);

  struct Case {
    const char *argument;
    const char *name;
    const void *key;
    bool cfgOnly;
    bool analysis;
  } cases[] = {
      {"domtree", "Dominator Tree Construction", &DominatorTreePass::ID, true,
       true},
      {"print-module", "Print module to stderr", &PrintModulePassId, false,
       true},
      {"print-function", "Print function to stderr", &PrintFunctionPassId,
       false, true},
      {"verify-safepoint-ir", "Safepoint IR Verifier",
       &SafepointIrVerifierPassId, false, false},
      {"verify", "Module Verifier", &VerifierPass::ID, false, false},
  };
  for (const Case &c : cases) {
    const PassRecord *record = registry.findPassRecordByArgument(c.argument);
    ASSERT_NE(record, nullptr) << c.argument;
    EXPECT_EQ(registry.findPassRecord(c.key), record) << c.argument;
    EXPECT_EQ(record->passName(), c.name);
    EXPECT_EQ(record->identityKey(), c.key);
    EXPECT_EQ(record->isCfgOnly(), c.cfgOnly) << c.argument;
    EXPECT_EQ(record->isAnalysis(), c.analysis) << c.argument;
    EXPECT_FALSE(record->isAnalysisGroup());
    EXPECT_TRUE(record->interfaces().empty());
    std::unique_ptr<Pass> pass(record->createPass());
    ASSERT_NE(pass, nullptr) << c.argument;
    EXPECT_EQ(pass->identityKey(), c.key) << c.argument;
  }

  // A registry made after shutdown starts empty and stays so: the
  // registrations already ran in this process.
  VexaShutdown();
  PassRegistry &fresh = registryOf(VexaGetGlobalPassRegistry());
  EXPECT_EQ(fresh.recordCount(), 0u);
  VexaInitializeCore(VexaGetGlobalPassRegistry());
  EXPECT_EQ(fresh.recordCount(), 0u);
  EXPECT_EQ(fresh.findPassRecordByArgument("domtree"), nullptr);
  VexaShutdown();
}

} // namespace
