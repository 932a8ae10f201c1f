#include "object/Archive.h"

#include "object/ByteReaderInternal.h"
#include "object/ImportLibrary.h"

#include <cstdio>

namespace vexa {

namespace {

constexpr std::string_view Magic = "!<arch>\n";
constexpr std::string_view ThinMagic = "!<thin>\n";
constexpr std::uint64_t HeaderSize = 60;
constexpr std::uint64_t NameField = 16;
constexpr std::uint64_t SizeOffset = 48;
constexpr std::uint64_t SizeField = 10;
constexpr std::uint64_t TerminatorOffset = 58;

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", (unsigned long long)value);
  return text;
}

std::string_view trimRight(std::string_view text, char padding) {
  while (!text.empty() && text.back() == padding)
    text.remove_suffix(1);
  return text;
}

// A decimal field padded with spaces; none when it holds anything else.
std::optional<std::uint64_t> decimalField(std::string_view field) {
  field = trimRight(field, ' ');
  if (field.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10)
      return std::nullopt;
    value = value * 10 + unsigned(c - '0');
  }
  return value;
}

std::string_view textOf(ByteRange bytes) {
  return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

ErrorValue malformed(std::string text) { return malformedObject("malformed archive: " + text); }

// The NUL-terminated names that fill `names`, `count` of them; each must end
// inside the range.
ValueOrError<std::vector<std::string_view>> indexNames(std::string_view names,
                                                       std::uint64_t count) {
  std::vector<std::string_view> result;
  result.reserve(std::size_t(std::min<std::uint64_t>(count, names.size())));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::size_t end = names.find('\0', at);
    if (end == std::string_view::npos)
      return malformed("the symbol index ends inside its name list");
    result.push_back(names.substr(at, end - at));
    at = end + 1;
  }
  return result;
}

} // namespace

ValueOrError<std::unique_ptr<Archive>> Archive::open(BufferRef buffer) {
  std::string_view bytes = textOf(buffer.bytes());
  if (bytes.substr(0, ThinMagic.size()) == ThinMagic)
    return createMessageError(makeErrorCode(ObjectErrorCode::NotAnObjectFile),
                              "thin archives (members kept in other files) are not supported");
  if (bytes.substr(0, Magic.size()) != Magic)
    return objectError(ObjectErrorCode::NotAnObjectFile);
  std::unique_ptr<Archive> archive(new Archive(buffer));
  VEXA_TRY(archive->readMembers());
  return archive;
}

