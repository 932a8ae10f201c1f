/*
 * Creates attributes, attribute sets and attribute lists, and writes them as text. An
 * AttributeStore keeps one immutable record for each distinct content, found through a map keyed
 * by the bytes of that content, so equal things from one store share an address. A set is a sorted
 * array of attribute records, and a list is an array of sets with the function in slot 0, the
 * return value in slot 1 and the arguments from slot 2. Adding gives a handle to another set or
 * list and leaves the old one as it was. The records are freed together with the store's arena, so
 * handles must not outlive it.
 */
#include "ir/Attributes.h"
#include "ir/TextEscapesInternal.h"

#include "support/Error.h"
#include "support/OutputStream.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace vexa {

// --- Vocabulary ------------------------------------------------------------

namespace {

// Index = kind number; entry 0 is the "no attribute" placeholder.
constexpr std::array<std::string_view, LastAttrKind + 1> attrNames = {
    "",
    "alwaysinline",
    "argmemonly",
    "builtin",
    "cogmain",
    "cogtext",
    "cold",
    "convergent",
    "disable_sanitizer_instrumentation",
    "hot",
    "immarg",
    "inreg",
    "inaccessiblememonly",
    "inaccessiblemem_or_argmemonly",
    "inlinehint",
    "jumptable",
    "minsize",
    "mustprogress",
    "naked",
    "nest",
    "noalias",
    "nobuiltin",
    "nocallback",
    "nocapture",
    "nocf_check",
    "noduplicate",
    "nofree",
    "noimplicitfloat",
    "noinline",
    "nomerge",
    "noprofile",
    "norecurse",
    "noredzone",
    "noreturn",
    "nosanitize_coverage",
    "nosync",
    "noundef",
    "nounwind",
    "nonlazybind",
    "nonnull",
    "null_pointer_is_valid",
    "optforfuzzing",
    "optsize",
    "optnone",
    "readnone",
    "readonly",
    "returned",
    "returns_twice",
    "signext",
    "safestack",
    "sanitize_address",
    "sanitize_hwaddress",
    "sanitize_memtag",
    "sanitize_memory",
    "sanitize_thread",
    "shadowcallstack",
    "speculatable",
    "speculative_load_hardening",
    "ssp",
    "sspreq",
    "sspstrong",
    "strictfp",
    "swiftasync",
    "swifterror",
    "swiftself",
    "uwtable",
    "willreturn",
    "writeonly",
    "zeroext",
    "byref",
    "byval",
    "elementtype",
    "inalloca",
    "preallocated",
    "sret",
    "align",
    "allocsize",
    "dereferenceable",
    "dereferenceable_or_null",
    "alignstack",
    "vscale_range",
};

// Guards the name table and the store against numbers cast to AttrKind that lie outside the table.
// The placeholder 0 counts as unknown.
bool isKnownKind(AttrKind kind) {
  auto number = static_cast<std::uint32_t>(kind);
  return number != 0 && number <= LastAttrKind;
}

// Stands for "no count argument" in the low half of a packed allocsize value, so an argument with
// this index cannot be expressed.
constexpr std::uint32_t noCountArg = 0xFFFFFFFFu;

} // namespace

// The search starts at 1, so an empty name does not match the placeholder entry and gives None
// like any unknown name.
AttrKind attrKindFromName(std::string_view name) {
  for (std::uint32_t kind = 1; kind <= LastAttrKind; ++kind)
    if (attrNames[kind].size() == name.size() && attrNames[kind] == name)
      return static_cast<AttrKind>(kind);
  return AttrKind::None;
}

std::string_view attrKindName(AttrKind kind) {
  if (!isKnownKind(kind))
    return {};
  return attrNames[static_cast<std::uint32_t>(kind)];
}

std::uint64_t packAllocSize(std::uint32_t elementSizeArg,
                            std::optional<std::uint32_t> countArg) {
  // Element 1 with count 2 packs to 0x0000000100000002; without a count the low half is all ones,
  // 0x00000001FFFFFFFF. The cast comes before the shift because shifting a 32-bit value by 32 is
  // undefined.
  return (std::uint64_t(elementSizeArg) << 32) | countArg.value_or(noCountArg);
}

std::uint64_t packVScaleRange(std::uint32_t minimum, std::uint32_t maximum) {
  // Minimum 1 and maximum 16 pack to 0x0000000100000010; vscaleRangeMin() and vscaleRangeMax()
  // take the halves apart again.
  return (std::uint64_t(minimum) << 32) | maximum;
}

