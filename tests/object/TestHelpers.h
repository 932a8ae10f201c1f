// Shared helpers of the object reader tests.
#pragma once

#include "object/ObjectView.h"
#include "ObjectWalk.h"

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
// per-record queries give. Returns the symbol entries.
inline std::vector<SymbolEntry> expectEntriesMatchQueries(const ObjectView &view) {
  for (ObjectSection section : collect(view.sections())) {
    std::vector<ObjectRelocation> relocations = collect(view.relocations(section));
    std::size_t i = 0;
    for (const RelocationEntry &entry : view.relocationEntries(section)) {
      if (i == relocations.size()) {
        ADD_FAILURE() << "more relocation entries than relocations";
        break;
      }
      EXPECT_TRUE(relocationEntryMatches(view, entry, relocations[i])) << i;
      ++i;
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
    EXPECT_EQ(entry.handle, symbols[entries.size()]);
    EXPECT_TRUE(symbolEntryMatches(view, entry)) << entries.size();
    entries.push_back(entry);
  }
  EXPECT_EQ(entries.size(), symbols.size());
  return entries;
}

} // namespace vexa::test
