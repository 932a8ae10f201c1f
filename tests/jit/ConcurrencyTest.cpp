// Many threads looking up overlapping names while materializers run on a
// thread pool, with definitions and tracker removals interleaved. Run under
// ThreadSanitizer; iterations are bounded.
#include "JitTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

using namespace vexa;
using namespace vexa::dud;
using namespace vexa::dud::testing;

namespace {

// A fixed set of workers sharing one queue. Tasks run outside the lock and may submit further
// tasks.
class TaskThreads {
public:
  explicit TaskThreads(unsigned count) {
    for (unsigned i = 0; i < count; ++i)
      workers_.emplace_back([this] { work(); });
  }
  // Workers leave only once the queue is empty, so tasks still queued are run before the joins
  // return. The lock is given up before joining, because a worker needs it to see the flag and
  // exit.
  ~TaskThreads() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Set under the mutex so that a worker between testing its condition and falling asleep
      // can't miss the wake-up.
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &worker : workers_)
      worker.join();
  }
  void submit(std::unique_ptr<Task> task) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
  }
  // True when the queue drained and nothing runs within the time limit.
  bool waitIdle(std::chrono::seconds limit) {
    // Both conditions are needed: with an empty queue a running task may still submit more. Such a
    // task counts as active until it ends, so its follow-up work is queued before idleness can be
    // seen.
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, limit,
                          [&] { return queue_.empty() && active_ == 0; });
  }

private:
  void work() {
    for (;;) {
      std::unique_ptr<Task> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // An empty queue at this point means the wait ended because of stopping_.
        if (queue_.empty())
          return;
        task = std::move(queue_.front());
        queue_.pop_front();
        // Counted in the same locked section as the removal from the queue. Otherwise waitIdle
        // could see a task that is neither queued nor active and report idle too early.
        ++active_;
      }
      task->run();
      // Destroyed before active_ drops, so that whatever the task owned is gone by the time the
      // pool reports idle.
      task.reset();
      std::lock_guard<std::mutex> guard(mutex_);
      // If tasks are still queued nobody is told; the worker that finishes the last one makes this
      // test again.
      if (--active_ == 0 && queue_.empty())
        idle_.notify_all();
    }
  }

  // Guards queue_, active_ and stopping_.
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::unique_ptr<Task>> queue_;
  unsigned active_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Small on purpose, so that threads collide: 3 * 24 = 72 places for 60 opening definitions and all
// that the definer thread adds later.
constexpr int Libraries = 3;
constexpr int NamesPerLibrary = 24;

std::string symbolName(int index) { return "s" + std::to_string(index); }