// --- Attribute records -----------------------------------------------------

namespace {

// The four record types extend AttrEntry with what their form needs. The form passed to the base
// is what the accessors check before they cast, so each record type must keep its own.
struct IntAttrRecord : AttrEntry {
  IntAttrRecord(AttrKind kind, std::uint64_t value)
      : AttrEntry(AttrForm::Integer, kind), value(value) {}
  std::uint64_t value;
};

// Followed in the same block by the key, a NUL, the value and a NUL.
struct StringAttrRecord : AttrEntry {
  StringAttrRecord(std::uint32_t keyLength, std::uint32_t valueLength)
      : AttrEntry(AttrForm::String, AttrKind::None), keyLength(keyLength),
        valueLength(valueLength) {}
  // Points just past the record, so it is valid only for records allocated with room for the text,
  // as getString() does.
  const char *chars() const {
    return reinterpret_cast<const char *>(this + 1);
  }
  // The lengths, not the NULs, mark where the texts end, so a key or value may itself contain a
  // NUL.
  std::uint32_t keyLength;
  std::uint32_t valueLength;
};

struct TypeAttrRecord : AttrEntry {
  TypeAttrRecord(AttrKind kind, IrType *type)
      : AttrEntry(AttrForm::Type, kind), type(type) {}
  // Not owned; part of the record's uniquing key by address.
  IrType *type;
};

struct EnumAttrRecord : AttrEntry {
  explicit EnumAttrRecord(AttrKind kind) : AttrEntry(AttrForm::Enum, kind) {}
};

} // namespace

std::uint64_t AttrEntry::intValue() const {
  // The form is checked first because the cast is valid for integer records alone. Other forms
  // read as 0.
  if (form_ != AttrForm::Integer)
    return 0;
  return static_cast<const IntAttrRecord *>(this)->value;
}

std::string_view AttrEntry::stringKey() const {
  if (form_ != AttrForm::String)
    return {};
  auto *record = static_cast<const StringAttrRecord *>(this);
  return {record->chars(), record->keyLength};
}

std::string_view AttrEntry::stringValue() const {
  if (form_ != AttrForm::String)
    return {};
  auto *record = static_cast<const StringAttrRecord *>(this);
  // The extra 1 skips the NUL after the key: with the key "ab", the value starts at offset 3.
  return {record->chars() + record->keyLength + 1, record->valueLength};
}

IrType *AttrEntry::typeValue() const {
  if (form_ != AttrForm::Type)
    return nullptr;
  return static_cast<const TypeAttrRecord *>(this)->type;
}

std::uint32_t AttrEntry::allocSizeElementArg() const {
  return std::uint32_t(intValue() >> 32);
}

std::optional<std::uint32_t> AttrEntry::allocSizeCountArg() const {
  auto low = std::uint32_t(intValue());
  // Undoes packAllocSize(): a low half of all ones means that no count was given.
  if (low == noCountArg)
    return std::nullopt;
  return low;
}

std::uint32_t AttrEntry::vscaleRangeMin() const {
  return std::uint32_t(intValue() >> 32);
}

std::uint32_t AttrEntry::vscaleRangeMax() const {
  return std::uint32_t(intValue());
}

// --- Text ------------------------------------------------------------------

namespace {

void writeQuotedString(OutputStream &os, std::string_view text) {
  os << '"';
  detail::writeEscaped(os, text);
  os << '"';
}

} // namespace


