#include "jit/SymbolName.h"

#include "jit/PoolMemory.h"
#include "support/OutputStream.h"

#include <cstdint>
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
  for (char *chunk : chunks_)
    detail::freePoolBlock(chunk);
  detail::freePoolBlock(slots_);
}

std::size_t SymbolNamePool::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_;
}

void *SymbolNamePool::allocateEntry(std::size_t bytes, std::uint32_t &place) {
  constexpr std::size_t MaxChunks = (std::size_t(1) << (32 - OffsetBits)) - 1;
  constexpr std::size_t LargestChunk = std::size_t(OffsetMask + 1) * 8;
  static_assert(LargestChunk == detail::LargePoolBlock,
                "a standard chunk is one large block");
  auto newChunk = [&](std::size_t size) {
    if (chunks_.size() >= MaxChunks)
      fatalOutOfMemory("Allocation failed");
    auto *chunk = static_cast<char *>(detail::allocatePoolBlock(size));
    if (!chunk)
      fatalOutOfMemory("Allocation failed");
    chunks_.push_back(chunk);
    return chunk;
  };
  if (bytes > SIZE_MAX - 7)
    fatalOutOfMemory("Allocation failed");
  bytes = (bytes + 7) & ~std::size_t(7);
  // A long name gets a block of its own and leaves the current chunk's rest
  // for later names.
  if (bytes > LargestChunk / 4) {
    char *own = newChunk(bytes);
    place = std::uint32_t(chunks_.size()) << OffsetBits;
    return own;
  }
  if (bytes > chunkLeft_) {
    chunkFree_ = newChunk(nextChunkSize_);
    chunkLeft_ = nextChunkSize_;
    currentChunk_ = std::uint32_t(chunks_.size());
    if (nextChunkSize_ < LargestChunk)
      nextChunkSize_ *= 2;
  }
  // An entry that fits in one cache line does not straddle two, so finding
  // a name touches one line of its entry.
  std::size_t intoLine = std::size_t(chunkFree_ - chunks_[currentChunk_ - 1]) % 64;
  if (bytes <= 64 && intoLine + bytes > 64 && 64 - intoLine + bytes <= chunkLeft_) {
    chunkFree_ += 64 - intoLine;
    chunkLeft_ -= 64 - intoLine;
  }
  auto offset = std::size_t(chunkFree_ - chunks_[currentChunk_ - 1]);
  place = (currentChunk_ << OffsetBits) | std::uint32_t(offset / 8);
  void *entry = chunkFree_;
  chunkFree_ += bytes;
  chunkLeft_ -= bytes;
  return entry;
}

void SymbolNamePool::grow() {
  std::size_t count = slotCount_ ? slotCount_ * 2 : 256;
  if (std::uint64_t(count) > (std::uint64_t(1) << 32) || count > SIZE_MAX / sizeof(Slot))
    fatalOutOfMemory("Allocation failed");
  auto *slots = static_cast<Slot *>(detail::allocatePoolBlock(count * sizeof(Slot)));
  if (!slots)
    fatalOutOfMemory("Allocation failed");
  std::memset(static_cast<void *>(slots), 0, count * sizeof(Slot));
  std::size_t mask = count - 1;
  for (std::size_t i = 0; i < slotCount_; ++i) {
    if (!slots_[i].place)
      continue;
    std::size_t index = slots_[i].hash & mask;
    while (slots[index].place)
      index = (index + 1) & mask;
    slots[index] = slots_[i];
  }
  detail::freePoolBlock(slots_);
  slots_ = slots;
  slotCount_ = count;
}

PooledName SymbolNamePool::intern(std::string_view text) {
  auto hash = std::uint32_t(hashBytes(text.data(), text.size()));
  std::lock_guard<std::mutex> guard(mutex_);
  // Linear probing: a mismatch is almost always settled by the stored hash
  // without touching the entry, so finding an existing name reads one slot
  // and one entry. Nothing is ever removed, so the first empty slot ends
  // the search and is where a new name goes.
  if ((entries_ + 1) * 4 > slotCount_ * 3)
    grow();
  std::size_t mask = slotCount_ - 1;
  std::size_t index = hash & mask;
  for (;; index = (index + 1) & mask) {
    Slot slot = slots_[index];
    if (!slot.place)
      break;
    if (slot.hash != hash)
      continue;
    PooledName::Header *entry = entryAt(slot.place);
    // An empty view may have no data at all, and memcmp must not be given
    // a null pointer even for zero bytes.
    if (entry->length == text.size() &&
        (text.empty() ||
         std::memcmp(entry + 1, text.data(), text.size()) == 0)) {
      entry->count.fetch_add(1, std::memory_order_relaxed);
      return PooledName::fromMarker(reinterpret_cast<std::uintptr_t>(entry));
    }
  }
  std::uint32_t place = 0;
  void *block = allocateEntry(sizeof(PooledName::Header) + text.size() + 1, place);
  auto *entry = ::new (block) PooledName::Header{text.size(), {1}};
  char *bytes = reinterpret_cast<char *>(entry + 1);
  if (!text.empty())
    std::memcpy(bytes, text.data(), text.size());
  bytes[text.size()] = '\0';
  slots_[index] = Slot{hash, place};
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

namespace {
// Prints "<open> a, b <close>", or "<open> <close>" when empty.
template <class Names>
OutputStream &printNames(OutputStream &os, const Names &names, char open,
                         char close) {
  os << open;
  bool first = true;
  for (const PooledName &name : names) {
    if (!first)
      os << ',';
    first = false;
    os << ' ' << name;
  }
  return os << ' ' << close;
}
} // namespace

OutputStream &operator<<(OutputStream &os, const NameList &names) {
  return printNames(os, names, '[', ']');
}

OutputStream &operator<<(OutputStream &os, const NameSet &names) {
  return printNames(os, names, '{', '}');
}

} // namespace vexa::dud
