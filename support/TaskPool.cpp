#include "support/TaskPool.h"

#include <cstdint>
#include <thread>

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

// Completion and waiting meet on one atomic status: whichever of the two
// read-modify-writes comes second sees the other's bit, so either the waiter
// finds the task done, or the completer finds the waiter and wakes it under
// the slot's mutex.
void detail::TaskState::complete() {
  if (status.fetch_or(Done, std::memory_order_acq_rel) & Waiter) {
    WaitSlot &slot = waitSlotFor(this);
    { std::lock_guard<std::mutex> lock(slot.mutex); }
    slot.condition.notify_all();
  }
}

void detail::TaskState::wait() {
  if (isDone())
    return;
  if (status.fetch_or(Waiter, std::memory_order_acq_rel) & Done)
    return;
  WaitSlot &slot = waitSlotFor(this);
  std::unique_lock<std::mutex> lock(slot.mutex);
  slot.condition.wait(lock, [this] { return isDone(); });
}

// --- Reuse of task states ----------------------------------------------------
//
// Producers allocate states and workers finish them, so each thread keeps a
// small cache of free states and hands whole batches to the others through
// one shared list; the shared lock is taken once per batch, not per task.

namespace {
constexpr std::uint32_t batchSize = 64;
constexpr std::size_t maxSharedBatches = 256;

struct StateBatch {
  detail::TaskState *head = nullptr;
  std::uint32_t count = 0;

  void push(detail::TaskState *state) {
    state->nextFree = head;
    head = state;
    ++count;
  }
  detail::TaskState *pop() {
    detail::TaskState *state = head;
    head = state->nextFree;
    --count;
    return state;
  }
  void destroy() {
    while (head)
      delete pop();
  }
};

struct SharedBatches {
  std::mutex mutex;
  std::vector<StateBatch> batches;
};

// Never destroyed: worker threads may return states during process exit.
SharedBatches &sharedBatches() {
  static SharedBatches *shared = new SharedBatches;
  return *shared;
}

struct LocalCache {
  StateBatch states;
};

void destroyLocalCache(void *value) {
  auto *cache = static_cast<LocalCache *>(value);
  cache->states.destroy();
  delete cache;
}

LocalCache &localCache() {
  static const sys::ThreadSlot slot = sys::createThreadSlot(&destroyLocalCache);
  auto *cache = static_cast<LocalCache *>(sys::threadSlotValue(slot));
  if (!cache) {
    cache = new LocalCache;
    sys::setThreadSlotValue(slot, cache);
  }
  return *cache;
}
} // namespace

detail::TaskState *detail::TaskState::allocate() {
  LocalCache &cache = localCache();
  if (!cache.states.head) {
    SharedBatches &shared = sharedBatches();
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (!shared.batches.empty()) {
      cache.states = shared.batches.back();
      shared.batches.pop_back();
    }
  }
  if (!cache.states.head)
    return new TaskState;
  return cache.states.pop();
}

void detail::TaskState::recycle(TaskState *state) {
  state->task = nullptr;
  state->status.store(0, std::memory_order_relaxed);
  LocalCache &cache = localCache();
  cache.states.push(state);
  if (cache.states.count < 2 * batchSize)
    return;
  StateBatch batch;
  while (batch.count < batchSize)
    batch.push(cache.states.pop());
  SharedBatches &shared = sharedBatches();
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.batches.size() < maxSharedBatches) {
      shared.batches.push_back(batch);
      return;
    }
  }
  batch.destroy();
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
  stopping_.store(true, std::memory_order_relaxed);
  queueCondition_.notify_all();
  for (sys::ThreadHandle worker : workers_)
    sys::joinThread(worker);
  while (detail::TaskState *state = freeStates_) {
    freeStates_ = state->nextFree;
    delete state;
  }
}

void TaskPool::workerMain(void *context) {
  auto *start = static_cast<WorkerStart *>(context);
  start->pool->runWorker(start->index);
}

