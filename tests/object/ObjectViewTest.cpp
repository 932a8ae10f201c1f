// File-kind identification, the error category and the dispatch to readers.

#include "object/ObjectView.h"

#include "ObjectFixtures.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

using test::Bytes;

// Copies the text and pads it with zeros up to `size`; longer text is kept whole. Literals with
// embedded zeros must come in as a string_view with an explicit length: a plain "\0asm" would
// convert to an empty view, because the conversion stops at the first zero.
Bytes bytesOf(std::string_view text, std::size_t size = 0) {
  Bytes bytes(text.begin(), text.end());
  // Without this test the default size of 0 would make the resize drop the whole text.
  if (bytes.size() < size)
    bytes.resize(size, 0);
  return bytes;
}

// Codes 1 to 8 each have their own message; values just outside that range, 0 and 9, fall back to
// the message of code 1.
TEST(ObjectErrorCategoryTest, NamesAndMessages) {
  const ErrorCategory &category = objectErrorCategory();
  EXPECT_STREQ(category.name(), "vexa.object");
  struct Case {
    int value;
    const char *message;
  } cases[] = {
      {1, "No object file for requested architecture"},
      {2, "The file was not recognized as a valid object file"},
      {3, "Invalid data was encountered while parsing the file"},
      {4, "The end of the file was unexpectedly encountered"},
      {5, "String table must end with a null terminator"},
      {6, "Invalid section index"},
      {7, "Bitcode section not found in object file"},
      {8, "Invalid symbol index"},
      {0, "No object file for requested architecture"},
      {9, "No object file for requested architecture"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(category.message(c.value), c.message) << c.value;
  // An error built from the enumerator must carry the same number, text and category as the table
  // above.
  auto failure = test::facts(objectError(ObjectErrorCode::BadSymbolIndex));
  EXPECT_EQ(failure.text, "Invalid symbol index");
  EXPECT_EQ(failure.code, 8);
  EXPECT_TRUE(failure.objectCategory);
}

TEST(IdentifyFileKindTest, Table) {
  const std::string_view bigObj(
      "\xC7\xA1\xBA\xD1\xEE\xBA\xA9\x4B\xAF\x20\xFA\xF6\x6A\xA4\xDC\xB8", 16);
  const std::string_view intermediate(
      "\x38\xFE\xB3\x0C\xA5\xD9\xAB\x4D\xAC\x9B\xD6\xB6\x22\x26\x53\xC2", 16);
  // Builds 28 bytes: the four-byte signature, zeros up to offset 12, then the 16-byte identifier.
  // An identifier that matches neither constant, or a buffer that ends after the signature, counts
  // as an import library in the table.
  auto anon = [](std::string_view id) {
    Bytes b = bytesOf(std::string_view("\0\0\xFF\xFF", 4), 12);
    b.insert(b.end(), id.begin(), id.end());
    return b;
  };
  Bytes pe = bytesOf("MZ", 0x80);
  // The four bytes at offset 60 hold the position of the PE signature. At 0x40 the signature is
  // 'P', 'E' and two zeros, which the padding already supplies.
  test::patch(pe, 60, 0x40, 4);
  pe[0x40] = 'P';
  pe[0x41] = 'E';
  Bytes peOutside = bytesOf("MZ", 0x80);
  test::patch(peOutside, 60, 0x7E, 4); // signature would end past the buffer
  // Both letters still fit in the last two bytes, so only the bounds check on all four signature
  // bytes (0x7E + 4 = 0x82, past 0x80) can reject this file.
  peOutside[0x7E] = 'P';
  peOutside[0x7F] = 'E';
  Bytes peHuge = bytesOf("MZ", 0x80);
  // An offset close to the 32-bit limit: a small addition could wrap, and read as signed it would
  // be -16.
  test::patch(peHuge, 60, 0xFFFFFFF0u, 4);
  // The literal is split after \x7F because a hex escape takes every hex digit that follows, and
  // 'E' is one. The 18 bytes end just after the two-byte type at offset 16; the table's 17-byte
  // variant is therefore plain Elf.
  Bytes elfRel = bytesOf(std::string_view("\x7F" "ELF\x02\x01", 6), 18);
  elfRel[16] = 1;
  Bytes elfBigExec = bytesOf(std::string_view("\x7F" "ELF\x01\x02", 6), 18);
  // In big-endian order the low byte of the type is the second one, so the 2 goes to offset 17.
  elfBigExec[17] = 2;
  Bytes elfHighByte = elfRel;
  // The type becomes 0xFE01. A check of the low byte alone would still see 1 and report a
  // relocatable file.
  elfHighByte[17] = 0xFE;
  Bytes elfOther = elfRel;
  elfOther[16] = 9;
  Bytes machO = bytesOf(std::string_view("\xCF\xFA\xED\xFE", 4), 32);
  machO[12] = 6;
  Bytes machOBig = bytesOf(std::string_view("\xFE\xED\xFA\xCE", 4), 28);
  // The file type is the 32-bit field at offset 12; big-endian order puts its low byte at 15,
  // where the little-endian file above uses 12.
  machOBig[15] = 8;
  // One byte short of the 32-byte 64-bit header, so the valid file type must not be enough.
  Bytes machOShort = bytesOf(std::string_view("\xCF\xFA\xED\xFE", 4), 31);
  machOShort[12] = 1;
  // Universal binaries and Java classes share their first four bytes; only the next big-endian
  // word tells them apart, here 2 against 0x34 (52).
  Bytes universal = bytesOf(std::string_view("\xCA\xFE\xBA\xBE\0\0\0\x02", 8));
  Bytes javaClass = bytesOf(std::string_view("\xCA\xFE\xBA\xBE\0\0\0\x34", 8));

  // Two-byte COFF machine values are little-endian: 64 86 reads as 0x8664 and is accepted, 64 87
  // as 0x8764 and is not. The 63-byte "MZ" row cannot hold the offset field, which ends at byte
  // 64.
  struct Case {
    Bytes bytes;
    FileKind kind;
  } cases[] = {
      {bytesOf("abc"), FileKind::Unknown},
      {anon(bigObj), FileKind::CoffObject},
      {anon(intermediate), FileKind::CoffCompilerIntermediate},
      {anon(std::string_view("0123456789abcdef")), FileKind::CoffImportLibrary},
      {bytesOf(std::string_view("\0\0\xFF\xFF", 4)), FileKind::CoffImportLibrary},
      {bytesOf(std::string_view("\0\0\0\0\x20\0\0\0\xFF\xFF\0\0\xFF\xFF\0\0", 16)),
       FileKind::WindowsResource},
      {bytesOf(std::string_view("\0asm\x01\0\0\0", 8)), FileKind::WasmObject},
      {bytesOf(std::string_view("\0abc", 4)), FileKind::Unknown},
      {bytesOf(std::string_view("\0\0\0\0", 4)), FileKind::CoffObject},
      {bytesOf(std::string_view("\x01\xDF\0\0", 4)), FileKind::Xcoff32},
      {bytesOf(std::string_view("\x01\xF7\0\0", 4)), FileKind::Xcoff64},
      {bytesOf(std::string_view("\x03\xF0\0\0", 4)), FileKind::Goff},
      {bytesOf("!<arch>\nxx"), FileKind::Archive},
      {bytesOf("!<thin>\nxx"), FileKind::Archive},
      {bytesOf("--- !tapi-tbd"), FileKind::TextLibraryStub},
      {bytesOf("---\narchs: [x]"), FileKind::TextLibraryStub},
      {bytesOf(std::string_view("BC\xC0\xDE", 4)), FileKind::Bitcode},
      {bytesOf(std::string_view("\xDE\xC0\x17\x0B", 4)), FileKind::Bitcode},
      {bytesOf(std::string_view("\x4C\x01\0\0", 4)), FileKind::CoffObject},
      {bytesOf(std::string_view("\xC4\x01\0\0", 4)), FileKind::CoffObject},
      {bytesOf(std::string_view("\x64\x86\0\0", 4)), FileKind::CoffObject},
      {bytesOf(std::string_view("\x64\xAA\0\0", 4)), FileKind::CoffObject},
      {bytesOf(std::string_view("\x64\x87\0\0", 4)), FileKind::Unknown},
      {bytesOf(std::string_view("\x68\x02\0\0", 4)), FileKind::CoffObject},
      {bytesOf(std::string_view("\x68\x01\0\0", 4)), FileKind::Unknown},
      {pe, FileKind::PeExecutable},
      {peOutside, FileKind::Unknown},
      {peHuge, FileKind::Unknown},
      {bytesOf("MZ", 63), FileKind::Unknown},
      {bytesOf("Microsoft C/C++ MSF 7.00\r\n\x1a" "DS"), FileKind::Pdb},
      {bytesOf("MDMP\x93\xa7"), FileKind::Minidump},
      {elfRel, FileKind::ElfRelocatable},
      {elfBigExec, FileKind::ElfExecutable},
      {elfHighByte, FileKind::Elf},
      {elfOther, FileKind::Elf},
      {bytesOf(std::string_view("\x7F" "ELF\x02\x01", 6), 17), FileKind::Elf},
      {machO, FileKind::MachODynamicallyLinkedSharedLib},
      {machOBig, FileKind::MachOBundle},
      {machOShort, FileKind::Unknown},
      {universal, FileKind::MachOUniversalBinary},
      {javaClass, FileKind::Unknown},
  };
  // Comparing names makes a mismatch readable. The first bytes identify the row, and the minimum
  // keeps short inputs such as "abc" from being read past their end.
  for (const Case &c : cases)
    EXPECT_EQ(fileKindName(identifyFileKind(c.bytes)), fileKindName(c.kind))
        << std::string(c.bytes.begin(),
                       c.bytes.begin() + std::min<std::size_t>(c.bytes.size(), 8));
}

TEST(OpenObjectViewTest, DispatchByKind) {
  Bytes unknown = bytesOf("hello world");
  auto failure = test::facts(openObjectView(BufferRef(unknown)));
  EXPECT_EQ(failure.text, "The file was not recognized as a valid object file");
  EXPECT_EQ(failure.code, 2);

  // An archive is identified correctly but is no single object, so it fails with the same code as
  // unknown bytes.
  Bytes archive = bytesOf("!<arch>\n");
  EXPECT_EQ(test::facts(openObjectView(BufferRef(archive))).code, 2);

  Bytes machO = bytesOf(std::string_view("\xCF\xFA\xED\xFE", 4), 32);
  machO[12] = 1;
  // A recognized format without a reader also gives code 2; only the text tells the two failures
  // apart.
  failure = test::facts(openObjectView(BufferRef(machO)));
  EXPECT_EQ(failure.text, "reading Mach-O object files is not supported");
  EXPECT_EQ(failure.code, 2);

  // Twenty zero bytes are exactly one COFF file header, with no sections and no symbols. Leading
  // zeros identify as a COFF object, so this is the smallest input that opens.
  Bytes coff(20, 0);
  auto coffView = openObjectView(BufferRef(coff));
  // An assertion that stops the test, since the next line dereferences the result.
  ASSERT_TRUE(coffView);
  EXPECT_EQ((*coffView)->kind(), ObjectViewKind::Coff);

  test::ElfFile elf;
  elf.is64 = false;
  elf.bigEndian = true;
  Bytes elfBytes = elf.build().bytes;
  auto elfView = openObjectView(BufferRef(elfBytes));
  ASSERT_TRUE(elfView);
  EXPECT_EQ((*elfView)->kind(), ObjectViewKind::Elf32BE);
  EXPECT_FALSE((*elfView)->isLittleEndian());

  // An explicit kind is taken as given.
  auto forced = openObjectView(BufferRef(coff), FileKind::ElfRelocatable);
  // These bytes opened as COFF above. Failing on the zero ELF class byte shows that the ELF reader
  // was really chosen and identification skipped.
  EXPECT_EQ(test::facts(std::move(forced)).text, "Invalid ELF class");
}

TEST(ObjectViewKindTest, BigEndianTags) {
  struct Case {
    ObjectViewKind kind;
    bool big;
  } cases[] = {
      {ObjectViewKind::Coff, false},     {ObjectViewKind::Xcoff32, true},
      {ObjectViewKind::Xcoff64, true},   {ObjectViewKind::Elf32LE, false},
      {ObjectViewKind::Elf32BE, true},   {ObjectViewKind::Elf64LE, false},
      {ObjectViewKind::Elf64BE, true},   {ObjectViewKind::MachO32LE, false},
      {ObjectViewKind::MachO32BE, true}, {ObjectViewKind::MachO64LE, false},
      {ObjectViewKind::MachO64BE, true}, {ObjectViewKind::Wasm, false},
  };
  // The kind is printed as a number because a scoped enumeration does not convert to one
  // implicitly.
  for (const Case &c : cases)
    EXPECT_EQ(isBigEndianKind(c.kind), c.big) << int(c.kind);
}

} // namespace
} // namespace vexa
