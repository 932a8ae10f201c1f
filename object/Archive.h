// Static libraries: "ar" archives of object files, read in place.
//
// An archive is the magic "!<arch>\n" followed by members, each a 60-byte
// text header (name, date, owner, group, mode, size in decimal, "`\n") and
// its data, padded to an even offset. Two producers fill the same frame
// differently:
// - GNU/System V ar: a symbol index named "/" (32-bit big-endian count,
//   offsets of the defining members' headers, then the names; "/SYM64/"
//   is the same with 64-bit fields), a long-name table "//" whose entries
//   end with "/\n", member names ending with "/" and long names written as
//   "/<offset into the table>".
// - Microsoft/MinGW (COFF archives, lib.exe and friends): the same first
//   index, then a second index "/" in little-endian order (member offsets
//   once, then for each name, sorted, a 16-bit 1-based member number) and a
//   long-name table whose entries end with a NUL. Import libraries of this
//   kind hold short import objects as members.
// BSD names ("#1/<length>", the name leading the data) are read too; their
// "__.SYMDEF" index is not, so such archives are indexed by reading their
// members.
//
// An archive without an index (or only an unusable one) gets one built from
// the defined global symbols of its object members, so a lookup by name works
// for every archive. Every size, offset and index entry comes from the file
// and is checked before it is used.
#pragma once

#include "object/ObjectView.h"

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexa {

enum class ArchiveFormat {
  Gnu,  // System V / GNU ar (also what MinGW's ar writes)
  Coff, // Microsoft form, with the second, sorted index
  Bsd,  // BSD names; indexed by reading the members
};

struct ArchiveMember {
  // The member's name with long names resolved and the terminating "/"
  // dropped.
  std::string name;
  // Where the member's header starts; the symbol index refers to members by
  // this offset.
  std::uint64_t headerOffset = 0;
  ByteRange data;
};

class Archive {
public:
  // One name of the symbol index and the member that defines it.
  struct Symbol {
    std::string_view name;
    std::uint32_t member = 0;
  };

  // Reads the archive's members and index. The buffer must outlive the
  // archive and everything taken from it.
  static ValueOrError<std::unique_ptr<Archive>> open(BufferRef buffer);

  Archive(const Archive &) = delete;
  Archive &operator=(const Archive &) = delete;

  ArchiveFormat format() const { return format_; }
  const BufferRef &buffer() const { return buffer_; }
  // The ordinary members (not the index or the long-name table), in file
  // order.
  const std::vector<ArchiveMember> &members() const { return members_; }
  // The index in the file's order, or the one built from the members.
  const std::vector<Symbol> &symbols() const { return symbols_; }
  // True when the file carried an index that was used (false when it was
  // built from the members).
  bool hasFileIndex() const { return fileIndex_; }

  // The member the index names first for `name`.
  std::optional<std::uint32_t> memberDefining(std::string_view name) const;
  // "<archive>(<member>)": the name a member goes by in messages.
  std::string memberIdentifier(std::uint32_t member) const;

private:
  explicit Archive(BufferRef buffer) : buffer_(buffer) {}
  ErrorValue readMembers();
  ErrorValue readGnuIndex(ByteRange data, bool wide);
  ErrorValue readCoffIndex(ByteRange data);
  ErrorValue buildIndexFromMembers();
  ValueOrError<std::uint32_t> memberAtHeader(std::uint64_t offset) const;
  void indexByName();

  BufferRef buffer_;
  ArchiveFormat format_ = ArchiveFormat::Gnu;
  std::vector<ArchiveMember> members_;
  std::vector<Symbol> symbols_;
  // Names a built index makes up itself (the "__imp_" names of import
  // objects); every other name points into the buffer. A deque, so that the
  // views into it stay valid as it grows.
  std::deque<std::string> ownedNames_;
  std::unordered_map<std::string_view, std::uint32_t> byName_;
  std::unordered_map<std::uint64_t, std::uint32_t> byHeader_;
  bool fileIndex_ = false;
};

} // namespace vexa
