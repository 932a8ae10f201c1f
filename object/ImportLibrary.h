// Import libraries: archives whose members stand for exports of a DLL
// rather than for code of their own.
//
// Two kinds of member say "name X is export E of D.dll":
// - The short import object of the Microsoft tools: a 20-byte header
//   (signatures 0 and 0xFFFF, machine, size of the names, ordinal or hint,
//   and the import's type and name type) followed by the symbol name and the
//   DLL name. The name type says how the export's name derives from the
//   symbol's (as is, without its first decoration character, undecorated,
//   or given outright).
// - The objects GNU dlltool writes (MinGW's own import libraries): a thunk
//   member defines X in ".text" (a jump through the pointer) and "__imp_X"
//   in ".idata$5"; its ".idata$6" holds the hint and the export's name (no
//   ".idata$6" and the top bit set in ".idata$4" for an import by ordinal).
//   The DLL's name is not in the member: its ".idata$7" refers to the
//   library's head member (symbol "_head_<lib>"), whose import directory
//   entry (".idata$2") refers to the tail member's name symbol, which sits
//   in front of the DLL's name.
//
// Loading such a member as code would be wrong: its pointer holds the
// offset of a name, which only a system loader turns into an address. A
// caller resolves the export in the DLL instead.
#pragma once

#include "object/Archive.h"

#include <optional>
#include <string>

namespace vexa {

enum class ImportKind : std::uint8_t { Code = 0, Data = 1, Const = 2 };

struct ImportedSymbol {
  std::string dllName;
  // The export's name; empty for an import by ordinal.
  std::string exportName;
  std::optional<std::uint16_t> ordinal;
  ImportKind kind = ImportKind::Code;
  // The name the member defines for calls ("printf"); empty for data, which
  // is reached through the pointer only.
  std::string symbolName;
  // The pointer to the export ("__imp_printf").
  std::string pointerName;
  // The COFF machine the member was made for (0 when it does not say).
  std::uint16_t machine = 0;
};

// True when the bytes start like a short import object.
bool isShortImportObject(ByteRange bytes);
ValueOrError<ImportedSymbol> readShortImportObject(ByteRange bytes);

// The import that member `member` of the archive stands for; none when it is
// an ordinary object (or no object at all).
ValueOrError<std::optional<ImportedSymbol>> importOfMember(const Archive &archive,
                                                           std::uint32_t member);

} // namespace vexa
