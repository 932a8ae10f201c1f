// Attributes of functions, calls, return values and arguments.
//
// An attribute is one fact or request ("noinline", "align 8", a string pair a
// front end chose). It comes in one of four forms: a plain kind, a kind with a
// 64-bit number, a key/value string pair, or a kind with a type. Attributes,
// the sorted sets of one position and the lists of sets of a whole function
// are immutable and uniqued per context, so equal things are the same object
// and compare by address. Everything lives in the context's AttributeStore
// and dies with it.
//
// Positions of an AttributeList, as callers number them: the function itself
// is all ones, the return value 0, argument i is i + 1. Internally the slot of
// a position is position + 1 (wrapping the function position to slot 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vexa {

class IrType;
class IrContext;
class OutputStream;

// The attribute vocabulary. 1..68 are plain kinds, 69..74 carry a type,
// 75..80 carry an integer. The numbers are fixed.
enum class AttrKind : std::uint32_t {
  None = 0,
  AlwaysInline = 1,
  ArgMemOnly = 2,
  Builtin = 3,
  CogMain = 4,
  CogText = 5,
  Cold = 6,
  Convergent = 7,
  DisableSanitizerInstrumentation = 8,
  Hot = 9,
  ImmArg = 10,
  InReg = 11,
  InaccessibleMemOnly = 12,
  InaccessibleMemOrArgMemOnly = 13,
  InlineHint = 14,
  JumpTable = 15,
  MinSize = 16,
  MustProgress = 17,
  Naked = 18,
  Nest = 19,
  NoAlias = 20,
  NoBuiltin = 21,
  NoCallback = 22,
  NoCapture = 23,
  NoCfCheck = 24,
  NoDuplicate = 25,
  NoFree = 26,
  NoImplicitFloat = 27,
  NoInline = 28,
  NoMerge = 29,
  NoProfile = 30,
  NoRecurse = 31,
  NoRedZone = 32,
  NoReturn = 33,
  NoSanitizeCoverage = 34,
  NoSync = 35,
  NoUndef = 36,
  NoUnwind = 37,
  NonLazyBind = 38,
  NonNull = 39,
  NullPointerIsValid = 40,
  OptForFuzzing = 41,
  OptSize = 42,
  OptNone = 43,
  ReadNone = 44,
  ReadOnly = 45,
  Returned = 46,
  ReturnsTwice = 47,
  SignExt = 48,
  SafeStack = 49,
  SanitizeAddress = 50,
  SanitizeHwAddress = 51,
  SanitizeMemTag = 52,
  SanitizeMemory = 53,
  SanitizeThread = 54,
  ShadowCallStack = 55,
  Speculatable = 56,
  SpeculativeLoadHardening = 57,
  StackProtect = 58,
  StackProtectReq = 59,
  StackProtectStrong = 60,
  StrictFp = 61,
  SwiftAsync = 62,
  SwiftError = 63,
  SwiftSelf = 64,
  UwTable = 65,
  WillReturn = 66,
  WriteOnly = 67,
  ZeroExt = 68,
  ByRef = 69,
  ByVal = 70,
  ElementType = 71,
  InAlloca = 72,
  Preallocated = 73,
  StructRet = 74,
  Alignment = 75,
  AllocSize = 76,
  Dereferenceable = 77,
  DereferenceableOrNull = 78,
  StackAlignment = 79,
  VScaleRange = 80,
};

inline constexpr std::uint32_t FirstTypeAttrKind = 69;
inline constexpr std::uint32_t FirstIntAttrKind = 75;
inline constexpr std::uint32_t LastAttrKind = 80;

// The kind whose name is exactly `name`; None for any other text.
AttrKind attrKindFromName(std::string_view name);
// The name of a kind; empty for None and numbers outside the vocabulary.
std::string_view attrKindName(AttrKind kind);

// The form codes of the four attribute records.
enum class AttrForm : std::uint8_t { Enum = 0, Integer = 1, String = 2, Type = 3 };

// "allocsize" and "vscale_range" pack two 32-bit numbers in their value, the
// first in the upper half. An "allocsize" lower half of all ones means that
// there is no second number.
std::uint64_t packAllocSize(std::uint32_t elementSizeArg,
                            std::optional<std::uint32_t> countArg);
std::uint64_t packVScaleRange(std::uint32_t minimum, std::uint32_t maximum);

// One uniqued attribute. Created only by AttributeStore.
class AttrEntry {
public:
  AttrEntry(const AttrEntry &) = delete;
  AttrEntry &operator=(const AttrEntry &) = delete;

  AttrForm form() const { return form_; }
  // The kind; None for the string form.
  AttrKind kind() const { return kind_; }
  bool isString() const { return form_ == AttrForm::String; }

  // The number of the integer form; 0 for the other forms.
  std::uint64_t intValue() const;
  // Key and value of the string form; empty for the other forms.
  std::string_view stringKey() const;
  std::string_view stringValue() const;
  // The type of the type form (may be null); null for the other forms.
  IrType *typeValue() const;

  // Unpacked numbers of "allocsize" and "vscale_range".
  std::uint32_t allocSizeElementArg() const;
  std::optional<std::uint32_t> allocSizeCountArg() const;
  std::uint32_t vscaleRangeMin() const;
  std::uint32_t vscaleRangeMax() const;

protected:
  AttrEntry(AttrForm form, AttrKind kind) : form_(form), kind_(kind) {}
  ~AttrEntry() = default;

private:
  AttrForm form_;
  AttrKind kind_;
};

