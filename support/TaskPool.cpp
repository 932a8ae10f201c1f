#include "support/TaskPool.h"

#include <cstdint>

namespace vexa {

namespace {
struct WaitSlot {
  std::mutex mutex;
  std::condition_variable condition;
};

WaitSlot &waitSlotFor(const void *state) {
  static WaitSlot slots[32];
  auto key = reinterpret_cast<std::uintptr_t>(state);
  return slots[(key >> 6) % 32];
}
} // namespace

// The completer publishes `done` before reading `hasWaiter`, and a waiter
// publishes `hasWaiter` before reading `done` (both sequentially
// consistent), so at least one of them sees the other: either the waiter
// finds the task done, or the completer wakes it under the slot's mutex.
void detail::TaskState::complete() {
  done.store(true);
  if (hasWaiter.load()) {
    WaitSlot &slot = waitSlotFor(this);
    { std::lock_guard<std::mutex> lock(slot.mutex); }
    slot.condition.notify_all();
  }
}

void detail::TaskState::wait() {
  if (done.load(std::memory_order_acquire))
    return;
  hasWaiter.store(true);
  if (done.load())
    return;
  WaitSlot &slot = waitSlotFor(this);
  std::unique_lock<std::mutex> lock(slot.mutex);
  slot.condition.wait(lock, [this] { return done.load(); });
}

namespace {
void runAndComplete(detail::TaskState &state) {
  state.task();
  // The callable's captures may own resources; release them with the task.
  state.task = nullptr;
  state.complete();
}
} // namespace

TaskPool::TaskPool(ThreadCountPolicy policy)
    : threadCount_(resolveThreadCount(policy)),
      useHardwareThreads_(policy.useHardwareThreads) {
  starts_.reserve(threadCount_);
  workers_.reserve(threadCount_);
  liveWorkers_ = threadCount_;
  for (unsigned i = 0; i < threadCount_; ++i)
    starts_.push_back({this, i});
  for (unsigned i = 0; i < threadCount_; ++i)
    workers_.push_back(sys::startThread(&TaskPool::workerMain, &starts_[i]));
}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accepting_ = false;
  }
  queueCondition_.notify_all();
  for (sys::ThreadHandle worker : workers_)
    sys::joinThread(worker);
}

void TaskPool::workerMain(void *context) {
  auto *start = static_cast<WorkerStart *>(context);
  start->pool->runWorker(start->index);
}

void TaskPool::runWorker(unsigned index) {
  const std::vector<ProcessorGroup> &groups = processorGroups();
  if (std::optional<unsigned> group =
          workerGroupFor(index, threadCount_, groups, useHardwareThreads_))
    sys::bindCurrentThreadToGroup(groups[*group]);

  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    queueCondition_.wait(lock, [this] { return !accepting_ || !queue_.empty(); });
    if (queue_.empty()) {
      // Not accepting and nothing left: this worker is done.
      --liveWorkers_;
      return;
    }
    ++activeCount_;
    std::shared_ptr<detail::TaskState> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();

    runAndComplete(*task);
    task.reset();

    lock.lock();
    --activeCount_;
    if (activeCount_ == 0 && queue_.empty()) {
      lock.unlock();
      idleCondition_.notify_all();
      lock.lock();
    }
  }
}

TaskHandle TaskPool::queueTask(std::function<void()> task) {
  auto state = std::make_shared<detail::TaskState>(std::move(task));
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!accepting_ && liveWorkers_ == 0) {
      lock.unlock();
      runAndComplete(*state);
      return TaskHandle(std::move(state));
    }
    queue_.push_back(state);
  }
  queueCondition_.notify_one();
  return TaskHandle(std::move(state));
}

void TaskPool::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idleCondition_.wait(lock,
                      [this] { return activeCount_ == 0 && queue_.empty(); });
}

} // namespace vexa
