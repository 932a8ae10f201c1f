// Shared helpers of the loader tests: reading fixtures, resolvers that
// answer from tables, and the protection the system reports for an address.
#pragma once

#include "loader/ObjectImage.h"
#include "loader/RuntimeDyld.h"
#include "support/DynamicLibrary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vexa::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes readBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text of a failure (consumed); "" for success.
inline std::string failureText(ErrorValue error) {
  return error ? describeError(std::move(error)) : std::string();
}
template <class T> std::string failureText(ValueOrError<T> &value) {
  return value ? std::string() : describeError(value.takeError());
}

// Answers names from a table, then from the images given, then (when asked)
// from the process; a name found nowhere fails the lookup as the process
// resolver does.
class TableResolver : public LoaderSymbolResolver {
public:
  std::map<std::string, std::uint64_t, std::less<>> table;
  std::vector<const ObjectImage *> images;
  bool process = false;
  bool zeroAllowed = false;
  // Every lookup, for tests that check what was asked.
  std::vector<LoaderNameSet> lookups;
  // Names ownedSubset leaves out (weak definitions the caller does not own).
  LoaderNameSet notOwned;

  void lookupNames(const LoaderNameSet &names, LookupContinuation done) override {
    lookups.push_back(names);
    LoaderSymbolMap answer;
    for (const std::string &name : names) {
      std::uint64_t address = find(name);
      if (address == 0 && !zeroAllowed && !table.count(name))
        return done(createMessageError("Symbol not found: " + name));
      answer.emplace(name, ResolvedSymbol{address, SymbolFlags(SymbolFlags::Exported)});
    }
    done(std::move(answer));
  }
  ValueOrError<LoaderNameSet> ownedSubset(const LoaderNameSet &names) override {
    LoaderNameSet owned;
    for (const std::string &name : names)
      if (!notOwned.count(name))
        owned.insert(name);
    return owned;
  }
  bool allowsZeroAddress() const override { return zeroAllowed; }

private:
  std::uint64_t find(const std::string &name) const {
    if (auto it = table.find(name); it != table.end())
      return it->second;
    for (const ObjectImage *image : images)
      if (std::optional<std::uint64_t> address = image->symbolAddress(name))
        return *address;
    if (process) {
      DynamicLibrary::openPermanent(nullptr);
      return std::uint64_t(reinterpret_cast<std::uintptr_t>(
          DynamicLibrary::searchForSymbol(name.c_str())));
    }
    return 0;
  }
};

// One object loaded through RuntimeDyld into a memory manager the caller
// owns, resolved with the resolver's table but not finalized, so that the
// bytes written can be read back and compared.
class RelocatedObject {
public:
  RelocatedObject(Bytes bytes, LoaderMemoryManager &memory)
      : bytes_(std::move(bytes)), dyld_(memory, resolver) {}

  // "" on success, else the failure's text.
  std::string load() {
    ValueOrError<std::unique_ptr<ObjectView>> view = openObjectView(BufferRef(bytes_));
    if (!view)
      return describeError(view.takeError());
    view_ = std::move(*view);
    record_ = dyld_.load(*view_);
    return dyld_.hasError() ? dyld_.errorText() : std::string();
  }
  // Applies every relocation; outside names get their value from the
  // resolver's table (0 for names it lacks).
  std::string resolve() {
    LoaderSymbolMap answer;
    for (const std::string &name : impl().externalNames())
      answer.emplace(name, ResolvedSymbol{resolver.table[name], {}});
    return failureText(impl().resolveRelocations(answer));
  }
  bool loadAndResolve() {
    std::string failure = load();
    if (failure.empty())
      failure = resolve();
    EXPECT_EQ(failure, "");
    return failure.empty();
  }

  RuntimeDyldImpl &impl() { return *dyld_.implementation(); }
  const ObjectView &view() const { return *view_; }
  const LoadedSection *find(std::string_view name) {
    for (const LoadedSection &s : impl().sections())
      if (s.name == name)
        return &s;
    return nullptr;
  }
  const LoadedSection &section(std::string_view name) {
    if (const LoadedSection *found = find(name))
      return *found;
    ADD_FAILURE() << "no section " << name;
    static LoadedSection none;
    return none;
  }
  bool hasSection(std::string_view name) { return find(name) != nullptr; }
  std::uint64_t address(std::string_view name) { return section(name).loadAddress; }
  Bytes bytes(std::string_view name, std::uint64_t offset, std::size_t count) {
    const LoadedSection &s = section(name);
    return Bytes(s.hostAddress + offset, s.hostAddress + offset + count);
  }
  // `width` bytes in this host's byte order.
  std::uint64_t read(std::string_view name, std::uint64_t offset, unsigned width) {
    std::uint64_t value = 0;
    std::memcpy(&value, section(name).hostAddress + offset, width);
    return value;
  }
  std::int64_t read32(std::string_view name, std::uint64_t offset) {
    return std::int32_t(std::uint32_t(read(name, offset, 4)));
  }
  std::uint64_t symbol(std::string_view name) {
    return dyld_.symbolTable().at(std::string(name)).address;
  }
  LoaderSymbolMap symbols() { return dyld_.symbolTable(); }
  void registerUnwind() { impl().registerUnwindInfo(); }

  TableResolver resolver;

private:
  Bytes bytes_;
  std::unique_ptr<ObjectView> view_;
  RuntimeDyld dyld_;
  std::unique_ptr<LoadedObjectRecord> record_;
};

// The section memory manager a SectionLoad owns: a base, so that it exists
// before the load refers to it.
struct OwnedSectionMemory {
  explicit OwnedSectionMemory(PageMapper *mapper) : memory(mapper) {}
  SectionMemoryManager memory;
};