// Materializes its symbol after resolving some lower-numbered symbols of the
// same library (so no cycle of waits can form), like a loader resolving the
// outside names of an object; fails now and then.
class StressSource final : public MaterializationSource {
public:
  // The base starts with no symbols because the name must first be interned in the session. Each
  // source offers exactly one symbol, and whether it fails is settled when it is defined.
  StressSource(JitSession &session, LibraryRef library, int index, bool fails)
      : MaterializationSource(FlagsMap()), session_(session),
        library_(std::move(library)), index_(index), fails_(fails) {
    symbols_.tryEmplace(session.intern(symbolName(index)),
                        SymbolFlags(SymbolFlags::Exported));
  }
  std::string_view sourceName() const override { return "stress"; }
  void materialize(
      std::unique_ptr<MaterializationResponsibility> responsibility) override {
    // Shared because both callbacks below hold it, and either may outlive this call.
    std::shared_ptr<MaterializationResponsibility> r(std::move(responsibility));
    if (fails_) {
      r->failAll();
      return;
    }
    LookupList dependencies;
    // Steps of three from the remainder: s7 asks for s1 and s4, s8 for s2 and s5, and s0 to s2 for
    // nothing. Optional, since those names may be undefined or already removed.
    for (int d = index_ % 3; d < index_; d += 3)
      dependencies.add(session_.intern(symbolName(d)), SymbolRequirement::Optional);
    PooledName own = session_.intern(symbolName(index_));
    TargetAddress address = 0x1000 + TargetAddress(index_);
    // Asynchronous because a blocking lookup would occupy a pool thread. With six of them, all
    // could end up waiting for sources that have no thread left to run on. Addresses are all it
    // needs, so the Resolved stage is enough.
    session_.lookupAsync(
        LookupMode::Static, SearchOrder{{library_, LibraryMatch::AllSymbols}},
        std::move(dependencies), SymbolStage::Resolved,
        [r, own, address](ValueOrError<ResolvedMap> found) {
          // A dependency that failed fails this symbol too, so the failure travels up to the
          // lookups waiting for it.
          if (!found) {
            discardError(found.takeError());
            r->failAll();
            return;
          }
          ResolvedMap resolved;
          resolved.tryEmplace(own, ResolvedSymbol{address, SymbolFlags(SymbolFlags::Exported)});
          // Resolved must come before emitted. Either report can fail, for instance when the
          // tracker was removed in the meantime, and then the symbol is failed so that its lookups
          // get an answer.
          ErrorValue failure = r->reportResolved(resolved);
          if (!failure)
            failure = r->reportEmitted();
          if (failure) {
            discardError(std::move(failure));
            r->failAll();
          }
        },
        [r](const DependencyMap &registrations) {
          r->recordDependenciesForAll(registrations);
        });
  }

private:
  // A source owns nothing per symbol, so there is nothing to release.
  void discard(JitLibrary &, const PooledName &) override {}
  JitSession &session_;
  LibraryRef library_;
  int index_;
  bool fails_;
};

// Answers names starting with "g" with fixed addresses; every third call it
// pauses the lookup and answers from a thread of its own, so generators
// locks are handed between threads while other lookups wait for them.
class StressGenerator final : public DefinitionGenerator {
public:
  // Destroying a std::thread that was not joined ends the program, and the threads must be
  // finished before the members go.
  ~StressGenerator() override { joinAll(); }
  ErrorValue generate(LookupContinuation &token, LookupMode, JitLibrary &library,
                      LibraryMatch, const LookupList &candidates) override {
    ResolvedMap found;
    for (const auto &candidate : candidates) {
      std::string_view text = candidate.first.text();
      // The number after the letter sets the address: "g17" gives 0x2000 + 17 = 0x2011. The rest
      // of the name must be digits, or std::stoull throws. Names starting with "s" are left to the
      // sources.
      if (!text.empty() && text[0] == 'g')
        found.tryEmplace(candidate.first,
                         ResolvedSymbol{0x2000 + std::stoull(std::string(text.substr(1))),
                                        SymbolFlags(SymbolFlags::Exported)});
    }
    // Calls one and two are answered in place, the third from a thread. Calls without any "g" name
    // count as well and define an empty map.
    if (++calls_ % 3 != 0)
      return library.defineAbsolute(std::move(found));
    std::lock_guard<std::mutex> guard(mutex_);
    // Moving the token out is what keeps the lookup paused until resume is called. The names are
    // defined before that, so the resumed lookup can find them. The library is held by reference
    // and must outlive the thread.
    threads_.emplace_back([&library, found = std::move(found),
                           kept = std::move(token)]() mutable {
      ErrorValue defined = library.defineAbsolute(std::move(found));
      kept.resume(std::move(defined));
    });
    // Says only that the call itself went well; the outcome of the definition travels through
    // resume.
    return ErrorValue::success();
  }
  void joinAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Taken out under the lock but joined outside it, so that a generate call can still store a
      // thread meanwhile. A second call finds an empty list, which lets the destructor follow an
      // explicit joinAll.
      threads.swap(threads_);
    }
    for (std::thread &thread : threads)
      thread.join();
  }