// Works in two steps: the first switch finishes the string, plain and type forms, and only integer
// attributes go on to the second, where the kind decides how the number is shown. A null attribute
// writes nothing.
void writeAttribute(OutputStream &os, const AttrEntry *attribute, bool inGroup,
                    TypeTextWriter writeType) {
  if (!attribute)
    return;
  switch (attribute->form()) {
  case AttrForm::String:
    // Only the value is escaped; keys are identifiers chosen by front ends.
    os << '"' << attribute->stringKey() << '"';
    // An empty value is dropped along with its equals sign, so a key with an empty value looks the
    // same as a key alone.
    if (!attribute->stringValue().empty()) {
      os << '=';
      writeQuotedString(os, attribute->stringValue());
    }
    return;
  case AttrForm::Enum:
    os << attrKindName(attribute->kind());
    return;
  case AttrForm::Type:
    os << attrKindName(attribute->kind()) << '(';
    if (const IrType *type = attribute->typeValue()) {
      // The caller may supply its own way to write types; without one the general type text is
      // used. A null type leaves the parentheses empty.
      if (writeType)
        writeType(os, type);
      else
        writeAttributeTypeText(os, type);
    }
    os << ')';
    return;
  case AttrForm::Integer:
    break;
  }

  std::uint64_t value = attribute->intValue();
  std::string_view name = attrKindName(attribute->kind());
  switch (attribute->kind()) {
  case AttrKind::Alignment:
    // Alignment differs from the kinds below outside a group: "align 8" against
    // "dereferenceable(8)". Inside a group both use an equals sign, as in "align=8".
    os << name << (inGroup ? '=' : ' ') << value;
    return;
  case AttrKind::StackAlignment:
  case AttrKind::Dereferenceable:
  case AttrKind::DereferenceableOrNull:
    if (inGroup)
      os << name << '=' << value;
    else
      os << name << '(' << value << ')';
    return;
  case AttrKind::AllocSize:
    os << "allocsize(" << attribute->allocSizeElementArg();
    if (auto count = attribute->allocSizeCountArg())
      os << ',' << *count;
    os << ')';
    return;
  case AttrKind::VScaleRange:
    os << "vscale_range(" << attribute->vscaleRangeMin() << ','
       << attribute->vscaleRangeMax() << ')';
    return;
  default:
    // A plain kind that was given a number: the number means nothing to the
    // kind, so it prints as the plain kind.
    os << name;
    return;
  }
}

std::string attributeText(const AttrEntry *attribute, bool inGroup,
                          TypeTextWriter writeType) {
  std::string text;
  StringOutputStream os(text);
  writeAttribute(os, attribute, inGroup, writeType);
  // The stream is still alive when the text is returned, so anything it holds back has to be
  // pushed into the string first.
  os.flush();
  return text;
}

// --- Storage ---------------------------------------------------------------

namespace detail {

// Headers followed in the same block by their member pointers; the header is
// pointer-aligned so the array after it is too.
struct alignas(void *) AttrSetNode {
  // Number of pointers that follow the header. uniqueSet() does not build a node for zero members,
  // so an existing node has at least one.
  std::uint32_t count;
  const AttrEntry *const *attributes() const {
    return reinterpret_cast<const AttrEntry *const *>(this + 1);
  }
};

struct alignas(void *) AttrListNode {
  // Number of stored slots. Slots in the middle may be null, but the last one is not, because
  // uniqueList() drops empty slots at the end.
  std::uint32_t count;
  const AttrSetNode *const *slots() const {
    return reinterpret_cast<const AttrSetNode *const *>(this + 1);
  }
};

} // namespace detail

namespace {

// Bump allocator for the immutable records; everything is freed at once.
class RecordArena {
public:
  RecordArena() = default;
  // A copy would free the same blocks a second time.
  RecordArena(const RecordArena &) = delete;
  RecordArena &operator=(const RecordArena &) = delete;
  // Frees the memory without running destructors on the records, so whatever is placed here must
  // not own anything. The records hold only numbers, characters and pointers they do not own.
  ~RecordArena() {
    for (void *block : blocks_)
      std::free(block);
  }

  void *allocate(std::size_t size) {
    // Rounds up to a multiple of the strictest fundamental alignment, so the next record starts
    // aligned as well. With an alignment of 16, a request for 20 bytes takes 32.
    size = (size + alignof(std::max_align_t) - 1) &
           ~(alignof(std::max_align_t) - 1);
    // Both pointers start as null, so the free space is 0 and the first request gets a block.
    if (size > std::size_t(end_ - current_)) {
      // Big records get a block of their own so the current block keeps its
      // free space.
      if (size > blockSize / 4) {
        void *block = allocateOrAbort(size);
        blocks_.push_back(block);
        return block;
      }
      // A request that gets here is at most 1024 bytes and did not fit, so less than 1024 bytes at
      // the end of the old block are given up.
      auto *block = static_cast<char *>(allocateOrAbort(blockSize));
      blocks_.push_back(block);
      current_ = block;
      end_ = block + blockSize;
    }
    void *result = current_;
    current_ += size;
    return result;
  }

private:
  static constexpr std::size_t blockSize = 4096;
  std::vector<void *> blocks_;
  char *current_ = nullptr;
  char *end_ = nullptr;
};

// The uniquing keys are the bytes of what identifies an object: form, kind
// and value; form, key length, key and value; or the sequence of member
// addresses.
template <class T> void appendBytes(std::string &key, const T &value) {
  // Copies the object's raw bytes, so it suits types whose equal values have equal bytes, such as
  // the numbers, enums and pointers used here. A structure with padding could give different keys
  // for equal values.
  key.append(reinterpret_cast<const char *>(&value), sizeof value);
}

// Sort order of the attributes of one set.
bool attributeLess(const AttrEntry *a, const AttrEntry *b) {
  // Attributes with a kind come before string attributes. The former are ordered by kind, form and
  // then type address or number; the latter by key and then value.
  if (a->isString() != b->isString())
    return !a->isString();
  if (!a->isString()) {
    if (a->kind() != b->kind())
      return a->kind() < b->kind();
    if (a->form() != b->form())
      return a->form() < b->form();
    // Types are compared by address, so the order of two type attributes of the same kind may
    // change from run to run.
    if (a->form() == AttrForm::Type)
      return std::less<const IrType *>()(a->typeValue(), b->typeValue());
    return a->intValue() < b->intValue();
  }
  if (a->stringKey() != b->stringKey())
    return a->stringKey() < b->stringKey();
  return a->stringValue() < b->stringValue();
}

} // namespace

