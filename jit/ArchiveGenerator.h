// Static libraries as a source of definitions.
//
// An ArchiveGenerator answers a lookup the way a linker searches a library:
// for each missing name that the archive's index says a member defines, it
// adds that member (once) to the library through an object layer, where it
// becomes an ordinary pending object loaded on first use; the lookup then
// finds the name among the member's symbols. Members nobody asks for are
// never added, and every member is added at most once, whatever it defines.
//
// Members of import libraries are not code: the generator resolves the
// DLL export they stand for through dynamic-library search and defines the
// name as that address (a call name) or as the address of a pointer cell
// holding it (the "__imp_" name), as a system loader would fill the import
// address table.
//
// Locks: `generate` runs under the library's generators lock; the member
// bookkeeping has a mutex of its own, released before the member is added
// to the library (which takes the session lock).
#pragma once

#include "jit/Generators.h"
#include "jit/ObjectLayer.h"
#include "object/Archive.h"

#include <deque>
#include <functional>
#include <mutex>

namespace vexa::dud {

class ArchiveGenerator final : public DefinitionGenerator {
public:
  // Looks at a member before it is added: a failure stops the lookup that
  // wanted it (for example a member made for another machine).
  using MemberCheck = std::function<ErrorValue(const ObjectBuffer &member)>;
  // Told of every member added, with the name that pulled it in.
  using MemberAdded = std::function<void(const ObjectBuffer &member, const PooledName &wanted)>;

  // Reads the archive's index; the generator owns the bytes from now on.
  // Members go to `layer` (which must outlive the generator) under the
  // default tracker of the library that looks them up.
  static ValueOrError<std::unique_ptr<ArchiveGenerator>>
  create(ObjectLayer &layer, std::unique_ptr<ObjectBuffer> archive);

  ErrorValue generate(LookupContinuation &token, LookupMode mode, JitLibrary &library,
                      LibraryMatch match, const LookupList &candidates) override;

  // Set before the generator is attached.
  void setMemberCheck(MemberCheck check) { check_ = std::move(check); }
  void setMemberAdded(MemberAdded notify) { added_ = std::move(notify); }

  const Archive &archive() const { return *archive_; }
  const std::string &identifier() const { return bytes_->identifier(); }
  // How many object members were added so far.
  std::size_t membersAdded() const;

private:
  ArchiveGenerator(ObjectLayer &layer, std::unique_ptr<ObjectBuffer> bytes,
                   std::unique_ptr<Archive> archive);
  // The address the import member stands for, for the name asked.
  ValueOrError<TargetAddress> importAddress(std::uint32_t member, std::string_view wanted);

  ObjectLayer &layer_;
  std::unique_ptr<ObjectBuffer> bytes_;
  std::unique_ptr<Archive> archive_;
  MemberCheck check_;
  MemberAdded added_;

  mutable std::mutex mutex_; // guards what follows
  std::vector<bool> memberAdded_;
  std::size_t addedCount_ = 0;
  // The pointer cells of "__imp_" names; their addresses must not move.
  std::deque<std::uintptr_t> importCells_;
};

} // namespace vexa::dud
