// The format-independent loader: what linkObjectIntoProcess calls when,
// how symbols, common blocks, weak definitions and unloaded sections are
// handled, reservation sizes, and the clean refusal of formats and
// architectures without a loader. Hand-made objects, never run.
#include "HandMadeElf.h"
#include "LoaderTestSupport.h"

#include "loader/ObjectImage.h"
#include "loader/SectionMemoryManager.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vexa {
namespace {

using namespace test;

constexpr std::uint32_t R_64 = 1;
constexpr std::uint32_t R_PC32 = 2;
constexpr std::uint32_t R_PLT32 = 4;
constexpr std::uint32_t R_GOTPCREL = 9;

// The outcome of one linkObjectIntoProcess.
struct Finished {
  int calls = 0;
  std::string failure;
  std::thread::id thread;
  bool hadRecord = false;
};

struct Link {
  explicit Link(Bytes bytes) : bytes(std::move(bytes)) {}

  // Runs linkObjectIntoProcess; `onLoaded` may replace the default (which
  // keeps the symbol table).
  void run(OnLoadedCallback onLoaded = nullptr, bool processAll = false) {
    ValueOrError<std::unique_ptr<ObjectView>> view = openObjectView(BufferRef(bytes));
    ASSERT_TRUE(view) << describeError(view.takeError());
    OwnedObject object;
    object.view = std::move(*view);
    if (!onLoaded)
      onLoaded = [this](const ObjectView &, const LoadedObjectRecord &record,
                        const LoaderSymbolMap &table) {
        symbols = table;
        for (const auto &[handle, id] : record.sectionIds()) {
          ValueOrError<std::string_view> name = handle.name();
          sectionAddresses[std::string(*name)] = record.sectionLoadAddress(handle);
        }
        return ErrorValue::success();
      };
    linkObjectIntoProcess(std::move(object), memory, resolver, processAll,
                          std::move(onLoaded),
                          [this](OwnedObject, std::unique_ptr<LoadedObjectRecord> record,
                                 ErrorValue error) {
                            ++finished.calls;
                            finished.hadRecord = record != nullptr;
                            finished.thread = std::this_thread::get_id();
                            finished.failure = failureText(std::move(error));
                          });
  }

  Bytes bytes;
  TableResolver resolver;
  SectionMemoryManager memory;
  Finished finished;
  LoaderSymbolMap symbols;
  std::map<std::string, std::uint64_t> sectionAddresses;
};

// ".text" calling "ext" and reading "data_symbol" of ".data".
Bytes callsOut() {
  return buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(16), 16, 0,
                    {{1, 2, R_PLT32, -4}, {8, 1, R_PC32, -4}}},
                   {".data", 1, SHF_ALLOC | SHF_WRITE, Bytes(8), 8}},
                  {{"data_symbol", globalObject, 2, 0, 4}, {"ext", globalFunction, 0}});
}

TEST(LinkObject, FinalizesAtOnceWhenNothingIsOutside) {
  Link link(buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(16), 16, 0, {{8, 1, R_PC32, -4}}},
                      {".data", 1, SHF_ALLOC | SHF_WRITE, Bytes(8), 8}},
                     {{"data_symbol", globalObject, 2, 0, 4}, {"f", globalFunction, 1, 0, 16}}));
  link.run();
  EXPECT_EQ(link.finished.calls, 1);
  EXPECT_EQ(link.finished.failure, "");
  EXPECT_TRUE(link.resolver.lookups.empty());
  EXPECT_EQ(link.symbols.at("f").flags,
            SymbolFlags(SymbolFlags::Exported | SymbolFlags::Callable));
  EXPECT_EQ(link.symbols.at("data_symbol").flags, SymbolFlags(SymbolFlags::Exported));
  EXPECT_EQ(protectionAt(link.symbols.at("f").address), "r-x");
}

TEST(LinkObject, OnLoadedFailureFinishesOnceWithIt) {
  Link link(callsOut());
  link.resolver.table["ext"] = 0x1000;
  link.run([](const ObjectView &, const LoadedObjectRecord &, const LoaderSymbolMap &) {
    return createMessageError("refused by on-loaded");
  });
  EXPECT_EQ(link.finished.calls, 1);
  EXPECT_EQ(link.finished.failure, "refused by on-loaded");
  EXPECT_TRUE(link.resolver.lookups.empty());
}

