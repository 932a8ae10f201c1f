// A fixed set of worker threads taking tasks from one first-in-first-out
// queue.
//
// Workers are started when the pool is created and run until it is
// destroyed. Tasks start in the order they were queued (they may finish in
// any order); each queueTask returns a handle that can be waited on. The
// destructor lets the workers finish every task queued before it, including
// tasks those tasks queue, and then joins them.
#pragma once

#include "support/ThreadCount.h"
#include "support/Threads.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vexa {

namespace detail {
// Shared by the queue entry and the handles: the task and whether it ran.
// Waiters sleep on one of a few process-wide mutex and condition pairs
// chosen by the state's address, so a task costs no synchronisation objects
// of its own and completing a task nobody waits for takes no lock.
struct TaskState {
  explicit TaskState(std::function<void()> task) : task(std::move(task)) {}
  std::function<void()> task;
  std::atomic<bool> done{false};
  std::atomic<bool> hasWaiter{false};

  void complete();
  void wait();
};
} // namespace detail

// Completion of one queued task; copies refer to the same task.
class TaskHandle {
public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state)
      : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  bool isDone() const {
    return state_ && state_->done.load(std::memory_order_acquire);
  }
  // Blocks until the task has run.
  void wait() const {
    if (state_)
      state_->wait();
  }

private:
  std::shared_ptr<detail::TaskState> state_;
};

class TaskPool {
public:
  explicit TaskPool(ThreadCountPolicy policy = {});
  TaskPool(const TaskPool &) = delete;
  TaskPool &operator=(const TaskPool &) = delete;
  ~TaskPool();

  // Appends the task to the queue; blocks only for the queue's mutex. A task
  // queued once destruction has let every worker go (from another thread
  // racing the destructor) runs at once on the caller's thread instead of
  // being lost.
  TaskHandle queueTask(std::function<void()> task);
  // Blocks until the queue is empty and no task is running.
  void waitIdle();

  unsigned threadCount() const { return threadCount_; }

private:
  struct WorkerStart {
    TaskPool *pool;
    unsigned index;
  };
  static void workerMain(void *context);
  void runWorker(unsigned index);

  // Guards the queue, the active count, the accepting flag and the count of
  // live workers.
  std::mutex mutex_;
  std::condition_variable queueCondition_;
  std::condition_variable idleCondition_;
  std::deque<std::shared_ptr<detail::TaskState>> queue_;
  std::uint32_t activeCount_ = 0;
  std::uint32_t liveWorkers_ = 0;
  bool accepting_ = true;

  unsigned threadCount_ = 0;
  bool useHardwareThreads_ = true;
  std::vector<WorkerStart> starts_;
  std::vector<sys::ThreadHandle> workers_;
};

} // namespace vexa