// A RelocatedObject in a section memory manager of its own (`memory`).
class SectionLoad : public OwnedSectionMemory, public RelocatedObject {
public:
  explicit SectionLoad(Bytes bytes, PageMapper *mapper = nullptr)
      : OwnedSectionMemory(mapper), RelocatedObject(std::move(bytes), memory) {}
};

#ifndef _WIN32
// Places each section at the address given for its name, anything else at
// spare addresses from 0x11000000 up, so that relocated bytes can be
// compared with a linker's (or distances between sections chosen). Calls
// reach their targets directly unless stubs are allowed. Memory is never
// protected: nothing runs.
class FixedAddressMemory final : public LoaderMemoryManager {
public:
  std::map<std::string, std::uint64_t, std::less<>> addresses;

  ~FixedAddressMemory() override {
    for (auto [address, size] : mappings_)
      munmap(reinterpret_cast<void *>(address), size);
  }
  std::uint8_t *allocateCode(std::uint64_t size, std::uint32_t alignment,
                             std::uint32_t, std::string_view name) override {
    return allocate(size, alignment, name);
  }
  std::uint8_t *allocateData(std::uint64_t size, std::uint32_t alignment, std::uint32_t,
                             std::string_view name, bool) override {
    return allocate(size, alignment, name);
  }
  bool stubs = false;
  bool allowsStubs() const override { return stubs; }
  void registerUnwindFrames(std::uint8_t *, std::uint64_t, std::uint64_t) override {}
  void deregisterUnwindFrames() override {}
  bool finalizePermissions(std::string *) override { return false; }
  bool restrictToLowAddresses() override { return true; }

private:
  std::uint8_t *allocate(std::uint64_t size, std::uint32_t alignment,
                         std::string_view name) {
    std::uint64_t address;
    if (auto it = addresses.find(name); it != addresses.end()) {
      address = it->second;
    } else {
      address = spare_;
      spare_ += 0x100000;
    }
    if (alignment > 1 && address % alignment != 0) {
      ADD_FAILURE() << name << " at " << std::hex << address << " is not aligned";
      return nullptr;
    }
    std::uint64_t page = std::uint64_t(sysconf(_SC_PAGESIZE));
    std::uint64_t start = address & ~(page - 1);
    std::size_t length = std::size_t((address + size - start + page - 1) & ~(page - 1));
    void *mapped = mmap(reinterpret_cast<void *>(start), length, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (mapped == MAP_FAILED || std::uint64_t(std::uintptr_t(mapped)) != start) {
      if (mapped != MAP_FAILED)
        munmap(mapped, length);
      ADD_FAILURE() << "cannot map " << name << " at 0x" << std::hex << start;
      return nullptr;
    }
    mappings_.emplace_back(std::uintptr_t(start), length);
    return reinterpret_cast<std::uint8_t *>(std::uintptr_t(address));
  }

  std::uint64_t spare_ = 0x11000000;
  std::vector<std::pair<std::uintptr_t, std::size_t>> mappings_;
};
#endif

// The protection the system reports for a page: "r-x", "r--", "rw-", ...,
// or "" when it knows no mapping there. Compared with such a text.
//
// Under a user-mode emulator the maps file can show a page with the execute
// flag of the page before it: the emulator maps guest code without execute
// rights of its own, so the host merges it with the read-only data beside it
// and reports the merged range with the first page's flags. There the
// execute flag is unknown and left out of the comparison (executable code is
// checked by running it).
struct ShownProtection {
  std::string text;
  bool executeKnown = true;

  friend bool operator==(const ShownProtection &shown, const char *expected) {
    std::string wanted = expected;
    if (shown.executeKnown || shown.text.size() != 3 || wanted.size() != 3)
      return shown.text == wanted;
    return shown.text.compare(0, 2, wanted, 0, 2) == 0;
  }
  friend std::ostream &operator<<(std::ostream &os, const ShownProtection &shown) {
    return os << '"' << shown.text << '"'
              << (shown.executeKnown ? "" : " (execute flag unknown here)");
  }
};

#ifndef _WIN32
// The maps entry of the page holding `address`.
inline std::string mappedPermissions(std::uint64_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0;
    char permissions[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, permissions) != 3)
      continue;
    if (address >= start && address < end)
      return std::string(permissions, 3);
  }
  return "";
}

// Whether the maps file shows a read-execute page that follows a read-only
// one as executable (the emulators' merged view does not).
inline bool mapsShowExecute() {
  static const bool shown = [] {
    long page = sysconf(_SC_PAGESIZE);
    void *block = mmap(nullptr, std::size_t(2 * page), PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
      return true;
    auto *second = static_cast<std::uint8_t *>(block) + page;
    bool executable = mprotect(second, std::size_t(page), PROT_READ | PROT_EXEC) == 0 &&
                      mappedPermissions(std::uint64_t(std::uintptr_t(second))) == "r-x";
    munmap(block, std::size_t(2 * page));
    return executable;
  }();
  return shown;
}
#endif

inline ShownProtection protectionAt(std::uint64_t address) {
#ifdef _WIN32
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<void *>(std::uintptr_t(address)), &info,
                   sizeof info) == 0 ||
      info.State != MEM_COMMIT)
    return {""};
  switch (info.Protect & 0xFF) {
  case PAGE_READONLY:
    return {"r--"};
  case PAGE_READWRITE:
    return {"rw-"};
  case PAGE_EXECUTE:
    return {"--x"};
  case PAGE_EXECUTE_READ:
    return {"r-x"};
  case PAGE_EXECUTE_READWRITE:
    return {"rwx"};
  case PAGE_NOACCESS:
    return {"---"};
  default:
    return {"?"};
  }
#else
  return {mappedPermissions(address), mapsShowExecute()};
#endif
}

} // namespace vexa::test
