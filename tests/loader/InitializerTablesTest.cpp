// The merge of constructor and destructor tables across objects: priority
// first, then link order; old-style lists reversed on the way in; tables
// that run backwards; list markers skipped. Entries are small numbers in
// host arrays standing for the functions' addresses. (Which section names
// go where is checked end to end by the vexarun corpus against real links.)
#include "loader/InitializerTables.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

using Entries = std::vector<std::uintptr_t>;

InitializerSection section(InitializerTable table, std::uint64_t key, std::uint64_t link,
                           const Entries &entries, bool reversed = false) {
  InitializerSection s;
  s.table = table;
  s.sortKey = key;
  s.linkOrder = link;
  s.reversed = reversed;
  s.address = std::uint64_t(reinterpret_cast<std::uintptr_t>(entries.data()));
  s.size = entries.size() * sizeof(std::uintptr_t);
  s.entrySize = sizeof(std::uintptr_t);
  return s;
}

TEST(InitializerTables, MergedInTheOrderTheyRun) {
  // Two objects (link order 0 and 1), as the ELF and MinGW runtimes lay out
  // their tables; 65536 is the key of the plain sections.
  Entries a101{101}, a300{300}, aPlain{1000}, aCtors{1001, 1002};
  Entries b101{111}, b200{200}, bPlain{2000, 2001}, bCtors{2002};
  Entries markers{0, 7, ~std::uintptr_t(0)};
  struct Case {
    const char *what;
    InitializerTable table;
    std::vector<InitializerSection> sections;
    Entries expected;
  };
  std::vector<Case> cases = {
      {"ELF constructors: priority, then link order, plain ones last",
       InitializerTable::Init,
       {section(InitializerTable::Init, 300, 0, a300), section(InitializerTable::Init, 101, 0, a101),
        section(InitializerTable::Init, 65536, 0, aPlain),
        section(InitializerTable::Init, 200, 1, b200), section(InitializerTable::Init, 101, 1, b101),
        section(InitializerTable::Init, 65536, 1, bPlain)},
       {101, 111, 200, 300, 1000, 2000, 2001}},
      {"ELF old-style lists join the array reversed",
       InitializerTable::Init,
       {section(InitializerTable::Init, 65536, 0, aPlain),
        section(InitializerTable::Init, 65536, 0, aCtors, /*reversed=*/true)},
       {1000, 1002, 1001}},
      {"ELF destructors run backwards",
       InitializerTable::Fini,
       {section(InitializerTable::Fini, 101, 0, a101), section(InitializerTable::Fini, 65536, 0, aPlain),
        section(InitializerTable::Fini, 65536, 1, bPlain)},
       {2001, 2000, 1000, 101}},
      {"MinGW constructor list runs backwards: numbered after plain, by name",
       InitializerTable::Ctors,
       {section(InitializerTable::Ctors, 1 + 65434, 0, a101), section(InitializerTable::Ctors, 0, 0, aCtors),
        section(InitializerTable::Ctors, 0, 1, bCtors), section(InitializerTable::Ctors, 1 + 65335, 1, b200)},
       {101, 200, 2002, 1002, 1001}},
      {"MinGW destructor list runs forwards", InitializerTable::Dtors,
       {section(InitializerTable::Dtors, 1 + 65434, 0, a101), section(InitializerTable::Dtors, 0, 1, bPlain)},
       {2000, 2001, 101}},
      {"markers skipped, other tables ignored", InitializerTable::CppInit,
       {section(InitializerTable::CppInit, 5, 0, markers), section(InitializerTable::Term, 5, 0, a101)},
       {7}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(initializerFunctions(c.table, c.sections), c.expected);
  }
}

TEST(InitializerTables, EntriesOfAnotherAddressSizeAreNotRead) {
  Entries entries{5};
  // Entries of the other common address size than the process's own.
  InitializerSection foreign = section(InitializerTable::Init, 0, 0, entries);
  foreign.entrySize = sizeof(std::uintptr_t) == 8 ? 4 : 8;
  EXPECT_TRUE(initializerFunctions(InitializerTable::Init, {foreign}).empty());
  // A size that is no multiple of the entry size reads the whole entries.
  InitializerSection ragged = section(InitializerTable::Init, 0, 0, entries);
  ragged.size += 3;
  EXPECT_EQ(initializerFunctions(InitializerTable::Init, {ragged}), Entries{5});
}

} // namespace
} // namespace vexa
