#include "object/ImportLibrary.h"

#include "object/ByteReaderInternal.h"
#include "object/CoffObjectView.h"

namespace vexa {

namespace {

constexpr std::uint64_t ShortHeaderSize = 20;
// ".idata$4" entries of an import by ordinal (64-bit images).
constexpr std::uint64_t OrdinalFlag64 = 0x8000000000000000ull;
constexpr std::uint32_t OrdinalFlag32 = 0x80000000u;
// Offset of the name field in an import directory entry (".idata$2").
constexpr std::uint64_t DirectoryNameOffset = 12;

enum NameType : std::uint8_t {
  NameOrdinal = 0,
  NameAsIs = 1,
  NameNoPrefix = 2,
  NameUndecorate = 3,
  NameExportAs = 4,
};

ErrorValue badImport(std::string text) {
  return malformedObject("malformed import object: " + text);
}

std::string_view withoutDecorationPrefix(std::string_view name) {
  if (!name.empty() && (name[0] == '?' || name[0] == '@' || name[0] == '_'))
    name.remove_prefix(1);
  return name;
}

// A member's sections and symbols by name, read through the COFF view.
struct CoffMember {
  std::unique_ptr<ObjectView> view;

  const CoffObjectView &coff() const { return static_cast<const CoffObjectView &>(*view); }

  std::optional<ObjectSection> section(std::string_view name) const {
    for (ObjectSection section : view->sections()) {
      ValueOrError<std::string_view> sectionName = section.name();
      if (!sectionName) {
        discardError(sectionName.takeError());
        continue;
      }
      if (*sectionName == name)
        return section;
    }
    return std::nullopt;
  }