TEST(LinkObject, FailedLookupLeavesMemoryUnprotected) {
  Link link(callsOut());
  link.run();
  EXPECT_EQ(link.finished.calls, 1);
  EXPECT_EQ(link.finished.failure, "Symbol not found: ext");
  EXPECT_EQ(protectionAt(link.sectionAddresses.at(".text")), "rw-");
}

TEST(LinkObject, LoadFailureFinishesWithTheErrorText) {
  Link link(buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(4), 16, 0, {{2, 1, R_PC32, -4}}}},
                     {{"f", globalFunction, 1}}));
  link.run();
  EXPECT_EQ(link.finished.calls, 1);
  EXPECT_FALSE(link.finished.hadRecord);
  EXPECT_EQ(link.finished.failure,
            "relocation R_X86_64_PC32 at offset 0x2 of section '.text' lies outside the "
            "section (0x4 bytes)\n");
}

// Keeps the continuation and answers it later, on a thread of its own.
class LaterResolver : public TableResolver {
public:
  void lookupNames(const LoaderNameSet &names, LookupContinuation done) override {
    lookups.push_back(names);
    pending = std::move(done);
  }
  LookupContinuation pending;
};

TEST(LinkObject, FinishesOnTheThreadThatAnswers) {
  Link link(callsOut());
  LaterResolver later;
  later.table["ext"] = 0x1000;
  ValueOrError<std::unique_ptr<ObjectView>> view = openObjectView(BufferRef(link.bytes));
  ASSERT_TRUE(view);
  OwnedObject object;
  object.view = std::move(*view);
  Finished finished;
  linkObjectIntoProcess(std::move(object), link.memory, later, false, nullptr,
                        [&](OwnedObject, std::unique_ptr<LoadedObjectRecord>, ErrorValue error) {
                          ++finished.calls;
                          finished.thread = std::this_thread::get_id();
                          finished.failure = failureText(std::move(error));
                        });
  EXPECT_EQ(finished.calls, 0);
  ASSERT_TRUE(later.pending);
  std::thread::id answerer;
  std::thread thread([&] {
    answerer = std::this_thread::get_id();
    LoaderSymbolMap answer;
    answer.emplace("ext", ResolvedSymbol{0x1000, {}});
    later.pending(std::move(answer));
    // A second answer is ignored.
    later.pending(createMessageError("late"));
  });
  thread.join();
  EXPECT_EQ(finished.calls, 1);
  EXPECT_EQ(finished.failure, "");
  EXPECT_EQ(finished.thread, answerer);
}

TEST(LinkObject, AnAddressOfZeroIsRefusedUnlessAllowed) {
  Link refused(callsOut());
  refused.resolver.table["ext"] = 0;
  refused.run();
  EXPECT_EQ(refused.finished.failure,
            "Program used external function 'ext' which could not be resolved!");

  Link allowed(callsOut());
  allowed.resolver.table["ext"] = 0;
  allowed.resolver.zeroAllowed = true;
  allowed.run();
  EXPECT_EQ(allowed.finished.failure, "");
}

TEST(LinkObject, NamesTheClientHandlesAreLeftAlone) {
  Link link(buildElf({{".data", 1, SHF_ALLOC | SHF_WRITE, Bytes(16, 0xEE), 8, 0, {{0, 2, R_64, 0}}}},
                     {{"d", globalObject, 1, 0, 16}, {"ext", globalNoType, 0}}));
  link.resolver.table["ext"] = ~std::uint64_t(0);
  link.run();
  EXPECT_EQ(link.finished.failure, "");
  auto *data = reinterpret_cast<const std::uint8_t *>(std::uintptr_t(link.symbols.at("d").address));
  EXPECT_EQ(Bytes(data, data + 8), Bytes(8, 0xEE));
}

