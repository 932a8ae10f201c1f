#include "tools/vexarun/LinkCheck.h"

#include "object/CoffObjectView.h"
#include "object/ElfObjectView.h"
#include "object/ImportLibrary.h"

#include <map>
#include <unordered_map>
#include <unordered_set>

namespace vexarun {

using namespace vexa;

namespace {

constexpr std::uint32_t CoffComdatSection = 0x1000; // IMAGE_SCN_LNK_COMDAT
constexpr std::uint8_t CoffWeakExternal = 105;
constexpr std::uint8_t ElfUniqueBinding = 10;

enum class Strength { Strong, Weak, Common };

// Names are views of the objects' own string tables: the inputs and the
// archives' bytes outlive the check. Objects are numbered in the order they
// are scanned (the same file may come twice); their names are kept once.
constexpr std::size_t NoObject = ~std::size_t(0);

struct Definition {
  std::size_t object;
  Strength strength;
};

class Checker {
public:
  Checker(const LinkCheckInput &input, Failures &failures) : input_(input), failures_(failures) {}

  void scanCommandLine() {
    for (InputFile &file : *input_.inputs)
      if (file.kind == InputFile::Kind::Object)
        scan(*file.object, file.path);
    // The start-up wants the entry, as a C runtime's start file wants main.
    if (!input_.entry.empty())
      wanted_.emplace_back(input_.entry, NoObject);
  }

  // Pulls members for missing names until nothing more comes in; names
  // wanted by pulled members are checked too.
  void pullMembers() {
    for (std::size_t i = 0; i < wanted_.size(); ++i) {
      std::string_view name = wanted_[i].first;
      if (defined_.count(name) || input_.runtimeNames.count(name) || imported_.count(name))
        continue;
      pullFor(name);
    }
  }

  void reportMissing() {
    // By name, so that the report does not depend on the order of an
    // object's relocations; the objects in the order they were read.
    std::map<std::string_view, std::vector<std::size_t>> byName;
    for (const auto &[name, wanter] : wanted_) {
      if (wanter == NoObject)
        continue; // the entry, checked below
      if (defined_.count(name) || input_.runtimeNames.count(name) || imported_.count(name) ||
          providedByProcess(name))
        continue;
      byName[name].push_back(wanter);
    }
    for (const auto &[name, wanters] : byName) {
      std::string text = "undefined symbol '" + std::string(name) + "', wanted by ";
      for (std::size_t i = 0; i < wanters.size(); ++i)
        text += (i ? ", " : "") + owners_[wanters[i]];
      failures_.add(ExitCode::UndefinedSymbols, std::move(text));
    }
    if (!input_.entry.empty() && !defined_.count(input_.entry))
      failures_.add(ExitCode::LoadFailed,
                    "entry function '" + input_.entry + "' is not defined by any input");
  }

  std::size_t membersPulled() const { return pulled_.size(); }

private:
  bool providedByProcess(std::string_view name) {
    auto known = process_.find(name);
    if (known != process_.end())
      return known->second;
    bool has = input_.processHas && input_.processHas(std::string(name));
    process_.emplace(name, has);
    return has;
  }

  static Strength strengthOf(const ObjectView &object, const vexa::SymbolEntry &symbol) {
    if (hasFlag(symbol.flags, ObjectSymbolFlags::Common))
      return Strength::Common;
    if (hasFlag(symbol.flags, ObjectSymbolFlags::Weak))
      return Strength::Weak;
    // STB_GNU_UNIQUE: one copy of a C++ inline function's static is chosen.
    if (object.isElf() &&
        static_cast<const ElfObjectView &>(object).symbolBinding(symbol.handle) == ElfUniqueBinding)
      return Strength::Weak;
    // A COFF COMDAT section is one of several copies the linker picks from.
    if (object.isCoff() && symbol.section != object.sectionsEnd() &&
        (static_cast<const CoffObjectView &>(object).sectionCharacteristics(symbol.section) &
         CoffComdatSection))
      return Strength::Weak;
    return Strength::Strong;
  }

  // A COFF weak external is defined by its default unless someone else
  // defines it; it is never a missing name.
  static bool isCoffWeakExternal(const ObjectView &object, const vexa::SymbolEntry &symbol) {
    return object.isCoff() && static_cast<const CoffObjectView &>(object).symbolStorageClass(
                                  symbol.handle) == CoffWeakExternal;
  }

