// Task pool throughput and submit-to-start latency, against a minimal
// mutex-and-condition-variable queue as the baseline.
//
// Both sides run the same number of workers and the same std::function
// tasks; the pool additionally creates a completion handle per task, which
// is the price of its interface. Idle pool workers look for work a little
// while before they sleep, which costs processor time: the counters
// cpu_us_per_task (all threads of the process) and switches_per_task
// (voluntary context switches) show it next to the wall time.
#include "support/TaskPool.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr unsigned workerCount = 4;
constexpr long tasksPerIteration = 1000000;

// The baseline: one queue, one mutex, one condition variable.
class BaselineQueue {
public:
  explicit BaselineQueue(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i)
      threads_.emplace_back([this] { run(); });
  }
  ~BaselineQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    condition_.notify_all();
    for (std::thread &thread : threads_)
      thread.join();
  }
  void push(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(task));
    }
    condition_.notify_one();
  }

private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      condition_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty())
        return;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable condition_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

vexa::ThreadCountPolicy fixedWorkers() {
  vexa::ThreadCountPolicy policy;
  policy.requestedThreads = workerCount;
  return policy;
}

// Producers submit their share of empty tasks; the iteration ends when every
// task has run.
template <class Submit>
void produce(unsigned producers, std::atomic<long> &remaining, Submit submit) {
  std::vector<std::thread> threads;
  long share = tasksPerIteration / producers;
  for (unsigned p = 0; p < producers; ++p)
    threads.emplace_back([&, share] {
      for (long i = 0; i < share; ++i)
        submit([&remaining] {
          remaining.fetch_sub(1, std::memory_order_relaxed);
        });
    });
  for (std::thread &thread : threads)
    thread.join();
}

void waitUntilZero(std::atomic<long> &remaining) {
  while (remaining.load(std::memory_order_acquire) > 0)
    std::this_thread::yield();
}

// Processor time and voluntary context switches of the whole process.
struct Usage {
  double cpuSeconds;
  double switches;
  static Usage now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), double(usage.ru_nvcsw)};
  }
};

void setUsageCounters(benchmark::State &state, const Usage &before) {
  Usage after = Usage::now();
  double tasks = double(state.iterations()) * double(tasksPerIteration);
  state.counters["cpu_us_per_task"] = (after.cpuSeconds - before.cpuSeconds) * 1e6 / tasks;
  state.counters["switches_per_task"] = (after.switches - before.switches) / tasks;
}

void poolThroughput(benchmark::State &state) {
  unsigned producers = unsigned(state.range(0));
  vexa::TaskPool pool(fixedWorkers());
  Usage before = Usage::now();
  for (auto _ : state) {
    std::atomic<long> remaining{tasksPerIteration / producers * producers};
    produce(producers, remaining,
            [&](std::function<void()> task) {
              benchmark::DoNotOptimize(pool.queueTask(std::move(task)));
            });
    pool.waitIdle();
    waitUntilZero(remaining);
  }
  setUsageCounters(state, before);
  state.SetItemsProcessed(state.iterations() * tasksPerIteration);
}

void baselineThroughput(benchmark::State &state) {
  unsigned producers = unsigned(state.range(0));
  BaselineQueue queue(workerCount);
  Usage before = Usage::now();
  for (auto _ : state) {
    std::atomic<long> remaining{tasksPerIteration / producers * producers};
    produce(producers, remaining,
            [&](std::function<void()> task) { queue.push(std::move(task)); });
    waitUntilZero(remaining);
  }
  setUsageCounters(state, before);
  state.SetItemsProcessed(state.iterations() * tasksPerIteration);
}

using Clock = std::chrono::steady_clock;

// Time from the submit call until the task starts, with idle workers.
void poolLatency(benchmark::State &state) {
  vexa::TaskPool pool(fixedWorkers());
  for (auto _ : state) {
    std::atomic<long long> started{0};
    Clock::time_point submitted = Clock::now();
    vexa::TaskHandle handle = pool.queueTask([&started] {
      started.store(Clock::now().time_since_epoch().count(),
                    std::memory_order_release);
    });
    handle.wait();
    long long begin = submitted.time_since_epoch().count();
    state.SetIterationTime(
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                   Clock::duration(started.load() - begin))
                   .count()) *
        1e-9);
  }
}

void baselineLatency(benchmark::State &state) {
  BaselineQueue queue(workerCount);
  for (auto _ : state) {
    std::atomic<long long> started{0};
    Clock::time_point submitted = Clock::now();
    queue.push([&started] {
      started.store(Clock::now().time_since_epoch().count(),
                    std::memory_order_release);
    });
    while (started.load(std::memory_order_acquire) == 0)
      std::this_thread::yield();
    long long begin = submitted.time_since_epoch().count();
    state.SetIterationTime(
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                   Clock::duration(started.load() - begin))
                   .count()) *
        1e-9);
  }
}

} // namespace

BENCHMARK(poolThroughput)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(5);
BENCHMARK(baselineThroughput)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(5);
BENCHMARK(poolLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(baselineLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