  // The name of the symbol the relocation at `offset` of `section` refers to.
  std::optional<std::string_view> relocationTarget(ObjectSection section,
                                                   std::uint64_t offset) const {
    for (ObjectRelocation relocation : view->relocations(section)) {
      if (relocation.offset() != offset)
        continue;
      ObjectSymbol symbol = relocation.symbol();
      if (symbol == view->symbolsEnd())
        return std::nullopt;
      ValueOrError<std::string_view> name = symbol.name();
      if (!name) {
        discardError(name.takeError());
        return std::nullopt;
      }
      return *name;
    }
    return std::nullopt;
  }
};

ValueOrError<std::optional<CoffMember>> openCoffMember(const Archive &archive,
                                                       std::uint32_t index) {
  const ArchiveMember &member = archive.members()[index];
  if (identifyFileKind(member.data) != FileKind::CoffObject)
    return std::optional<CoffMember>();
  VEXA_TRY_ASSIGN(std::unique_ptr<ObjectView> view,
                  openObjectView(BufferRef(member.data, member.name), FileKind::CoffObject));
  return std::optional<CoffMember>(CoffMember{std::move(view)});
}

// The DLL name a dlltool thunk's head symbol leads to: the head member's
// import directory entry names the tail member's symbol, which stands in
// front of the name.
ValueOrError<std::string> dllNameFromHead(const Archive &archive, std::string_view head) {
  std::optional<std::uint32_t> headMember = archive.memberDefining(head);
  if (!headMember)
    return badImport("the import library has no member defining '" + std::string(head) + "'");
  VEXA_TRY_ASSIGN(std::optional<CoffMember> headObject, openCoffMember(archive, *headMember));
  std::optional<ObjectSection> directory =
      headObject ? headObject->section(".idata$2") : std::nullopt;
  std::optional<std::string_view> nameSymbol =
      directory ? headObject->relocationTarget(*directory, DirectoryNameOffset) : std::nullopt;
  if (!nameSymbol)
    return badImport("the head member '" + archive.members()[*headMember].name +
                     "' names no DLL");
  std::optional<std::uint32_t> tailMember = archive.memberDefining(*nameSymbol);
  if (!tailMember)
    return badImport("the import library has no member defining '" + std::string(*nameSymbol) +
                     "'");
  VEXA_TRY_ASSIGN(std::optional<CoffMember> tail, openCoffMember(archive, *tailMember));
  if (!tail)
    return badImport("the tail member '" + archive.members()[*tailMember].name +
                     "' is no COFF object");
  for (ObjectSymbol symbol : tail->view->symbols()) {
    ValueOrError<std::string_view> name = symbol.name();
    if (!name) {
      discardError(name.takeError());
      continue;
    }
    if (*name != *nameSymbol)
      continue;
    VEXA_TRY_ASSIGN(ObjectSection section, symbol.section());
    if (section == tail->view->sectionsEnd())
      break;
    VEXA_TRY_ASSIGN(ByteRange contents, section.contents());
    std::uint64_t at = tail->coff().symbolRawValue(symbol);
    detail::ByteReader reader(contents.data(), contents.size(), false);
    std::string_view dll = reader.cString(at, contents.size());
    if (dll.empty())
      break;
    return std::string(dll);
  }
  return badImport("the tail member '" + archive.members()[*tailMember].name +
                   "' holds no DLL name");
}

// A thunk member of a dlltool import library, or none for any other object.
ValueOrError<std::optional<ImportedSymbol>> readDlltoolMember(const Archive &archive,
                                                              const CoffMember &member) {
  std::optional<ObjectSection> pointer = member.section(".idata$5");
  std::optional<ObjectSection> lookup = member.section(".idata$4");
  std::optional<ObjectSection> link = member.section(".idata$7");
  if (!pointer || !lookup || !link)
    return std::optional<ImportedSymbol>();

  ImportedSymbol import;
  import.machine = member.coff().machine();
  for (ObjectSymbol symbol : member.view->symbols()) {
    VEXA_TRY_ASSIGN(ObjectSymbolFlags flags, symbol.flags());
    if (!hasFlag(flags, ObjectSymbolFlags::Global) || hasFlag(flags, ObjectSymbolFlags::Undefined))
      continue;
    VEXA_TRY_ASSIGN(ObjectSection section, symbol.section());
    VEXA_TRY_ASSIGN(std::string_view name, symbol.name());
    if (section == *pointer)
      import.pointerName = std::string(name);
    else if (section != member.view->sectionsEnd() && section.isText())
      import.symbolName = std::string(name);
  }
  // A head or tail member has the sections but defines no pointer.
  if (import.pointerName.empty())
    return std::optional<ImportedSymbol>();
  import.kind = import.symbolName.empty() ? ImportKind::Data : ImportKind::Code;

  std::optional<std::string_view> head = member.relocationTarget(*link, 0);
  if (!head)
    return badImport("the member defining '" + import.pointerName + "' names no import library head");
  VEXA_TRY_ASSIGN(import.dllName, dllNameFromHead(archive, *head));

  // An import by ordinal has the top bit set in its lookup entry (and an
  // empty ".idata$6"); one by name has no bits there before the linker
  // points it at the hint and name.
  VEXA_TRY_ASSIGN(ByteRange entry, lookup->contents());
  detail::ByteReader reader(entry.data(), entry.size(), false);
  if (entry.size() == 8 && (reader.u64In(0) & OrdinalFlag64)) {
    import.ordinal = std::uint16_t(reader.u64In(0));
  } else if (entry.size() == 4 && (reader.u32In(0) & OrdinalFlag32)) {
    import.ordinal = std::uint16_t(reader.u32In(0));
  } else {
    std::optional<ObjectSection> hintName = member.section(".idata$6");
    if (!hintName)
      return badImport("the member defining '" + import.pointerName +
                       "' has neither an export name nor an ordinal");
    VEXA_TRY_ASSIGN(ByteRange contents, hintName->contents());
    detail::ByteReader names(contents.data(), contents.size(), false);
    import.exportName = std::string(names.cString(2, contents.size()));
    if (import.exportName.empty())
      return badImport("the member defining '" + import.pointerName + "' has an empty export name");
  }
  return std::optional<ImportedSymbol>(std::move(import));
}

} // namespace

bool isShortImportObject(ByteRange bytes) {
  detail::ByteReader reader(bytes.data(), bytes.size(), false);
  return reader.fits(0, ShortHeaderSize) && reader.u16In(0) == 0 && reader.u16In(2) == 0xFFFF &&
         identifyFileKind(bytes) == FileKind::CoffImportLibrary;
}

ValueOrError<ImportedSymbol> readShortImportObject(ByteRange bytes) {
  if (!isShortImportObject(bytes))
    return badImport("not a short import object");
  detail::ByteReader reader(bytes.data(), bytes.size(), false);
  std::uint64_t namesSize = reader.u32In(12);
  if (!reader.fits(ShortHeaderSize, namesSize))
    return badImport("the names run past the end of the member");
  std::uint64_t end = ShortHeaderSize + namesSize;
  std::string_view symbol = reader.cString(ShortHeaderSize, end);
  std::uint64_t dllAt = ShortHeaderSize + symbol.size() + 1;
  if (symbol.empty() || dllAt >= end)
    return badImport("the symbol name is missing or unterminated");
  std::string_view dll = reader.cString(dllAt, end);
  if (dll.empty() || dllAt + dll.size() >= end)
    return badImport("the DLL name is missing or unterminated");

  ImportedSymbol import;
  import.machine = reader.u16In(6);
  import.dllName = std::string(dll);
  std::uint16_t ordinalOrHint = reader.u16In(16);
  std::uint16_t typeBits = reader.u16In(18);
  std::uint8_t type = typeBits & 3;
  std::uint8_t nameType = (typeBits >> 2) & 7;
  if (type > 2)
    return badImport("unknown import type " + std::to_string(type));
  import.kind = ImportKind(type);
  if (import.kind != ImportKind::Data)
    import.symbolName = std::string(symbol);
  import.pointerName = "__imp_" + std::string(symbol);

  switch (nameType) {
  case NameOrdinal:
    import.ordinal = ordinalOrHint;
    break;
  case NameAsIs:
    import.exportName = std::string(symbol);
    break;
  case NameNoPrefix:
    import.exportName = std::string(withoutDecorationPrefix(symbol));
    break;
  case NameUndecorate: {
    std::string_view name = withoutDecorationPrefix(symbol);
    import.exportName = std::string(name.substr(0, name.find('@')));
    break;
  }
  case NameExportAs: {
    std::uint64_t exportAt = dllAt + dll.size() + 1;
    std::string_view name = reader.cString(exportAt, end);
    if (name.empty() || exportAt + name.size() >= end)
      return badImport("the export name is missing or unterminated");
    import.exportName = std::string(name);
    break;
  }
  default:
    return badImport("unknown name type " + std::to_string(nameType));
  }
  return import;
}

ValueOrError<std::optional<ImportedSymbol>> importOfMember(const Archive &archive,
                                                           std::uint32_t member) {
  if (member >= archive.members().size())
    return std::optional<ImportedSymbol>();
  ByteRange data = archive.members()[member].data;
  if (isShortImportObject(data)) {
    VEXA_TRY_ASSIGN(ImportedSymbol import, readShortImportObject(data));
    return std::optional<ImportedSymbol>(std::move(import));
  }
  VEXA_TRY_ASSIGN(std::optional<CoffMember> object, openCoffMember(archive, member));
  if (!object)
    return std::optional<ImportedSymbol>();
  return readDlltoolMember(archive, *object);
}

} // namespace vexa
