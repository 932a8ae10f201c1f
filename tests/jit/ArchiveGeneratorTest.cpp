// The archive generator: members are added on demand, each once, through
// the object layer; import members resolve through the DLL (here a short
// import object naming the C library) without adding anything. The object
// layer is a recording stand-in that defines a member's global symbols at
// made-up addresses, so the lookups show which members came in and when.
#include "JitTestSupport.h"

#include "jit/ArchiveGenerator.h"
#include "support/DynamicLibrary.h"
#include "tests/object/ArchiveBytes.h"

#include <gtest/gtest.h>

#include <fstream>

#ifndef VEXA_ARCHIVE_FIXTURES
#error "VEXA_ARCHIVE_FIXTURES names the folder of the archives made at build time"
#endif

using namespace vexa;
using namespace vexa::dud;
using namespace vexa::dud::testing;
using namespace vexa::test::archive;

namespace {

// Links nothing: each object handed in is parsed for its symbols, and these become absolute
// definitions at once. A lookup that pulls in a member can therefore be answered without any
// object being loaded or run.
class RecordingLayer final : public ObjectLayer {
public:
  using ObjectLayer::ObjectLayer;
  using ObjectLayer::addObject;

  // addObject below defines the symbols directly and leaves nothing to materialize later, so the
  // tests do not count on this step. If it is reached, it fails the symbols instead of inventing
  // addresses.
  void materializeObject(std::unique_ptr<MaterializationResponsibility> r,
                         std::unique_ptr<ObjectBuffer>) override {
    r->failAll();
  }
  ErrorValue addObject(TrackerRef tracker, std::unique_ptr<ObjectBuffer> object) override {
    // Recorded before parsing, so an object that turns out to be unreadable still shows up as
    // having been handed to the layer.
    added.push_back(object->identifier());
    VEXA_TRY_ASSIGN(std::unique_ptr<ObjectView> view, openObjectView(object->ref()));
    // Addresses grow with the number of names collected so far: a member with two globals gets
    // 0x1000 and 0x1001. The map is new for each call, so the next member starts at 0x1000 again
    // and addresses are distinct only within one member.
    ResolvedMap symbols;
    for (const vexa::SymbolEntry &symbol : view->symbolEntries())
      if (hasFlag(symbol.flags, ObjectSymbolFlags::Global) &&
          !hasFlag(symbol.flags, ObjectSymbolFlags::Undefined))
        symbols.tryEmplace(session().intern(symbol.name),
                           ResolvedSymbol{0x1000 + symbols.size(), SymbolFlags(SymbolFlags::Exported)});
    // The caller's tracker is passed on, so the definitions belong to it just as a loaded object's
    // would.
    return tracker->library().defineAbsolute(std::move(symbols), tracker);
  }

  // Identifiers in call order, in the form "archive(member)" that the tests compare with.
  std::vector<std::string> added;
};

// The buffer is identified by the bare file name without its folder, which is why expected texts
// read "elf-indexed.a(alpha.o)" wherever the fixtures were built. A file that can't be opened
// gives no bytes and so trips the expectation.
std::unique_ptr<ObjectBuffer> fileBuffer(const std::string &name) {
  std::ifstream in(std::string(VEXA_ARCHIVE_FIXTURES) + "/" + name, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. Stream buffer iterators also skip no whitespace, so the bytes arrive unchanged.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty()) << name << " was not built";
  return std::make_unique<ObjectBuffer>(std::move(bytes), name);
}

class ArchiveGeneratorTest : public ::testing::Test {
protected:
  void SetUp() override {
    session = makeSession();
    main = *session->createLibrary("main");
    layer = std::make_unique<RecordingLayer>(*session);
  }
  // An ErrorValue is true when it holds a failure, so EXPECT_FALSE here means that closing
  // succeeded. It runs while the layer and the library still exist.
  void TearDown() override { EXPECT_FALSE(session->closeSession()); }