  void define(std::string_view name, Strength strength, std::size_t object) {
    auto [slot, inserted] = defined_.try_emplace(name, Definition{object, strength});
    if (inserted)
      return;
    Definition &existing = slot->second;
    if (strength != Strength::Strong || existing.object == object)
      return;
    if (existing.strength == Strength::Strong) {
      failures_.add(ExitCode::DuplicateSymbols, "duplicate symbol '" + std::string(name) +
                                                    "', defined in " + owners_[existing.object] +
                                                    " and in " + owners_[object]);
      return;
    }
    existing = Definition{object, strength};
  }

  void scan(const ObjectView &object, const std::string &owner) {
    std::size_t scanned = owners_.size();
    owners_.push_back(owner);
    // Each undefined symbol's name, and whether a relocation has used it.
    std::unordered_map<std::uint64_t, std::pair<std::string_view, bool>> undefined;
    for (const vexa::SymbolEntry &symbol : object.symbolEntries()) {
      if (!symbol.ok() || !hasFlag(symbol.flags, ObjectSymbolFlags::Global) ||
          symbol.name.empty())
        continue;
      bool isUndefined = hasFlag(symbol.flags, ObjectSymbolFlags::Undefined) &&
                         !hasFlag(symbol.flags, ObjectSymbolFlags::Common);
      if (isCoffWeakExternal(object, symbol)) {
        define(symbol.name, Strength::Weak, scanned);
      } else if (isUndefined) {
        // A weak reference may stay unresolved (it reads as address 0) and
        // brings in no archive member.
        if (hasFlag(symbol.flags, ObjectSymbolFlags::Weak))
          continue;
        std::string_view name = symbol.name;
        // The COFF loader makes the import pointer itself and asks for the
        // name it points to.
        if (object.isCoff() && name.size() > 6 && name.substr(0, 6) == "__imp_")
          name.remove_prefix(6);
        undefined.emplace(symbol.handle.raw(), std::pair(name, false));
      } else {
        define(symbol.name, strengthOf(object, symbol), scanned);
      }
    }
    // What the object needs is what its relocations refer to.
    std::unordered_set<std::string_view> seen;
    for (ObjectSection section : object.sections())
      for (const RelocationEntry &relocation : object.relocationEntries(section)) {
        if (relocation.symbol == object.symbolsEnd())
          continue;
        auto found = undefined.find(relocation.symbol.raw());
        if (found == undefined.end() || found->second.second)
          continue;
        found->second.second = true;
        // Two symbols may ask for one name ("f" and "__imp_f").
        if (seen.insert(found->second.first).second)
          wanted_.emplace_back(found->second.first, scanned);
      }
  }

  void pullFor(std::string_view name) {
    for (InputFile &file : *input_.inputs) {
      if (file.kind != InputFile::Kind::Archive)
        continue;
      std::optional<std::uint32_t> member = file.archive->memberDefining(name);
      if (!member)
        continue;
      std::string identifier = file.archive->memberIdentifier(*member);
      if (!pulled_.insert(identifier).second)
        return;
      ValueOrError<std::optional<ImportedSymbol>> import = importOfMember(*file.archive, *member);
      if (!import) {
        failures_.add(ExitCode::NotAnObject, identifier + ": " + describeError(import.takeError()));
        return;
      }
      if (*import) {
        // Resolved from the DLL when the program runs; the member is not code.
        pulled_.erase(identifier);
        imported_.insert(name);
        return;
      }
      const ArchiveMember &bytes = file.archive->members()[*member];
      ValueOrError<std::unique_ptr<ObjectView>> object =
          openObjectView(BufferRef(bytes.data, identifier));
      if (!object) {
        failures_.add(ExitCode::NotAnObject, identifier + ": " + describeError(object.takeError()));
        return;
      }
      if (checkObject(**object, identifier, input_.host, failures_))
        scan(**object, identifier);
      return;
    }
  }

  const LinkCheckInput &input_;
  Failures &failures_;
  std::vector<std::string> owners_;
  std::unordered_map<std::string_view, Definition> defined_;
  // (name, object that wants it), in the order the objects were scanned.
  std::vector<std::pair<std::string_view, std::size_t>> wanted_;
  std::unordered_set<std::string> pulled_;
  std::unordered_set<std::string_view> imported_;
  std::unordered_map<std::string_view, bool> process_;
};

} // namespace

LinkCheckResult checkLink(const LinkCheckInput &input, Failures &failures) {
  Checker checker(input, failures);
  checker.scanCommandLine();
  checker.pullMembers();
  checker.reportMissing();
  return LinkCheckResult{checker.membersPulled()};
}

} // namespace vexarun
