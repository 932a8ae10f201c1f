// What the loader benchmarks share: reading an object file, and a resolver
// that answers the outside names of the benchmark's objects from a table
// built once (every name an address in this program's own data, within
// reach of 32-bit references from loaded code).
#pragma once

#include "loader/ObjectImage.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace loader_bench {

using Bytes = std::vector<std::uint8_t>;

// The whole file in one read (empty when it cannot be read), as a loader
// reading an object from disk would.
inline Bytes readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in)
    return {};
  std::streamoff size = in.tellg();
  if (size <= 0)
    return {};
  Bytes bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char *>(bytes.data()), size))
    return {};
  return bytes;
}

template <class T> T fieldAt(const Bytes &bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// Names the table does not hold go to `fallback`, or fail without one.
class TableResolver final : public vexa::LoaderSymbolResolver {
public:
  explicit TableResolver(vexa::LoaderSymbolResolver *fallback = nullptr) : fallback_(fallback) {}

  // Gives every outside name of `object` an address.
  void addNamesOf(const Bytes &object) {
    std::unique_ptr<vexa::ObjectView> view =
        std::move(*vexa::openObjectView(vexa::BufferRef(object.data(), object.size())));
    for (const vexa::ObjectSymbol &symbol : view->symbols()) {
      vexa::ValueOrError<vexa::ObjectSymbolFlags> flags = symbol.flags();
      vexa::ValueOrError<std::string_view> name = symbol.name();
      if (!flags || !name) {
        vexa::discardError(flags.takeError());
        vexa::discardError(name.takeError());
        continue;
      }
      if (!vexa::hasFlag(*flags, vexa::ObjectSymbolFlags::Undefined) || name->empty() ||
          table_.count(*name))
        continue;
      const std::string &kept = names_.emplace_back(*name);
      table_.emplace(kept, std::uint64_t(reinterpret_cast<std::uintptr_t>(
                               &targets_[next_++ % std::size(targets_)])));
    }
  }
  void lookupNames(const vexa::LoaderNameSet &names, vexa::LookupContinuation done) override {
    vexa::LoaderSymbolMap answer;
    for (const std::string &name : names) {
      auto found = table_.find(name);
      if (found == table_.end()) {
        if (fallback_)
          return fallback_->lookupNames(names, std::move(done));
        return done(vexa::createMessageError("Symbol not found: " + name));
      }
      // The names come in order: each answer goes at the end.
      answer.emplace_hint(answer.end(), name, vexa::ResolvedSymbol{found->second, {}});
    }
    done(std::move(answer));
  }
  // The loader's names as they come, answered from the table.
  void lookupNameList(std::span<const std::string_view> names,
                      vexa::NameListContinuation done) override {
    std::vector<vexa::ResolvedSymbol> answer(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto found = table_.find(names[i]);
      if (found == table_.end()) {
        if (fallback_)
          return fallback_->lookupNameList(names, std::move(done));
        return done(vexa::createMessageError("Symbol not found: " + std::string(names[i])));
      }
      answer[i].address = found->second;
    }
    done(std::move(answer));
  }
  vexa::ValueOrError<vexa::LoaderNameSet> ownedSubset(const vexa::LoaderNameSet &names) override {
    return names;
  }
  const std::unordered_map<std::string_view, std::uint64_t> &table() const { return table_; }

private:
  vexa::LoaderSymbolResolver *fallback_;
  static inline std::uint64_t targets_[4096];
  std::size_t next_ = 0;
  std::deque<std::string> names_;
  std::unordered_map<std::string_view, std::uint64_t> table_;
};

} // namespace loader_bench
