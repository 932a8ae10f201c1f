// Option objects, their registration and the command-line parser.
//
// Options register themselves when their definition completes, which for
// static objects is before the entry point; the registry is a LazyGlobal so
// that the first registration, whatever translation unit it comes from,
// creates it. The unnamed top-level and all-subcommands objects are plain
// function-local objects that are never destroyed, so static options never
// point at a dead subcommand; destroying the registry only empties them.
#include "support/CommandLine.h"

#include "support/FileIoInternal.h"
#include "support/LazyGlobal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

namespace vexa::cl {

// --- Registry access -----------------------------------------------------------

namespace {
LazyGlobal<OptionRegistry> registry;
} // namespace

OptionRegistry &optionRegistry() { return *registry; }
bool optionRegistryExists() { return registry.isConstructed(); }

// --- OptionTable -----------------------------------------------------------------

CommandOption *OptionTable::find(std::string_view name) const {
  auto found = index_.find(std::string(name));
  return found == index_.end() ? nullptr : entries_[found->second].option;
}

bool OptionTable::insert(std::string_view name, CommandOption *option) {
  auto [where, added] = index_.emplace(std::string(name), entries_.size());
  if (!added)
    return false;
  entries_.push_back({where->first, option});
  return true;
}

void OptionTable::erase(std::string_view name) {
  auto found = index_.find(std::string(name));
  if (found == index_.end())
    return;
  std::size_t at = found->second;
  index_.erase(found);
  entries_.erase(entries_.begin() + std::ptrdiff_t(at));
  for (std::size_t i = at; i < entries_.size(); ++i)
    index_[entries_[i].name] = i;
}

void OptionTable::eraseOption(const CommandOption *option) {
  std::vector<std::string> names;
  for (const Entry &entry : entries_)
    if (entry.option == option)
      names.push_back(entry.name);
  for (const std::string &name : names)
    erase(name);
}

void OptionTable::clear() {
  entries_.clear();
  index_.clear();
}

// --- Categories --------------------------------------------------------------------

HelpCategory::HelpCategory(std::string_view name, std::string_view description)
    : name_(name), description_(description) {
  optionRegistry().addCategory(*this);
}

HelpCategory::~HelpCategory() {
  if (optionRegistryExists())
    optionRegistry().removeCategory(*this);
}

HelpCategory &generalCategory() {
  static HelpCategory *general = new HelpCategory("General options");
  return *general;
}

// --- Subcommands -------------------------------------------------------------------

Subcommand::Subcommand(std::string_view name, std::string_view description)
    : name_(name), description_(description) {
  optionRegistry().addSubcommand(*this);
  registered_ = true;
}

Subcommand::Subcommand(Unnamed) {}

Subcommand::~Subcommand() {
  if (registered_ && optionRegistryExists())
    optionRegistry().removeSubcommand(*this);
}

Subcommand::operator bool() const {
  return optionRegistryExists() && &optionRegistry().activeSubcommand() == this;
}

void Subcommand::clearOptions() {
  options_.clear();
  positionals_.clear();
  sinks_.clear();
  consumeAfter_ = nullptr;
}

Subcommand &topLevelSubcommand() {
  static Subcommand *topLevel = new Subcommand(Subcommand::Unnamed{});
  return *topLevel;
}

Subcommand &allSubcommands() {
  static Subcommand *all = new Subcommand(Subcommand::Unnamed{});
  return *all;
}

// --- CommandOption -----------------------------------------------------------------

CommandOption::CommandOption(OccurrenceRule occurrenceRule,
                             Visibility visibility)
    : occurrenceRule_(occurrenceRule), visibility_(visibility) {
  categories_.push_back(&generalCategory());
}

CommandOption::~CommandOption() { removeFromRegistry(); }

void CommandOption::removeFromRegistry() {
  if (fullyInitialized_ && optionRegistryExists())
    optionRegistry().removeOption(*this);
}

void CommandOption::setName(std::string_view name) {
  if (fullyInitialized_ && optionRegistryExists()) {
    optionRegistry().renameOption(*this, name);
  } else {
    name_ = name;
  }
  if (name.size() == 1)
    addMiscFlag(Groupable);
}

void CommandOption::addCategory(HelpCategory &category) {
  if (!explicitCategory_) {
    categories_.clear();
    explicitCategory_ = true;
  }
  if (std::find(categories_.begin(), categories_.end(), &category) ==
      categories_.end())
    categories_.push_back(&category);
}

void CommandOption::addSubcommand(Subcommand &subcommand) {
  if (std::find(subcommands_.begin(), subcommands_.end(), &subcommand) ==
      subcommands_.end())
    subcommands_.push_back(&subcommand);
}

bool CommandOption::isInAllSubcommands() const {
  return std::find(subcommands_.begin(), subcommands_.end(),
                   &allSubcommands()) != subcommands_.end();
}

void CommandOption::completeDefinition() {
  optionRegistry().addOption(*this);
  fullyInitialized_ = true;
}

void CommandOption::countOccurrence() {
  if (occurrences_ != std::numeric_limits<std::size_t>::max())
    ++occurrences_;
}

bool CommandOption::recordOccurrence(std::size_t position,
                                     std::string_view nameTyped,
                                     std::string_view value,
                                     bool furtherValue) {
  if (!furtherValue)
    countOccurrence();
  switch (occurrenceRule_) {
  case AtMostOnce:
    if (occurrences_ > 1)
      return reportOptionError(*this, "may only occur zero or one times!",
                               nameTyped);
    break;
  case ExactlyOnce:
    if (occurrences_ > 1)
      return reportOptionError(*this, "must occur exactly one time!",
                               nameTyped);
    break;
  default:
    break;
  }
  position_ = position;
  return acceptValue(position, nameTyped, value);
}

std::size_t CommandOption::helpWidth() const {
  return detail::ordinaryHelpWidth(*this, {});
}

void CommandOption::printHelpLine(OutputStream &os, std::size_t width) const {
  detail::printOrdinaryHelp(*this, {}, os, width);
}

void CommandOption::printValue(OutputStream &, std::size_t, bool) const {}

void CommandOption::extraNames(std::vector<std::string_view> &) const {}

bool reportOptionError(const CommandOption &option, std::string_view message,
                       std::string_view nameTyped, OutputStream *stream) {
  OutputStream &os = stream ? *stream : standardError();
  std::string_view name = nameTyped.empty() ? option.name() : nameTyped;
  std::string_view program =
      optionRegistryExists() ? optionRegistry().programName() : "";
  if (name.empty()) {
    os << option.helpText() << " option: " << message << "\n";
  } else {
    os << program << ": for the " << (name.size() == 1 ? "-" : "--") << name
       << " option: " << message << "\n";
  }
  os.flush();
  return true;
}

// --- alias --------------------------------------------------------------------------

void alias::setAliasTarget(CommandOption &target) {
  if (target_) {
    reportOptionError(*this,
                      "cl::alias must only have one cl::aliasopt(...) "
                      "specified!");
    return;
  }
  target_ = &target;
}

void alias::completeAlias() {
  if (name().empty())
    reportOptionError(*this, "cl::alias must have argument name specified!");
  if (!target_)
    reportOptionError(*this,
                      "cl::alias must have an cl::aliasopt(option) specified!");
  if (!subcommands().empty())
    reportOptionError(*this, "cl::alias must not have cl::sub(), aliased "
                             "option's cl::sub() will be used!");
  if (target_) {
    for (Subcommand *subcommand : target_->subcommands())
      addSubcommand(*subcommand);
    bool first = true;
    for (HelpCategory *category : target_->categories()) {
      if (first && target_->categories().size() == 1 &&
          category == &generalCategory())
        break;
      addCategory(*category);
      first = false;
    }
  }
  completeDefinition();
}

bool alias::acceptValue(std::size_t position, std::string_view,
                        std::string_view value) {
  if (!target_)
    return true;
  return target_->acceptValue(position, target_->name(), value);
}

ValueRule alias::defaultValueRule() const {
  return target_ ? target_->valueRule() : ValueAllowed;
}

std::size_t alias::helpWidth() const {
  return detail::ordinaryHelpWidth(*this, {});
}

void alias::printHelpLine(OutputStream &os, std::size_t width) const {
  detail::printOrdinaryHelp(*this, {}, os, width);
}

bool alias::recordOccurrence(std::size_t position, std::string_view,
                             std::string_view value, bool furtherValue) {
  if (!target_)
    return true;
  return target_->recordOccurrence(position, target_->name(), value,
                                   furtherValue);
}

// --- ExtraHelp -------------------------------------------------------------------------

ExtraHelp::ExtraHelp(std::string_view text) : text_(text) {
  optionRegistry().addExtraHelp(text_);
}

// --- OptionRegistry ----------------------------------------------------------------------

OptionRegistry::OptionRegistry() : active_(&topLevelSubcommand()) {}

OptionRegistry::~OptionRegistry() {
  // Options outlive a shut-down registry; they must not find themselves in
  // the tables of a later one.
  topLevelSubcommand().clearOptions();
  allSubcommands().clearOptions();
  for (Subcommand *subcommand : subcommands_)
    subcommand->clearOptions();
}

void OptionRegistry::addOption(CommandOption &option) {
  if (option.hasMiscFlag(DefaultIfUnclaimed)) {
    unclaimedDefaults_.push_back(&option);
    return;
  }
  addOptionNow(option);
}

void OptionRegistry::addOptionNow(CommandOption &option) {
  std::vector<Subcommand *> targets = option.subcommands();
  if (targets.empty())
    targets.push_back(&topLevelSubcommand());
  for (Subcommand *subcommand : targets) {
    bool failed = false;
    if (subcommand == &allSubcommands()) {
      // Kept in its own table too, so that subcommands registered later
      // receive the option as well.
      addToSubcommand(option, allSubcommands(), failed);
      addToSubcommand(option, topLevelSubcommand(), failed);
      for (Subcommand *named : subcommands_)
        addToSubcommand(option, *named, failed);
    } else {
      addToSubcommand(option, *subcommand, failed);
    }
    if (failed)
      fatalError("inconsistency in registered CommandLine options");
  }
}

void OptionRegistry::addToSubcommand(CommandOption &option,
                                     Subcommand &subcommand, bool &failed) {
  std::vector<std::string_view> names;
  if (!option.name().empty())
    names.push_back(option.name());
  option.extraNames(names);
  if (option.hasMiscFlag(DefaultIfUnclaimed))
    for (std::string_view name : names)
      if (subcommand.options().find(name))
        return;
  for (std::string_view name : names) {
    if (!subcommand.options().insert(name, &option)) {
      OutputStream &errors = standardError();
      errors << programName_ << ": CommandLine Error: Option '" << name
             << "' registered more than once!\n";
      errors.flush();
      failed = true;
    }
  }
  if (option.isPositional()) {
    subcommand.positionals().push_back(&option);
  } else if (option.isSink()) {
    subcommand.sinks().push_back(&option);
  } else if (option.isConsumeAfter()) {
    if (subcommand.consumeAfter()) {
      reportOptionError(option, "Cannot specify more than one option with "
                                "cl::ConsumeAfter!");
      failed = true;
    }
    subcommand.setConsumeAfter(&option);
  }
}

void OptionRegistry::removeOption(const CommandOption &option) {
  auto removeFrom = [&option](Subcommand &subcommand) {
    subcommand.options().eraseOption(&option);
    auto &positionals = subcommand.positionals();
    positionals.erase(
        std::remove(positionals.begin(), positionals.end(), &option),
        positionals.end());
    auto &sinks = subcommand.sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), &option), sinks.end());
    if (subcommand.consumeAfter() == &option)
      subcommand.setConsumeAfter(nullptr);
  };
  removeFrom(topLevelSubcommand());
  removeFrom(allSubcommands());
  for (Subcommand *subcommand : subcommands_)
    removeFrom(*subcommand);
  unclaimedDefaults_.erase(std::remove(unclaimedDefaults_.begin(),
                                       unclaimedDefaults_.end(), &option),
                           unclaimedDefaults_.end());
}

