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

struct Definition {
  std::string owner;
  // Which scanned object the owner is: the same file may come twice.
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
      wanted_.emplace_back(input_.entry, std::string());
  }

  // Pulls members for missing names until nothing more comes in; names
  // wanted by pulled members are checked too.
  void pullMembers() {
    for (std::size_t i = 0; i < wanted_.size(); ++i) {
      const std::string name = wanted_[i].first;
      if (defined_.count(name) || input_.runtimeNames.count(name) || imported_.count(name))
        continue;
      pullFor(name);
    }
  }

  void reportMissing() {
    // By name, so that the report does not depend on the order of an
    // object's relocations; the objects in the order they were read.
    std::map<std::string, std::vector<std::string>> byName;
    for (const auto &[name, wanter] : wanted_) {
      if (wanter.empty())
        continue; // the entry, checked below
      if (defined_.count(name) || input_.runtimeNames.count(name) || imported_.count(name) ||
          providedByProcess(name))
        continue;
      byName[name].push_back(wanter);
    }
    for (const auto &[name, wanters] : byName) {
      std::string text = "undefined symbol '" + name + "', wanted by ";
      for (std::size_t i = 0; i < wanters.size(); ++i)
        text += (i ? ", " : "") + wanters[i];
      failures_.add(ExitCode::UndefinedSymbols, std::move(text));
    }
    if (!input_.entry.empty() && !defined_.count(input_.entry))
      failures_.add(ExitCode::LoadFailed,
                    "entry function '" + input_.entry + "' is not defined by any input");
  }

  std::size_t membersPulled() const { return pulled_.size(); }

private:
  bool providedByProcess(const std::string &name) {
    auto known = process_.find(name);
    if (known != process_.end())
      return known->second;
    bool has = input_.processHas && input_.processHas(name);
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

  void define(const std::string &name, Strength strength, const std::string &owner,
              std::size_t object) {
    auto [slot, inserted] = defined_.try_emplace(name, Definition{owner, object, strength});
    if (inserted)
      return;
    Definition &existing = slot->second;
    if (strength != Strength::Strong || existing.object == object)
      return;
    if (existing.strength == Strength::Strong) {
      failures_.add(ExitCode::DuplicateSymbols, "duplicate symbol '" + name + "', defined in " +
                                                    existing.owner + " and in " + owner);
      return;
    }
    existing = Definition{owner, object, strength};
  }

  void scan(const ObjectView &object, const std::string &owner) {
    std::size_t scanned = scanned_++;
    std::unordered_map<std::uint64_t, std::string> undefined;
    for (const vexa::SymbolEntry &symbol : object.symbolEntries()) {
      if (!symbol.ok() || !hasFlag(symbol.flags, ObjectSymbolFlags::Global) ||
          symbol.name.empty())
        continue;
      bool isUndefined = hasFlag(symbol.flags, ObjectSymbolFlags::Undefined) &&
                         !hasFlag(symbol.flags, ObjectSymbolFlags::Common);
      if (isCoffWeakExternal(object, symbol)) {
        define(std::string(symbol.name), Strength::Weak, owner, scanned);
      } else if (isUndefined) {
        // A weak reference may stay unresolved (it reads as address 0) and
        // brings in no archive member.
        if (hasFlag(symbol.flags, ObjectSymbolFlags::Weak))
          continue;
        std::string name(symbol.name);
        // The COFF loader makes the import pointer itself and asks for the
        // name it points to.
        if (object.isCoff() && name.size() > 6 && name.compare(0, 6, "__imp_") == 0)
          name.erase(0, 6);
        undefined.emplace(symbol.handle.raw(), std::move(name));
      } else {
        define(std::string(symbol.name), strengthOf(object, symbol), owner, scanned);
      }
    }
    // What the object needs is what its relocations refer to.
    std::unordered_set<std::string> seen;
    for (ObjectSection section : object.sections())
      for (const RelocationEntry &relocation : object.relocationEntries(section)) {
        if (relocation.symbol == object.symbolsEnd())
          continue;
        auto name = undefined.find(relocation.symbol.raw());
        if (name != undefined.end() && seen.insert(name->second).second)
          wanted_.emplace_back(name->second, owner);
      }
  }

  void pullFor(const std::string &name) {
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
  std::unordered_map<std::string, Definition> defined_;
  std::size_t scanned_ = 0;
  // (name, object that wants it), in the order the objects were scanned.
  std::vector<std::pair<std::string, std::string>> wanted_;
  std::unordered_set<std::string> pulled_;
  std::unordered_set<std::string> imported_;
  std::unordered_map<std::string, bool> process_;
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