// Writes the type of a type attribute; attributeText uses
// writeAttributeTypeText when none is given.
using TypeTextWriter = void (*)(OutputStream &os, const IrType *type);
// The IR text of a type ("i32", "ptr", "[4 x i8]", "%name", ...).
void writeAttributeTypeText(OutputStream &os, const IrType *type);

// The text of one attribute. `inGroup` selects the form used inside attribute
// groups ("align=8" rather than "align 8"). A null attribute gives "".
std::string attributeText(const AttrEntry *attribute, bool inGroup,
                          TypeTextWriter writeType = nullptr);
void writeAttribute(OutputStream &os, const AttrEntry *attribute, bool inGroup,
                    TypeTextWriter writeType = nullptr);

namespace detail {
struct AttrSetNode;
struct AttrListNode;
} // namespace detail

// The per-context uniquing storage of attributes, attribute sets and
// attribute lists. The context state holds one; everything it hands out lives
// until it is destroyed.
class AttributeStore {
public:
  AttributeStore();
  ~AttributeStore();
  AttributeStore(const AttributeStore &) = delete;
  AttributeStore &operator=(const AttributeStore &) = delete;

  // Enum form for value 0, integer form otherwise. Null for None or a number
  // outside the vocabulary.
  const AttrEntry *get(AttrKind kind, std::uint64_t value = 0);
  const AttrEntry *getString(std::string_view key, std::string_view value = {});
  const AttrEntry *getType(AttrKind kind, IrType *type);

  // How many distinct attributes, sets and lists exist (for tests and
  // statistics).
  std::size_t attributeCount() const;
  std::size_t setCount() const;
  std::size_t listCount() const;

  struct Impl;
  Impl &impl() { return *impl_; }

private:
  std::unique_ptr<Impl> impl_;
};

// The store of a context (held by its state).
AttributeStore &attributeStore(IrContext &context);

// Attribute get through the context.
const AttrEntry *getAttribute(IrContext &context, AttrKind kind,
                              std::uint64_t value = 0);
const AttrEntry *getStringAttribute(IrContext &context, std::string_view key,
                                    std::string_view value = {});
const AttrEntry *getTypeAttribute(IrContext &context, AttrKind kind,
                                  IrType *type);

// The attributes of one position, sorted: non-string attributes by kind
// number, equal kinds by value; then string attributes by key (byte order, a
// proper prefix first) and equal keys by value. A default AttrSet is empty.
class AttrSet {
public:
  AttrSet() = default;

  // Sorts a copy of `attributes` (exact duplicates are kept once) and returns
  // the uniqued set; the empty sequence gives the empty set.
  static AttrSet get(AttributeStore &store,
                     std::span<const AttrEntry *const> attributes);
  static AttrSet get(IrContext &context,
                     std::span<const AttrEntry *const> attributes);

  bool empty() const { return node_ == nullptr; }
  std::size_t size() const;
  const AttrEntry *const *begin() const;
  const AttrEntry *const *end() const;

  // The first attribute of that kind or key, or null.
  const AttrEntry *find(AttrKind kind) const;
  const AttrEntry *find(std::string_view key) const;
  bool has(AttrKind kind) const { return find(kind) != nullptr; }

  AttrSet add(AttributeStore &store, const AttrEntry *attribute) const;

  // The attributes' texts separated by blanks.
  std::string text(bool inGroup = false) const;

  friend bool operator==(AttrSet a, AttrSet b) { return a.node_ == b.node_; }

private:
  explicit AttrSet(const detail::AttrSetNode *node) : node_(node) {}
  friend struct AttributeStore::Impl;
  friend class AttributeList;
  const detail::AttrSetNode *node_ = nullptr;
};

// The attribute sets of one function or call. Empty trailing slots are not
// stored, and the empty list is the null list.
class AttributeList {
public:
  static constexpr unsigned FunctionIndex = ~0u;
  static constexpr unsigned ReturnIndex = 0;
  static constexpr unsigned FirstArgIndex = 1;

  AttributeList() = default;

  // Builds the uniqued list from (position, set) pairs. Pairs naming the same
  // position are merged.
  static AttributeList
  get(AttributeStore &store,
      std::span<const std::pair<unsigned, AttrSet>> positions);
  static AttributeList
  get(IrContext &context,
      std::span<const std::pair<unsigned, AttrSet>> positions);

  // This list with one more attribute at `position`.
  AttributeList add(AttributeStore &store, unsigned position,
                    const AttrEntry *attribute) const;
  AttributeList add(AttributeStore &store, unsigned position,
                    AttrKind kind) const;
  AttributeList add(IrContext &context, unsigned position,
                    AttrKind kind) const;

  bool empty() const { return node_ == nullptr; }
  // Stored slots: slot 0 is the function, 1 the return value, 2 + i argument i.
  unsigned slotCount() const;
  AttrSet slot(unsigned index) const;

  // The set of a position (empty when that slot is not stored).
  AttrSet at(unsigned position) const { return slot(position + 1); }
  AttrSet functionAttributes() const { return slot(0); }
  AttrSet returnAttributes() const { return slot(1); }
  AttrSet argumentAttributes(unsigned index) const { return slot(index + 2); }

  // "AttributeList[\n", one "  { <position> => <set> }\n" line per non-empty
  // slot, "]\n".
  void dump(OutputStream &os) const;
  std::string dumpText() const;

  friend bool operator==(AttributeList a, AttributeList b) {
    return a.node_ == b.node_;
  }

private:
  explicit AttributeList(const detail::AttrListNode *node) : node_(node) {}
  friend struct AttributeStore::Impl;
  const detail::AttrListNode *node_ = nullptr;
};

} // namespace vexa