void OptionRegistry::renameOption(CommandOption &option,
                                  std::string_view newName) {
  std::string_view oldName = option.name();
  option.name_ = newName;
  auto renameIn = [&](Subcommand &subcommand) {
    if (subcommand.options().find(oldName) != &option)
      return;
    subcommand.options().erase(oldName);
    if (!subcommand.options().insert(newName, &option)) {
      OutputStream &errors = standardError();
      errors << programName_ << ": CommandLine Error: Option '" << newName
             << "' registered more than once!\n";
      errors.flush();
      fatalError("inconsistency in registered CommandLine options");
    }
  };
  renameIn(topLevelSubcommand());
  renameIn(allSubcommands());
  for (Subcommand *subcommand : subcommands_)
    renameIn(*subcommand);
}

void OptionRegistry::addSubcommand(Subcommand &subcommand) {
  subcommands_.push_back(&subcommand);
  bool failed = false;
  std::vector<CommandOption *> everywhere;
  for (const OptionTable::Entry &entry : allSubcommands().options().entries())
    if (std::find(everywhere.begin(), everywhere.end(), entry.option) ==
        everywhere.end())
      everywhere.push_back(entry.option);
  for (CommandOption *option : allSubcommands().positionals())
    everywhere.push_back(option);
  for (CommandOption *option : everywhere)
    addToSubcommand(*option, subcommand, failed);
  if (failed)
    fatalError("inconsistency in registered CommandLine options");
}

