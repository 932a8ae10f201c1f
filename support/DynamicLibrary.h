// Symbol search in the running process.
//
// A DynamicLibrary is a small copyable value naming either one library
// loaded by path or the whole process. Libraries opened here stay loaded
// until shutdownLazyGlobals destroys the process-wide LibraryRegistry, which
// releases them newest first.
//
// Lookups never produce an ErrorValue: a name that is not found is a null
// address, and callers turn that into their own "not found" handling.
#pragma once

#include <string>

namespace vexa {

class DynamicLibrary {
public:
  // The invalid handle.
  DynamicLibrary() = default;
  explicit DynamicLibrary(void *handle) : handle_(handle) {}

  // Loads the library at `path` (UTF-8) and keeps it loaded; with a null
  // path, the handle of the whole process. On failure returns the invalid
  // handle and, when `errorText` is given, stores
  // "<path>: Can't open: <system text> (0x<number>)" (or "Can't convert to
  // UTF-16" for a path that is not valid UTF-8) in it.
  static DynamicLibrary openPermanent(const char *path,
                                      std::string *errorText = nullptr);

  // Process-wide search: the libraries opened here (or, once the process
  // handle was opened, every module of the process, the executable first and
  // then the most recently loaded); failing that, the stack-probe routine
  // for "__chkstk" and "alloca" where the platform has one. Null when not
  // found.
  static void *searchForSymbol(const char *name);
  // The export `name` of the module that holds `address` (in its code or
  // data); null when no module holds the address or that module does not
  // export the name. Finds a function next to another one, such as the
  // frame registration of the unwinder that throws exceptions.
  static void *searchModuleOf(const void *address, const char *name);

  bool isValid() const { return handle_ != nullptr; }
  // The address of `name` in this library (the process search for the
  // process handle); null when not found or on the invalid handle.
  void *addressOf(const char *name) const;

  void *handle() const { return handle_; }

  friend bool operator==(const DynamicLibrary &a, const DynamicLibrary &b) {
    return a.handle_ == b.handle_;
  }

private:
  void *handle_ = nullptr;
};

} // namespace vexa