ErrorValue Archive::readMembers() {
  detail::ByteReader reader(buffer_.start, buffer_.size, false);
  std::string_view file = textOf(buffer_.bytes());
  std::optional<ByteRange> gnuIndex, wideIndex, coffIndex;
  std::optional<std::string_view> longNames;
  bool sawFirstIndex = false;

  std::uint64_t at = Magic.size();
  while (at < buffer_.size) {
    // The padding byte after the last member may be all that is left.
    if (at + 1 == buffer_.size && file[at] == '\n')
      break;
    if (!reader.fits(at, HeaderSize))
      return malformed("member header at offset " + hex(at) + " is truncated");
    std::string_view header = file.substr(at, HeaderSize);
    if (header.substr(TerminatorOffset, 2) != "`\n")
      return malformed("member header at offset " + hex(at) + " is corrupt");
    std::optional<std::uint64_t> size = decimalField(header.substr(SizeOffset, SizeField));
    if (!size)
      return malformed("member at offset " + hex(at) + " has an invalid size");
    std::uint64_t dataStart = at + HeaderSize;
    if (!reader.fits(dataStart, *size))
      return malformed("member at offset " + hex(at) + " extends past the end of the file");
    ByteRange data = reader.bytes(dataStart, *size);
    std::string_view rawName = trimRight(header.substr(0, NameField), ' ');
    std::uint64_t next = dataStart + *size + (*size & 1);

    if (rawName == "/") {
      // The first "/" is the System V index, a second one the Microsoft
      // one; both precede every ordinary member.
      if (!sawFirstIndex)
        gnuIndex = data;
      else
        coffIndex = data;
      sawFirstIndex = true;
    } else if (rawName == "/SYM64/") {
      wideIndex = data;
    } else if (rawName == "//") {
      longNames = textOf(data);
    } else if (rawName == "/<ECSYMBOLS>/" || rawName == "/<HYBRIDMAP>/") {
      // Indexes for other code kinds of hybrid ARM64 libraries.
    } else {
      ArchiveMember member;
      member.headerOffset = at;
      member.data = data;
      if (rawName.size() > 1 && rawName[0] == '/') {
        std::optional<std::uint64_t> offset = decimalField(rawName.substr(1));
        if (!offset || !longNames || *offset >= longNames->size())
          return malformed("member at offset " + hex(at) + " names a long name that does not exist");
        std::string_view name = longNames->substr(std::size_t(*offset));
        name = name.substr(0, name.find_first_of(std::string_view("\n\0", 2)));
        member.name = std::string(trimRight(name, '/'));
      } else if (rawName.substr(0, 3) == "#1/") {
        std::optional<std::uint64_t> length = decimalField(rawName.substr(3));
        if (!length || *length > data.size())
          return malformed("member at offset " + hex(at) + " has an invalid name length");
        member.name = std::string(trimRight(textOf(data.first(std::size_t(*length))), '\0'));
        member.data = data.subspan(std::size_t(*length));
        format_ = ArchiveFormat::Bsd;
      } else {
        member.name = std::string(rawName.size() > 1 ? trimRight(rawName, '/') : rawName);
      }
      if (member.name.substr(0, 9) != "__.SYMDEF") {
        byHeader_.emplace(at, std::uint32_t(members_.size()));
        members_.push_back(std::move(member));
      }
    }
    at = next;
  }

  if (coffIndex) {
    format_ = ArchiveFormat::Coff;
    VEXA_TRY(readCoffIndex(*coffIndex));
  } else if (wideIndex) {
    VEXA_TRY(readGnuIndex(*wideIndex, true));
  } else if (gnuIndex) {
    VEXA_TRY(readGnuIndex(*gnuIndex, false));
  } else {
    VEXA_TRY(buildIndexFromMembers());
  }
  indexByName();
  return ErrorValue::success();
}

ValueOrError<std::uint32_t> Archive::memberAtHeader(std::uint64_t offset) const {
  auto found = byHeader_.find(offset);
  if (found == byHeader_.end())
    return malformed("the symbol index refers to offset " + hex(offset) +
                     ", where no member starts");
  return found->second;
}

ErrorValue Archive::readGnuIndex(ByteRange data, bool wide) {
  detail::ByteReader reader(data.data(), data.size(), /*bigEndian=*/true);
  std::uint64_t field = wide ? 8 : 4;
  if (!reader.fits(0, field))
    return malformed("the symbol index is truncated");
  std::uint64_t count = reader.wordAt(0, wide);
  std::optional<std::uint64_t> tableSize = checkedMul(count, field);
  if (!tableSize || !reader.fits(field, *tableSize))
    return malformed("the symbol index is truncated");
  std::uint64_t namesStart = field + *tableSize;
  VEXA_TRY_ASSIGN(std::vector<std::string_view> names,
                  indexNames(textOf(data.subspan(std::size_t(namesStart))), count));
  symbols_.reserve(names.size());
  for (std::uint64_t i = 0; i < count; ++i) {
    VEXA_TRY_ASSIGN(std::uint32_t member, memberAtHeader(reader.wordIn(field + i * field, wide)));
    symbols_.push_back({names[std::size_t(i)], member});
  }
  fileIndex_ = true;
  return ErrorValue::success();
}