void OptionRegistry::removeSubcommand(Subcommand &subcommand) {
  subcommands_.erase(
      std::remove(subcommands_.begin(), subcommands_.end(), &subcommand),
      subcommands_.end());
  if (active_ == &subcommand)
    active_ = &topLevelSubcommand();
  subcommand.clearOptions();
}

void OptionRegistry::addCategory(HelpCategory &category) {
  if (std::find(categories_.begin(), categories_.end(), &category) ==
      categories_.end())
    categories_.push_back(&category);
}

void OptionRegistry::removeCategory(HelpCategory &category) {
  categories_.erase(
      std::remove(categories_.begin(), categories_.end(), &category),
      categories_.end());
}

void OptionRegistry::registerUnclaimedDefaults() {
  for (CommandOption *option : unclaimedDefaults_)
    addOptionNow(*option);
}

// --- Parsing ----------------------------------------------------------------------------

namespace {

bool requiresValue(const CommandOption &option) {
  return option.occurrenceRule() == ExactlyOnce ||
         option.occurrenceRule() == AtLeastOnce;
}

bool takesUnboundedValues(const CommandOption &option) {
  return option.occurrenceRule() == AnyNumber ||
         option.occurrenceRule() == AtLeastOnce;
}

std::string_view dashesFor(std::string_view name) {
  return name.size() == 1 ? "-" : "--";
}

// Levenshtein distance with replacements.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t previous = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      std::size_t replace = previous + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, replace});
      previous = above;
    }
  }
  return row[b.size()];
}

