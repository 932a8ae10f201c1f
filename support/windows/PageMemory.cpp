// Page memory on Windows: VirtualAlloc, VirtualProtect and VirtualFree.
//
// VirtualAlloc at an address never replaces what is there: it fails with
// ERROR_INVALID_ADDRESS, which is exactly the "there or nowhere" placement.
// Below-2-GiB placement walks the free regions of the low address space
// with VirtualQuery. Large pages need the lock-memory privilege, which is
// enabled (once) when largePageSize() is first asked.
#include "support/PageMemory.h"

#include <windows.h>

#include <cstdint>

namespace vexa::sys {

namespace {

DWORD protectionOf(PageAccess access) {
  bool read = access & PageReadable;
  bool write = access & PageWritable;
  bool execute = access & PageExecutable;
  if (execute) {
    if (write)
      return PAGE_EXECUTE_READWRITE;
    return read ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
  }
  if (write)
    return PAGE_READWRITE;
  return read ? PAGE_READONLY : PAGE_NOACCESS;
}

constexpr std::uintptr_t TwoGiB = std::uintptr_t(1) << 31;

SYSTEM_INFO systemInfo() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info;
}

void *allocateOnce(void *at, std::size_t size, DWORD type, DWORD protection,
                   unsigned &errorNumber) {
  void *address = VirtualAlloc(at, size, type, protection);
  if (!address)
    errorNumber = unsigned(GetLastError());
  return address;
}

// The first free, granularity-aligned range of `size` bytes below 2 GiB.
void *allocateLow(std::size_t size, DWORD type, DWORD protection,
                  unsigned &errorNumber) {
  std::uintptr_t granularity = reservationGranularity();
  std::uintptr_t at = granularity;
  while (at < TwoGiB && size < TwoGiB - at) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(reinterpret_cast<void *>(at), &region, sizeof region) == 0)
      break;
    std::uintptr_t base = std::uintptr_t(region.BaseAddress);
    std::uintptr_t end = base + region.RegionSize;
    if (region.State == MEM_FREE) {
      std::uintptr_t start = (at + granularity - 1) & ~(granularity - 1);
      if (start < end && end - start >= size && start + size <= TwoGiB) {
        // Another thread may take the range first; then look further on.
        if (void *address = allocateOnce(reinterpret_cast<void *>(start), size,
                                         type, protection, errorNumber))
          return address;
      }
    }
    if (end <= at)
      break;
    at = end;
  }
  errorNumber = ERROR_NOT_ENOUGH_MEMORY;
  return nullptr;
}

void *allocateWith(std::size_t size, DWORD type, DWORD protection,
                   const PagePlacement &placement, unsigned &errorNumber) {
  if (placement.largePages)
    type |= MEM_LARGE_PAGES;
  if (placement.at) {
    if (placement.belowTwoGiB &&
        std::uintptr_t(placement.at) + size > TwoGiB) {
      errorNumber = ERROR_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
    return allocateOnce(placement.at, size, type, protection, errorNumber);
  }
  if (placement.belowTwoGiB)
    return allocateLow(size, type, protection, errorNumber);
  return allocateOnce(nullptr, size, type, protection, errorNumber);
}

// Large pages: the system's minimum size, once the process could enable
// the privilege that allocating them needs; 0 otherwise.
std::size_t queryLargePageSize() {
  SIZE_T minimum = GetLargePageMinimum();
  if (minimum == 0)
    return 0;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(),
                        TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
    return 0;
  std::size_t result = 0;
  TOKEN_PRIVILEGES privileges;
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueW(nullptr, L"SeLockMemoryPrivilege",
                            &privileges.Privileges[0].Luid) &&
      AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) &&
      GetLastError() == ERROR_SUCCESS)
    result = std::size_t(minimum);
  CloseHandle(token);
  return result;
}

} // namespace

std::size_t systemPageSize() {
  static const std::size_t size = systemInfo().dwPageSize;
  return size;
}

std::size_t reservationGranularity() {
  static const std::size_t granularity = [] {
    SYSTEM_INFO info = systemInfo();
    return std::size_t(info.dwAllocationGranularity > info.dwPageSize
                           ? info.dwAllocationGranularity
                           : info.dwPageSize);
  }();
  return granularity;
}

std::size_t largePageSize() {
  static const std::size_t size = queryLargePageSize();
  return size;
}

void *reservePages(std::size_t size, const PagePlacement &placement,
                   unsigned &errorNumber) {
  return allocateWith(size, MEM_RESERVE, PAGE_NOACCESS, placement, errorNumber);
}

bool commitPages(void *address, std::size_t size, PageAccess access,
                 unsigned &errorNumber) {
  return allocateOnce(address, size, MEM_COMMIT, protectionOf(access),
                      errorNumber) != nullptr;
}

void *allocatePages(std::size_t size, PageAccess access,
                    const PagePlacement &placement, unsigned &errorNumber) {
  return allocateWith(size, MEM_RESERVE | MEM_COMMIT, protectionOf(access),
                      placement, errorNumber);
}

void *allocateAlignedPages(std::size_t size, std::size_t alignment,
                           PageAccess access, unsigned &errorNumber) {
  if (alignment <= reservationGranularity())
    return allocatePages(size, access, {}, errorNumber);
  if (size > SIZE_MAX - alignment) {
    errorNumber = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  // A reservation is released only as a whole: find an aligned spot with a
  // larger reservation, give it back and take the spot itself. Another
  // thread may take it in between; then look again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    void *probe = VirtualAlloc(nullptr, size + alignment, MEM_RESERVE, PAGE_NOACCESS);
    if (!probe) {
      errorNumber = unsigned(GetLastError());
      return nullptr;
    }
    std::uintptr_t aligned =
        (std::uintptr_t(probe) + alignment - 1) & ~std::uintptr_t(alignment - 1);
    VirtualFree(probe, 0, MEM_RELEASE);
    if (void *address = VirtualAlloc(reinterpret_cast<void *>(aligned), size,
                                     MEM_RESERVE | MEM_COMMIT, protectionOf(access)))
      return address;
  }
  errorNumber = unsigned(GetLastError());
  return nullptr;
}

bool protectPages(void *address, std::size_t size, PageAccess access,
                  unsigned &errorNumber) {
  DWORD old;
  if (!VirtualProtect(address, size, protectionOf(access), &old)) {
    errorNumber = unsigned(GetLastError());
    return false;
  }
  return true;
}

bool releasePages(void *address, std::size_t, unsigned &errorNumber) {
  if (!VirtualFree(address, 0, MEM_RELEASE)) {
    errorNumber = unsigned(GetLastError());
    return false;
  }
  return true;
}

// Windows backs memory with large pages only when asked at allocation.
void adviseLargePages(void *, std::size_t) {}

// Committed pages are backed on first touch; there is no request that
// backs them for writing ahead of it.
void prefaultForWriting(void *, std::size_t) {}

void flushInstructionCache(const void *address, std::size_t size) {
  FlushInstructionCache(GetCurrentProcess(), address, size);
}

} // namespace vexa::sys
