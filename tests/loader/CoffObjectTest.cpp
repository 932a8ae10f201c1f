// Real MinGW-w64 objects of every flag set processed by the COFF loader on
// every platform: loaded, relocated against outside names that lie farAddress from
// the loaded code, and finalized, but never run (the Windows build runs
// them in CoffExecutionTest). What they must show: no outside name needs to
// be within 2 GiB, every function-table record reaches the system's table,
// and unwind data holds no stub.
#include "HandMadeCoff.h"

#include "object/CoffObjectView.h"

#include <gtest/gtest.h>

#include <set>

namespace vexa {
namespace {

using namespace test;

const char *const sets[] = {"o2", "o0", "o2-sections"};
const char *const stems[] = {"basic",      "peer_a",        "peer_b",       "exceptions",
                             "coff_imports", "coff_inline_a", "coff_inline_b"};

std::string fixturePath(const char *set, const char *stem) {
  return std::string(VEXA_COFF_FIXTURES) + "/" + set + "/" + stem + ".o";
}

// The records of every ".pdata" section of the object.
std::uint64_t functionRecords(const Bytes &bytes) {
  ValueOrError<std::unique_ptr<ObjectView>> view = openObjectView(BufferRef(bytes));
  EXPECT_TRUE(view);
  if (!view)
    return 0;
  std::uint64_t records = 0;
  for (const ObjectSection &section : (*view)->sections()) {
    ValueOrError<std::string_view> name = section.name();
    if (name && name->substr(0, 6) == ".pdata")
      records += section.size() / 12;
  }
  return records;
}

// Functions farAddress above anything loaded: only stubs, import slots and
// ".refptr" cells can reach them. Variables nearAddress the code, since C++ code
// reads type information pc-relative (as if it were linked into the
// program).
void answerFarAndNear(CoffLoad &load, const Bytes &bytes) {
  ValueOrError<std::unique_ptr<ObjectView>> view = openObjectView(BufferRef(bytes));
  ASSERT_TRUE(view);
  const CoffObjectView &coff = static_cast<const CoffObjectView &>(**view);
  std::set<std::string, std::less<>> functions;
  for (const ObjectSymbol &symbol : coff.symbols()) {
    ValueOrError<std::string_view> name = symbol.name();
    if (name && ((coff.symbolType(symbol) >> 4) & 3) == 2)
      functions.emplace(*name);
  }
  std::uint64_t farAddress = std::uint64_t(0x7FF0) << 32;
  std::uint64_t nearAddress = 0;
  for (const LoadedSection &section : load.impl().sections())
    if (section.isLoaded())
      nearAddress = section.loadAddress + 0x10000;
  for (const std::string &name : load.impl().externalNames())
    load.resolver.table[name] = functions.count(name) ? farAddress += 0x1000 : nearAddress += 0x100;
}

TEST(CoffRealObjects, LoadWithOutsideFunctionsFarAway) {
  for (const char *set : sets) {
    for (const char *stem : stems) {
      SCOPED_TRACE(fixturePath(set, stem));
      Bytes bytes = readBytes(fixturePath(set, stem));
      ASSERT_FALSE(bytes.empty());
      CoffLoad load(bytes);
      ASSERT_EQ(load.load(), "");
      answerFarAndNear(load, bytes);
      ASSERT_EQ(load.resolve(), "");
      load.registerUnwind();

      std::uint64_t registered = 0;
      for (const HostMemoryManager::FunctionTable &table :
           load.memory.registeredFunctionTables())
        registered += table.records.size() / 3;
      EXPECT_EQ(registered, functionRecords(bytes));
      EXPECT_TRUE(load.memory.registeredFrames().empty());
      for (const LoadedSection &section : load.impl().sections()) {
        if (section.name.substr(0, 6) == ".xdata") {
          EXPECT_EQ(section.stubOffset, section.size) << section.name;
        }
      }
    }
  }
}

TEST(CoffRealObjects, CallsIntoTheCRuntimeGoThroughStubsAndImportSlots) {
  Bytes bytes = readBytes(fixturePath("o2", "coff_imports"));
  ASSERT_FALSE(bytes.empty());
  CoffLoad load(bytes);
  ASSERT_EQ(load.load(), "");
  // "__imp_" names are asked for without their prefix.
  EXPECT_EQ(load.impl().externalNames(),
            (LoaderNameSet{"GetCurrentProcessId", "_fmode", "lstrlenA", "strlen"}));
  std::uint64_t farAddress = std::uint64_t(0x7FF0) << 32;
  for (const std::string &name : load.impl().externalNames())
    load.resolver.table[name] = farAddress += 0x1000;
  ASSERT_EQ(load.resolve(), "");
  // Four import slots after the code, holding the four addresses; the
  // pointer in .data holds the function's own address.
  const LoadedSection &text = load.section(".text");
  EXPECT_EQ(text.stubOffset - test::alignTo(text.size, 8), 4u * 8);
  EXPECT_EQ(load.read(".data", 0, 8), load.resolver.table["GetCurrentProcessId"]);
}

} // namespace
} // namespace vexa