private:
  int calls_ = 0; // only changed under the library's generators lock
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// The closed state has no error class of its own here and is told by its text, so a change of
// wording in the session must be made here too. The cast relies on the type test before it.
bool isClosedFailure(const ErrorValue &failure) {
  return failure.isA<MessageError>() &&
         static_cast<const MessageError *>(failure.payload())->text() ==
             "JIT session has been closed";
}

// With `closeMidway`, the remover closes the whole session while lookups,
// definitions and materializations are still running.
void runStress(unsigned seed, bool closeMidway) {
  // Names the seed in failures raised on this thread; gtest keeps such traces per thread, so those
  // from the workers don't carry it.
  SCOPED_TRACE("seed " + std::to_string(seed) +
               (closeMidway ? ", closed midway" : ""));
  auto session = makeSession();
  std::vector<std::string> reported;
  std::mutex reportedMutex;
  // May be called from several threads, hence the mutex. The run expects that nothing ends up
  // here: every failure should reach the lookup or call it belongs to.
  session->setFailureReporter([&](ErrorValue failure) {
    std::lock_guard<std::mutex> guard(reportedMutex);
    reported.push_back(describeError(std::move(failure)));
  });
  auto pool = std::make_unique<TaskThreads>(6);
  session->setTaskSubmitter(
      [&pool](std::unique_ptr<Task> task) { pool->submit(std::move(task)); });

  std::vector<LibraryRef> libraries;
  for (int l = 0; l < Libraries; ++l)
    libraries.push_back(*session->createLibrary("lib" + std::to_string(l)));
  auto generator = std::make_shared<StressGenerator>();
  // Only the last library can supply "g" names, but each lookup of the worker threads searches all
  // three and so reaches it.
  libraries.back()->attachGenerator(generator);

  std::mutex trackersMutex;
  std::vector<TrackerRef> trackers;
  // Used by this thread and the definer thread, each with a random engine of its own, because
  // std::mt19937 may not be shared without a lock.
  auto defineSome = [&](std::mt19937 &random, int count) {
    for (int i = 0; i < count; ++i) {
      LibraryRef &library = libraries[random() % Libraries];
      int index = int(random() % NamesPerLibrary);
      // One tracker per definition, so that the remover takes out a single symbol at a time.
      TrackerRef tracker = library->createResourceTracker();
      ErrorValue defined = library->define(
          std::make_unique<StressSource>(*session, library, index,
                                         random() % 11 == 0),
          tracker);
      if (defined) {
        // Only duplicates may fail, and anything once the session closed.
        EXPECT_TRUE(defined.isA<DuplicateSymbolError>() ||
                    (closeMidway && (isClosedFailure(defined) ||
                                     defined.isA<TrackerDefunctError>())))
            << describeError(std::move(defined));
        continue;
      }
      // Only trackers whose definition went in are offered to the remover.
      std::lock_guard<std::mutex> guard(trackersMutex);
      trackers.push_back(std::move(tracker));
    }
  };
  {
    std::mt19937 random(seed);
    defineSome(random, 60);
  }

  constexpr int LookupThreads = 8, LookupsPerThread = 300;
  std::atomic<int> succeeded{0}, failed{0}, closedAnswers{0};
  std::atomic<int> issued{0};
  // Each counter has its own allocation because callbacks keep a raw pointer to it while the
  // vector grows, and atomics can't be moved.
  std::vector<std::unique_ptr<std::atomic<int>>> answers;
  std::mutex answersMutex;
  std::atomic<bool> stop{false};

  std::vector<std::thread> threads;
  for (int t = 0; t < LookupThreads; ++t)
    threads.emplace_back([&, t] {
      // The seeds differ within a run: for seed 1 the lookup threads use 100 to 107, the definer 8
      // and the remover 10.
      std::mt19937 random(seed * 100 + t);
      for (int i = 0; i < LookupsPerThread; ++i) {
        SearchOrder order;
        // The search order is rotated, not shuffled: starting at 2 it visits lib2, lib0 and lib1,
        // each once.
        int first = int(random() % Libraries);
        for (int l = 0; l < Libraries; ++l)
          order.emplace_back(libraries[(first + l) % Libraries],
                             LibraryMatch::ExportedOnly);
        LookupList names;
        int count = 1 + int(random() % 4);
        for (int n = 0; n < count; ++n) {
          // A quarter of the names are "g0" to "g399", the rest "s0" to "s23", some of which are
          // undefined at that moment.
          std::string text = random() % 4 == 0
                                 ? "g" + std::to_string(random() % 400)
                                 : symbolName(int(random() % NamesPerLibrary));
          names.add(session->intern(text), random() % 2
                                               ? SymbolRequirement::Optional
                                               : SymbolRequirement::Required);
        }
        if (random() % 4 == 0) {
          // Blocking: returns only once its callback ran.
          auto result = session->lookup(order, std::move(names));
          if (!result)
            discardError(result.takeError());
          continue;
        }
        std::atomic<int> *counter;
        {
          std::lock_guard<std::mutex> guard(answersMutex);
          answers.push_back(std::make_unique<std::atomic<int>>(0));
          counter = answers.back().get();
        }
        // Counts asynchronous lookups only; the blocking ones above have already moved on.
        ++issued;
        session->lookupAsync(
            LookupMode::Static, std::move(order), std::move(names),
            random() % 3 ? SymbolStage::Ready : SymbolStage::Resolved,
            [counter, &succeeded, &failed, &closedAnswers,
             closeMidway](ValueOrError<ResolvedMap> result) {
              ++(result ? succeeded : failed);
              if (!result && isClosedFailure(result.error()))
                ++closedAnswers;
              if (result) {
                for (const auto &slot : *result) {
                  std::string text = slot.first.str();
                  // The address is worked out again from the name, "s7" being 0x1007 and "g17"
                  // 0x2011, so an answer mixed up between names would show.
                  EXPECT_EQ(slot.second.address,
                            (text[0] == 'g' ? 0x2000 : 0x1000) +
                                std::stoull(text.substr(1)));
                }
              } else {
                ErrorValue failure = result.takeError();
                // A name may be missing because it was never defined or was just removed, and its
                // source may have failed. Any other kind of failure is an error of the session.
                EXPECT_TRUE(failure.isA<SymbolsNotFoundError>() ||
                            failure.isA<MaterializationFailedError>() ||
                            (closeMidway && isClosedFailure(failure)))
                    << describeError(std::move(failure));
              }
              // Counts calls instead of setting a flag, so that a lookup answered twice can be
              // told from one answered once.
              ++*counter;
            });
      }
    });
  // Keeps refilling places that the remover empties; most other attempts meet a name already taken
  // and fail as duplicates.
  threads.emplace_back([&] {
    std::mt19937 random(seed + 7);
    while (!stop)
      defineSome(random, 3), std::this_thread::yield();
  });
  threads.emplace_back([&] {
    std::mt19937 random(seed + 9);
    bool closed = false;
    while (!stop) {
      // About half of the lookups have been issued by then.
      if (closeMidway && !closed &&
          issued.load() > LookupThreads * LookupsPerThread * 3 / 8) {
        // The threshold is 8 * 300 * 3 / 8 = 900. Three quarters of the 2400 lookups are
        // asynchronous, about 1800, so 900 is half of those counted. The flag makes this happen
        // once, while removals go on afterwards.
        closed = true;
        EXPECT_FALSE(session->closeSession());
      }
      TrackerRef victim;
      {
        std::lock_guard<std::mutex> guard(trackersMutex);
        if (!trackers.empty()) {
          std::size_t at = random() % trackers.size();
          victim = std::move(trackers[at]);
          trackers[at] = std::move(trackers.back());
          trackers.pop_back();
        }
      }
      if (victim) {
        // Done without trackersMutex, so the definer isn't held up by a removal. It has to succeed
        // after the session was closed as well.
        EXPECT_FALSE(victim->remove());
      }
      std::this_thread::yield();
    }
  });
  for (int t = 0; t < LookupThreads; ++t)
    threads[t].join();
  // Set only after the lookup threads are done, so that definitions and removals go on for as long
  // as lookups are issued.
  stop = true;
  threads[LookupThreads].join();
  threads[LookupThreads + 1].join();
  // Paused lookups resume on the generator's threads, which the pool's idle test knows nothing of,
  // so they are joined before it.
  generator->joinAll();

  // Everything settles without a close: no query may be left waiting.
  ASSERT_TRUE(pool->waitIdle(std::chrono::seconds(120)));
  int unanswered = 0, repeated = 0;
  for (auto &counter : answers) {
    if (*counter == 0)
      ++unanswered;
    if (*counter > 1)
      ++repeated;
  }
  EXPECT_EQ(int(answers.size()), issued.load());
  EXPECT_EQ(unanswered, 0);
  EXPECT_EQ(repeated, 0);
  EXPECT_TRUE(reported.empty()) << reported.front();
  // The mix really exercised both outcomes.
  EXPECT_GT(succeeded.load(), 0);
  // Closed answers must appear when the session was closed midway, and must not appear otherwise.
  EXPECT_EQ(closedAnswers.load() > 0, closeMidway);
  EXPECT_GT(failed.load(), 0);

  // In the midway runs this is a second close, which must succeed too.
  EXPECT_FALSE(session->closeSession());
  ASSERT_TRUE(pool->waitIdle(std::chrono::seconds(120)));
  for (auto &library : libraries)
    EXPECT_EQ(library->symbolCount(), 0u);
  // The submitter refers to the pool, so it is taken away before the pool is destroyed.
  session->setTaskSubmitter(nullptr);
  pool.reset();
}

