// The base of memory managers that load into this process.
//
// It registers unwind data with the process's unwinder through
// "__register_frame" / "__deregister_frame", found at run time in the
// process (the C runtime's unwinder provides them on Linux; where they are
// absent registration is a recorded no-op), and it resolves names against
// the process, so that a manager can serve as the loader's resolver too.
//
// x86-64 COFF code has no ".eh_frame": its unwind data is a function table
// (".pdata"), which goes to the operating system's own table of dynamic
// function tables instead.
//
// Every frame a manager registered is deregistered when it is destroyed (or
// earlier, by deregisterUnwindFrames): a registration left behind for
// released memory would crash the next unwind that walks it.
#pragma once

#include "loader/RuntimeDyld.h"

#include <utility>
#include <vector>

namespace vexa {

// A name's address and flags, when it was found (address not 0).
struct FoundSymbol {
  std::uint64_t address = 0;
  SymbolFlags flags;
  bool found() const { return address != 0; }
};

class HostMemoryManager : public LoaderMemoryManager, public LoaderSymbolResolver {
public:
  HostMemoryManager() = default;
  ~HostMemoryManager() override;

  // --- LoaderMemoryManager ---------------------------------------------
  void registerUnwindFrames(std::uint8_t *hostAddress, std::uint64_t loadAddress,
                            std::uint64_t size) override;
  void deregisterUnwindFrames() override;
  // Copies the records, sorts them by begin address and hands them to the
  // system's unwinder (RtlAddFunctionTable on Windows); removed again by
  // deregisterUnwindFrames and on destruction, before the memory goes.
  void registerFunctionTable(const std::uint8_t *entries, std::uint64_t size,
                             std::uint64_t imageBase) override;

  // --- Looking names up in the process ---------------------------------
  // "__main" is a function that does nothing and returns 0; any other name
  // is searched in the process (0 when not found).
  virtual std::uint64_t processSymbolAddress(std::string_view name);
  // Names of a library of the caller's own; none here.
  virtual std::uint64_t logicalLibraryAddress(std::string_view name);
  // Ends the process with "Program used external function '<name>' which
  // could not be resolved!" when the name is unknown and `abort` is set.
  std::uint64_t addressOrAbort(std::string_view name, bool abort = true);
  ValueOrError<FoundSymbol> findLogicalLibrarySymbol(std::string_view name);
  ValueOrError<FoundSymbol> findProcessSymbol(std::string_view name);

  // --- LoaderSymbolResolver --------------------------------------------
  // Every name through the logical library, then the process; a name found
  // by neither fails with "Symbol not found: <name>".
  void lookupNames(const LoaderNameSet &names, LookupContinuation done) override;
  void lookupNameList(std::span<const std::string_view> names,
                      NameListContinuation done) override;
  ValueOrError<LoaderNameSet> ownedSubset(const LoaderNameSet &names) override;

  // The frames registered and not yet deregistered: (address, size).
  const std::vector<std::pair<std::uint8_t *, std::uint64_t>> &
  registeredFrames() const {
    return frames_;
  }

  // The function tables registered and not yet removed.
  struct FunctionTable {
    // Three words per record: begin, end, unwind data.
    std::vector<std::uint32_t> records;
    std::uint64_t imageBase = 0;
    bool registered = false; // the system accepted it
  };
  const std::vector<FunctionTable> &registeredFunctionTables() const {
    return functionTables_;
  }

  // Frame registration that reports a missing unwinder ("could not register
  // eh-frame: __register_frame function not found").
  static ErrorValue registerFrameOrFail(void *address);
  static ErrorValue deregisterFrameOrFail(void *address);

private:
  bool finalizationLocked_ = false;
  std::vector<std::pair<std::uint8_t *, std::uint64_t>> frames_;
  // Each table's records stay in place while registered (moving the list
  // moves no record).
  std::vector<FunctionTable> functionTables_;
};

} // namespace vexa
