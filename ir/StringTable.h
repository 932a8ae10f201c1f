// String-keyed tables of the IR: value names, structure names, metadata
// kinds, bundle tags and synchronisation scopes.
//
// Each key lives in one heap block, a StringEntry: the length, the value and
// the characters with a terminating NUL. The table itself holds only the
// entry pointer and the key's hash, so probing compares hashes before bytes
// and rebuilding never rehashes a string.
#pragma once

#include "support/Error.h"
#include "support/HashTable.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace vexa::detail {

template <class Value> struct StringEntry {
  uint64_t length;
  Value value;

  char *chars() { return reinterpret_cast<char *>(this + 1); }
  const char *chars() const { return reinterpret_cast<const char *>(this + 1); }
  std::string_view text() const { return {chars(), size_t(length)}; }

  static StringEntry *create(std::string_view text, Value value) {
    void *memory = allocateOrAbort(sizeof(StringEntry) + text.size() + 1);
    auto *entry = static_cast<StringEntry *>(memory);
    entry->length = text.size();
    entry->value = value;
    if (!text.empty())
      std::memcpy(entry->chars(), text.data(), text.size());
    entry->chars()[text.size()] = '\0';
    return entry;
  }
  static void destroy(StringEntry *entry) { std::free(entry); }
};

struct StringKey {
  std::string_view text;
  uint32_t hash;
  explicit StringKey(std::string_view t)
      : text(t), hash(hashBytes(t.data(), t.size())) {}
};

template <class Value> struct StringBucket {
  StringEntry<Value> *entry;
  uint32_t hash;
};

template <class Value> struct StringTraits {
  using Bucket = StringBucket<Value>;
  static StringEntry<Value> *tombstone() {
    return reinterpret_cast<StringEntry<Value> *>(uintptr_t(-8));
  }
  static bool isEmpty(const Bucket &b) { return b.entry == nullptr; }
  static bool isTombstone(const Bucket &b) { return b.entry == tombstone(); }
  static void setEmpty(Bucket &b) { b.entry = nullptr; }
  static void setTombstone(Bucket &b) { b.entry = tombstone(); }
  static uint32_t hash(const StringKey &key) { return key.hash; }
  static uint32_t hashBucket(const Bucket &b) { return b.hash; }
  static bool matches(const Bucket &b, const StringKey &key) {
    return b.hash == key.hash && b.entry->length == key.text.size() &&
           (key.text.empty() ||
            std::memcmp(b.entry->chars(), key.text.data(), key.text.size()) ==
                0);
  }
};

// Does not own its entries unless the owner calls destroyEntries.
template <class Value, uint32_t MinimumBuckets = 64> class StringTable {
public:
  using Entry = StringEntry<Value>;

  StringTable() = default;
  StringTable(const StringTable &) = delete;
  StringTable &operator=(const StringTable &) = delete;

  uint32_t size() const { return table_.size(); }
  uint32_t bucketCount() const { return table_.bucketCount(); }

  Entry *find(std::string_view text) const {
    StringBucket<Value> *bucket = table_.find(StringKey(text));
    return bucket ? bucket->entry : nullptr;
  }

  // The entry of `text` and false, or a new entry holding `value` and true.
  std::pair<Entry *, bool> insert(std::string_view text, Value value) {
    StringKey key(text);
    auto [bucket, inserted] = table_.insert(key);
    if (inserted) {
      bucket->entry = Entry::create(text, value);
      bucket->hash = key.hash;
    }
    return {bucket->entry, inserted};
  }

  // Enters an existing entry under its own text; false when the text is
  // taken (the table is unchanged then).
  bool insertEntry(Entry *entry) {
    StringKey key(entry->text());
    auto [bucket, inserted] = table_.insert(key);
    if (!inserted)
      return false;
    bucket->entry = entry;
    bucket->hash = key.hash;
    return true;
  }

  // Removes exactly this entry; another entry of the same text stays. The
  // entry is not freed. Returns whether it was present.
  bool removeEntry(const Entry *entry) {
    StringBucket<Value> *bucket = table_.find(StringKey(entry->text()));
    if (!bucket || bucket->entry != entry)
      return false;
    table_.erase(bucket);
    return true;
  }

  template <class Function> void forEach(Function &&function) const {
    table_.forEach([&](const StringBucket<Value> &b) { function(b.entry); });
  }

  void destroyEntries() {
    table_.forEach([](const StringBucket<Value> &b) { Entry::destroy(b.entry); });
  }

private:
  OpenHashTable<StringBucket<Value>, StringTraits<Value>, MinimumBuckets> table_;
};

} // namespace vexa::detail