// The maps own their keys, while the values point into the arena. Nothing is ever removed, which
// is why an address can serve as part of another key.
struct AttributeStore::Impl {
  RecordArena arena;
  std::unordered_map<std::string, const AttrEntry *> attributes;
  std::unordered_map<std::string, const detail::AttrSetNode *> sets;
  std::unordered_map<std::string, const detail::AttrListNode *> lists;

  // Returns the record stored under the key, or builds one from the arguments. The key must cover
  // the record type's form and every argument; otherwise two different attributes would share the
  // first one's record.
  template <class Record, class... Args>
  const AttrEntry *unique(const std::string &key, Args &&...args) {
    auto [it, inserted] = attributes.try_emplace(key, nullptr);
    if (inserted) {
      void *memory = arena.allocate(sizeof(Record));
      it->second = new (memory) Record(std::forward<Args>(args)...);
    }
    return it->second;
  }

  // Reorders and shrinks the caller's vector. The members must not be null, since the comparison
  // reads them, and they should come from this store, as duplicates are found by address.
  AttrSet uniqueSet(std::vector<const AttrEntry *> &members) {
    std::sort(members.begin(), members.end(), attributeLess);
    // std::unique removes neighbours only. Sorting has brought equal pointers together, because
    // two different records of one store differ in something attributeLess() compares.
    members.erase(std::unique(members.begin(), members.end()), members.end());
    // The empty set has no node: it is a null handle, is not stored and does not count in
    // setCount().
    if (members.empty())
      return AttrSet();
    std::string key;
    for (const AttrEntry *member : members)
      appendBytes(key, member);
    auto [it, inserted] = sets.try_emplace(std::move(key), nullptr);
    if (inserted) {
      // Header and pointers share one allocation. With 8-byte pointers the alignment pads the
      // header to 8 bytes, so a set of three takes 8 + 24 = 32 bytes.
      void *memory = arena.allocate(sizeof(detail::AttrSetNode) +
                                    members.size() * sizeof(void *));
      auto *node = new (memory) detail::AttrSetNode{std::uint32_t(members.size())};
      std::memcpy(node + 1, members.data(), members.size() * sizeof(void *));
      it->second = node;
    }
    return AttrSet(it->second);
  }

  // `slots` may end in empty slots; they are not stored.
  AttributeList uniqueList(std::vector<const detail::AttrSetNode *> &slots) {
    // Without this, lists that differ only in empty slots at the end would become different nodes.
    // A function set followed by two empty slots is stored with a count of 1.
    while (!slots.empty() && !slots.back())
      slots.pop_back();
    if (slots.empty())
      return AttributeList();
    // Empty slots in the middle go into the key as null pointers, so the same set on the return
    // value and on the first argument gives different keys.
    std::string key;
    for (const detail::AttrSetNode *slot : slots)
      appendBytes(key, slot);
    auto [it, inserted] = lists.try_emplace(std::move(key), nullptr);
    if (inserted) {
      void *memory = arena.allocate(sizeof(detail::AttrListNode) +
                                    slots.size() * sizeof(void *));
      auto *node = new (memory) detail::AttrListNode{std::uint32_t(slots.size())};
      std::memcpy(node + 1, slots.data(), slots.size() * sizeof(void *));
      it->second = node;
    }
    return AttributeList(it->second);
  }
};

AttributeStore::AttributeStore() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
AttributeStore::~AttributeStore() = default;

