// Shared helpers of the object reader tests.
#pragma once

#include "object/ObjectView.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::test {

// The text and code of a failure (consumed); "" and code 0 for success.
struct FailureFacts {
  std::string text;
  int code = 0;
  bool objectCategory = false;
};

inline FailureFacts facts(ErrorValue error) {
  FailureFacts result;
  if (!error)
    return result;
  ErrorCode code = error.payload()->toErrorCode();
  result.code = code.value();
  result.objectCategory = &code.category() == &objectErrorCategory();
  result.text = describeError(std::move(error));
  return result;
}

template <class T> FailureFacts facts(ValueOrError<T> value) {
  if (value)
    return {};
  return facts(value.takeError());
}

inline std::string truncatedText() {
  return "The end of the file was unexpectedly encountered";
}
inline std::string malformedText() {
  return "Invalid data was encountered while parsing the file";
}

// Walks stop at a known count: a record stride that misses the end handle
// fails the test at once instead of walking on for ever.
constexpr std::size_t walkLimit = 1 << 16;

// The handles of a range, at most `limit` of them (a failure beyond).
template <class Range>
auto collect(const Range &range, std::size_t limit = walkLimit) {
  std::vector<std::decay_t<decltype(*range.begin())>> handles;
  for (auto it = range.begin(); it != range.end(); ++it) {
    if (handles.size() == limit) {
      ADD_FAILURE() << "walk did not end within " << limit << " records";
      break;
    }
    handles.push_back(*it);
  }
  return handles;
}

template <class Range> std::size_t countOf(const Range &range) {
  return collect(range).size();
}

// The decoded entries of every relocation and symbol give what the
// per-record queries give, a failed query being marked in its entry. Returns
// the symbol entries.
inline std::vector<SymbolEntry> expectEntriesMatchQueries(const ObjectView &view) {
  for (ObjectSection section : collect(view.sections())) {
    std::vector<ObjectRelocation> relocations = collect(view.relocations(section));
    std::size_t i = 0;
    for (const RelocationEntry &entry : view.relocationEntries(section)) {
      if (i == relocations.size()) {
        ADD_FAILURE() << "more relocation entries than relocations";
        break;
      }
      ObjectRelocation r = relocations[i++];
      EXPECT_EQ(entry.handle, r);
      EXPECT_EQ(entry.offset, view.relocationOffset(r));
      EXPECT_EQ(entry.type, view.relocationType(r));
      EXPECT_EQ(entry.symbol, view.relocationSymbol(r));
    }
    EXPECT_EQ(i, relocations.size());
  }
  std::vector<ObjectSymbol> symbols = collect(view.symbols());
  std::vector<SymbolEntry> entries;
  for (const SymbolEntry &entry : view.symbolEntries()) {
    if (entries.size() == symbols.size()) {
      ADD_FAILURE() << "more symbol entries than symbols";
      break;
    }
    ObjectSymbol symbol = symbols[entries.size()];
    SCOPED_TRACE(entries.size());
    EXPECT_EQ(entry.handle, symbol);
    auto name = view.symbolName(symbol);
    EXPECT_EQ(bool(name), !(entry.failed & SymbolEntry::NameFailed));
    if (name) {
      EXPECT_EQ(*name, entry.name);
    }
    auto flags = view.symbolFlags(symbol);
    EXPECT_EQ(bool(flags), !(entry.failed & SymbolEntry::FlagsFailed));
    if (flags) {
      EXPECT_EQ(std::uint32_t(*flags), std::uint32_t(entry.flags));
    }
    auto address = view.symbolAddress(symbol);
    EXPECT_EQ(bool(address), !(entry.failed & SymbolEntry::AddressFailed));
    if (address) {
      EXPECT_EQ(*address, entry.address);
    }
    auto section = view.symbolSection(symbol);
    EXPECT_EQ(bool(section), !(entry.failed & SymbolEntry::SectionFailed));
    if (section) {
      EXPECT_EQ(*section, entry.section);
    }
    if (!name)
      discardError(name.takeError());
    if (!flags)
      discardError(flags.takeError());
    if (!address)
      discardError(address.takeError());
    if (!section)
      discardError(section.takeError());
    entries.push_back(entry);
  }
  EXPECT_EQ(entries.size(), symbols.size());
  return entries;
}

} // namespace vexa::test
