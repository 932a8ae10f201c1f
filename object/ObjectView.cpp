// File-kind identification, the object error category, the generic parts of
// ObjectView and the dispatch to each format's reader.

#include "object/ObjectView.h"

#include "object/ByteReaderInternal.h"
#include "object/CoffObjectView.h"
#include "object/ElfObjectView.h"
#include "object/RecordLayouts.h"
#include "support/LazyGlobal.h"
#include "support/OutputStream.h"

namespace vexa {

namespace {

class ObjectErrorCategoryImpl final : public ErrorCategory {
public:
  const char *name() const override { return "vexa.object"; }
  std::string message(int value) const override {
    switch (ObjectErrorCode(value)) {
    case ObjectErrorCode::NoObjectForArch:
      break;
    case ObjectErrorCode::NotAnObjectFile:
      return "The file was not recognized as a valid object file";
    case ObjectErrorCode::MalformedObject:
      return "Invalid data was encountered while parsing the file";
    case ObjectErrorCode::TruncatedObject:
      return "The end of the file was unexpectedly encountered";
    case ObjectErrorCode::UnterminatedStringTable:
      return "String table must end with a null terminator";
    case ObjectErrorCode::BadSectionIndex:
      return "Invalid section index";
    case ObjectErrorCode::NoBitcodeSection:
      return "Bitcode section not found in object file";
    case ObjectErrorCode::BadSymbolIndex:
      return "Invalid symbol index";
    }
    return "No object file for requested architecture";
  }
};

LazyGlobal<ObjectErrorCategoryImpl> objectCategoryObject;

// Class identifiers of the other anonymous-object headers that share the
// 00 00 FF FF start with the big-object header, and the start of a compiled
// resource file.
constexpr std::string_view compilerIntermediateClassId(
    "\x38\xFE\xB3\x0C\xA5\xD9\xAB\x4D\xAC\x9B\xD6\xB6\x22\x26\x53\xC2", 16);
constexpr std::string_view resourceMagic(
    "\x00\x00\x00\x00\x20\x00\x00\x00\xFF\xFF\x00\x00\xFF\xFF\x00\x00", 16);

FileKind identifyMachO(const detail::ByteReader &le,
                       const std::uint8_t *b, std::size_t size) {
  bool bigEndian = b[0] == 0xFE;
  bool is64 = (bigEndian ? b[3] : b[0]) == 0xCF;
  if (size < (is64 ? 32u : 28u))
    return FileKind::Unknown;
  detail::ByteReader reader(le.start(), le.size(), bigEndian);
  std::uint32_t type = reader.u32At(12);
  static constexpr FileKind kinds[] = {
      FileKind::MachOObject,
      FileKind::MachOExecutable,
      FileKind::MachOFixedVirtualMemorySharedLib,
      FileKind::MachOCore,
      FileKind::MachOPreloadExecutable,
      FileKind::MachODynamicallyLinkedSharedLib,
      FileKind::MachODynamicLinker,
      FileKind::MachOBundle,
      FileKind::MachODynamicallyLinkedSharedLibStub,
      FileKind::MachODsymCompanion,
      FileKind::MachOKextBundle,
  };
  if (type >= 1 && type <= 11)
    return kinds[type - 1];
  return FileKind::Unknown;
}

FileKind identifyElf(const std::uint8_t *b, std::size_t size) {
  // e_type lies at the same place in both classes.
  constexpr detail::RecordField type = detail::elf64Layout.header.type;
  static_assert(type.offset == detail::elf32Layout.header.type.offset);
  if (size < type.end())
    return FileKind::Elf;
  bool bigEndian = b[detail::elfEncodingByte] == 2;
  std::uint8_t high = bigEndian ? b[type.offset] : b[type.offset + 1];
  std::uint8_t low = bigEndian ? b[type.offset + 1] : b[type.offset];
  if (high != 0)
    return FileKind::Elf;
  switch (low) {
  case 1:
    return FileKind::ElfRelocatable;
  case 2:
    return FileKind::ElfExecutable;
  case 3:
    return FileKind::ElfSharedObject;
  case 4:
    return FileKind::ElfCore;
  default:
    return FileKind::Elf;
  }
}

} // namespace

const ErrorCategory &objectErrorCategory() { return objectCategoryObject.get(); }

ErrorCode makeErrorCode(ObjectErrorCode code) {
  return ErrorCode(int(code), objectErrorCategory());
}

ErrorValue objectError(ObjectErrorCode code) {
  return errorFromCode(makeErrorCode(code));
}

ErrorValue malformedObject(std::string text) {
  return createMessageError(makeErrorCode(ObjectErrorCode::MalformedObject),
                            std::move(text));
}

FileKind identifyFileKind(ByteRange bytes) {
  const std::uint8_t *b = bytes.data();
  std::size_t size = bytes.size();
  if (size < 4)
    return FileKind::Unknown;
  detail::ByteReader le(b, size, false);

  switch (b[0]) {
  case 0x00:
    if (b[1] == 0x00 && b[2] == 0xFF && b[3] == 0xFF) {
      constexpr std::uint8_t classId = detail::coffBigObjectHeader.classIdOffset;
      if (le.matches(classId, detail::coffBigObjectClassId))
        return FileKind::CoffObject;
      if (le.matches(classId, compilerIntermediateClassId))
        return FileKind::CoffCompilerIntermediate;
      return FileKind::CoffImportLibrary;
    }
    if (size >= 16 && le.matches(0, resourceMagic))
      return FileKind::WindowsResource;
    if (b[1] != 0)
      return le.matches(0, std::string_view("\0asm", 4)) ? FileKind::WasmObject
                                                         : FileKind::Unknown;
    return FileKind::CoffObject;
  case 0x01:
    if (b[1] == 0xDF)
      return FileKind::Xcoff32;
    if (b[1] == 0xF7)
      return FileKind::Xcoff64;
    break;
  case 0x03:
    if (b[1] == 0xF0 && b[2] == 0x00)
      return FileKind::Goff;
    break;
  case '!':
    if (le.matches(0, "!<arch>\n") || le.matches(0, "!<thin>\n"))
      return FileKind::Archive;
    break;
  case '-':
    if (le.matches(0, "--- !tapi") || le.matches(0, "---\narchs:"))
      return FileKind::TextLibraryStub;
    break;
  case 0x42:
    if (b[1] == 0x43 && b[2] == 0xC0 && b[3] == 0xDE)
      return FileKind::Bitcode;
    break;
  case 0xDE:
    if (b[1] == 0xC0 && b[2] == 0x17 && b[3] == 0x0B)
      return FileKind::Bitcode;
    break;
  case 0x4C:
  case 0x50:
  case 0x66:
  case 0x83:
  case 0x84:
  case 0xC4:
  case 0xF0:
    if (b[1] == 1 || b[1] == 2)
      return FileKind::CoffObject;
    break;
  case 0x68:
  case 0x90:
    if (b[1] == 2)
      return FileKind::CoffObject;
    break;
  case 0x64:
    if (b[1] == 0x86 || b[1] == 0xAA)
      return FileKind::CoffObject;
    break;
  case 0x4D:
    if (b[1] == 0x5A) {
      if (size < detail::coffDosHeader.size)
        return FileKind::Unknown;
      // The signature offset comes from the file: it is only followed when
      // the four signature bytes lie inside the buffer.
      std::uint64_t offset = le.fieldAt(0, detail::coffDosHeader.signatureOffset);
      if (le.matches(offset, std::string_view("PE\0\0", 4)))
        return FileKind::PeExecutable;
      return FileKind::Unknown;
    }
    if (le.matches(0, "Microsoft C/C++ MSF 7.00\r\n"))
      return FileKind::Pdb;
    if (le.matches(0, "MDMP"))
      return FileKind::Minidump;
    break;
  case 0x7F:
    if (b[1] == 'E' && b[2] == 'L' && b[3] == 'F')
      return identifyElf(b, size);
    break;
  case 0xCA:
    if (b[1] == 0xFE && b[2] == 0xBA && (b[3] == 0xBE || b[3] == 0xBF)) {
      // Java class files share the magic; their byte 7 is a version >= 43.
      if (size >= 8 && b[7] < 43)
        return FileKind::MachOUniversalBinary;
      return FileKind::Unknown;
    }
    break;
  case 0xFE:
    if (b[1] == 0xED && b[2] == 0xFA && (b[3] == 0xCE || b[3] == 0xCF))
      return identifyMachO(le, b, size);
    break;
  case 0xCE:
  case 0xCF:
    if (b[1] == 0xFA && b[2] == 0xED && b[3] == 0xFE)
      return identifyMachO(le, b, size);
    break;
  default:
    break;
  }
  return FileKind::Unknown;
}

std::string_view fileKindName(FileKind kind) {
  static constexpr std::string_view names[] = {
      "unknown",
      "bitcode",
      "archive",
      "elf",
      "elf relocatable",
      "elf executable",
      "elf shared object",
      "elf core",
      "goff",
      "mach-o object",
      "mach-o executable",
      "mach-o fixed virtual memory shared library",
      "mach-o core",
      "mach-o preload executable",
      "mach-o dynamically linked shared library",
      "mach-o dynamic linker",
      "mach-o bundle",
      "mach-o dynamically linked shared library stub",
      "mach-o debug companion",
      "mach-o kext bundle",
      "mach-o universal binary",
      "minidump",
      "coff compiler intermediate",
      "coff object",
      "coff import library",
      "pe executable",
      "windows resource",
      "xcoff32",
      "xcoff64",
      "wasm object",
      "pdb",
      "text library stub",
  };
  auto index = std::size_t(kind);
  return index < std::size(names) ? names[index] : "unknown";
}

ObjectView::~ObjectView() = default;

ErrorValue ObjectView::printSymbolName(OutputStream &os,
                                       ObjectSymbol symbol) const {
  VEXA_TRY_ASSIGN(std::string_view name, symbolName(symbol));
  os << name;
  return ErrorValue::success();
}

ValueOrError<std::uint64_t> ObjectView::symbolValue(ObjectSymbol symbol) const {
  VEXA_TRY_ASSIGN(ObjectSymbolFlags flags, symbolFlags(symbol));
  if (hasFlag(flags, ObjectSymbolFlags::Undefined))
    return std::uint64_t(0);
  if (hasFlag(flags, ObjectSymbolFlags::Common))
    return symbolCommonSize(symbol);
  return symbolRawValue(symbol);
}

void ObjectView::readRelocationEntry(ObjectRelocation relocation,
                                     RelocationEntry &entry) const {
  entry = RelocationEntry();
  entry.handle = relocation;
  entry.offset = relocationOffset(relocation);
  entry.type = relocationType(relocation);
  entry.symbol = relocationSymbol(relocation);
}

void ObjectView::readSymbolEntry(ObjectSymbol symbol, SymbolEntry &entry) const {
  entry = SymbolEntry();
  entry.handle = symbol;
  entry.section = sectionsEnd();
  entry.take(symbolName(symbol), entry.name, SymbolEntry::NameFailed);
  entry.take(symbolFlags(symbol), entry.flags, SymbolEntry::FlagsFailed);
  entry.take(symbolAddress(symbol), entry.address, SymbolEntry::AddressFailed);
  entry.take(symbolSection(symbol), entry.section, SymbolEntry::SectionFailed);
}

std::size_t ObjectView::readRelocations(ObjectRelocation from,
                                        ObjectRelocation end,
                                        std::span<RelocationEntry> out) const {
  std::size_t count = 0;
  for (ObjectRelocation r = from; r != end && count < out.size();
       r = nextRelocation(r))
    readRelocationEntry(r, out[count++]);
  return count;
}

std::size_t ObjectView::readSymbols(ObjectSymbol from, ObjectSymbol end,
                                    std::span<SymbolEntry> out) const {
  std::size_t count = 0;
  for (ObjectSymbol s = from; s != end && count < out.size(); s = nextSymbol(s))
    readSymbolEntry(s, out[count++]);
  return count;
}

Triple ObjectView::makeTriple() const {
  ArchKind arch = architecture();
  if (isCoff() && arch == ArchKind::Thumb)
    return Triple("thumbv7-windows");
  Triple triple;
  triple.setArch(arch);
  return triple;
}

ValueOrError<std::unique_ptr<ObjectView>>
openObjectView(BufferRef buffer, std::optional<FileKind> kind,
               bool prepareContent) {
  FileKind fileKind = kind ? *kind : identifyFileKind(buffer.bytes());
  auto unsupported = [](const char *format) {
    return createMessageError(makeErrorCode(ObjectErrorCode::NotAnObjectFile),
                              std::string("reading ") + format +
                                  " object files is not supported");
  };
  switch (fileKind) {
  case FileKind::Elf:
  case FileKind::ElfRelocatable:
  case FileKind::ElfExecutable:
  case FileKind::ElfSharedObject:
  case FileKind::ElfCore: {
    VEXA_TRY_ASSIGN(auto view, createElfObjectView(buffer, prepareContent));
    return std::unique_ptr<ObjectView>(std::move(view));
  }
  case FileKind::CoffObject:
  case FileKind::CoffImportLibrary:
  case FileKind::PeExecutable: {
    VEXA_TRY_ASSIGN(auto view, createCoffObjectView(buffer));
    return std::unique_ptr<ObjectView>(std::move(view));
  }
  case FileKind::MachOObject:
  case FileKind::MachOExecutable:
  case FileKind::MachOFixedVirtualMemorySharedLib:
  case FileKind::MachOCore:
  case FileKind::MachOPreloadExecutable:
  case FileKind::MachODynamicallyLinkedSharedLib:
  case FileKind::MachODynamicLinker:
  case FileKind::MachOBundle:
  case FileKind::MachODynamicallyLinkedSharedLibStub:
  case FileKind::MachODsymCompanion:
  case FileKind::MachOKextBundle:
    return unsupported("Mach-O");
  case FileKind::Xcoff32:
  case FileKind::Xcoff64:
    return unsupported("XCOFF");
  case FileKind::WasmObject:
    return unsupported("Wasm");
  default:
    return objectError(ObjectErrorCode::NotAnObjectFile);
  }
}

} // namespace vexa