TEST(CommonLoad, CommonSymbolsShareOneAlignedBlock) {
  Link link(buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(4)}},
                     {{"small", globalCommon, SHN_COMMON, 4, 4},
                      {"wide", globalCommon, SHN_COMMON, 8, 8},
                      {"tiny", globalCommon, SHN_COMMON, 1, 1},
                      {"aligned", globalCommon, SHN_COMMON, 64, 8}}));
  link.run();
  ASSERT_EQ(link.finished.failure, "");
  std::uint64_t small = link.symbols.at("small").address;
  EXPECT_EQ(link.symbols.at("wide").address - small, 8u);
  EXPECT_EQ(link.symbols.at("tiny").address - small, 16u);
  // A later symbol needing more alignment than the first still gets it.
  EXPECT_EQ(link.symbols.at("aligned").address % 64, 0u);
  EXPECT_EQ(link.symbols.at("aligned").address - small, 64u);
  EXPECT_EQ(protectionAt(small), "rw-");
}

TEST(CommonLoad, WeakDefinitionsOnlyWhenTheCallerOwnsThem) {
  std::vector<HandSection> sections = {{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(16)}};
  std::vector<HandSymbol> symbols = {{"weak_one", weakFunction, 1, 0, 8},
                                     {"weak_two", weakFunction, 1, 8, 8}};
  Link link(buildElf(sections, symbols));
  link.resolver.notOwned = {"weak_two"};
  link.run();
  ASSERT_EQ(link.finished.failure, "");
  EXPECT_EQ(link.symbols.count("weak_one"), 1u);
  EXPECT_EQ(link.symbols.count("weak_two"), 0u);
  // What the object defines is its own: no longer weak.
  EXPECT_FALSE(link.symbols.at("weak_one").flags.has(SymbolFlags::Weak));
}

TEST(CommonLoad, SectionsOutsideExecutionAreRecordedButNotLoaded) {
  Bytes object = buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(16)},
                           {".debug_info", 1, 0, Bytes(16), 1, 0, {{0, 1, R_64, 0}}},
                           {".comment", 1, 0, Bytes(8), 1}},
                          {{"f", globalFunction, 1, 0, 16}});
  Link plain(object);
  plain.run();
  ASSERT_EQ(plain.finished.failure, "");
  EXPECT_EQ(plain.sectionAddresses.at(".debug_info"), 0u);
  EXPECT_EQ(plain.sectionAddresses.count(".comment"), 0u);

  Link all(object);
  all.run(nullptr, true);
  ASSERT_EQ(all.finished.failure, "");
  EXPECT_EQ(all.sectionAddresses.count(".comment"), 1u);
  EXPECT_EQ(all.sectionAddresses.at(".comment"), 0u);
}

TEST(CommonLoad, FirstEhFrameIsRegisteredWithItsTerminator) {
  Bytes object = buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(16)},
                           {".eh_frame", 1, SHF_ALLOC, Bytes(12), 8},
                           {".eh_frame", 1, SHF_ALLOC, Bytes(12), 8}},
                          {{"f", globalFunction, 1, 0, 16},
                           {"frames", globalObject, 2, 0, 0},
                           {"more", globalObject, 3, 0, 0}});
  Link link(object);
  link.run();
  ASSERT_EQ(link.finished.failure, "");
  ASSERT_EQ(link.memory.registeredFrames().size(), 1u);
  EXPECT_EQ(link.memory.registeredFrames()[0].second, 12u + 4);
  link.memory.deregisterUnwindFrames();
  EXPECT_TRUE(link.memory.registeredFrames().empty());
}

TEST(CommonLoad, StubNotifierHearsOfEveryStub) {
  Bytes bytes = callsOut();
  ValueOrError<std::unique_ptr<ObjectView>> view =
      openObjectView(BufferRef(bytes.data(), bytes.size(), "calls-out.o"));
  ASSERT_TRUE(view);
  SectionMemoryManager memory;
  TableResolver resolver;
  RuntimeDyld loader(memory, resolver);
  std::vector<std::string> heard;
  loader.setStubNotifier([&](std::string_view buffer, std::string_view section,
                             std::string_view symbol, std::uint32_t, std::uint64_t offset) {
    heard.push_back(std::string(buffer) + " " + std::string(section) + " " +
                    std::string(symbol) + " " + std::to_string(offset));
  });
  ASSERT_TRUE(loader.load(**view));
  EXPECT_EQ(heard, (std::vector<std::string>{"calls-out.o .text ext 16"}));
}

