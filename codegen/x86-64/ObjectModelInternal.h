// The back end's picture of one relocatable object, before it is written in
// a file format.
//
// Lowering fills it with sections of machine code and data, the symbols they
// define or use, the places that need a relocation, comdat groups and the
// frame facts of every function; the ELF and COFF writers turn it into bytes.
// Keeping one format-neutral model means the instruction selection never
// knows which file it ends up in, and each writer only maps the few
// reference kinds below onto its own relocation types, and frame facts onto
// its own unwind tables.
#pragma once

#include "ir/Linkage.h"
#include "ir/Module.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::codegen {

inline constexpr uint32_t NoIndex = ~0u;

// What a section holds; each writer picks the name and the flags.
enum class SectionKind : uint8_t {
  Text,
  Data,
  // Constant data without relocations.
  ReadOnly,
  // Constant data holding addresses: read-only once relocated.
  ReadOnlyRelocated,
  ZeroFill,
};

// A place in a section that refers to a symbol. Pc-relative kinds take
// their value relative to the start of the 4-byte field; the addend holds
// the rest (normally -4, the field being the end of its instruction).
enum class FixupKind : uint8_t {
  // rel32 of a call to a function: S + A - P.
  Branch32,
  // rip-relative displacement to the symbol itself: S + A - P.
  PcRel32,
  // rip-relative displacement to a pointer cell holding the symbol's
  // address (a GOT entry on ELF).
  GotPcRel32,
  // rip-relative displacement to the "__imp_" cell of a DLL import (COFF).
  ImportPcRel32,
  // The symbol's 64-bit address: S + A.
  Abs64,
};

struct Fixup {
  uint64_t offset;
  FixupKind kind;
  uint32_t symbol;
  int64_t addend;
};

enum class SymbolBinding : uint8_t { Local, Global, Weak };
enum class SymbolType : uint8_t { NoType, Function, Object };

struct ObjSymbol {
  std::string name;
  // Index of the defining section, or NoIndex for an undefined (or common)
  // symbol.
  uint32_t section = NoIndex;
  uint64_t value = 0;
  uint64_t size = 0;
  SymbolBinding binding = SymbolBinding::Global;
  SymbolType type = SymbolType::NoType;
  Visibility visibility = Visibility::Default;
  // A common symbol: `size` bytes of zeros the linker merges, aligned to
  // `commonAlignment`.
  bool isCommon = false;
  uint64_t commonAlignment = 1;
  // Private symbols get no symbol-table entry: references to them are made
  // relative to their section.
  bool inSymbolTable = true;
  bool dllImport = false;
  bool dllExport = false;
  // Undefined symbols are written only when something refers to them
  // (directly, or through the "__imp_" cell of a DLL import).
  bool referenced = false;
  bool importReferenced = false;
};

// A group of sections the linker keeps or drops together. On COFF the
// leader's section carries the selection and every other member is
// associated with it.
struct ObjComdat {
  std::string name;
  ComdatSelection selection = ComdatSelection::Any;
  // The symbol whose name is the group's (NoIndex when none defines it).
  uint32_t leaderSymbol = NoIndex;
  std::vector<uint32_t> sections;
};

struct ObjSection {
  SectionKind kind;
  // Empty for the shared section of its kind; otherwise the section holds
  // one global value and is named after it (".text.f", ".text$f").
  std::string suffix;
  uint32_t alignment = 1;
  // Empty for zero-fill sections, whose size is `zeroFillSize`.
  std::vector<uint8_t> bytes;
  uint64_t zeroFillSize = 0;
  std::vector<Fixup> fixups;
  uint32_t comdat = NoIndex;

  uint64_t size() const {
    return kind == SectionKind::ZeroFill ? zeroFillSize : bytes.size();
  }
};

// Every function has the same frame shape:
//
//   push rbp               at `start`
//   mov rbp, rsp           at start + 1
//   (stack probes)
//   sub rsp, frameSize     at start + `allocOffset`, when frameSize > 0
//   ... body ...
//   add rsp, frameSize     at start + `epilogueOffset`
//   pop rbp                at start + `popOffset`
//   ret
//
// so the unwind tables need only these offsets.
struct FunctionFrame {
  uint32_t section;
  uint32_t symbol;
  uint64_t start;
  uint64_t size;
  uint32_t frameSize;
  uint32_t allocOffset;
  // Where the prologue ends.
  uint32_t prologueSize;
  uint32_t epilogueOffset;
  uint32_t popOffset;
};

struct ObjectModel {
  std::vector<ObjSection> sections;
  std::vector<ObjSymbol> symbols;
  std::vector<ObjComdat> comdats;
  std::vector<FunctionFrame> frames;
};

} // namespace vexa::codegen
