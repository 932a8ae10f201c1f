// Page memory on Linux and other Unix systems: anonymous private mappings.
//
// A placement at an exact address uses MAP_FIXED_NOREPLACE, which fails
// (EEXIST) instead of replacing what is mapped there; kernels older than
// 4.17 take the flag as a plain hint and may map elsewhere, which is undone
// and reported as the same failure. Below-2-GiB placement uses MAP_32BIT
// where the system has it (x86-64), and otherwise probes exact addresses
// in the low range.
#include "support/PageMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace vexa::sys {

namespace {

int protectionOf(PageAccess access) {
  int protection = PROT_NONE;
  if (access & PageReadable)
    protection |= PROT_READ;
  if (access & PageWritable)
    protection |= PROT_WRITE;
  if (access & PageExecutable)
    protection |= PROT_EXEC;
  return protection;
}

constexpr std::uintptr_t TwoGiB = std::uintptr_t(1) << 31;

// One mmap at exactly `at`, or anywhere when `at` is null.
void *mapOnce(void *at, std::size_t size, int protection, int extraFlags,
              unsigned &errorNumber) {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | extraFlags;
  if (at)
    flags |= MAP_FIXED_NOREPLACE;
  void *address = mmap(at, size, protection, flags, -1, 0);
  if (address == MAP_FAILED) {
    errorNumber = unsigned(errno);
    return nullptr;
  }
  if (at && address != at) {
    // An old kernel treated the flag as a hint.
    munmap(address, size);
    errorNumber = EEXIST;
    return nullptr;
  }
  return address;
}

void *mapLow(std::size_t size, int protection, int extraFlags,
             unsigned &errorNumber) {
  if (size >= TwoGiB) {
    errorNumber = ENOMEM;
    return nullptr;
  }
#ifdef MAP_32BIT
  if (void *address = mapOnce(nullptr, size, protection, extraFlags | MAP_32BIT,
                              errorNumber)) {
    if (std::uintptr_t(address) + size <= TwoGiB)
      return address;
    munmap(address, size);
  }
#endif
  // Probe from 256 MiB upwards (below that sit the executable and heap of
  // non-position-independent programs) in steps of 16 MiB.
  constexpr std::uintptr_t step = std::uintptr_t(16) << 20;
  for (std::uintptr_t at = std::uintptr_t(256) << 20; at + size <= TwoGiB;
       at += step) {
    if (void *address = mapOnce(reinterpret_cast<void *>(at), size, protection,
                                extraFlags, errorNumber))
      return address;
  }
  errorNumber = ENOMEM;
  return nullptr;
}

void *mapPages(std::size_t size, int protection, const PagePlacement &placement,
               unsigned &errorNumber) {
  int extraFlags = 0;
#ifdef MAP_HUGETLB
  if (placement.largePages)
    extraFlags |= MAP_HUGETLB;
#endif
  if (placement.at) {
    if (placement.belowTwoGiB &&
        std::uintptr_t(placement.at) + size > TwoGiB) {
      errorNumber = ENOMEM;
      return nullptr;
    }
    return mapOnce(placement.at, size, protection, extraFlags, errorNumber);
  }
  if (placement.belowTwoGiB)
    return mapLow(size, protection, extraFlags, errorNumber);
  return mapOnce(nullptr, size, protection, extraFlags, errorNumber);
}

} // namespace

std::size_t systemPageSize() {
  static const std::size_t size = [] {
    long value = sysconf(_SC_PAGESIZE);
    return value > 0 ? std::size_t(value) : std::size_t(4096);
  }();
  return size;
}

std::size_t reservationGranularity() { return systemPageSize(); }

// Explicit large pages need pages the administrator set aside; ordinary
// processes get transparent ones through adviseLargePages instead.
std::size_t largePageSize() { return 0; }

void *reservePages(std::size_t size, const PagePlacement &placement,
                   unsigned &errorNumber) {
  return mapPages(size, PROT_NONE, placement, errorNumber);
}

bool commitPages(void *address, std::size_t size, PageAccess access,
                 unsigned &errorNumber) {
  return protectPages(address, size, access, errorNumber);
}

void *allocatePages(std::size_t size, PageAccess access,
                    const PagePlacement &placement, unsigned &errorNumber) {
  return mapPages(size, protectionOf(access), placement, errorNumber);
}

void *allocateAlignedPages(std::size_t size, std::size_t alignment,
                           PageAccess access, unsigned &errorNumber) {
  if (alignment <= systemPageSize())
    return allocatePages(size, access, {}, errorNumber);
  if (size > SIZE_MAX - alignment) {
    errorNumber = ENOMEM;
    return nullptr;
  }
  // Map more than needed, then give back the parts before and after the
  // aligned block.
  std::size_t mapped = size + alignment;
  void *address = mmap(nullptr, mapped, protectionOf(access),
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) {
    errorNumber = unsigned(errno);
    return nullptr;
  }
  std::uintptr_t start = std::uintptr_t(address);
  std::uintptr_t aligned = (start + alignment - 1) & ~std::uintptr_t(alignment - 1);
  if (aligned > start)
    munmap(address, aligned - start);
  std::uintptr_t end = start + mapped;
  if (end > aligned + size)
    munmap(reinterpret_cast<void *>(aligned + size), end - (aligned + size));
  return reinterpret_cast<void *>(aligned);
}

bool protectPages(void *address, std::size_t size, PageAccess access,
                  unsigned &errorNumber) {
  if (mprotect(address, size, protectionOf(access)) != 0) {
    errorNumber = unsigned(errno);
    return false;
  }
  return true;
}

bool releasePages(void *address, std::size_t size, unsigned &errorNumber) {
  if (munmap(address, size) != 0) {
    errorNumber = unsigned(errno);
    return false;
  }
  return true;
}

void adviseLargePages(void *address, std::size_t size) {
#ifdef MADV_HUGEPAGE
  (void)madvise(address, size, MADV_HUGEPAGE);
#else
  (void)address;
  (void)size;
#endif
}

void prefaultForWriting(void *address, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  // Kernels before 5.14 refuse the advice; after the first refusal it is
  // not asked again.
  static std::atomic<bool> unsupported{false};
  if (unsupported.load(std::memory_order_relaxed))
    return;
  std::uintptr_t page = systemPageSize();
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(address);
  std::uintptr_t end = start + size;
  if (end < start)
    return;
  start = (start + page - 1) & ~(page - 1);
  end &= ~(page - 1);
  if (end <= start)
    return;
  if (madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE) != 0 &&
      errno == EINVAL)
    unsupported.store(true, std::memory_order_relaxed);
#else
  (void)address;
  (void)size;
#endif
}

void flushInstructionCache(const void *address, std::size_t size) {
  char *start = static_cast<char *>(const_cast<void *>(address));
  __builtin___clear_cache(start, start + size);
}

} // namespace vexa::sys