// Two objects of one shape (a .text with one function, then a .data whose
// relocations `relocations` name it), the first defining "first_target" at
// .text + 4, the second "second_target" at + 8, loaded one after the other
// through one loader and resolved; `check(data, target)` then gets each
// object's .data and function addresses.
template <class Check>
void loadTwoThroughOneLoader(const std::vector<HandRelocation> &relocations, Check &&check) {
  auto object = [&](const char *name, std::uint64_t at) {
    return buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(16), 16},
                     {".data", 1, SHF_ALLOC | SHF_WRITE, Bytes(16), 8, 0, relocations}},
                    {{name, globalFunction, 1, at, 4}});
  };
  Bytes bytes[2] = {object("first_target", 4), object("second_target", 8)};
  std::unique_ptr<ObjectView> views[2];
  for (int i = 0; i < 2; ++i) {
    ValueOrError<std::unique_ptr<ObjectView>> view = openObjectView(BufferRef(bytes[i]));
    ASSERT_TRUE(view) << describeError(view.takeError());
    views[i] = std::move(*view);
  }
  SectionMemoryManager memory;
  TableResolver resolver;
  RuntimeDyld loader(memory, resolver);
  std::unique_ptr<LoadedObjectRecord> records[2];
  for (int i = 0; i < 2; ++i) {
    records[i] = loader.load(*views[i]);
    ASSERT_TRUE(records[i]) << loader.errorText();
  }
  ASSERT_FALSE(loader.implementation()->resolveRelocations(LoaderSymbolMap()));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "first" : "second");
    std::uint64_t text = 0, data = 0;
    for (const ObjectSection &section : views[i]->sections()) {
      ValueOrError<std::string_view> name = section.name();
      if (name && *name == ".text")
        text = records[i]->sectionLoadAddress(section);
      if (name && *name == ".data")
        data = records[i]->sectionLoadAddress(section);
    }
    ASSERT_NE(text, 0u);
    ASSERT_NE(data, 0u);
    check(data, text + (i == 0 ? 4 : 8));
  }
}

// One loader may take several objects; each object's relocations reach
// that object's own symbols, even when the objects are shaped alike (same
// symbol table index and count) and the second one's names are new.
TEST(CommonLoad, ObjectsLoadedOneAfterAnotherKeepTheirOwnTargets) {
  for (std::uint32_t type : {R_64, R_PC32}) {
    SCOPED_TRACE(type);
    loadTwoThroughOneLoader({{0, 1, type, 0}}, [&](std::uint64_t data, std::uint64_t target) {
      std::uint64_t written = 0;
      std::memcpy(&written, reinterpret_cast<const void *>(data), type == R_64 ? 8 : 4);
      if (type == R_64)
        EXPECT_EQ(written, target);
      else
        EXPECT_EQ(std::int32_t(written), std::int32_t(std::int64_t(target - data)));
    });
  }
}

// Values relative to the GOT (large code model) use the GOT of their own
// object when one loader holds several: each object's GOTPC64 tells where
// its GOT lies, and its GOTOFF64 must be its symbol's distance from there.
TEST(CommonLoad, EachObjectsGotRelativeValuesUseItsOwnGot) {
  constexpr std::uint32_t R_GOTOFF64 = 25, R_GOTPC64 = 29;
  std::vector<std::uint64_t> gots;
  loadTwoThroughOneLoader({{0, 0, R_GOTPC64, 0}, {8, 1, R_GOTOFF64, 0}},
                          [&](std::uint64_t data, std::uint64_t target) {
                            std::uint64_t toGot = 0, fromGot = 0;
                            std::memcpy(&toGot, reinterpret_cast<const void *>(data), 8);
                            std::memcpy(&fromGot, reinterpret_cast<const void *>(data + 8), 8);
                            std::uint64_t got = data + toGot;
                            EXPECT_EQ(fromGot, target - got);
                            gots.push_back(got);
                          });
  ASSERT_EQ(gots.size(), 2u);
  EXPECT_NE(gots[0], gots[1]);
}