namespace {
// Free states a pool keeps at most; more go to the heap.
constexpr std::uint32_t maxFreeStates = 1024;
// Times an idle worker looks at the queue before it sleeps.
constexpr unsigned spinRounds = 64;
} // namespace

detail::TaskState *TaskPool::takeState() {
  if (detail::TaskState *state = freeStates_) {
    freeStates_ = state->nextFree;
    --freeStateCount_;
    return state;
  }
  return detail::TaskState::allocate();
}

void TaskPool::keepState(detail::TaskState *state) {
  if (freeStateCount_ >= maxFreeStates) {
    delete state;
    return;
  }
  state->status.store(0, std::memory_order_relaxed);
  state->nextFree = freeStates_;
  freeStates_ = state;
  ++freeStateCount_;
}

void TaskPool::runWorker(unsigned index) {
  const std::vector<ProcessorGroup> &groups = processorGroups();
  if (std::optional<unsigned> group =
          workerGroupFor(index, threadCount_, groups, useHardwareThreads_))
    sys::bindCurrentThreadToGroup(groups[*group]);

  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (accepting_ && queue_.empty()) {
      // Tasks tend to come in bursts: look again for a short while before
      // going to sleep, so the next task of a burst needs neither a wake-up
      // by its producer nor a sleep and a wake-up here. The look gives the
      // processor away each time, so a waiting worker does not crowd out
      // the threads that produce the work.
      lock.unlock();
      for (unsigned round = 0; round < spinRounds; ++round) {
        if (queuedTasks_.load(std::memory_order_relaxed) != 0 ||
            stopping_.load(std::memory_order_relaxed))
          break;
        std::this_thread::yield();
      }
      lock.lock();
    }
    if (accepting_ && queue_.empty()) {
      ++sleepingWorkers_;
      queueCondition_.wait(lock, [this] { return !accepting_ || !queue_.empty(); });
      --sleepingWorkers_;
    }
    if (queue_.empty()) {
      // Not accepting and nothing left: this worker is done.
      --liveWorkers_;
      return;
    }
    ++activeCount_;
    detail::TaskState *task = queue_.front();
    queue_.pop_front();
    queuedTasks_.store(std::uint32_t(queue_.size()), std::memory_order_relaxed);
    lock.unlock();

    runAndComplete(*task);
    // Drop the queue's reference; the handles may still hold theirs.
    bool unused = task->release();

    lock.lock();
    if (unused)
      keepState(task);
    --activeCount_;
    // Signalled with the lock held, and only when someone waits: the pool
    // becomes idle after nearly every task when producers are slower than
    // the workers, and an extra unlock and relock per task shows.
    if (activeCount_ == 0 && queue_.empty() && idleWaiters_ > 0)
      idleCondition_.notify_all();
  }
}

TaskHandle TaskPool::queueTask(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  detail::TaskState *state = takeState();
  state->task = std::move(task);
  // One reference for the queue, one for the handle.
  state->references.store(2, std::memory_order_relaxed);
  if (!accepting_ && liveWorkers_ == 0) {
    // Every worker has already left: run it here rather than lose it.
    lock.unlock();
    runAndComplete(*state);
    state->release();
    return TaskHandle(state);
  }
  queue_.push_back(state);
  queuedTasks_.store(std::uint32_t(queue_.size()), std::memory_order_relaxed);
  // A worker that is awake takes the task when it next looks at the queue:
  // waking one is only needed when all of them sleep.
  bool wake = sleepingWorkers_ > 0;
  lock.unlock();
  if (wake)
    queueCondition_.notify_one();
  return TaskHandle(state);
}

void TaskPool::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++idleWaiters_;
  idleCondition_.wait(lock,
                      [this] { return activeCount_ == 0 && queue_.empty(); });
  --idleWaiters_;
}

} // namespace vexa