struct ParseState {
  Subcommand *subcommand = nullptr;
  std::vector<std::string> *arguments = nullptr;
  OutputStream *errors = nullptr;
  bool longOptionsUseDoubleDash = false;
  bool failed = false;
};

// Records one occurrence, or one per comma-separated piece.
bool recordSplitting(CommandOption &option, std::size_t position,
                     std::string_view nameTyped, std::string_view value,
                     bool furtherValue) {
  if (option.hasMiscFlag(SplitAtCommas)) {
    std::size_t comma = value.find(',');
    while (comma != std::string_view::npos) {
      if (option.recordOccurrence(position, nameTyped, value.substr(0, comma),
                                  furtherValue))
        return true;
      value = value.substr(comma + 1);
      comma = value.find(',');
    }
  }
  return option.recordOccurrence(position, nameTyped, value, furtherValue);
}

// Gives the option its value: attached, from the following arguments, or
// none, by the option's value rule. Advances `index` past arguments taken.
bool provideValue(CommandOption &option, std::string_view nameTyped,
                  std::string_view value, bool hasValue,
                  const std::vector<std::string> &arguments,
                  std::size_t &index) {
  unsigned extra = option.extraValueCount();
  switch (option.valueRule()) {
  case ValueNeeded:
    if (!hasValue) {
      if (index + 1 >= arguments.size() ||
          option.formatting() == AlwaysPrefixForm)
        return reportOptionError(option, "requires a value!", nameTyped);
      value = arguments[++index];
      hasValue = true;
    }
    break;
  case ValueDisallowed:
    if (extra > 0)
      return reportOptionError(
          option, "multi-valued option specified with ValueDisallowed "
                  "modifier!",
          nameTyped);
    if (hasValue)
      return reportOptionError(
          option,
          detail::joinText({"does not allow a value! '", value, "' specified."}),
          nameTyped);
    break;
  default:
    break;
  }

  if (extra == 0)
    return recordSplitting(option, index, nameTyped, value, false);

  bool further = false;
  if (hasValue) {
    if (recordSplitting(option, index, nameTyped, value, false))
      return true;
    --extra;
    further = true;
  }
  while (extra > 0) {
    if (index + 1 >= arguments.size())
      return reportOptionError(option, "not enough values!", nameTyped);
    value = arguments[++index];
    if (recordSplitting(option, index, nameTyped, value, further))
      return true;
    further = true;
    --extra;
  }
  return false;
}