// Records the reservation it is asked for; allocates nothing itself.
class ReservingManager final : public SectionMemoryManager {
public:
  bool wantsReservation() const override { return true; }
  ErrorValue reserveSpace(std::uint64_t code, std::uint32_t codeAlignment, std::uint64_t readOnly,
                          std::uint32_t readOnlyAlignment, std::uint64_t readWrite,
                          std::uint32_t readWriteAlignment) override {
    sizes = {code, codeAlignment, readOnly, readOnlyAlignment, readWrite, readWriteAlignment};
    return ErrorValue::success();
  }
  std::vector<std::uint64_t> sizes;
};

TEST(CommonLoad, ReservationCoversSectionsStubsGotAndCommons) {
  Bytes object = buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(32), 16, 0,
                            {{1, 3, R_PLT32, -4}, {8, 3, R_GOTPCREL, -4}}},
                           {".rodata", 1, SHF_ALLOC, Bytes(10), 8},
                           {".data", 1, SHF_ALLOC | SHF_WRITE, Bytes(24), 8}},
                          {{"c", globalCommon, SHN_COMMON, 4, 12},
                           {"f", globalFunction, 1, 0, 32},
                           {"ext", globalFunction, 0}});
  ValueOrError<std::unique_ptr<ObjectView>> view = openObjectView(BufferRef(object));
  ASSERT_TRUE(view);
  ReservingManager memory;
  TableResolver resolver;
  RuntimeDyld loader(memory, resolver);
  ASSERT_TRUE(loader.load(**view)) << loader.errorText();
  // Code: 32 bytes and a 6-byte stub for the call, rounded up to 16.
  // Read-only: 10 rounded to 8. Read-write: the data, two GOT entries (the
  // stub's and the GOT load's) and the 12-byte common block.
  EXPECT_EQ(memory.sizes,
            (std::vector<std::uint64_t>{48, 16, 16, 8, 24 + 16 + 16, 8}));
}

TEST(CreateLoader, FormatsAndArchitecturesWithoutALoaderAreRefused) {
  ElfFile riscv;
  riscv.machine = 243;
  riscv.sections = {{".text", 1, 0x6, 0, 0, 0, 4, 0, Bytes(4), 0}};
  Bytes object = riscv.build().bytes;
  ValueOrError<std::unique_ptr<ObjectView>> view = openObjectView(BufferRef(object));
  ASSERT_TRUE(view);
  SectionMemoryManager memory;
  TableResolver resolver;
  RuntimeDyld loader(memory, resolver);
  EXPECT_EQ(loader.load(**view), nullptr);
  EXPECT_TRUE(loader.hasError());
  EXPECT_EQ(loader.errorText(), "Loading ELF objects for riscv64 is not supported\n");
}

