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
#include <utility>
#include <mutex>
#include <vector>

namespace vexa {

namespace detail {
// Shared by the queue entry and the handles: the task, whether it ran and
// whether someone waits for it, and how many holders it has (the queue and
// every handle). Waiters sleep on one of a few process-wide mutex and
// condition pairs chosen by the state's address, so a task carries no
// synchronisation objects of its own and completing a task nobody waits for
// takes no lock.
struct TaskState {
  static constexpr std::uint8_t Done = 1;
  static constexpr std::uint8_t Waiter = 2;

  std::function<void()> task;
  std::atomic<std::uint32_t> references{0};
  std::atomic<std::uint8_t> status{0};
  TaskState *nextFree = nullptr;

  void complete();
  void wait();
  bool isDone() const { return status.load(std::memory_order_acquire) & Done; }
  // Task states are reused: a pool allocates and frees one per task, on
  // different threads, which the system allocator handles poorly. States
  // whose last holder is a pool's worker go back to that pool; the others
  // (a handle let go last) to a per-thread cache.
  static TaskState *allocate();
  // Returns a state nobody refers to any more.
  static void recycle(TaskState *state);
  void retain() { references.fetch_add(1, std::memory_order_relaxed); }
  // True when that was the last reference.
  bool release() {
    return references.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }
};
} // namespace detail

// Completion of one queued task; copies refer to the same task. A handle
// may outlive its pool.
class TaskHandle {
public:
  TaskHandle() = default;
  // Takes over one reference the caller holds.
  explicit TaskHandle(detail::TaskState *state) : state_(state) {}
  TaskHandle(const TaskHandle &other) : state_(other.state_) {
    if (state_)
      state_->retain();
  }
  TaskHandle(TaskHandle &&other) noexcept : state_(other.state_) {
    other.state_ = nullptr;
  }
  TaskHandle &operator=(TaskHandle other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~TaskHandle() {
    if (state_ && state_->release())
      detail::TaskState::recycle(state_);
  }

  bool valid() const { return state_ != nullptr; }
  bool isDone() const { return state_ && state_->isDone(); }
  // Blocks until the task has run.
  void wait() const {
    if (state_)
      state_->wait();
  }

private:
  detail::TaskState *state_ = nullptr;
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

  // A state for a new task: one its workers gave back, else a fresh one.
  // Called with the mutex held.
  detail::TaskState *takeState();
  // Keeps a state a worker held last for reuse. Called with the mutex held.
  void keepState(detail::TaskState *state);

  // Guards the queue, the active count, the accepting flag, the counts of
  // live and sleeping workers, the count of threads in waitIdle and the
  // free states.
  std::mutex mutex_;
  std::condition_variable queueCondition_;
  std::condition_variable idleCondition_;
  std::deque<detail::TaskState *> queue_;
  std::uint32_t activeCount_ = 0;
  std::uint32_t liveWorkers_ = 0;
  std::uint32_t sleepingWorkers_ = 0;
  std::uint32_t idleWaiters_ = 0;
  bool accepting_ = true;
  // States of finished tasks, reused by queueTask under the same hold of the
  // mutex that queues the task, so the common case needs no allocation and
  // no per-thread cache.
  detail::TaskState *freeStates_ = nullptr;
  std::uint32_t freeStateCount_ = 0;
  // Copies, readable without the mutex, of the queue's length and of the
  // end of accepting, for workers that look for work before they sleep.
  std::atomic<std::uint32_t> queuedTasks_{0};
  std::atomic<bool> stopping_{false};

  unsigned threadCount_ = 0;
  bool useHardwareThreads_ = true;
  std::vector<WorkerStart> starts_;
  std::vector<sys::ThreadHandle> workers_;
};

} // namespace vexa