// Looks up "name" or "name=value" (dashes already removed).
CommandOption *lookupOption(const Subcommand &subcommand, std::string_view &name,
                            std::string_view &value, bool &hasValue) {
  if (name.empty())
    return nullptr;
  std::size_t equals = name.find('=');
  if (equals == std::string_view::npos)
    return subcommand.options().find(name);
  CommandOption *option = subcommand.options().find(name.substr(0, equals));
  if (!option || option->formatting() == AlwaysPrefixForm)
    return nullptr;
  value = name.substr(equals + 1);
  hasValue = true;
  name = name.substr(0, equals);
  return option;
}

CommandOption *lookupLongOption(const Subcommand &subcommand,
                                std::string_view &name,
                                std::string_view &value, bool &hasValue,
                                bool longOptionsUseDoubleDash,
                                bool doubleDash) {
  std::string_view original = name;
  std::string_view originalValue = value;
  bool originalHasValue = hasValue;
  CommandOption *option = lookupOption(subcommand, name, value, hasValue);
  if (option && longOptionsUseDoubleDash && !doubleDash &&
      !option->hasMiscFlag(Groupable)) {
    name = original;
    value = originalValue;
    hasValue = originalHasValue;
    return nullptr;
  }
  return option;
}

bool isPrefixOrGroupable(const CommandOption &option) {
  return option.formatting() == PrefixForm ||
         option.formatting() == AlwaysPrefixForm ||
         option.hasMiscFlag(Groupable);
}

// The option named by the longest leading part of `name` that satisfies
// the predicate; `length` receives that part's length.
CommandOption *findLongestPrefix(const Subcommand &subcommand,
                                 std::string_view name, std::size_t &length,
                                 bool groupingOnly) {
  for (std::size_t size = name.size(); size >= 1; --size) {
    CommandOption *option = subcommand.options().find(name.substr(0, size));
    if (option && (groupingOnly ? option->hasMiscFlag(Groupable)
                                : isPrefixOrGroupable(*option))) {
      length = size;
      return option;
    }
  }
  return nullptr;
}

// Prefix forms (-Ifoo) and groups of one-letter options (-abc). Every
// option of a group but the last is provided here; the last is returned.
CommandOption *handlePrefixAndGroup(ParseState &state, std::string_view &name,
                                    std::string_view &value, bool &hasValue) {
  if (name.size() <= 1)
    return nullptr;
  bool groupingOnly = false;
  while (true) {
    std::size_t length = 0;
    CommandOption *option =
        findLongestPrefix(*state.subcommand, name, length, groupingOnly);
    if (!option)
      return nullptr;
    std::string_view partName = name.substr(0, length);
    std::string_view rest = name.substr(length);
    if (rest.empty() || option->formatting() == AlwaysPrefixForm ||
        (option->formatting() == PrefixForm && rest[0] != '=')) {
      name = partName;
      value = rest;
      hasValue = !rest.empty();
      return option;
    }
    if (rest[0] == '=') {
      name = partName;
      value = rest.substr(1);
      hasValue = true;
      return option;
    }
    if (option->valueRule() == ValueNeeded) {
      reportOptionError(*option, "may not occur within a group!", partName);
      state.failed = true;
      return nullptr;
    }
    std::size_t unused = 0;
    if (provideValue(*option, partName, {}, false, {}, unused))
      state.failed = true;
    name = rest;
    groupingOnly = true;
  }
}