TEST(StoredRelocations, EveryRelocationComesBackWholeAndInOrder) {
  // Most fit the compact form; each of these stretches it, or does not fit,
  // in one field.
  auto plain = [](std::uint32_t n) {
    StoredRelocation r;
    r.offset = n * 8;
    r.addend = -std::int64_t(n);
    r.symbolOffset = 0;
    r.sectionId = n % 7;
    r.type = n % 5;
    r.target = n;
    r.size = 0;
    r.pcRelative = false;
    r.thumbTarget = false;
    return r;
  };
  auto odd = [&](std::uint32_t n) {
    StoredRelocation r = plain(n);
    switch (n % 9) {
    case 0: r.offset = 0x100000000 + n; break;
    case 1: r.addend = std::int64_t(INT32_MAX) + 1; break;
    case 2: r.addend = std::int64_t(INT32_MIN) - 1; break;
    case 3: r.symbolOffset = 0x500000001; break;
    case 4: r.type = 0x1FF; break;
    case 5: r.sectionId = 1u << 19; break;
    case 6: r.size = 3; break;
    case 7: r.pcRelative = true; break;
    default: r.thumbTarget = true; break;
    }
    return r;
  };
  auto same = [](const StoredRelocation &a, const StoredRelocation &b) {
    return a.offset == b.offset && a.addend == b.addend && a.symbolOffset == b.symbolOffset &&
           a.sectionId == b.sectionId && a.type == b.type && a.target == b.target &&
           a.size == b.size && a.pcRelative == b.pcRelative && a.thumbTarget == b.thumbTarget;
  };
  // Enough for several blocks, with odd ones among them.
  std::vector<StoredRelocation> expected;
  for (std::uint32_t n = 0; n < 70000; ++n)
    expected.push_back(n % 13 == 0 ? odd(n) : plain(n));
  StoredRelocationList list;
  EXPECT_TRUE(list.empty());
  for (const StoredRelocation &r : expected)
    list.push_back(r);
  EXPECT_EQ(list.size(), expected.size());

  std::size_t at = 0;
  bool matches = true;
  ASSERT_FALSE(list.forEach([&](const StoredRelocation &r) {
    matches = matches && at < expected.size() && same(r, expected[at]);
    ++at;
    return ErrorValue::success();
  }));
  EXPECT_TRUE(matches);
  EXPECT_EQ(at, expected.size());
  at = 0;
  ASSERT_FALSE(list.forEachBlock([&](std::span<const StoredRelocation> block) {
    for (const StoredRelocation &r : block) {
      matches = matches && at < expected.size() && same(r, expected[at]);
      ++at;
    }
    return ErrorValue::success();
  }));
  EXPECT_TRUE(matches);
  EXPECT_EQ(at, expected.size());

  // A failure stops the walk where it is answered.
  std::size_t visited = 0;
  ErrorValue stopped = list.forEach([&](const StoredRelocation &) {
    return ++visited == 1000 ? loaderError("stop") : ErrorValue::success();
  });
  EXPECT_EQ(failureText(std::move(stopped)), "stop");
  EXPECT_EQ(visited, 1000u);

  // Cleared, it starts over.
  list.clear();
  EXPECT_TRUE(list.empty());
  list.push_back(odd(4));
  list.push_back(plain(1));
  std::vector<StoredRelocation> again;
  ASSERT_FALSE(list.forEach([&](const StoredRelocation &r) {
    again.push_back(r);
    return ErrorValue::success();
  }));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_TRUE(same(again[0], odd(4)));
  EXPECT_TRUE(same(again[1], plain(1)));
}

TEST(NameMaps, NamesMovedToNewStorageAreFoundByTheirText) {
  std::string storage = "alphabetagamma";
  LoaderNameMap<std::uint32_t> map;
  map.insert(std::string_view(storage).substr(0, 5), 1);
  map.insert(std::string_view(storage).substr(5, 4), 2);
  map.insert(std::string_view(storage).substr(9, 5), 3);
  map.insert(std::string_view(storage).substr(0, 0), 4);
  ASSERT_EQ(map.nameBytes(), storage.size());
  std::string moved(map.nameBytes(), '\0');
  map.moveNamesTo(moved.data());
  // The old storage may go away now.
  std::fill(storage.begin(), storage.end(), 'x');
  const std::pair<const char *, std::uint32_t> expected[] = {
      {"alpha", 1}, {"beta", 2}, {"gamma", 3}, {"", 4}};
  for (const auto &[name, value] : expected) {
    SCOPED_TRACE(name);
    const std::uint32_t *found = map.find(name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, value);
  }
  EXPECT_EQ(map.find("xxxxx"), nullptr);
  map.forEach([&](std::string_view name, const std::uint32_t &) {
    EXPECT_TRUE(name.empty() || (name.data() >= moved.data() &&
                                 name.data() + name.size() <= moved.data() + moved.size()));
  });
}

