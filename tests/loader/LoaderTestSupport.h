// Shared helpers of the loader tests: reading fixtures, resolvers that
// answer from tables, and the protection the system reports for an address.
#pragma once

#include "loader/ObjectImage.h"
#include "loader/RuntimeDyld.h"
#include "support/DynamicLibrary.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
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

// "r-x", "r--", "rw-", ... for the page holding `address`, as the system
// reports it; "" when it knows no mapping there.
inline std::string protectionAt(std::uint64_t address) {
#ifdef _WIN32
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<void *>(std::uintptr_t(address)), &info,
                   sizeof info) == 0 ||
      info.State != MEM_COMMIT)
    return "";
  switch (info.Protect & 0xFF) {
  case PAGE_READONLY:
    return "r--";
  case PAGE_READWRITE:
    return "rw-";
  case PAGE_EXECUTE:
    return "--x";
  case PAGE_EXECUTE_READ:
    return "r-x";
  case PAGE_EXECUTE_READWRITE:
    return "rwx";
  case PAGE_NOACCESS:
    return "---";
  default:
    return "?";
  }
#else
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::uint64_t start = 0, end = 0;
    char permissions[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) != 3)
      continue;
    if (address >= start && address < end)
      return std::string(permissions, 3);
  }
  return "";
#endif
}

} // namespace vexa::test