// Unknown kinds give null, which the set functions skip. A value of 0 gives the plain record
// without a number, so it is the same record as the kind alone.
const AttrEntry *AttributeStore::get(AttrKind kind, std::uint64_t value) {
  if (!isKnownKind(kind))
    return nullptr;
  std::string key;
  AttrForm form = value == 0 ? AttrForm::Enum : AttrForm::Integer;
  // The form leads each key in the shared attribute map, so a plain, a numeric, a string and a
  // type attribute cannot be mistaken for one another.
  appendBytes(key, form);
  appendBytes(key, kind);
  if (form == AttrForm::Enum)
    return impl_->unique<EnumAttrRecord>(key, kind);
  appendBytes(key, value);
  return impl_->unique<IntAttrRecord>(key, kind, value);
}

const AttrEntry *AttributeStore::getString(std::string_view key,
                                           std::string_view value) {
  // The lengths are stored in 32 bits; longer texts cannot be represented.
  if (key.size() > 0xFFFFFFFEu || value.size() > 0xFFFFFFFEu)
    fatalError("attribute string is too long");
  std::string id;
  AttrForm form = AttrForm::String;
  appendBytes(id, form);
  auto keyLength = std::uint32_t(key.size());
  auto valueLength = std::uint32_t(value.size());
  // The key length separates pairs that would run together: "ab" with "c" and "a" with "bc" have
  // the same characters but lengths 2 and 1.
  appendBytes(id, keyLength);
  id.append(key);
  id.append(value);
  // Does not go through unique(), which allocates just the size of the record and leaves no room
  // for the characters.
  auto [it, inserted] = impl_->attributes.try_emplace(std::move(id), nullptr);
  if (inserted) {
    // The last 2 bytes are for the NULs: a 3-character key and a 4-character value need 9 bytes
    // after the record. Widening the key length first keeps the sum out of 32-bit arithmetic.
    void *memory = impl_->arena.allocate(sizeof(StringAttrRecord) +
                                         std::size_t(keyLength) + valueLength +
                                         2);
    auto *record = new (memory) StringAttrRecord(keyLength, valueLength);
    char *chars = reinterpret_cast<char *>(record + 1);
    std::memcpy(chars, key.data(), keyLength);
    chars[keyLength] = '\0';
    std::memcpy(chars + keyLength + 1, value.data(), valueLength);
    chars[keyLength + 1 + valueLength] = '\0';
    it->second = record;
  }
  return it->second;
}

// The type is identified by its address, so two calls share a record only when they pass the same
// type object.
const AttrEntry *AttributeStore::getType(AttrKind kind, IrType *type) {
  if (!isKnownKind(kind))
    return nullptr;
  std::string key;
  AttrForm form = AttrForm::Type;
  appendBytes(key, form);
  appendBytes(key, kind);
  appendBytes(key, type);
  return impl_->unique<TypeAttrRecord>(key, kind, type);
}

std::size_t AttributeStore::attributeCount() const {
  return impl_->attributes.size();
}
// Empty sets, like empty lists, never reach the maps and are not counted.
std::size_t AttributeStore::setCount() const { return impl_->sets.size(); }
std::size_t AttributeStore::listCount() const { return impl_->lists.size(); }

} // namespace vexa

// --- Sets ------------------------------------------------------------------

