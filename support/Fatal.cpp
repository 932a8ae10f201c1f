// Ending the process on unrecoverable conditions.
//
// These paths must work when everything else is broken: the output streams
// may be the ones failing, the heap may be exhausted, and several threads may
// fail at once. So the fatal line goes to descriptor 2 with one raw write,
// the out-of-memory report allocates nothing at all, and the installed
// handlers are copied out under their lock and called after it is released
// (a handler may itself end in a fatal error).
#include "support/Fatal.h"

#include "support/Error.h"
#include "support/FileIoInternal.h"
#include "support/OutputStream.h"
#include "support/RawIoInternal.h"
#include "support/SmallVector.h"
#include "support/SystemError.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace vexa {

namespace {

struct FatalHandlerSlot {
  std::mutex mutex;
  FatalErrorHandler callback = nullptr;
  void *context = nullptr;

  void install(FatalErrorHandler handler, void *userContext) {
    std::lock_guard<std::mutex> lock(mutex);
    callback = handler;
    context = userContext;
  }
  // The callback and its context as one consistent pair.
  std::pair<FatalErrorHandler, void *> read() {
    std::lock_guard<std::mutex> lock(mutex);
    return {callback, context};
  }
};

// Never destroyed: a fatal error may come from another static's destructor.
FatalHandlerSlot &errorSlot() {
  static FatalHandlerSlot *slot = new FatalHandlerSlot;
  return *slot;
}
FatalHandlerSlot &outOfMemorySlot() {
  static FatalHandlerSlot *slot = new FatalHandlerSlot;
  return *slot;
}

// The state of runInterruptCleanup, under one critical section made on first
// use and never destroyed.
struct CleanupState {
  std::recursive_mutex mutex;
  bool ran = false;
  std::vector<std::string> files;
};
CleanupState &cleanupState() {
  static CleanupState *state = new CleanupState;
  return *state;
}

struct CrashCallbackSlot {
  std::atomic<CrashCallback> callback{nullptr};
  std::atomic<void *> context{nullptr};
};
CrashCallbackSlot crashCallbacks[crashCallbackSlots];

} // namespace

void installFatalErrorHandler(FatalErrorHandler handler, void *context) {
  errorSlot().install(handler, context);
}
void removeFatalErrorHandler() { errorSlot().install(nullptr, nullptr); }
void installOutOfMemoryHandler(FatalErrorHandler handler, void *context) {
  outOfMemorySlot().install(handler, context);
}
void removeOutOfMemoryHandler() { outOfMemorySlot().install(nullptr, nullptr); }

void fatalError(std::string_view text, bool crashDiagnostics) {
  auto [callback, context] = errorSlot().read();
  if (callback) {
    SmallVector<char, 64> message;
    message.appendCopy(text.data(), text.size());
    message.push_back('\0');
    callback(context, message.data(), crashDiagnostics);
  } else {
    static constexpr char banner[] = "VEXA ERROR: ";
    SmallVector<char, 64> line;
    line.appendCopy(banner, sizeof(banner) - 1);
    line.appendCopy(text.data(), text.size());
    line.push_back('\n');
    // The output streams may be what failed: one raw write, nothing else.
    (void)sys::rawWrite(2, line.data(), line.size());
  }
  runInterruptCleanup();
  sys::abortProcess();
}

void fatalError(const char *text, bool crashDiagnostics) {
  fatalError(std::string_view(text ? text : ""), crashDiagnostics);
}

void fatalError(const std::string &text, bool crashDiagnostics) {
  fatalError(std::string_view(text), crashDiagnostics);
}

void fatalError(ErrorValue error, bool crashDiagnostics) {
  std::string text;
  {
    StringOutputStream os(text);
    printAllFailures(std::move(error), os, "");
  }
  fatalError(std::string_view(text), crashDiagnostics);
}

void fatalOutOfMemory(const char *reason, bool crashDiagnostics) {
  auto [callback, context] = outOfMemorySlot().read();
  if (callback) {
    callback(context, reason, crashDiagnostics);
    // The handler must not return; if it does, stop at once.
    sys::abortProcess();
  }
  static constexpr char heading[] = "VEXA ERROR: out of memory\n";
  (void)sys::rawWrite(2, heading, sizeof(heading) - 1);
  if (reason)
    (void)sys::rawWrite(2, reason, std::strlen(reason));
  (void)sys::rawWrite(2, "\n", 1);
  sys::abortProcess();
}

void fatalLastSystemError(std::string_view prefix) {
  fatalError(formatLastSystemError(prefix).text);
}

SystemErrorText formatLastSystemError(std::string_view prefix) {
  // Read first: building strings below may change the thread's last error.
  unsigned number = sys::lastSystemErrorNumber();
  std::string systemText;
  bool hadText = sys::systemErrorText(number, systemText);
  SystemErrorText result;
  result.systemHadText = hadText;
  std::string &text = result.text;
  text.assign(prefix);
  text += ": ";
  text += hadText ? systemText : std::string("Unknown error");
  text += " (0x";
  {
    StringOutputStream os(text);
    os.writeHex(number, HexStyle::Upper);
  }
  text += ')';
  return result;
}

void runInterruptCleanup() {
  CleanupState &state = cleanupState();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (state.ran)
    return;
  state.ran = true;
  // Names are UTF-8; the platform layer opens and removes by the same
  // encoding (wide names on Windows), so any name that could be written can
  // be removed.
  for (auto file = state.files.rbegin(); file != state.files.rend(); ++file)
    (void)sys::removeFile(*file);
  state.files.clear();
  for (auto &slot : crashCallbacks) {
    CrashCallback callback = slot.callback.exchange(nullptr);
    void *context = slot.context.exchange(nullptr);
    if (callback)
      callback(context);
  }
}

void removeFileOnFatalExit(std::string_view path) {
  CleanupState &state = cleanupState();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  state.files.emplace_back(path);
}

void keepFileOnFatalExit(std::string_view path) {
  CleanupState &state = cleanupState();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  for (auto it = state.files.end(); it != state.files.begin();) {
    --it;
    if (*it == path) {
      state.files.erase(it);
      return;
    }
  }
}

bool addCrashCallback(CrashCallback callback, void *context) {
  CleanupState &state = cleanupState();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  for (auto &slot : crashCallbacks) {
    if (!slot.callback.load()) {
      slot.context.store(context);
      slot.callback.store(callback);
      return true;
    }
  }
  return false;
}

void removeCrashCallback(CrashCallback callback, void *context) {
  CleanupState &state = cleanupState();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  for (auto &slot : crashCallbacks) {
    if (slot.callback.load() == callback && slot.context.load() == context) {
      slot.callback.store(nullptr);
      slot.context.store(nullptr);
    }
  }
}

} // namespace vexa