// The registered name closest to what was typed, for "Did you mean".
std::string nearestOption(const Subcommand &subcommand, std::string_view typed) {
  std::size_t equals = typed.find('=');
  std::string_view typedName = typed.substr(0, equals);
  std::string_view typedValue;
  if (equals != std::string_view::npos)
    typedValue = typed.substr(equals + 1);

  std::unordered_set<const CommandOption *> seen;
  const CommandOption *best = nullptr;
  std::string_view bestName;
  std::size_t bestDistance = 0;
  for (const OptionTable::Entry &entry : subcommand.options().entries()) {
    const CommandOption *option = entry.option;
    if (!seen.insert(option).second || option->visibility() == NeverShown)
      continue;
    std::vector<std::string_view> names;
    option->extraNames(names);
    if (!option->name().empty())
      names.push_back(option->name());
    bool acceptsValue = option->valueRule() != ValueDisallowed;
    for (std::string_view candidate : names) {
      std::size_t distance =
          editDistance(candidate, acceptsValue ? typedName : typed);
      if (!best || distance < bestDistance) {
        best = option;
        bestName = candidate;
        bestDistance = distance;
      }
    }
  }
  if (!best)
    return {};
  std::string suggestion(bestName);
  if (equals != std::string_view::npos &&
      best->valueRule() != ValueDisallowed) {
    suggestion += '=';
    suggestion += typedValue;
  }
  return suggestion;
}

// The bytes after the last separator, kept as they are: a round trip
// through the system's path type would pass them through the local code
// page on Windows and mangle any name that is not plain ASCII.
std::string finalPathComponent(const std::string &path) {
  std::size_t start = path.size();
  while (start > 0 && !sys::isPathSeparator(path[start - 1]))
    --start;
  return start == path.size() ? path : path.substr(start);
}

// Positional options that can never receive a value are programming errors
// of the tool; they are reported once per parse.
std::size_t checkPositionals(ParseState &state, bool quiet) {
  const Subcommand &subcommand = *state.subcommand;
  OutputStream &errors = *state.errors;
  std::size_t required = 0;
  bool unboundedFound = false;
  for (CommandOption *option : subcommand.positionals()) {
    if (requiresValue(*option)) {
      ++required;
    } else if (subcommand.consumeAfter()) {
      if (subcommand.positionals().size() > 1) {
        if (!quiet)
          reportOptionError(*option,
                            "error - this positional option will never be "
                            "matched, because it does not Require a value, "
                            "and a cl::ConsumeAfter option is active!");
        state.failed = true;
      }
    } else if (unboundedFound && option->name().empty()) {
      if (!quiet)
        reportOptionError(*option,
                          "error - option can never match, because another "
                          "positional argument will match an unbounded "
                          "number of values, and this option does not "
                          "require a value!");
      errors << optionRegistry().programName()
             << ": CommandLine Error: Option '" << option->name()
             << "' is all messed up!\n";
      errors << subcommand.positionals().size();
      state.failed = true;
    }
    unboundedFound = unboundedFound || takesUnboundedValues(*option);
  }
  return required;
}

struct PositionalValue {
  std::string_view text;
  std::size_t index;
};

