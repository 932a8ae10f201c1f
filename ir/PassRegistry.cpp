/*
 * Keeps pass records findable by identity key and by argument, and reports each registration to
 * the listeners. Registering and changing listeners take the lock exclusively, while lookups,
 * enumeration and counting share it. Lookups return bare pointers that are used after the lock is
 * released; this relies on records staying alive as long as the registry.
 */
#include "ir/PassRegistry.h"

#include <algorithm>
#include <mutex>

namespace vexa {

LazyGlobal<PassRegistry> GlobalPassRegistry;

RegistrationListener::~RegistrationListener() = default;

// The string table frees its entry blocks only on request. The records they point to are freed
// afterwards, when owned_ is destroyed.
PassRegistry::~PassRegistry() { byArgument_.destroyEntries(); }

void PassRegistry::registerPass(PassRecord *record, bool owned) {
  std::unique_lock guard(lock_);
  auto [bucket, inserted] = byKey_.insert(record->identityKey());
  if (inserted) {
    bucket->key = record->identityKey();
    bucket->value = record;
  }
  // If A and B share a key but not an argument, the key still finds A, while each argument finds
  // its own record.
  auto [entry, fresh] = byArgument_.insert(record->passArgument(), record);
  if (!fresh)
    entry->value = record;
  for (RegistrationListener *listener : listeners_)
    listener->passRegistered(*record);
  // Registering the same owned record again must not make it owned twice.
  if (owned && std::none_of(owned_.begin(), owned_.end(),
                            [&](const auto &kept) { return kept.get() == record; }))
    owned_.emplace_back(record);
}

const PassRecord *PassRegistry::findPassRecord(const void *identityKey) const {
  std::shared_lock guard(lock_);
  auto *bucket = byKey_.find(identityKey);
  return bucket ? bucket->value : nullptr;
}

const PassRecord *
PassRegistry::findPassRecordByArgument(std::string_view argument) const {
  std::shared_lock guard(lock_);
  auto *entry = byArgument_.find(argument);
  return entry ? entry->value : nullptr;
}

void PassRegistry::addRegistrationListener(RegistrationListener *listener) {
  std::unique_lock guard(lock_);
  listeners_.push_back(listener);
}

void PassRegistry::removeRegistrationListener(RegistrationListener *listener) {
  std::unique_lock guard(lock_);
  auto at = std::find(listeners_.begin(), listeners_.end(), listener);
  if (at != listeners_.end())
    listeners_.erase(at);
}

// The listener runs under the shared lock, so it must not register passes or listeners, which need
// it exclusively.
void PassRegistry::enumerateWith(RegistrationListener &listener) const {
  std::shared_lock guard(lock_);
  byKey_.forEach([&](const IdentityBucket<PassRecord *> &bucket) {
    listener.passRegistered(*bucket.value);
  });
}

std::size_t PassRegistry::recordCount() const {
  std::shared_lock guard(lock_);
  return byKey_.size();
}

} // namespace vexa