  // The library takes a shared generator, so the unique one is converted first. The returned
  // reference stays usable because main keeps its own share.
  ArchiveGenerator &attach(std::unique_ptr<ObjectBuffer> archive) {
    auto generator = ArchiveGenerator::create(*layer, std::move(archive));
    EXPECT_TRUE(bool(generator)) << describeError(generator.takeError());
    std::shared_ptr<ArchiveGenerator> shared(std::move(*generator));
    main->attachGenerator(shared);
    return *shared;
  }
  // AllSymbols keeps export flags out of the result. Names are added with the default requirement,
  // under which a single missing name fails the whole lookup.
  ValueOrError<ResolvedMap> lookup(std::initializer_list<const char *> names) {
    LookupList list;
    for (const char *name : names)
      list.add(session->intern(name));
    return session->lookup(SearchOrder{{main, LibraryMatch::AllSymbols}}, std::move(list));
  }

  // Declared first and so destroyed last: the layer keeps a reference to the session.
  std::unique_ptr<JitSession> session;
  LibraryRef main;
  std::unique_ptr<RecordingLayer> layer;
};

// The same archive indexed by ar (ELF members) and indexed from its
// members (COFF members, no index in the file).
class ArchiveGeneratorFiles : public ArchiveGeneratorTest,
                              public ::testing::WithParamInterface<const char *> {};

TEST_P(ArchiveGeneratorFiles, MembersComeInWhenANameOfTheirsIsWanted) {
  std::string file = GetParam();
  ArchiveGenerator &generator = attach(fileBuffer(file));
  std::vector<std::string> pulled;
  generator.setMemberAdded([&](const ObjectBuffer &member, const PooledName &wanted) {
    pulled.push_back(member.identifier() + " for " + wanted.str());
  });

  ASSERT_TRUE(bool(lookup({"beta"})));
  // Checked before the next lookup, because the callback stays installed and would append the
  // alpha member to the list.
  EXPECT_EQ(pulled,
            (std::vector<std::string>{file + "(beta_with_a_long_member_name.o) for beta"}));
  // Both names of one member in one lookup: the member comes in once.
  ASSERT_TRUE(bool(lookup({"alpha", "alpha_count"})));
  // A name of a member already added is found without the generator.
  ASSERT_TRUE(bool(lookup({"beta"})));
  // The order is that of demand, beta first.
  EXPECT_EQ(layer->added, (std::vector<std::string>{file + "(beta_with_a_long_member_name.o)",
                                                    file + "(alpha.o)"}));
  // Counts members, not names: beta, alpha and alpha_count were asked for, but the last two share
  // a member.
  EXPECT_EQ(generator.membersAdded(), 2u);
  // gamma.o was never wanted.
  EXPECT_FALSE(main->symbolInfo(session->intern("gamma_uses_hidden")));
}

// The parameter is both the file to open and the prefix of each expected identifier.
INSTANTIATE_TEST_SUITE_P(Archives, ArchiveGeneratorFiles,
                         ::testing::Values("elf-indexed.a", "coff-unindexed.a"));

TEST_F(ArchiveGeneratorTest, NamesNoMemberDefinesStayMissing) {
  attach(fileBuffer("elf-indexed.a"));
  ValueOrError<ResolvedMap> result = lookup({"gamma_hidden"});
  ASSERT_FALSE(bool(result));
  // The generator leaves a name it can't supply alone, so the failure is the session's own text
  // and not one about the archive.
  EXPECT_EQ(describeError(result.takeError()), "Symbols not found: [ gamma_hidden ]");
  EXPECT_TRUE(layer->added.empty());
}

TEST_F(ArchiveGeneratorTest, AFailedMemberCheckFailsTheLookup) {
  ArchiveGenerator &generator = attach(fileBuffer("elf-indexed.a"));
  // The check has to run before the object reaches the layer. RecordingLayer notes every object on
  // entry, so an empty list at the end proves that order.
  generator.setMemberCheck([](const ObjectBuffer &member) {
    return createMessageError(member.identifier() + ": made for another machine");
  });
  ValueOrError<ResolvedMap> result = lookup({"alpha"});
  ASSERT_FALSE(bool(result));
  EXPECT_EQ(describeError(result.takeError()), "elf-indexed.a(alpha.o): made for another machine");
  EXPECT_TRUE(layer->added.empty());
}

// The C library under its file name on each system.
#ifdef _WIN32
constexpr const char *LibraryFile = "msvcrt.dll";
#else
constexpr const char *LibraryFile = "libc.so.6";
#endif

TEST_F(ArchiveGeneratorTest, ImportMembersResolveInTheirDll) {
  // The archive has no index, and its four members share the name "c/", so names can only be found
  // through the members' contents. The second import goes by ordinal 9, the third names a library
  // that can't be opened, and the fourth a function the C library lacks.
  std::string text = "!<arch>\n" + member("c/", shortImport("strlen", LibraryFile, 0, 1)) +
                     member("c/", shortImport("strlen_by_number", LibraryFile, 0, 0, 9)) +
                     member("c/", shortImport("absent", "no-such-library.dll", 0, 1)) +
                     member("c/", shortImport("not_exported_here", LibraryFile, 0, 1));
  attach(std::make_unique<ObjectBuffer>(toBytes(text), "libc-imports.a"));
  // Reference value, fetched without going through the generator.
  void *strlenAddress = DynamicLibrary::openPermanent(LibraryFile).addressOf("strlen");
  ASSERT_NE(strlenAddress, nullptr);

  // One import member answers to both names: the plain one is the function, the one with the
  // __imp_ prefix a pointer cell that holds the function's address.
  ValueOrError<ResolvedMap> found = lookup({"strlen", "__imp_strlen"});
  ASSERT_TRUE(bool(found)) << describeError(found.takeError());
  const ResolvedSymbol *code = found->find(session->intern("strlen"));
  const ResolvedSymbol *pointer = found->find(session->intern("__imp_strlen"));
  ASSERT_TRUE(code && pointer);
  EXPECT_EQ(code->address, TargetAddress(std::uintptr_t(strlenAddress)));
  EXPECT_TRUE(code->flags.has(SymbolFlags::Callable));
  // The cell lies in this process, so it can be read directly. It is data, which is why the next
  // check wants it not to be callable.
  EXPECT_EQ(*reinterpret_cast<void **>(std::uintptr_t(pointer->address)), strlenAddress);
  EXPECT_FALSE(pointer->flags.has(SymbolFlags::Callable));
  EXPECT_TRUE(layer->added.empty()) << "import members are never loaded as code";

  struct Case {
    const char *name;
    std::string start; // of the failure's text
  };
  // Each name gets a lookup of its own, so that one failure can't hide another. Only the start of
  // the text is compared, since what follows "Can't open" comes from the system's loader.
  for (const Case &c : {Case{"strlen_by_number",
                             std::string("'strlen_by_number' is imported from ") + LibraryFile +
                                 " by ordinal 9, which is not supported"},
                        Case{"absent", "no-such-library.dll: Can't open"},
                        Case{"not_exported_here", std::string(LibraryFile) +
                                                      " exports no 'not_exported_here' "
                                                      "(imported through libc-imports.a(c))"}}) {
    ValueOrError<ResolvedMap> failed = lookup({c.name});
    ASSERT_FALSE(bool(failed)) << c.name;
    std::string text = describeError(failed.takeError());
    EXPECT_EQ(text.substr(0, c.start.size()), c.start) << text;
  }
}

TEST_F(ArchiveGeneratorTest, NotAnArchive) {
  // Bytes without the archive signature are refused at creation, so no generator exists that could
  // be attached.
  auto generator = ArchiveGenerator::create(
      *layer, std::make_unique<ObjectBuffer>(toBytes("plain text\n"), "notes.txt"));
  ASSERT_FALSE(bool(generator));
  EXPECT_EQ(describeError(generator.takeError()),
            "The file was not recognized as a valid object file");
}

} // namespace