void distributePositionals(ParseState &state,
                           const std::vector<PositionalValue> &values,
                           std::size_t required, bool unlimited) {
  const Subcommand &subcommand = *state.subcommand;
  OutputStream &errors = *state.errors;
  const std::string &argument0 = state.arguments->front();
  std::string_view program = optionRegistry().programName();
  const auto &positionals = subcommand.positionals();

  if (values.size() < required) {
    errors << program
           << ": Not enough positional command line arguments specified!\n"
           << "Must specify at least " << required << " positional argument"
           << (required > 1 ? "s" : "") << ": See: " << argument0
           << " --help\n";
    state.failed = true;
    return;
  }
  if (!unlimited && values.size() > positionals.size()) {
    errors << program << ": Too many positional arguments specified!\n"
           << "Can specify at most " << positionals.size()
           << " positional arguments: See: " << argument0 << " --help\n";
    state.failed = true;
    return;
  }

  std::size_t next = 0;
  auto give = [&](CommandOption &option) {
    if (option.recordOccurrence(values[next].index, {}, values[next].text))
      state.failed = true;
    ++next;
  };

  if (!subcommand.consumeAfter()) {
    std::size_t stillRequired = required;
    for (CommandOption *option : positionals) {
      if (requiresValue(*option)) {
        give(*option);
        --stillRequired;
      }
      bool done = option->occurrenceRule() == ExactlyOnce;
      while (!done && values.size() - next > stillRequired) {
        if (option->occurrenceRule() == AtMostOnce)
          done = true;
        give(*option);
      }
    }
    return;
  }

  for (CommandOption *option : positionals)
    if (requiresValue(*option))
      give(*option);
  if (positionals.size() == 1 && next == 0 && !values.empty())
    give(*positionals.front());
  while (next < values.size())
    give(*subcommand.consumeAfter());
}

void reportUnknown(ParseState &state, const std::string &argument,
                   const std::string &suggestion) {
  OutputStream &errors = *state.errors;
  std::string_view program = optionRegistry().programName();
  errors << program << ": Unknown command line argument '" << argument
         << "'.  Try: '" << state.arguments->front() << " --help'\n";
  if (!suggestion.empty())
    errors << program << ": Did you mean '" << dashesFor(suggestion)
           << suggestion << "'?\n";
  state.failed = true;
}

void walkArguments(ParseState &state, std::size_t first, bool quiet) {
  std::vector<std::string> &arguments = *state.arguments;
  const Subcommand &subcommand = *state.subcommand;
  std::size_t required = checkPositionals(state, quiet);
  bool unlimited = subcommand.consumeAfter() != nullptr;
  for (CommandOption *option : subcommand.positionals())
    unlimited = unlimited || takesUnboundedValues(*option);

  std::vector<PositionalValue> positionalValues;
  CommandOption *activePositional = nullptr;
  bool dashDashSeen = false;

  for (std::size_t i = first; i < arguments.size(); ++i) {
    const std::string &argument = arguments[i];
    CommandOption *handler = nullptr;
    std::string_view name;
    std::string_view value;
    bool hasValue = false;
    bool doubleDash = false;
    std::string suggestion;

    if (argument.empty() || argument[0] != '-' || argument.size() == 1 ||
        dashDashSeen) {
      if (activePositional) {
        if (activePositional->recordOccurrence(i, {}, argument))
          state.failed = true;
        continue;
      }
      if (!subcommand.positionals().empty()) {
        positionalValues.push_back({argument, i});
        if (positionalValues.size() >= required && subcommand.consumeAfter()) {
          for (++i; i < arguments.size(); ++i)
            positionalValues.push_back({arguments[i], i});
          break;
        }
        continue;
      }
    } else if (argument == "--") {
      dashDashSeen = true;
      continue;
    } else {
      name = std::string_view(argument).substr(1);
      if (!name.empty() && name[0] == '-') {
        doubleDash = true;
        name = name.substr(1);
      }
      if (activePositional &&
          activePositional->hasMiscFlag(EatsFollowingArgs)) {
        handler = lookupLongOption(subcommand, name, value, hasValue,
                                   state.longOptionsUseDoubleDash,
                                   doubleDash);
        if (!handler || !handler->isPositional()) {
          if (activePositional->recordOccurrence(i, {}, argument))
            state.failed = true;
          continue;
        }
      } else {
        handler = lookupLongOption(subcommand, name, value, hasValue,
                                   state.longOptionsUseDoubleDash,
                                   doubleDash);
        if (!handler && !(doubleDash && state.longOptionsUseDoubleDash))
          handler = handlePrefixAndGroup(state, name, value, hasValue);
        if (!handler && subcommand.sinks().empty())
          suggestion = nearestOption(subcommand, name);
      }
    }

    if (!handler) {
      if (!subcommand.sinks().empty()) {
        for (CommandOption *sink : subcommand.sinks())
          if (sink->recordOccurrence(i, {}, argument))
            state.failed = true;
      } else {
        reportUnknown(state, argument, suggestion);
      }
      continue;
    }

    if (handler->isPositional()) {
      if (handler->hasMiscFlag(EatsFollowingArgs) && hasValue) {
        reportOptionError(*handler,
                          "This argument does not take a value.\n\tInstead, "
                          "it consumes any positional arguments until the "
                          "next recognized option.",
                          {}, state.errors);
        state.failed = true;
      }
      activePositional = handler;
      continue;
    }
    if (provideValue(*handler, name, value, hasValue, arguments, i))
      state.failed = true;
  }

  distributePositionals(state, positionalValues, required, unlimited);

  std::unordered_set<const CommandOption *> checked;
  for (const OptionTable::Entry &entry : subcommand.options().entries()) {
    CommandOption *option = entry.option;
    if (!checked.insert(option).second)
      continue;
    if (requiresValue(*option) && option->occurrences() == 0) {
      reportOptionError(*option, "must be specified at least once!");
      state.failed = true;
    }
  }
}

