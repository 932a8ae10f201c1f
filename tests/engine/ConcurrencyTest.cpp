// Many threads using one JIT with compile threads: each creates its own
// library and keeps adding, looking up, calling and removing a module there
// while all of them look up one shared module. Run under ThreadSanitizer
// this checks the locking of the layers, the platform support and the
// object loader (including the order of context and session locks: TSan
// reports an inversion even when no deadlock happens).
#include "EngineTestSupport.h"

#include "loader/SectionMemoryManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace vexa;
using namespace vexa::dud;
using namespace vexa::dud::testing;

namespace {

int hostAdd(int a, int b) { return a + b; }
int hostMul(int a, int b) { return a * b; }
int hostMulAdd(int a, int b, int c) { return a * b + c; }

// `realObjects`: compiled objects are loaded by the object loader; else the
// host object layer answers with this program's functions, which still runs
// everything above the loader.
void addLookUpAndRemoveOnManyThreads(bool realObjects) {
  ScopedFakeTarget target;
  Bytes mulAdd = *readFixture("mul_add");
  FakeObjects::instance().add("mul_add", mulAdd);
  for (const char *key : {"__cxa_atexit", "__dso_handle,__vxjit_run_atexits",
                          "__cxa_atexit,__dso_handle,__vxjit_run_atexits"})
    FakeObjects::instance().add(key, mulAdd); // never looked up here
  HostObjectLayer::defineFunction("mul_add", &hostMulAdd);
  JitBuilder builder = realObjects ? JitBuilder() : hostBuilder();
  builder.setCompileThreads(4);
  auto created = builder.create();
  if (!created) {
    ADD_FAILURE() << failureText(created);
    return;
  }
  JitInstance &jit = **created;
  ReportedFailures failures;
  failures.attach(jit.session());

  auto defineHosts = [&](JitLibrary &library) {
    ResolvedMap symbols;
    SymbolFlags flags(SymbolFlags::Exported | SymbolFlags::Callable);
    symbols[jit.mangleAndIntern("add")] =
        ResolvedSymbol{TargetAddress(reinterpret_cast<std::uintptr_t>(&hostAdd)), flags};
    symbols[jit.mangleAndIntern("mul")] =
        ResolvedSymbol{TargetAddress(reinterpret_cast<std::uintptr_t>(&hostMul)), flags};
    return library.defineAbsolute(std::move(symbols));
  };
  auto shared = jit.session().createLibrary("shared");
  if (!shared || defineHosts(**shared) ||
      jit.addModule(**shared, guardedModule("shared", [](IrModule &m) { buildMulAdd(m); }))) {
    ADD_FAILURE() << "setting up the shared library failed";
    return;
  }

  constexpr int Threads = 8;
  constexpr int Rounds = 12;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&, t] {
      auto library = jit.session().createLibrary("thread" + std::to_string(t));
      if (!library || defineHosts(**library)) {
        ++wrong;
        return;
      }
      for (int round = 0; round < Rounds; ++round) {
        TrackerRef tracker = (*library)->createResourceTracker();
        if (jit.addModule(tracker, guardedModule("m" + std::to_string(t), [](IrModule &m) {
              buildMulAdd(m);
            }))) {
          ++wrong;
          continue;
        }
        for (JitLibrary *where : {library->get(), shared->get()}) {
          auto found = jit.lookup(*where, "mul_add");
          if (!found) {
            ++wrong;
            continue;
          }
          auto *function = reinterpret_cast<int (*)(int, int, int)>(std::uintptr_t(found->address));
          if (function(3, 4, round) != 12 + round)
            ++wrong;
        }
        if (tracker->remove())
          ++wrong;
      }
    });
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  for (const std::string &failure : failures.get())
    ADD_FAILURE() << failure;
  created->reset();
  HostObjectLayer::reset();
}

TEST(JitConcurrency, LayersPlatformAndSessionOnManyThreads) {
  addLookUpAndRemoveOnManyThreads(false);
}

TEST(JitConcurrency, ObjectsLoadOnManyThreads) {
  if (!hostObjectsLoad())
    GTEST_SKIP() << "COFF objects cannot be loaded yet (there is no COFF x86-64 loader)";
  addLookUpAndRemoveOnManyThreads(true);
}

} // namespace
