// Archives and import libraries: real ones made at build time by GNU ar (ELF
// and COFF members, with and without an index) and GNU dlltool, hand-made
// ones for the Microsoft and BSD forms and for short import objects, a table
// of malformed archives with their messages, and seeded mutations of a real
// archive that must never read outside the buffer.
#include "object/Archive.h"
#include "object/ImportLibrary.h"

#include "TestHelpers.h"
#include "ArchiveBytes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#ifndef VEXA_ARCHIVE_FIXTURES
#error "VEXA_ARCHIVE_FIXTURES names the folder of the archives made at build time"
#endif

namespace vexa {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes fixture(const std::string &name) {
  Bytes bytes = readFile(std::string(VEXA_ARCHIVE_FIXTURES) + "/" + name);
  EXPECT_FALSE(bytes.empty()) << name << " was not built";
  return bytes;
}

using namespace test::archive;

std::unique_ptr<Archive> openOrFail(const Bytes &bytes, std::string_view name = "lib.a") {
  ValueOrError<std::unique_ptr<Archive>> archive = Archive::open(BufferRef(bytes, name));
  if (!archive) {
    ADD_FAILURE() << describeError(archive.takeError());
    return nullptr;
  }
  return std::move(*archive);
}

std::vector<std::string> memberNames(const Archive &archive) {
  std::vector<std::string> names;
  for (const ArchiveMember &member : archive.members())
    names.push_back(member.name);
  return names;
}

// The member name the index gives for `symbol`, "" when it has none.
std::string definingMember(const Archive &archive, std::string_view symbol) {
  std::optional<std::uint32_t> member = archive.memberDefining(symbol);
  return member ? archive.members()[*member].name : std::string();
}

// --- Archives made by ar ---------------------------------------------------------

TEST(ArchiveRead, GnuArchivesWithAndWithoutTheirIndex) {
  struct Case {
    const char *file;
    bool fileIndex;
  };
  for (Case c : {Case{"elf-indexed.a", true}, Case{"elf-unindexed.a", false},
                 Case{"coff-indexed.a", true}, Case{"coff-unindexed.a", false}}) {
    SCOPED_TRACE(c.file);
    Bytes bytes = fixture(c.file);
    std::unique_ptr<Archive> archive = openOrFail(bytes);
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->format(), ArchiveFormat::Gnu);
    EXPECT_EQ(archive->hasFileIndex(), c.fileIndex);
    EXPECT_EQ(memberNames(*archive),
              (std::vector<std::string>{"alpha.o", "beta_with_a_long_member_name.o", "gamma.o"}));
    EXPECT_EQ(definingMember(*archive, "alpha"), "alpha.o");
    EXPECT_EQ(definingMember(*archive, "alpha_count"), "alpha.o");
    EXPECT_EQ(definingMember(*archive, "beta"), "beta_with_a_long_member_name.o");
    EXPECT_EQ(definingMember(*archive, "gamma_uses_hidden"), "gamma.o");
    EXPECT_EQ(definingMember(*archive, "gamma_common"), "gamma.o");
    // Local and undefined names are not in any index.
    EXPECT_EQ(definingMember(*archive, "gamma_hidden"), "");
    EXPECT_EQ(archive->memberIdentifier(1), "lib.a(beta_with_a_long_member_name.o)");
    // Every member's data is the object itself.
    for (const ArchiveMember &m : archive->members()) {
      ValueOrError<std::unique_ptr<ObjectView>> view = openObjectView(BufferRef(m.data, m.name));
      EXPECT_TRUE(bool(view)) << m.name;
      if (!view)
        discardError(view.takeError());
    }
  }
}

TEST(ArchiveRead, WeakDefinitionsCountForTheBuiltIndex) {
  Bytes bytes = fixture("elf-unindexed.a");
  std::unique_ptr<Archive> archive = openOrFail(bytes);
  ASSERT_TRUE(archive);
  EXPECT_EQ(definingMember(*archive, "gamma_weak"), "gamma.o");
  // "beta" uses "alpha" without defining it: the definer stays alpha.o.
  EXPECT_EQ(definingMember(*archive, "alpha"), "alpha.o");
}

// --- Hand-made forms -------------------------------------------------------------

