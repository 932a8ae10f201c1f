// The process-wide registry of libraries opened by path, and the searches
// over it.
//
// The registry is a LazyGlobal: it is created before the first library is
// loaded, so that everything created while loading (and while running the
// libraries' initialisers) is destroyed before it, and only then are the
// libraries released, newest first. Its recursive lock guards the list and
// the process handle; export lookups through a module handle take no lock.
#include "support/DynamicLibrary.h"

#include "support/DynamicLibraryPlatform.h"
#include "support/LazyGlobal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace vexa {

namespace {

struct LibraryRegistry {
  // Opened by path, oldest first, each present once.
  std::vector<void *> modules;
  // The registry's own address once the process handle was opened. Read
  // without the lock by addressOf, hence atomic.
  std::atomic<void *> processHandle{nullptr};

  LibraryRegistry() = default;
  LibraryRegistry(const LibraryRegistry &) = delete;
  LibraryRegistry &operator=(const LibraryRegistry &) = delete;

  ~LibraryRegistry() {
    for (auto module = modules.rbegin(); module != modules.rend(); ++module)
      sys::releaseLibrary(*module);
  }
};

LazyGlobal<LibraryRegistry> registry;
LazyGlobal<std::recursive_mutex> registryLock;

bool isStackProbeName(const char *name) {
  return std::strcmp(name, "__chkstk") == 0 || std::strcmp(name, "alloca") == 0;
}

void *processSearch(const LibraryRegistry &libraries, const char *name) {
  if (!libraries.processHandle.load(std::memory_order_acquire))
    return nullptr;
  return sys::searchProcessModules(name);
}

} // namespace

DynamicLibrary DynamicLibrary::openPermanent(const char *path,
                                             std::string *errorText) {
  LibraryRegistry &libraries = registry.get();
  std::recursive_mutex &lock = registryLock.get();

  void *handle = &libraries;
  if (path) {
    handle = sys::openLibrary(path, errorText);
    if (!handle)
      return DynamicLibrary();
  }

  std::lock_guard<std::recursive_mutex> guard(lock);
  if (handle == &libraries) {
    libraries.processHandle.store(handle, std::memory_order_release);
  } else if (std::find(libraries.modules.begin(), libraries.modules.end(),
                       handle) != libraries.modules.end()) {
    // Already listed: keep the system's reference count at one.
    sys::releaseLibrary(handle);
  } else {
    libraries.modules.push_back(handle);
  }
  return DynamicLibrary(handle);
}

void *DynamicLibrary::addressOf(const char *name) const {
  if (!handle_ || !name)
    return nullptr;
  // The process handle is the registry's address. Asking whether the
  // registry exists first keeps a lookup from creating it anew.
  if (registry.isConstructed() && handle_ == &registry.get())
    return processSearch(registry.get(), name);
  return sys::moduleSymbol(handle_, name);
}

void *DynamicLibrary::searchModuleOf(const void *address, const char *name) {
  if (!address || !name)
    return nullptr;
  return sys::exportOfModuleHolding(address, name);
}

void *DynamicLibrary::searchForSymbol(const char *name) {
  if (!name)
    return nullptr;
  // Without a registry (never created, or destroyed by shutdown) there is
  // nothing to search, and searching must not bring an empty one to life.
  if (registry.isConstructed()) {
    void *address = nullptr;
    {
      std::lock_guard<std::recursive_mutex> guard(registryLock.get());
      const LibraryRegistry &libraries = registry.get();
      if (libraries.processHandle.load(std::memory_order_acquire)) {
        address = processSearch(libraries, name);
      } else {
        for (auto module = libraries.modules.rbegin();
             module != libraries.modules.rend() && !address; ++module)
          address = sys::moduleSymbol(*module, name);
      }
    }
    if (address)
      return address;
  }
  if (isStackProbeName(name))
    return sys::stackProbeRoutine();
  return nullptr;
}

} // namespace vexa