TEST(Concurrency, LookupsMaterializersDefinesAndRemovals) {
  // Fixed seeds repeat the random choices of each thread, though not the way the threads
  // interleave.
  for (unsigned seed : {1u, 2u, 3u})
    runStress(seed, false);
}

TEST(Concurrency, ClosingWhileEverythingRuns) {
  for (unsigned seed : {4u, 5u, 6u})
    runStress(seed, true);
}

TEST(Concurrency, ConcurrentInterningDefiningAndLookingUpOneName) {
  // Several threads race to define and look up the same absolute symbol:
  // exactly one definition wins, every lookup sees its address.
  for (int round = 0; round < 20; ++round) {
    auto session = makeSession();
    LibraryRef main = *session->createLibrary("main");
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        ResolvedMap map;
        map.tryEmplace(session->intern("shared"),
                       ResolvedSymbol{TargetAddress(0x100 + t), SymbolFlags(Exported)});
        // The threads offer addresses 0x100 to 0x107 for one name, so seven of the eight must be
        // turned away as duplicates.
        ErrorValue defined = main->defineAbsolute(std::move(map));
        if (!defined) {
          ++wins;
        } else {
          EXPECT_TRUE(defined.isA<DuplicateSymbolError>());
        }
        auto found = session->lookup(searchIn(main), session->intern("shared"));
        if (found) {
          // A thread can't tell whose definition won, so only the lower bound of the offered
          // addresses is checked.
          EXPECT_GE(found->address, 0x100u);
        } else {
          EXPECT_TRUE(found.error().isA<SymbolsNotFoundError>());
        }
      });
    for (auto &thread : threads)
      thread.join();
    EXPECT_EQ(wins.load(), 1);
    // Asked again after all threads have ended, when the winning definition must be there and a
    // miss is no longer accepted.
    auto found = session->lookup(searchIn(main), session->intern("shared"));
    ASSERT_TRUE(found);
    EXPECT_FALSE(session->closeSession());
  }
}

} // namespace
