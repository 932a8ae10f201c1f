// The platform's threads, as the task pool uses them: start, wait for the
// end, and placement on a processor group. One implementation per OS in
// unix/Threads.cpp and windows/Threads.cpp.
#pragma once

#include "support/Host.h"

#include <cstdint>

namespace vexa::sys {

// An operating-system thread handle (a pthread_t or a HANDLE).
struct ThreadHandle {
  std::uintptr_t value = 0;
};

using ThreadEntry = void (*)(void *context);

// Starts a thread running entry(context). A failure is fatal.
ThreadHandle startThread(ThreadEntry entry, void *context);
// Waits without limit for the thread to end and releases its handle. A
// failure is fatal.
void joinThread(ThreadHandle thread);

// A per-thread pointer with a clean-up that runs in each thread that set it,
// when that thread ends. (Language-level thread_local objects with
// destructors are not dependable with every runtime: some free the storage
// before running the destructors.)
struct ThreadSlot {
  std::uintptr_t value = 0;
};
using ThreadSlotCleanup = void (*)(void *value);

// A failure is fatal; slots are never released.
ThreadSlot createThreadSlot(ThreadSlotCleanup cleanup);
void *threadSlotValue(ThreadSlot slot);
void setThreadSlotValue(ThreadSlot slot, void *value);

// Binds the calling thread to the group's usable processors. False where
// the system has no groups to bind to (Unix) or the call failed.
bool bindCurrentThreadToGroup(const ProcessorGroup &group);

} // namespace vexa::sys
