// Static constructor and destructor tables of loaded objects, in the order a
// static link would run them.
//
// A compiler leaves the functions to run before and after `main` as arrays
// of addresses in sections of conventional names; the linker concatenates
// the arrays of every input object, sorted by the priority in the section
// name and otherwise in link order, and the C runtime walks the result.
// The loader keeps each object's sections apart, so this file does the
// linker's part: it collects the sections of each loaded object and merges
// them across objects exactly as the platform's default linker script lays
// them out.
//
// ELF (GNU ld on Linux):
// - ".preinit_array", then ".init_array" run first to last; ".fini_array"
//   runs last to first.
// - ".init_array.N" and ".fini_array.N" sort by N before the plain
//   sections. Old-style ".ctors" and ".dtors" sections go into the same
//   arrays: ".ctors.N" and ".dtors.N" sort as priority 65535 - N, and their
//   contents are reversed on the way in, because their own runtime walked
//   them backwards.
// COFF (MinGW-w64):
// - ".ctors" sections (the plain ones, then ".ctors.N" by name) form one
//   list that runs last entry first; ".dtors" sections form one list in the
//   same layout that runs first entry first.
// - The Microsoft C runtime's tables ".CRT$XI*" (C initializers, each
//   returning 0 or a failure), ".CRT$XC*" (C++ initializers), ".CRT$XP*" and
//   ".CRT$XT*" (terminators) sort by the section name and run in order.
// Entries of 0 and of all bits set are the markers some runtimes put around
// their lists; they are skipped.
#pragma once

#include "loader/RuntimeDyld.h"

#include <cstdint>
#include <vector>

namespace vexa {

// The tables, in the order a program meets them.
enum class InitializerTable : std::uint8_t {
  PreInit,    // ELF ".preinit_array"
  Init,       // ELF ".init_array" (with ".ctors")
  CInit,      // COFF ".CRT$XI*", functions returning int
  CppInit,    // COFF ".CRT$XC*"
  Ctors,      // COFF ".ctors"
  Fini,       // ELF ".fini_array" (with ".dtors")
  Dtors,      // COFF ".dtors"
  PreTerm,    // COFF ".CRT$XP*"
  Term,       // COFF ".CRT$XT*"
};

// One input section of a table, as loaded.
struct InitializerSection {
  InitializerTable table = InitializerTable::Init;
  // Where the section sorts within its table (lower first); sections of
  // equal key keep their link order.
  std::uint64_t sortKey = 0;
  // The section's entries go into the table last to first.
  bool reversed = false;
  // Place of the object in the link (lower first).
  std::uint64_t linkOrder = 0;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  // Bytes per entry: the object's address size.
  std::uint8_t entrySize = 8;
};

// Whether the object has any section of these tables (a name test only).
ValueOrError<bool> hasInitializerSections(const ObjectView &view);

// The loaded table sections of one object. Sections that were not loaded
// are left out.
ValueOrError<std::vector<InitializerSection>>
initializerSectionsOf(const ObjectView &view, const LoadedObjectRecord &record,
                      std::uint64_t linkOrder);

// The functions of one table in the order they run, from the sections of
// every object. The entries are read from the loaded (relocated) sections.
std::vector<std::uintptr_t> initializerFunctions(InitializerTable table,
                                                 std::vector<InitializerSection> sections);

} // namespace vexa
