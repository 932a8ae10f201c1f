#include "jit/SymbolName.h"

#include "support/OutputStream.h"

#include <cstring>
#include <new>

namespace vexa::dud {

// --- PooledName ------------------------------------------------------------

std::string_view PooledName::text() const {
  if (!isReal())
    return {};
  const Header *entry = header();
  return std::string_view(reinterpret_cast<const char *>(entry + 1),
                          std::size_t(entry->length));
}

std::uint64_t PooledName::referenceCount() const {
  return isReal() ? header()->count.load(std::memory_order_relaxed) : 0;
}

// --- SymbolNamePool --------------------------------------------------------

namespace {
// A fast 64-bit hash of arbitrary bytes: eight bytes at a time through a
// multiply-xorshift mix. Only ever compared within one process.
std::uint64_t mix(std::uint64_t v) {
  v ^= v >> 32;
  v *= 0xd6e8feb86659fd93ull;
  v ^= v >> 32;
  return v;
}

std::uint64_t hashBytes(const char *bytes, std::size_t length) {
  const char *end = bytes + length;
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ (length * 0xc2b2ae3d27d4eb4full);
  while (end - bytes >= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    h = (h ^ mix(word)) * 0x9fb21c651e98df25ull;
    bytes += 8;
  }
  // The last few bytes are read with whole loads (overlapping what was
  // hashed already when possible) rather than assembled byte by byte, which
  // would stall on the store-to-load round trip.
  std::uint64_t tail = 0;
  if (length >= 8) {
    std::memcpy(&tail, end - 8, 8);
  } else if (length >= 4) {
    std::uint32_t first, last;
    std::memcpy(&first, bytes, 4);
    std::memcpy(&last, end - 4, 4);
    tail = (std::uint64_t(first) << 32) | last;
  } else if (length > 0) {
    tail = std::uint64_t(std::uint8_t(bytes[0])) |
           std::uint64_t(std::uint8_t(bytes[length / 2])) << 8 |
           std::uint64_t(std::uint8_t(end[-1])) << 16;
  }
  h = (h ^ mix(tail ^ 0xff51afd7ed558ccdull)) * 0x9fb21c651e98df25ull;
  return mix(h);
}
} // namespace

SymbolNamePool::~SymbolNamePool() {
  for (std::size_t i = 0; i < slotCount_; ++i)
    if (PooledName::Header *entry = slots_[i].entry) {
      entry->~Header();
      ::operator delete(entry);
    }
  delete[] slots_;
}

std::size_t SymbolNamePool::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_;
}

void SymbolNamePool::grow() {
  std::size_t count = slotCount_ ? slotCount_ * 2 : 256;
  Slot *slots = new Slot[count]();
  std::size_t mask = count - 1;
  for (std::size_t i = 0; i < slotCount_; ++i) {
    if (!slots_[i].entry)
      continue;
    std::size_t index = std::size_t(slots_[i].hash) & mask;
    while (slots[index].entry)
      index = (index + 1) & mask;
    slots[index] = slots_[i];
  }
  delete[] slots_;
  slots_ = slots;
  slotCount_ = count;
}

PooledName SymbolNamePool::intern(std::string_view text) {
  std::uint64_t hash = hashBytes(text.data(), text.size());
  std::lock_guard<std::mutex> guard(mutex_);
  // Linear probing over (hash, entry) slots: a mismatch is usually settled by
  // the stored hash without touching the entry. Nothing is ever removed, so
  // the first empty slot ends the search and is where a new name goes.
  if ((entries_ + 1) * 4 > slotCount_ * 3)
    grow();
  std::size_t mask = slotCount_ - 1;
  std::size_t index = std::size_t(hash) & mask;
  while (PooledName::Header *entry = slots_[index].entry) {
    if (slots_[index].hash == hash && entry->length == text.size() &&
        std::memcmp(entry + 1, text.data(), text.size()) == 0) {
      entry->count.fetch_add(1, std::memory_order_relaxed);
      return PooledName::fromMarker(reinterpret_cast<std::uintptr_t>(entry));
    }
    index = (index + 1) & mask;
  }
  void *block = ::operator new(sizeof(PooledName::Header) + text.size() + 1);
  auto *entry = ::new (block) PooledName::Header{text.size(), {1}};
  char *bytes = reinterpret_cast<char *>(entry + 1);
  if (!text.empty())
    std::memcpy(bytes, text.data(), text.size());
  bytes[text.size()] = '\0';
  slots_[index] = Slot{hash, entry};
  ++entries_;
  return PooledName::fromMarker(reinterpret_cast<std::uintptr_t>(entry));
}

// --- LookupList ------------------------------------------------------------

LookupList::LookupList(std::initializer_list<PooledName> names,
                       SymbolRequirement requirement) {
  pairs_.reserve(names.size());
  for (const PooledName &name : names)
    pairs_.emplace_back(name, requirement);
}

void LookupList::append(LookupList &other) {
  if (pairs_.empty()) {
    pairs_.swap(other.pairs_);
    return;
  }
  pairs_.reserve(pairs_.size() + other.pairs_.size());
  for (Pair &pair : other.pairs_)
    pairs_.push_back(std::move(pair));
  other.pairs_.clear();
}

NameList LookupList::names() const {
  NameList names;
  names.reserve(pairs_.size());
  for (const Pair &pair : pairs_)
    names.push_back(pair.first);
  return names;
}

// --- flagsForGlobal --------------------------------------------------------

SymbolFlags flagsForGlobal(const GlobalDescription &global) {
  SymbolFlags flags;
  switch (global.linkage) {
  case GlobalLinkage::WeakAny:
  case GlobalLinkage::WeakOdr:
  case GlobalLinkage::LinkOnceAny:
  case GlobalLinkage::LinkOnceOdr:
    flags.set(SymbolFlags::Weak);
    break;
  case GlobalLinkage::Common:
    flags.set(SymbolFlags::Common);
    break;
  default:
    break;
  }
  bool local = global.linkage == GlobalLinkage::Internal ||
               global.linkage == GlobalLinkage::Private;
  if (!local && global.visibility != GlobalVisibility::Hidden)
    flags.set(SymbolFlags::Exported);
  if (global.callable)
    flags.set(SymbolFlags::Callable);
  // Mach-O linker-private names ("\1l...") never leave their object.
  if (global.machOMangling && global.name.size() >= 2 &&
      global.name[0] == '\x01' && global.name[1] == 'l')
    flags.clear(SymbolFlags::Exported);
  return flags;
}

// --- Printing --------------------------------------------------------------

OutputStream &operator<<(OutputStream &os, const PooledName &name) {
  return os << name.text();
}

OutputStream &operator<<(OutputStream &os, const NameList &names) {
  os << '[';
  bool first = true;
  for (const PooledName &name : names) {
    if (!first)
      os << ',';
    first = false;
    os << ' ' << name;
  }
  return os << " ]";
}

OutputStream &operator<<(OutputStream &os, const NameSet &names) {
  os << '{';
  bool first = true;
  for (const PooledName &name : names) {
    if (!first)
      os << ',';
    first = false;
    os << ' ' << name;
  }
  return os << " }";
}

} // namespace vexa::dud
