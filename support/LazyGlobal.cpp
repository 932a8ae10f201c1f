#include "support/LazyGlobal.h"

#include <mutex>

namespace vexa {

namespace {
// The list of created objects, newest first. Only touched under the creation
// mutex, or by shutdownLazyGlobals when nothing else runs.
detail::LazyGlobalRecord *createdHead = nullptr;

std::recursive_mutex &creationMutex() {
  // Created on first use, destroyed at process exit; recursive because a
  // creator may itself touch other LazyGlobals.
  static std::recursive_mutex mutex;
  return mutex;
}
} // namespace

void *detail::createLazyGlobal(LazyGlobalRecord &record, void *(*creator)(),
                               void (*deleter)(void *)) {
  std::lock_guard<std::recursive_mutex> lock(creationMutex());
  void *object = record.object.load(std::memory_order_acquire);
  if (object)
    return object;
  object = creator();
  record.deleter = deleter;
  record.next = createdHead;
  createdHead = &record;
  record.object.store(object, std::memory_order_release);
  return object;
}

void shutdownLazyGlobals() {
  while (createdHead) {
    detail::LazyGlobalRecord *record = createdHead;
    createdHead = record->next;
    record->next = nullptr;
    record->deleter(record->object.load(std::memory_order_relaxed));
    record->object.store(nullptr, std::memory_order_release);
    record->deleter = nullptr;
  }
}

} // namespace vexa
