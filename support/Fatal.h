// The clean-up that runs when the process ends through a fatal error: files
// to remove and crash callbacks. The fatal functions themselves and the
// handler slots are declared in support/Error.h.
#pragma once

#include <string_view>

namespace vexa {

using CrashCallback = void (*)(void *context);

// Registers a file to be removed (newest first) when the process ends
// through fatalError. A file that no longer exists by then is no error.
void removeFileOnFatalExit(std::string_view path);
// Forgets a registration, e.g. once the file has been completed.
void keepFileOnFatalExit(std::string_view path);

// Number of crash-callback slots.
constexpr unsigned crashCallbackSlots = 8;
// Installs a callback run (at most once) by runInterruptCleanup. False when
// all slots are taken.
bool addCrashCallback(CrashCallback callback, void *context);
void removeCrashCallback(CrashCallback callback, void *context);

} // namespace vexa