TEST(ArchiveRead, MicrosoftFormUsesTheSecondLinkerMember) {
  std::string text = coffArchive({{"one.obj", "ONE"},
                                  {"a_member_with_a_long_name.obj", "LONG!"},
                                  {"three.obj", "3"}},
                                 {{"zeta", 0}, {"alpha", 1}, {"mid", 2}, {"alpha2", 1}});
  Bytes bytes = toBytes(text);
  std::unique_ptr<Archive> archive = openOrFail(bytes);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->format(), ArchiveFormat::Coff);
  EXPECT_TRUE(archive->hasFileIndex());
  EXPECT_EQ(memberNames(*archive), (std::vector<std::string>{
                                       "one.obj", "a_member_with_a_long_name.obj", "three.obj"}));
  EXPECT_EQ(definingMember(*archive, "zeta"), "one.obj");
  EXPECT_EQ(definingMember(*archive, "alpha"), "a_member_with_a_long_name.obj");
  EXPECT_EQ(definingMember(*archive, "alpha2"), "a_member_with_a_long_name.obj");
  EXPECT_EQ(definingMember(*archive, "mid"), "three.obj");
  // The second index lists names sorted.
  std::vector<std::string> names;
  for (const Archive::Symbol &symbol : archive->symbols())
    names.emplace_back(symbol.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "alpha2", "mid", "zeta"}));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(archive->members()[1].data.data()),
                        archive->members()[1].data.size()),
            "LONG!");
}

TEST(ArchiveRead, BsdNamesLeadTheirData) {
  std::string text = "!<arch>\n" + member("#1/20", std::string("named_in_the_data.o\0", 20) + "DATA") +
                     member("short.o/", "xyz");
  Bytes bytes = toBytes(text);
  std::unique_ptr<Archive> archive = openOrFail(bytes);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->format(), ArchiveFormat::Bsd);
  EXPECT_EQ(memberNames(*archive), (std::vector<std::string>{"named_in_the_data.o", "short.o"}));
  EXPECT_EQ(archive->members()[0].data.size(), 4u);
  EXPECT_FALSE(archive->hasFileIndex());
}

TEST(ArchiveRead, MalformedArchivesFailWithTheirReason) {
  std::string good = member("a.o/", "abcd");
  struct Case {
    const char *what;
    std::string bytes;
    std::string message;
  };
  std::vector<Case> cases = {
      {"not an archive", "\x7f" "ELF....", "The file was not recognized as a valid object file"},
      {"thin archive", "!<thin>\n" + good,
       "thin archives (members kept in other files) are not supported"},
      {"truncated header", "!<arch>\n" + good.substr(0, 30),
       "malformed archive: member header at offset 0x8 is truncated"},
      {"corrupt terminator", "!<arch>\n" + good.substr(0, 58) + "xx" + good.substr(60),
       "malformed archive: member header at offset 0x8 is corrupt"},
      {"size not a number", "!<arch>\n" + header("a.o/", 4).replace(48, 10, "12x4      ") + "abcd",
       "malformed archive: member at offset 0x8 has an invalid size"},
      {"size past the end", "!<arch>\n" + header("a.o/", 400) + "abcd",
       "malformed archive: member at offset 0x8 extends past the end of the file"},
      {"long name without a table", "!<arch>\n" + member("/0", "abcd"),
       "malformed archive: member at offset 0x8 names a long name that does not exist"},
      {"long name past the table", "!<arch>\n" + member("//", "x.o/\n") + member("/99", "ab"),
       "malformed archive: member at offset 0x4a names a long name that does not exist"},
      {"BSD name longer than the data", "!<arch>\n" + member("#1/10", "abc"),
       "malformed archive: member at offset 0x8 has an invalid name length"},
      {"index count past the member", "!<arch>\n" + member("/", be32(0x40000000)) + good,
       "malformed archive: the symbol index is truncated"},
      {"index names unterminated", "!<arch>\n" + member("/", be32(1) + be32(0x4a) + "abc") + good,
       "malformed archive: the symbol index ends inside its name list"},
      {"index offset off a member", "!<arch>\n" + member("/", be32(1) + be32(0x52) + "abc" + '\0') + good,
       "malformed archive: the symbol index refers to offset 0x52, where no member starts"},
      {"second index member number out of range",
       "!<arch>\n" + member("/", be32(0)) +
           member("/", le32(1) + le32(0x96) + le32(1) + le16(2) + "abc" + '\0') + good,
       "malformed archive: the second linker member names member 2 of 1"},
      {"second index truncated", "!<arch>\n" + member("/", be32(0)) + member("/", le32(9)),
       "malformed archive: the second linker member is truncated"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = toBytes(c.bytes);
    test::FailureFacts failure = test::facts(Archive::open(BufferRef(bytes, "bad.a")));
    EXPECT_EQ(failure.text, c.message);
    EXPECT_TRUE(failure.objectCategory);
  }
}

TEST(ArchiveRead, AnEmptyArchiveHasNothing) {
  Bytes bytes = toBytes("!<arch>\n");
  std::unique_ptr<Archive> archive = openOrFail(bytes);
  ASSERT_TRUE(archive);
  EXPECT_TRUE(archive->members().empty());
  EXPECT_FALSE(archive->memberDefining("anything"));
}

// --- Import libraries --------------------------------------------------------------

std::optional<ImportedSymbol> importDefining(const Archive &archive, std::string_view symbol) {
  std::optional<std::uint32_t> index = archive.memberDefining(symbol);
  if (!index) {
    ADD_FAILURE() << "no member defines " << symbol;
    return std::nullopt;
  }
  ValueOrError<std::optional<ImportedSymbol>> import = importOfMember(archive, *index);
  if (!import) {
    ADD_FAILURE() << describeError(import.takeError());
    return std::nullopt;
  }
  return *import;
}

TEST(ImportLibrary, DlltoolMembersNameTheirDllAndExport) {
  Bytes bytes = fixture("libdemo.a");
  std::unique_ptr<Archive> archive = openOrFail(bytes);
  ASSERT_TRUE(archive);

  std::optional<ImportedSymbol> function = importDefining(*archive, "demo_function");
  ASSERT_TRUE(function);
  EXPECT_EQ(function->dllName, "demo.dll");
  EXPECT_EQ(function->exportName, "demo_function");
  EXPECT_EQ(function->kind, ImportKind::Code);
  EXPECT_EQ(function->symbolName, "demo_function");
  EXPECT_EQ(function->pointerName, "__imp_demo_function");
  EXPECT_EQ(function->machine, 0x8664);

  std::optional<ImportedSymbol> data = importDefining(*archive, "__imp_demo_data");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->kind, ImportKind::Data);
  EXPECT_EQ(data->symbolName, "");
  EXPECT_EQ(data->exportName, "demo_data");
  EXPECT_EQ(data->pointerName, "__imp_demo_data");

  std::optional<ImportedSymbol> ordinal = importDefining(*archive, "demo_by_ordinal");
  ASSERT_TRUE(ordinal);
  EXPECT_EQ(ordinal->exportName, "");
  EXPECT_EQ(ordinal->ordinal, std::optional<std::uint16_t>(7));

  // The head member is part of the library's machinery, not an import.
  // (dlltool derives the head's name from the library's path.)
  std::optional<std::uint32_t> head;
  for (const Archive::Symbol &symbol : archive->symbols())
    if (symbol.name.substr(0, 6) == "_head_")
      head = symbol.member;
  ASSERT_TRUE(head);
  ValueOrError<std::optional<ImportedSymbol>> none = importOfMember(*archive, *head);
  ASSERT_TRUE(bool(none));
  EXPECT_FALSE(*none);
}