namespace vexa {

// Null entries are dropped, so results of get() for unknown kinds may be passed straight in. The
// order and repetition of the input do not affect the result.
AttrSet AttrSet::get(AttributeStore &store,
                     std::span<const AttrEntry *const> attributes) {
  std::vector<const AttrEntry *> members;
  members.reserve(attributes.size());
  for (const AttrEntry *attribute : attributes)
    if (attribute)
      members.push_back(attribute);
  return store.impl().uniqueSet(members);
}

std::size_t AttrSet::size() const { return node_ ? node_->count : 0; }

// An empty set gives null for both begin() and end(), so loops over it run zero times without a
// special case.
const AttrEntry *const *AttrSet::begin() const {
  return node_ ? node_->attributes() : nullptr;
}

const AttrEntry *const *AttrSet::end() const {
  return node_ ? node_->attributes() + node_->count : nullptr;
}

// A set may hold several attributes of one kind with different values; the first in sort order is
// returned, which among numbers is the smallest. String attributes are tested out first because
// their kind is None.
const AttrEntry *AttrSet::find(AttrKind kind) const {
  for (const AttrEntry *attribute : *this)
    if (!attribute->isString() && attribute->kind() == kind)
      return attribute;
  return nullptr;
}

const AttrEntry *AttrSet::find(std::string_view key) const {
  for (const AttrEntry *attribute : *this)
    if (attribute->isString() && attribute->stringKey() == key)
      return attribute;
  return nullptr;
}

// Adds beside what is there and replaces nothing: adding "align 8" to a set with "align 4" gives a
// set with both. A null attribute, or one already present, gives back an equal set.
AttrSet AttrSet::add(AttributeStore &store, const AttrEntry *attribute) const {
  std::vector<const AttrEntry *> members(begin(), end());
  if (attribute)
    members.push_back(attribute);
  return store.impl().uniqueSet(members);
}

std::string AttrSet::text(bool inGroup) const {
  std::string text;
  StringOutputStream os(text);
  bool first = true;
  for (const AttrEntry *attribute : *this) {
    if (!first)
      os << ' ';
    first = false;
    writeAttribute(os, attribute, inGroup);
  }
  os.flush();
  return text;
}

// --- Lists -----------------------------------------------------------------

AttributeList
AttributeList::get(AttributeStore &store,
                   std::span<const std::pair<unsigned, AttrSet>> positions) {
  // The slot count comes from the highest position other than the function
  // position: that one is all ones and always lands in slot 0.
  std::size_t slotCount = 0;
  for (const auto &[position, set] : positions) {
    // Position 0 is the return value and needs 2 slots; the first argument is position 1 and needs
    // 3. The function position is handled apart because adding 2 to it would ask for a huge table.
    std::size_t needed =
        position == FunctionIndex ? 1 : std::size_t(position) + 2;
    slotCount = std::max(slotCount, needed);
  }
  std::vector<AttrSet> sets(slotCount);
  for (const auto &[position, set] : positions) {
    std::size_t slot = position == FunctionIndex ? 0 : std::size_t(position) + 1;
    if (sets[slot].empty()) {
      sets[slot] = set;
    } else if (!set.empty() && !(sets[slot] == set)) {
      // The same position may be given more than once. Different sets for it are merged, and
      // uniqueSet() sorts the result and removes repeats.
      std::vector<const AttrEntry *> merged(sets[slot].begin(),
                                            sets[slot].end());
      merged.insert(merged.end(), set.begin(), set.end());
      sets[slot] = store.impl().uniqueSet(merged);
    }
  }
  std::vector<const detail::AttrSetNode *> slots;
  slots.reserve(sets.size());
  for (AttrSet set : sets)
    slots.push_back(set.node_);
  return store.impl().uniqueList(slots);
}

unsigned AttributeList::slotCount() const { return node_ ? node_->count : 0; }

// An index past the end gives an empty set, which also covers the empty slots that uniqueList()
// cut off.
AttrSet AttributeList::slot(unsigned index) const {
  if (!node_ || index >= node_->count)
    return AttrSet();
  return AttrSet(node_->slots()[index]);
}

AttributeList AttributeList::add(AttributeStore &store, unsigned position,
                                 const AttrEntry *attribute) const {
  std::size_t slot = position == FunctionIndex ? 0 : std::size_t(position) + 1;
  std::vector<const detail::AttrSetNode *> slots;
  if (node_)
    slots.assign(node_->slots(), node_->slots() + node_->count);
  // The list may be shorter than the wanted slot, so it is filled up with empty ones. If the added
  // attribute is null, uniqueList() trims them again and an unchanged list comes back.
  if (slots.size() <= slot)
    slots.resize(slot + 1, nullptr);
  AttrSet updated = AttrSet(slots[slot]).add(store, attribute);
  slots[slot] = updated.node_;
  return store.impl().uniqueList(slots);
}

AttributeList AttributeList::add(AttributeStore &store, unsigned position,
                                 AttrKind kind) const {
  // An unknown kind yields a null attribute, so the result is a list with the same contents.
  return add(store, position, store.get(kind));
}

void AttributeList::dump(OutputStream &os) const {
  os << "AttributeList[\n";
  for (unsigned index = 0; index < slotCount(); ++index) {
    // Empty slots are skipped but still count: with sets for the function and the first argument
    // only, the output shows "function" and "arg(0)".
    AttrSet set = slot(index);
    if (set.empty())
      continue;
    os << "  { ";
    if (index == 0)
      os << "function";
    else if (index == 1)
      os << "return";
    else
      os << "arg(" << (index - 2) << ')';
    os << " => " << set.text() << " }\n";
  }
  os << "]\n";
}

std::string AttributeList::dumpText() const {
  std::string text;
  StringOutputStream os(text);
  dump(os);
  os.flush();
  return text;
}

} // namespace vexa
