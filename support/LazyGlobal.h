// Process-wide objects created on first use and destroyed, newest first, by
// shutdownLazyGlobals (VexaShutdown in the C interface). After a shutdown the
// next access creates a fresh object.
//
//   static LazyGlobal<Registry> registry;   // constant-initialised, no
//   registry->add(...);                     // constructor runs at start-up
#pragma once

#include <atomic>

namespace vexa {

namespace detail {
// The type-erased record every LazyGlobal keeps; linked into the list of
// created objects.
struct LazyGlobalRecord {
  std::atomic<void *> object{nullptr};
  void (*deleter)(void *) = nullptr;
  LazyGlobalRecord *next = nullptr;
};

// Creates the object under the process-wide recursive mutex unless another
// thread already has; returns it.
void *createLazyGlobal(LazyGlobalRecord &record, void *(*creator)(),
                       void (*deleter)(void *));
} // namespace detail

template <class T> struct LazyGlobalDefaultCreator {
  static void *create() { return new T(); }
};
template <class T> struct LazyGlobalDefaultDeleter {
  static void destroy(void *object) { delete static_cast<T *>(object); }
};

template <class T, class Creator = LazyGlobalDefaultCreator<T>,
          class Deleter = LazyGlobalDefaultDeleter<T>>
class LazyGlobal {
public:
  constexpr LazyGlobal() = default;
  LazyGlobal(const LazyGlobal &) = delete;
  LazyGlobal &operator=(const LazyGlobal &) = delete;

  T &get() {
    void *object = record_.object.load(std::memory_order_acquire);
    if (!object)
      object = detail::createLazyGlobal(record_, &Creator::create,
                                        &Deleter::destroy);
    return *static_cast<T *>(object);
  }
  T &operator*() { return get(); }
  T *operator->() { return &get(); }
  bool isConstructed() const {
    return record_.object.load(std::memory_order_acquire) != nullptr;
  }

private:
  detail::LazyGlobalRecord record_;
};

// Destroys every created LazyGlobal, newest first. Only when no other thread
// uses the library.
void shutdownLazyGlobals();

} // namespace vexa