TEST(NameMaps, GrowThroughManyNamesAndMove) {
  // Far past the first storage of both the entries and the hash table, and
  // past the size where they get pages of their own.
  constexpr std::uint32_t count = 20000;
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < count; ++i)
    names.push_back("name_" + std::to_string(i * 7919u % 100003u));
  LoaderNameMap<std::uint32_t> map;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto [value, inserted] = map.insert(names[i], i);
    ASSERT_TRUE(inserted) << names[i];
    EXPECT_EQ(*value, i);
  }
  // A name again: the entry it has, unchanged.
  auto [again, insertedAgain] = map.insert(names[123], 999999);
  EXPECT_FALSE(insertedAgain);
  EXPECT_EQ(*again, 123u);
  map.insertAbsent("absent_one", LoaderNameMap<std::uint32_t>::hashOf("absent_one"), count);
  EXPECT_EQ(map.size(), count + 1);

  std::size_t bytes = 0;
  for (const std::string &name : names)
    bytes += name.size();
  EXPECT_EQ(map.nameBytes(), bytes + std::string_view("absent_one").size());
  // Visits come in the order the names were added.
  std::uint32_t next = 0;
  map.forEach([&](std::string_view name, const std::uint32_t &value) {
    if (next < count)
      EXPECT_EQ(name, names[next]);
    else
      EXPECT_EQ(name, "absent_one");
    EXPECT_EQ(value, next);
    ++next;
  });
  EXPECT_EQ(next, count + 1);

  // Moved, the map keeps every name; the one it left is empty and usable.
  LoaderNameMap<std::uint32_t> moved(std::move(map));
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.find(names[0]), nullptr);
  map.insert("fresh", 1);
  ASSERT_NE(map.find("fresh"), nullptr);
  LoaderNameMap<std::uint32_t> assigned;
  assigned.insert("replaced", 5);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.find("replaced"), nullptr);
  for (std::uint32_t i = 0; i < count; i += 997) {
    const std::uint32_t *found =
        assigned.findHashed(names[i], LoaderNameMap<std::uint32_t>::hashOf(names[i]));
    ASSERT_NE(found, nullptr) << names[i];
    EXPECT_EQ(*found, i);
  }
  ASSERT_NE(assigned.find("absent_one"), nullptr);
  EXPECT_EQ(*assigned.find("absent_one"), count);
  EXPECT_EQ(assigned.find("name_x"), nullptr);
}

TEST(ObjectImages, SymbolsOutliveTheObjectsBytes) {
  // Symbols in two sections and an absolute one; a relocation reaches one.
  Bytes bytes = buildElf({{".text", 1, SHF_ALLOC | SHF_EXEC, Bytes(32), 16, 0,
                           {{8, 2, R_64, 4}}},
                          {".data", 1, SHF_ALLOC | SHF_WRITE, Bytes(16), 8}},
                         {{"code_start", globalFunction, 1, 0},
                          {"data_symbol", globalObject, 2, 8, 4},
                          {"code_later", globalFunction, 1, 16},
                          {"absolute_value", globalNoType, SHN_ABS, 0x1234}});
  TableResolver resolver;
  ObjectImageOptions options;
  options.resolver = &resolver;
  ValueOrError<std::unique_ptr<ObjectImage>> image =
      ObjectImage::load(BufferRef(bytes.data(), bytes.size()), options);
  ASSERT_TRUE(image) << failureText(image);
  std::memset(bytes.data(), 0xCC, bytes.size());
  bytes = Bytes();

  std::optional<std::uint64_t> text = (*image)->sectionAddress(".text");
  std::optional<std::uint64_t> data = (*image)->sectionAddress(".data");
  ASSERT_TRUE(text && data);
  const std::pair<const char *, std::uint64_t> expected[] = {{"code_start", *text},
                                                             {"code_later", *text + 16},
                                                             {"data_symbol", *data + 8},
                                                             {"absolute_value", 0x1234}};
  std::map<std::string, std::uint64_t> visited;
  (*image)->forEachSymbol([&](std::string_view name, const ResolvedSymbol &symbol) {
    visited[std::string(name)] = symbol.address;
  });
  for (const auto &[name, address] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ((*image)->symbolAddress(name), std::optional<std::uint64_t>(address));
    EXPECT_EQ(visited[name], address);
  }
  EXPECT_EQ((*image)->symbolAddress("missing"), std::nullopt);
  std::uint64_t written;
  std::memcpy(&written, reinterpret_cast<const void *>(*text + 8), 8);
  EXPECT_EQ(written, *data + 8 + 4);
}

} // namespace
} // namespace vexa
