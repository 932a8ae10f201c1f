#include "loader/InitializerTables.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace vexa {

namespace {

// What a section name says: its table, sort key and direction.
struct Placement {
  InitializerTable table;
  std::uint64_t sortKey;
  bool reversed;
};

// Sorts after every numbered section of its table.
constexpr std::uint64_t Unnumbered = 65536;

// "<base>.<decimal>" -> the number; none for any other name.
std::optional<std::uint64_t> numberAfter(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base ||
      name[base.size()] != '.')
    return std::nullopt;
  std::uint64_t number = 0;
  for (char c : name.substr(base.size() + 1)) {
    if (c < '0' || c > '9' || number > 65535)
      return std::nullopt;
    number = number * 10 + unsigned(c - '0');
  }
  return number > 65535 ? std::nullopt : std::optional<std::uint64_t>(number);
}

std::optional<Placement> elfPlacement(std::string_view name) {
  struct Rule {
    std::string_view base;
    InitializerTable table;
    bool oldStyle; // ".ctors"/".dtors": priority 65535 - N, reversed
  };
  static constexpr Rule rules[] = {
      {".preinit_array", InitializerTable::PreInit, false},
      {".init_array", InitializerTable::Init, false},
      {".ctors", InitializerTable::Init, true},
      {".fini_array", InitializerTable::Fini, false},
      {".dtors", InitializerTable::Fini, true},
  };
  for (const Rule &rule : rules) {
    if (name == rule.base)
      return Placement{rule.table, Unnumbered, rule.oldStyle};
    if (std::optional<std::uint64_t> number = numberAfter(name, rule.base))
      return Placement{rule.table, rule.oldStyle ? 65535 - *number : *number, rule.oldStyle};
  }
  return std::nullopt;
}

// The Microsoft runtime's tables sort by the name after "$": the first
// bytes of it, big-endian, keep the order of the names.
std::uint64_t nameKey(std::string_view suffix) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i)
    key = (key << 8) | (i < suffix.size() ? std::uint8_t(suffix[i]) : 0);
  return key;
}

std::optional<Placement> coffPlacement(std::string_view name) {
  struct Rule {
    std::string_view base;
    InitializerTable table;
  };
  static constexpr Rule lists[] = {
      {".ctors", InitializerTable::Ctors},
      {".ctor", InitializerTable::Ctors},
      {".dtors", InitializerTable::Dtors},
      {".dtor", InitializerTable::Dtors},
  };
  for (const Rule &rule : lists) {
    // The plain sections come first, then the numbered ones by name.
    if (name == rule.base)
      return Placement{rule.table, 0, false};
    if (std::optional<std::uint64_t> number = numberAfter(name, rule.base))
      return Placement{rule.table, 1 + *number, false};
  }
  static constexpr Rule runtime[] = {
      {".CRT$XI", InitializerTable::CInit},
      {".CRT$XC", InitializerTable::CppInit},
      {".CRT$XP", InitializerTable::PreTerm},
      {".CRT$XT", InitializerTable::Term},
  };
  for (const Rule &rule : runtime)
    if (name.substr(0, rule.base.size()) == rule.base)
      return Placement{rule.table, nameKey(name.substr(5)), false};
  return std::nullopt;
}

std::optional<Placement> placementOf(const ObjectView &view, std::string_view name) {
  if (view.isElf())
    return elfPlacement(name);
  if (view.isCoff())
    return coffPlacement(name);
  return std::nullopt;
}

// Tables whose runtime walks them from the last entry to the first.
bool runsBackwards(InitializerTable table) {
  return table == InitializerTable::Fini || table == InitializerTable::Ctors;
}

} // namespace

ValueOrError<bool> hasInitializerSections(const ObjectView &view) {
  for (ObjectSection section : view.sections()) {
    VEXA_TRY_ASSIGN(std::string_view name, section.name());
    if (placementOf(view, name))
      return true;
  }
  return false;
}

ValueOrError<std::vector<InitializerSection>>
initializerSectionsOf(const ObjectView &view, const LoadedObjectRecord &record,
                      std::uint64_t linkOrder) {
  std::vector<InitializerSection> sections;
  for (ObjectSection section : view.sections()) {
    VEXA_TRY_ASSIGN(std::string_view name, section.name());
    std::optional<Placement> placement = placementOf(view, name);
    if (!placement)
      continue;
    std::uint64_t address = record.sectionLoadAddress(section);
    if (address == 0)
      continue;
    InitializerSection entry;
    entry.table = placement->table;
    entry.sortKey = placement->sortKey;
    entry.reversed = placement->reversed;
    entry.linkOrder = linkOrder;
    entry.address = address;
    entry.size = section.size();
    entry.entrySize = view.bytesInAddress();
    sections.push_back(entry);
  }
  return sections;
}

std::vector<std::uintptr_t> initializerFunctions(InitializerTable table,
                                                 std::vector<InitializerSection> sections) {
  std::erase_if(sections, [&](const InitializerSection &s) {
    return s.table != table || s.entrySize != sizeof(std::uintptr_t);
  });
  std::stable_sort(sections.begin(), sections.end(),
                   [](const InitializerSection &a, const InitializerSection &b) {
                     if (a.sortKey != b.sortKey)
                       return a.sortKey < b.sortKey;
                     return a.linkOrder < b.linkOrder;
                   });
  std::vector<std::uintptr_t> functions;
  for (const InitializerSection &section : sections) {
    std::size_t first = functions.size();
    for (std::uint64_t at = 0; at + sizeof(std::uintptr_t) <= section.size;
         at += sizeof(std::uintptr_t)) {
      std::uintptr_t entry;
      std::memcpy(&entry, reinterpret_cast<const void *>(section.address + at), sizeof entry);
      if (entry != 0 && entry != ~std::uintptr_t(0))
        functions.push_back(entry);
    }
    if (section.reversed)
      std::reverse(functions.begin() + std::ptrdiff_t(first), functions.end());
  }
  if (runsBackwards(table))
    std::reverse(functions.begin(), functions.end());
  return functions;
}

} // namespace vexa
