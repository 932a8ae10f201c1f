/*
 * Names, renames and unnames values while keeping three records in step: the has-name bit in the
 * value, the context's map from value to NameEntry, and the NameTable of the owning module or
 * function. assignName finds the table through the value's parent, drops the old entry, lets the
 * table settle a free spelling and attaches the result. releaseValueName undoes all three and
 * frees the entry. To move a value, call detachNameFromTable while the old parent is still set,
 * change the parent, then call reinsertName on the new table.
 */
#include "ir/ValueName.h"

#include "ir/ContextStateInternal.h"
#include "ir/Function.h"
#include "ir/Module.h"
#include "ir/Value.h"
#include "support/Triple.h"

#include <algorithm>
#include <string>

namespace vexa {

struct ValueNameAccess {
  static void setHasName(IrValue &value, bool on) {
    value.setWordBits(IrValue::HasNameBit, on);
  }
};

namespace {

// Overwrites an existing mapping without freeing the entry it held, so callers detach and destroy
// the old entry first.
void attachEntry(IrValue &value, NameEntry *entry) {
  entry->value = &value;
  ContextState &state = value.context().state();
  auto [bucket, inserted] = state.valueNames.insert(&value);
  if (inserted)
    bucket->key = &value;
  bucket->value = entry;
  ValueNameAccess::setHasName(value, true);
}

// Forgets the value's entry without freeing it.
void detachEntry(IrValue &value) {
  ContextState &state = value.context().state();
  if (auto *bucket = state.valueNames.find(&value))
    state.valueNames.erase(bucket);
  ValueNameAccess::setHasName(value, false);
}

// nvptx symbol names may not contain '.', so unique globals there get the
// bare counter.
bool wantsDotBeforeSuffix(const IrValue &value) {
  // This cast holds only because uniquifyName tests isGlobalValue before calling.
  auto &global = static_cast<const IrGlobalValue &>(value);
  IrModule *module = global.parent();
  if (!module)
    return true;
  ArchKind arch = Triple(module->targetTriple()).arch();
  return arch != ArchKind::Nvptx && arch != ArchKind::Nvptx64;
}

} // namespace

// --- NameTable -------------------------------------------------------------------

IrValue *NameTable::lookup(std::string_view name) const {
  NameEntry *entry = table_.find(name);
  return entry ? entry->value : nullptr;
}

NameEntry *NameTable::insertName(std::string_view name, IrValue *value) {
  // The cut comes before the clash test, so a suffix can exceed the limit: with limit 4, "buffer"
  // becomes "buff", or "buff1" if that is taken and the counter stands at 0. A limit of 0 still
  // keeps one character.
  if (maxNameSize_ >= 0 && name.size() > size_t(maxNameSize_))
    name = name.substr(0, std::max<size_t>(1, size_t(maxNameSize_)));
  auto [entry, inserted] = table_.insert(name, value);
  if (inserted)
    return entry;
  return uniquifyName(value, name);
}

// The counter is shared by the whole table, not kept per base: in a new function table, a clash on
// "t" and then one on "x" give "t1" and "x2".
NameEntry *NameTable::uniquifyName(IrValue *value, std::string_view base) {
  std::string candidate(base);
  bool dot = value->isGlobalValue() && wantsDotBeforeSuffix(*value);
  for (;;) {
    candidate.resize(base.size());
    if (dot)
      candidate += '.';
    candidate += std::to_string(++lastUnique_);
    auto [entry, inserted] = table_.insert(candidate, value);
    if (inserted)
      return entry;
  }
}

void NameTable::reinsertName(IrValue *value) {
  NameEntry *entry = nameEntryOf(*value);
  if (!entry)
    return;
  if (table_.insertEntry(entry))
    return;
  // Copied because the entry, which holds this text, is destroyed before uniquifyName reads the
  // base.
  std::string base(entry->text());
  detachEntry(*value);
  NameEntry::destroy(entry);
  attachEntry(*value, uniquifyName(value, base));
}

void NameTable::removeName(NameEntry *entry) { table_.removeEntry(entry); }

// --- Values ----------------------------------------------------------------------

NameEntry *nameEntryOf(const IrValue &value) {
  if (!value.hasName())
    return nullptr;
  auto *bucket = value.context().state().valueNames.find(&value);
  return bucket ? bucket->value : nullptr;
}

// The view borrows the entry's characters, so it must not be used after the value is renamed or
// released.
std::string_view nameOf(const IrValue &value) {
  NameEntry *entry = nameEntryOf(value);
  return entry ? entry->text() : std::string_view();
}

bool canBeNamed(const IrValue &value) {
  return value.isGlobalValue() || value.isArgument() || value.isBlock() ||
         value.isInstruction();
}

NameTable *nameTableOf(const IrValue &value) {
  if (value.isGlobalValue()) {
    IrModule *module = static_cast<const IrGlobalValue &>(value).parent();
    return module ? &module->nameTable() : nullptr;
  }
  IrFunction *function = nullptr;
  if (value.isArgument())
    function = static_cast<const IrArgument &>(value).parent();
  else if (value.isBlock())
    function = static_cast<const IrBlock &>(value).parent();
  else if (value.isInstruction())
    function = static_cast<const IrInstruction &>(value).function();
  return function ? function->nameTable() : nullptr;
}

void assignName(IrValue &value, std::string_view name) {
  IrContext &context = value.context();
  if (context.discardValueNames() && !value.isGlobalValue())
    return;
  if (name.empty() && !value.hasName())
    return;
  if (value.hasName() && nameOf(value) == name)
    return;
  if (!canBeNamed(value))
    return;

  NameTable *table = nameTableOf(value);
  // The old entry goes first so that a value cannot clash with itself: with limit 4, renaming
  // "buff" to "buffer" yields "buff" again, not a suffixed name. The new name must therefore not
  // be a view into part of the old one.
  if (NameEntry *old = nameEntryOf(value)) {
    if (table)
      table->removeName(old);
    detachEntry(value);
    NameEntry::destroy(old);
  }
  if (!name.empty()) {
    NameEntry *entry =
        table ? table->insertName(name, &value) : NameEntry::create(name, &value);
    attachEntry(value, entry);
  }
  // Runs after unnaming too, since an empty name must clear the reserved-name flag.
  if (value.valueKind() == ValueKind::Function)
    static_cast<IrGlobalValue &>(value).recomputeIntrinsic();
}

void releaseValueName(IrValue &value) {
  NameEntry *entry = nameEntryOf(value);
  if (!entry)
    return;
  // Only this exact entry leaves the table: a detached value may share its
  // text with another value that owns the table's entry.
  if (NameTable *table = nameTableOf(value))
    table->removeName(entry);
  detachEntry(value);
  NameEntry::destroy(entry);
}

void detachNameFromTable(IrValue &value) {
  NameEntry *entry = nameEntryOf(value);
  if (!entry)
    return;
  // The has-name bit and the context's mapping stay, which is how reinsertName finds the entry
  // again.
  if (NameTable *table = nameTableOf(value))
    table->removeName(entry);
}

} // namespace vexa