ErrorValue Archive::readCoffIndex(ByteRange data) {
  detail::ByteReader reader(data.data(), data.size(), /*bigEndian=*/false);
  if (!reader.fits(0, 4))
    return malformed("the second linker member is truncated");
  std::uint64_t memberCount = reader.u32In(0);
  std::uint64_t symbolCountAt = 4 + memberCount * 4;
  if (!reader.fits(4, memberCount * 4) || !reader.fits(symbolCountAt, 4))
    return malformed("the second linker member is truncated");
  std::uint64_t symbolCount = reader.u32In(symbolCountAt);
  std::uint64_t indicesAt = symbolCountAt + 4;
  if (!reader.fits(indicesAt, symbolCount * 2))
    return malformed("the second linker member is truncated");
  std::uint64_t namesStart = indicesAt + symbolCount * 2;
  VEXA_TRY_ASSIGN(std::vector<std::string_view> names,
                  indexNames(textOf(data.subspan(std::size_t(namesStart))), symbolCount));
  std::vector<std::uint32_t> members(static_cast<std::size_t>(memberCount));
  for (std::uint64_t i = 0; i < memberCount; ++i) {
    VEXA_TRY_ASSIGN(members[std::size_t(i)], memberAtHeader(reader.u32In(4 + i * 4)));
  }
  symbols_.reserve(names.size());
  for (std::uint64_t i = 0; i < symbolCount; ++i) {
    std::uint16_t number = reader.u16In(indicesAt + i * 2);
    if (number == 0 || number > memberCount)
      return malformed("the second linker member names member " + std::to_string(number) +
                       " of " + std::to_string(memberCount));
    symbols_.push_back({names[std::size_t(i)], members[number - 1]});
  }
  fileIndex_ = true;
  return ErrorValue::success();
}

ErrorValue Archive::buildIndexFromMembers() {
  for (std::uint32_t i = 0; i < members_.size(); ++i) {
    ByteRange data = members_[i].data;
    if (isShortImportObject(data)) {
      VEXA_TRY_ASSIGN(ImportedSymbol import, readShortImportObject(data));
      if (!import.symbolName.empty())
        symbols_.push_back({ownedNames_.emplace_back(import.symbolName), i});
      symbols_.push_back({ownedNames_.emplace_back(import.pointerName), i});
      continue;
    }
    FileKind kind = identifyFileKind(data);
    if (kind != FileKind::ElfRelocatable && kind != FileKind::CoffObject)
      continue; // not an object: nothing a lookup could want
    ValueOrError<std::unique_ptr<ObjectView>> view =
        openObjectView(BufferRef(data, members_[i].name), kind);
    if (!view)
      return createMessageError(makeErrorCode(ObjectErrorCode::MalformedObject),
                                "member '" + members_[i].name +
                                    "': " + describeError(view.takeError()));
    for (const SymbolEntry &symbol : (*view)->symbolEntries()) {
      if (!symbol.ok())
        return malformed("member '" + members_[i].name + "' has an unreadable symbol");
      if (!hasFlag(symbol.flags, ObjectSymbolFlags::Global) ||
          (hasFlag(symbol.flags, ObjectSymbolFlags::Undefined) &&
           !hasFlag(symbol.flags, ObjectSymbolFlags::Common)) ||
          symbol.name.empty())
        continue;
      symbols_.push_back({symbol.name, i});
    }
  }
  return ErrorValue::success();
}

void Archive::indexByName() {
  byName_.reserve(symbols_.size());
  for (const Symbol &symbol : symbols_)
    byName_.emplace(symbol.name, symbol.member);
}

std::optional<std::uint32_t> Archive::memberDefining(std::string_view name) const {
  auto found = byName_.find(name);
  if (found == byName_.end())
    return std::nullopt;
  return found->second;
}

std::string Archive::memberIdentifier(std::uint32_t member) const {
  std::string text(buffer_.identifier);
  text += '(';
  if (member < members_.size())
    text += members_[member].name;
  text += ')';
  return text;
}

} // namespace vexa