[[noreturn]] void exitAfterFailedParse() {
  standardOutput().flush();
  standardError().flush();
  std::exit(1);
}

} // namespace

bool parseCommandLine(int argc, const char *const *argv,
                      std::string_view overview, OutputStream *errors,
                      const char *environmentVariable,
                      bool longOptionsUseDoubleDash) {
  initCommonOptions();
  OptionRegistry &registry = optionRegistry();

  std::vector<std::string> arguments;
  arguments.emplace_back(argc > 0 && argv && argv[0] ? argv[0] : "");
  Tokenizer tokenizer = processTokenizer();
  if (environmentVariable) {
    if (const char *text = std::getenv(environmentVariable))
      tokenizer(text, arguments);
  }
  for (int i = 1; i < argc; ++i)
    arguments.emplace_back(argv[i] ? argv[i] : "");
  // Argument 0 names the program and is never a response file.
  std::vector<std::string> rest(std::make_move_iterator(arguments.begin() + 1),
                                std::make_move_iterator(arguments.end()));
  arguments.resize(1);

  ParseState state;
  state.arguments = &arguments;
  state.errors = errors ? errors : &standardError();
  state.longOptionsUseDoubleDash = longOptionsUseDoubleDash;

  registry.setProgramName(finalPathComponent(arguments.front()));
  registry.setOverview(overview);

  // A response file that cannot be expanded would otherwise be taken as a
  // literal argument without a word of explanation.
  if (ErrorValue error = expandResponseFiles(rest, tokenizer)) {
    *state.errors << registry.programName() << ": "
                  << describeError(std::move(error)) << "\n";
    state.failed = true;
  }
  arguments.insert(arguments.end(), std::make_move_iterator(rest.begin()),
                   std::make_move_iterator(rest.end()));

  std::size_t first = 1;
  Subcommand *chosen = &topLevelSubcommand();
  if (arguments.size() >= 2 && !arguments[1].empty() &&
      arguments[1][0] != '-') {
    for (Subcommand *named : registry.subcommands())
      if (!named->name().empty() && named->name() == arguments[1]) {
        chosen = named;
        first = 2;
        break;
      }
  }
  registry.setActiveSubcommand(*chosen);
  registry.registerUnclaimedDefaults();
  state.subcommand = chosen;

  walkArguments(state, first, errors != nullptr);

  registry.clearExtraHelp();
  state.errors->flush();
  if (state.failed) {
    if (!errors)
      exitAfterFailedParse();
    return false;
  }
  return true;
}

} // namespace vexa::cl
