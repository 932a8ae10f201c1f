#include "ir/Value.h"

#include "ir/AllocationInternal.h"
#include "ir/ContextStateInternal.h"
#include "ir/Function.h"
#include "ir/Type.h"
#include "ir/ValueName.h"
#include "support/Error.h"

#include <cstring>

namespace vexa {

// --- IrValue -------------------------------------------------------------------

IrContext &IrValue::context() const { return type_->context(); }

size_t IrValue::useCount() const {
  size_t count = 0;
  for (UseLink *use = useList_; use; use = use->next())
    ++count;
  return count;
}

IrValue::~IrValue() {
  if (hasName()) {
    // Values that live in a table have released their name already; what is
    // left here has no table to clean.
    NameEntry *entry = nameEntryOf(*this);
    ContextState &state = context().state();
    if (auto *bucket = state.valueNames.find(this))
      state.valueNames.erase(bucket);
    if (entry)
      NameEntry::destroy(entry);
  }
  // Uses that outlive the value would point at freed memory; empty them.
  while (UseLink *use = useList_) {
    use->removeFromList();
    use->value_ = nullptr;
    use->next_ = nullptr;
    use->prev_ = nullptr;
  }
}

void UseLink::set(IrValue *value) {
  if (value_)
    removeFromList();
  value_ = value;
  if (value)
    addToList(&value->useList_);
}

void IrValue::replaceUses(IrValue *replacement) {
  // Replacing a value by itself would move each use back to the head of the
  // same list forever.
  if (replacement == this)
    return;
  while (UseLink *use = useList_) {
    IrUser *user = use->user();
    if (user && user->isConstant() && !user->isGlobalValue()) {
      // Uniqued constants are immutable; no constant kind built here holds
      // operands, so one that does is a broken invariant, not input.
      fatalError("a uniqued constant cannot have its operands replaced");
    }
    use->set(replacement);
  }
  // No instruction kind that names incoming blocks exists yet, so a block
  // has no uses beyond its operand slots to update.
}

// --- IrUser --------------------------------------------------------------------

namespace {

// Operand slots are handed out empty and already owned, so a constructor may
// set operands right away.
template <class Link> void emptyLinks(Link *first, uint32_t count, IrUser *owner,
                                      void (*init)(Link *, IrUser *)) {
  for (uint32_t i = 0; i < count; ++i)
    init(first + i, owner);
}

// The count field holds 27 bits; a larger count would make the record and
// its allocation disagree about where the operands are.
void checkOperandCount(uint64_t count) {
  if (count > IrValue::MaxOperands)
    fatalError("too many operands for one user (at most 134217727)");
}

// Rounded so that the links and the record that follow stay 8-byte aligned.
uint64_t descriptorSize(uint32_t bytes) { return (uint64_t(bytes) + 7) & ~7ull; }

} // namespace

void IrUser::initLink(UseLink *link, IrUser *owner) {
  new (link) UseLink();
  link->owner_ = owner;
}

void *IrUser::allocateFixed(size_t recordSize, uint32_t operandCount) {
  checkOperandCount(operandCount);
  size_t linkBytes = sizeof(UseLink) * size_t(operandCount);
  char *memory =
      static_cast<char *>(detail::allocateOrDie(linkBytes + recordSize));
  auto *record = reinterpret_cast<IrUser *>(memory + linkBytes);
  emptyLinks(reinterpret_cast<UseLink *>(memory), operandCount, record,
             &IrUser::initLink);
  return record;
}

void *IrUser::allocateHungOff(size_t recordSize) {
  char *memory = static_cast<char *>(
      detail::allocateOrDie(sizeof(UseLink *) + recordSize));
  *reinterpret_cast<UseLink **>(memory) = nullptr;
  return memory + sizeof(UseLink *);
}

void *IrUser::allocateWithDescriptor(size_t recordSize, uint32_t operandCount,
                                     uint32_t descriptorBytes) {
  checkOperandCount(operandCount);
  uint64_t descriptor = descriptorSize(descriptorBytes);
  size_t linkBytes = sizeof(UseLink) * size_t(operandCount);
  size_t total = size_t(descriptor) + sizeof(uint64_t) + linkBytes + recordSize;
  char *memory = static_cast<char *>(detail::allocateOrDie(total));
  std::memset(memory, 0, size_t(descriptor));
  std::memcpy(memory + descriptor, &descriptor, sizeof(uint64_t));
  char *links = memory + descriptor + sizeof(uint64_t);
  auto *record = reinterpret_cast<IrUser *>(links + linkBytes);
  emptyLinks(reinterpret_cast<UseLink *>(links), operandCount, record,
             &IrUser::initLink);
  return record;
}

void IrUser::freeAllocation(void *start) { std::free(start); }

UseLink *IrUser::operandList() const {
  if (hasHungOffOperands())
    return hungOffSlot();
  return reinterpret_cast<UseLink *>(const_cast<IrUser *>(this)) -
         operandCount();
}

std::span<unsigned char> IrUser::descriptor() const {
  if (!hasDescriptor())
    return {};
  auto *links = reinterpret_cast<unsigned char *>(operandList());
  uint64_t size;
  std::memcpy(&size, links - sizeof(uint64_t), sizeof(uint64_t));
  return {links - sizeof(uint64_t) - size, size_t(size)};
}

void *IrUser::allocationStart() const {
  if (hasHungOffOperands())
    return reinterpret_cast<char *>(const_cast<IrUser *>(this)) -
           sizeof(UseLink *);
  if (hasDescriptor())
    return descriptor().data();
  return operandList();
}

IrUser::~IrUser() {
  UseLink *links = operandList();
  for (uint32_t i = 0, count = operandCount(); i < count; ++i)
    if (links[i].value_)
      links[i].removeFromList();
  if (hasHungOffOperands()) {
    std::free(links);
    hungOffSlot() = nullptr;
  }
}

void IrUser::resizeHungOffOperands(uint32_t count) {
  checkOperandCount(count);
  UseLink *old = hungOffSlot();
  uint32_t oldCount = operandCount();
  auto *links = static_cast<UseLink *>(
      detail::allocateOrDie(sizeof(UseLink) * size_t(count)));
  emptyLinks(links, count, this, &IrUser::initLink);
  for (uint32_t i = 0; i < oldCount; ++i) {
    UseLink &from = old[i];
    if (!from.value_)
      continue;
    if (i >= count) {
      from.removeFromList();
      continue;
    }
    // The new slot takes the old one's place in the value's use list.
    UseLink &to = links[i];
    to.value_ = from.value_;
    to.next_ = from.next_;
    to.prev_ = from.prev_;
    *to.prev_ = &to;
    if (to.next_)
      to.next_->prev_ = &to.next_;
  }
  std::free(old);
  hungOffSlot() = links;
  setOperandCountField(count);
}

void IrUser::dropAllReferences() {
  for (UseLink &use : operands())
    use.set(nullptr);
}

// --- Integer constants ------------------------------------------------------------

namespace detail {

IntegerKey::IntegerKey(uint32_t w, const uint64_t *ws) : width(w), words(ws) {
  uint64_t seed = w;
  for (uint32_t i = 0, n = (w + 63) / 64; i < n; ++i)
    seed = combineHash(seed, ws[i]);
  hash = hashWord(seed);
}

bool IntegerKey::matches(const IrConstantInt &constant) const {
  return constant.width() == width &&
         std::memcmp(constant.words(), words,
                     sizeof(uint64_t) * ((width + 63) / 64)) == 0;
}

} // namespace detail

IrConstantInt::IrConstantInt(IntTy *type, const uint64_t *words)
    : IrConstant(type, ValueKind::ConstantInt, 0), width_(type->width()) {
  if (width_ <= 64) {
    inline_ = words[0];
  } else {
    size_t bytes = sizeof(uint64_t) * wordCount();
    heap_ = static_cast<uint64_t *>(detail::allocateOrDie(bytes));
    std::memcpy(heap_, words, bytes);
  }
}

IrConstantInt::~IrConstantInt() {
  if (width_ > 64)
    std::free(heap_);
}

IntTy *IrConstantInt::integerType() const { return static_cast<IntTy *>(type()); }

int64_t IrConstantInt::signExtendedValue() const {
  uint64_t low = words()[0];
  if (width_ >= 64)
    return int64_t(low);
  unsigned shift = 64 - width_;
  return int64_t(low << shift) >> shift;
}

bool IrConstantInt::isZero() const {
  for (uint32_t i = 0; i < wordCount(); ++i)
    if (words()[i] != 0)
      return false;
  return true;
}

bool IrConstantInt::isOne() const {
  if (words()[0] != 1)
    return false;
  for (uint32_t i = 1; i < wordCount(); ++i)
    if (words()[i] != 0)
      return false;
  return true;
}

namespace {

IrConstantInt *uniqueInteger(IntTy *type, const uint64_t *words) {
  ContextState &state = stateOf(*type);
  detail::IntegerKey key(type->width(), words);
  auto [bucket, inserted] = state.integerConstants.insert(key);
  if (inserted) {
    bucket->object = IrUser::createFixed<IrConstantInt>(0, type, words);
    bucket->hash = key.hash;
  }
  return bucket->object;
}

void clearAboveWidth(uint64_t *words, uint32_t width) {
  uint32_t count = (width + 63) / 64;
  if (width % 64 != 0)
    words[count - 1] &= (uint64_t(1) << (width % 64)) - 1;
}

// Wide values are rare; small ones never touch the heap.
class WordBuffer {
public:
  explicit WordBuffer(uint32_t count)
      : words_(count <= 4 ? inline_
                          : static_cast<uint64_t *>(detail::allocateOrDie(
                                sizeof(uint64_t) * count))) {}
  ~WordBuffer() {
    if (words_ != inline_)
      std::free(words_);
  }
  WordBuffer(const WordBuffer &) = delete;
  WordBuffer &operator=(const WordBuffer &) = delete;
  uint64_t *get() { return words_; }

private:
  uint64_t inline_[4] = {};
  uint64_t *words_;
};

} // namespace

IrConstantInt *IrConstantInt::get(IntTy *type, uint64_t value, bool isSigned) {
  uint32_t width = type->width();
  if (width <= 64) {
    if (width < 64)
      value &= (uint64_t(1) << width) - 1;
    return uniqueInteger(type, &value);
  }
  uint32_t count = (width + 63) / 64;
  WordBuffer buffer(count);
  uint64_t *words = buffer.get();
  uint64_t fill = isSigned && int64_t(value) < 0 ? ~uint64_t(0) : 0;
  words[0] = value;
  for (uint32_t i = 1; i < count; ++i)
    words[i] = fill;
  clearAboveWidth(words, width);
  return uniqueInteger(type, words);
}

IrConstantInt *IrConstantInt::get(IntTy *type,
                                  std::span<const uint64_t> source) {
  uint32_t width = type->width();
  uint32_t count = (width + 63) / 64;
  WordBuffer buffer(count);
  uint64_t *words = buffer.get();
  for (uint32_t i = 0; i < count; ++i)
    words[i] = i < source.size() ? source[i] : 0;
  clearAboveWidth(words, width);
  return uniqueInteger(type, words);
}

// --- Global values and arguments ----------------------------------------------

IrGlobalValue::~IrGlobalValue() { releaseValueName(*this); }

void IrGlobalValue::recomputeIntrinsic() {
  std::string_view name = nameOf(*this);
  bool reserved = name.size() >= 5 && name.substr(0, 5) == "vexa.";
  globalBits_ = reserved ? (globalBits_ | ReservedNameBit)
                         : (globalBits_ & ~ReservedNameBit);
  // The intrinsic table of this system is empty, so no name matches one.
  intrinsic_ = 0;
}

IrArgument::~IrArgument() { releaseValueName(*this); }

} // namespace vexa