TEST(ImportLibrary, OrdinaryMembersAreNoImports) {
  for (const char *file : {"elf-indexed.a", "coff-indexed.a"}) {
    Bytes bytes = fixture(file);
    std::unique_ptr<Archive> archive = openOrFail(bytes);
    ASSERT_TRUE(archive);
    for (std::uint32_t i = 0; i < archive->members().size(); ++i) {
      ValueOrError<std::optional<ImportedSymbol>> import = importOfMember(*archive, i);
      ASSERT_TRUE(bool(import)) << describeError(import.takeError());
      EXPECT_FALSE(*import) << file << " member " << i;
    }
  }
}

TEST(ImportLibrary, ShortImportObjectsByNameType) {
  struct Case {
    const char *what;
    std::string bytes;
    ImportKind kind;
    std::string symbolName;
    std::string exportName;
    std::optional<std::uint16_t> ordinal;
  };
  std::vector<Case> cases = {
      {"as is", shortImport("GetTickCount", "KERNEL32.dll", 0, 1, 5), ImportKind::Code,
       "GetTickCount", "GetTickCount", std::nullopt},
      {"ordinal", shortImport("byNumber", "x.dll", 0, 0, 42), ImportKind::Code, "byNumber", "",
       std::uint16_t(42)},
      {"no prefix", shortImport("_prefixed", "x.dll", 0, 2), ImportKind::Code, "_prefixed",
       "prefixed", std::nullopt},
      {"undecorate", shortImport("_stdcall@12", "x.dll", 0, 3), ImportKind::Code, "_stdcall@12",
       "stdcall", std::nullopt},
      {"export as", shortImport("local", "x.dll", 0, 4, 0, "RealName"), ImportKind::Code, "local",
       "RealName", std::nullopt},
      {"data", shortImport("_environ", "msvcrt.dll", 1, 1), ImportKind::Data, "", "_environ",
       std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = toBytes(c.bytes);
    ASSERT_TRUE(isShortImportObject(bytes));
    ValueOrError<ImportedSymbol> import = readShortImportObject(bytes);
    ASSERT_TRUE(bool(import)) << describeError(import.takeError());
    EXPECT_EQ(import->kind, c.kind);
    EXPECT_EQ(import->symbolName, c.symbolName);
    EXPECT_EQ(import->exportName, c.exportName);
    EXPECT_EQ(import->ordinal, c.ordinal);
    EXPECT_EQ(import->machine, 0x8664);
  }
}

TEST(ImportLibrary, MalformedShortImportObjects) {
  std::string good = shortImport("name", "x.dll", 0, 1);
  struct Case {
    const char *what;
    std::string bytes;
    std::string message;
  };
  std::vector<Case> cases = {
      {"names past the end", good.substr(0, good.size() - 3),
       "malformed import object: the names run past the end of the member"},
      {"no DLL name", good.substr(0, 12) + le32(5) + good.substr(16, 4) + "name" + '\0',
       "malformed import object: the symbol name is missing or unterminated"},
      {"unterminated DLL name", good.substr(0, 12) + le32(8) + good.substr(16, 4) + "name" + '\0' + "x.d",
       "malformed import object: the DLL name is missing or unterminated"},
      {"unknown type", shortImport("name", "x.dll", 3, 1),
       "malformed import object: unknown import type 3"},
      {"unknown name type", shortImport("name", "x.dll", 0, 6),
       "malformed import object: unknown name type 6"},
      {"export-as without the name", shortImport("name", "x.dll", 0, 4),
       "malformed import object: the export name is missing or unterminated"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = toBytes(c.bytes);
    EXPECT_EQ(test::facts(readShortImportObject(bytes)).text, c.message);
  }
}

TEST(ImportLibrary, ArchivesOfShortImportsAreIndexed) {
  // Without an index of its own, the archive is indexed by the import
  // objects' names: the plain name for code and the pointer name.
  std::string text = "!<arch>\n" + member("a.dll/", shortImport("f", "a.dll", 0, 1)) +
                     member("a.dll/", shortImport("v", "a.dll", 1, 1));
  Bytes bytes = toBytes(text);
  std::unique_ptr<Archive> archive = openOrFail(bytes);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->memberDefining("f"), std::optional<std::uint32_t>(0));
  EXPECT_EQ(archive->memberDefining("__imp_f"), std::optional<std::uint32_t>(0));
  EXPECT_EQ(archive->memberDefining("__imp_v"), std::optional<std::uint32_t>(1));
  EXPECT_FALSE(archive->memberDefining("v"));
  std::optional<ImportedSymbol> data = importDefining(*archive, "__imp_v");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->dllName, "a.dll");
  EXPECT_EQ(data->kind, ImportKind::Data);
}

