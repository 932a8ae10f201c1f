// Windows threads for the task pool, started with the C runtime's
// _beginthreadex so the runtime's per-thread state is set up. On machines
// with more than 64 logical processors Windows splits them into processor
// groups and a thread runs in one group only; binding a worker to a group
// with SetThreadGroupAffinity is what lets a pool use the whole machine.
#include "support/Threads.h"

#include "support/Error.h"

#include <windows.h>

#include <process.h>

namespace vexa::sys {

namespace {
struct StartRecord {
  ThreadEntry entry;
  void *context;
};

unsigned __stdcall threadMain(void *argument) {
  StartRecord record = *static_cast<StartRecord *>(argument);
  delete static_cast<StartRecord *>(argument);
  record.entry(record.context);
  return 0;
}
} // namespace

ThreadHandle startThread(ThreadEntry entry, void *context) {
  auto *record = new StartRecord{entry, context};
  std::uintptr_t thread =
      _beginthreadex(nullptr, 0, &threadMain, record, 0, nullptr);
  if (thread == 0) {
    delete record;
    fatalLastSystemError("_beginthreadex failed");
  }
  ThreadHandle handle;
  handle.value = thread;
  return handle;
}

void joinThread(ThreadHandle thread) {
  HANDLE handle = reinterpret_cast<HANDLE>(thread.value);
  if (WaitForSingleObject(handle, INFINITE) == WAIT_FAILED)
    fatalLastSystemError("WaitForSingleObject failed");
  CloseHandle(handle);
}

// Fiber-local storage: unlike thread-local storage it takes a callback, which
// the system runs for each thread that ends with a value set.
ThreadSlot createThreadSlot(ThreadSlotCleanup cleanup) {
  DWORD index = FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(
      reinterpret_cast<void *>(cleanup)));
  if (index == FLS_OUT_OF_INDEXES)
    fatalLastSystemError("FlsAlloc failed");
  ThreadSlot slot;
  slot.value = index;
  return slot;
}

void *threadSlotValue(ThreadSlot slot) {
  return FlsGetValue(DWORD(slot.value));
}

void setThreadSlotValue(ThreadSlot slot, void *value) {
  FlsSetValue(DWORD(slot.value), value);
}

bool bindCurrentThreadToGroup(const ProcessorGroup &group) {
  GROUP_AFFINITY affinity{};
  affinity.Mask = KAFFINITY(group.affinity);
  affinity.Group = WORD(group.index);
  return SetThreadGroupAffinity(GetCurrentThread(), &affinity, nullptr) != 0;
}

} // namespace vexa::sys
