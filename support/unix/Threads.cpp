// POSIX threads for the task pool. Linux has no processor groups: a single
// group covers the machine, so workers are never bound.
#include "support/Threads.h"

#include "support/Error.h"
#include "support/SystemError.h"

#include <pthread.h>

#include <new>

namespace vexa::sys {

namespace {
struct StartRecord {
  ThreadEntry entry;
  void *context;
};

void *threadMain(void *argument) {
  StartRecord record = *static_cast<StartRecord *>(argument);
  delete static_cast<StartRecord *>(argument);
  record.entry(record.context);
  return nullptr;
}
} // namespace

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t),
              "a pthread_t must fit in a ThreadHandle");

ThreadHandle startThread(ThreadEntry entry, void *context) {
  auto *record = new StartRecord{entry, context};
  pthread_t thread{};
  int result = pthread_create(&thread, nullptr, &threadMain, record);
  if (result != 0) {
    delete record;
    setLastSystemErrorNumber(unsigned(result));
    fatalLastSystemError("pthread_create failed");
  }
  ThreadHandle handle;
  handle.value = std::uintptr_t(thread);
  return handle;
}

void joinThread(ThreadHandle thread) {
  int result = pthread_join(pthread_t(thread.value), nullptr);
  if (result != 0) {
    setLastSystemErrorNumber(unsigned(result));
    fatalLastSystemError("pthread_join failed");
  }
}

static_assert(sizeof(pthread_key_t) <= sizeof(std::uintptr_t),
              "a pthread_key_t must fit in a ThreadSlot");

ThreadSlot createThreadSlot(ThreadSlotCleanup cleanup) {
  pthread_key_t key{};
  int result = pthread_key_create(&key, cleanup);
  if (result != 0) {
    setLastSystemErrorNumber(unsigned(result));
    fatalLastSystemError("pthread_key_create failed");
  }
  ThreadSlot slot;
  slot.value = std::uintptr_t(key);
  return slot;
}

void *threadSlotValue(ThreadSlot slot) {
  return pthread_getspecific(pthread_key_t(slot.value));
}

void setThreadSlotValue(ThreadSlot slot, void *value) {
  pthread_setspecific(pthread_key_t(slot.value), value);
}

bool bindCurrentThreadToGroup(const ProcessorGroup &) { return false; }

} // namespace vexa::sys