TEST(ImportLibrary, TheMinGWCRuntimeImportLibrary) {
  Bytes bytes = readFile("/usr/x86_64-w64-mingw32/lib/libmsvcrt.a");
  if (bytes.empty())
    GTEST_SKIP() << "no MinGW-w64 C runtime import library on this machine";
  std::unique_ptr<Archive> archive = openOrFail(bytes, "libmsvcrt.a");
  ASSERT_TRUE(archive);
  std::optional<ImportedSymbol> printfImport = importDefining(*archive, "printf");
  ASSERT_TRUE(printfImport);
  EXPECT_EQ(printfImport->dllName, "msvcrt.dll");
  EXPECT_EQ(printfImport->exportName, "printf");
  // The library also carries ordinary code (helpers the DLL lacks).
  std::optional<std::uint32_t> helper = archive->memberDefining("__acrt_iob_func");
  ASSERT_TRUE(helper);
  ValueOrError<std::optional<ImportedSymbol>> none = importOfMember(*archive, *helper);
  ASSERT_TRUE(bool(none));
  EXPECT_FALSE(*none);
}

// --- Mutations -----------------------------------------------------------------------

TEST(ArchiveRead, MutatedArchivesNeverReadOutside) {
  for (const char *file : {"elf-indexed.a", "libdemo.a"}) {
    Bytes original = fixture(file);
    ASSERT_FALSE(original.empty());
    std::mt19937 random(20240611);
    for (int round = 0; round < 300; ++round) {
      Bytes bytes = original;
      int flips = 1 + int(random() % 8);
      for (int i = 0; i < flips; ++i)
        bytes[random() % bytes.size()] = std::uint8_t(random());
      if (random() % 4 == 0)
        bytes.resize(random() % bytes.size());
      // A copy of exactly the right size, so a read past it is caught.
      Bytes exact(bytes);
      ValueOrError<std::unique_ptr<Archive>> archive = Archive::open(BufferRef(exact, "m.a"));
      if (!archive) {
        discardError(archive.takeError());
        continue;
      }
      for (std::uint32_t m = 0; m < (*archive)->members().size(); ++m) {
        ValueOrError<std::optional<ImportedSymbol>> import = importOfMember(**archive, m);
        if (!import)
          discardError(import.takeError());
      }
    }
  }
}

} // namespace
} // namespace vexa
