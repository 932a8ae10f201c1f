// Names of values.
//
// A value stores no name: its has-name bit is set and its context maps the
// value to a NameEntry, one heap block with the length, the owning value and
// the characters. Names are unique within a NameTable: a module's table holds
// its global values, a function's table its arguments, blocks and
// instructions. A clash is resolved by renaming, never refused: globals get
// "." and the table's counter ("f.1"; no dot for nvptx targets), local
// values the counter alone ("t1"). A function's table may cut names to a
// maximum size before making them unique.
#pragma once

#include "ir/StringTable.h"

#include <cstdint>
#include <string_view>

namespace vexa {

class IrValue;

using NameEntry = detail::StringEntry<IrValue *>;
// The length, then the owner: 16 bytes with 64-bit pointers, 12 with 32-bit
// ones (the length is only 4-byte aligned there).
static_assert(sizeof(NameEntry) == (sizeof(void *) == 8 ? 16 : 12));

class NameTable {
public:
  // -1: no size limit.
  explicit NameTable(int32_t maxNameSize = -1) : maxNameSize_(maxNameSize) {}
  // Entries belong to their values; a table destroyed while values still
  // name themselves in it leaves them their entries.
  ~NameTable() = default;
  NameTable(const NameTable &) = delete;
  NameTable &operator=(const NameTable &) = delete;

  int32_t maxNameSize() const { return maxNameSize_; }
  uint32_t lastUnique() const { return lastUnique_; }
  uint32_t size() const { return table_.size(); }
  NameEntry *find(std::string_view name) const { return table_.find(name); }
  // The value named `name` here, or null.
  IrValue *lookup(std::string_view name) const;

  // Enters `name` (cut to the size limit) for `value`, made unique if taken.
  // The value is not told; assignName attaches the entry.
  NameEntry *insertName(std::string_view name, IrValue *value);
  // Enters a value that already has a name; a clash renames it.
  void reinsertName(IrValue *value);
  // Removes the entry from the table (it is not freed).
  void removeName(NameEntry *entry);
  // Enters base + unique suffix for `value` and returns the new entry.
  NameEntry *uniquifyName(IrValue *value, std::string_view base);

private:
  // Most tables are a function's, holding a handful of names: they start
  // small (16 buckets, 256 bytes) and grow by the usual rule.
  detail::StringTable<IrValue *, 16> table_;
  int32_t maxNameSize_;
  uint32_t lastUnique_ = 0;
};

// The name of the value, or the empty text.
std::string_view nameOf(const IrValue &value);
// The value's entry, or null.
NameEntry *nameEntryOf(const IrValue &value);

// Names (or, with the empty text, unnames) a value in the table it belongs
// to. Constants and other values that cannot be named are left alone.
void assignName(IrValue &value, std::string_view name);

// The table a value's name lives in: the module's for global values, the
// function's for arguments, blocks and instructions; null when the value has
// no such owner yet or cannot be named.
NameTable *nameTableOf(const IrValue &value);
bool canBeNamed(const IrValue &value);

// Removes the value's name from its table and the context, and frees it.
// Owners call it before destroying a named value.
void releaseValueName(IrValue &value);

// Takes a value's entry out of its table before the value moves to another
// owner; reinsert it with NameTable::reinsertName afterwards.
void detachNameFromTable(IrValue &value);

} // namespace vexa
