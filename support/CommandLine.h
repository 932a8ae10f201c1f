// Command-line options.
//
// Every component declares its tunable settings as option objects in the
// namespace `cl`, usually at namespace scope so they exist before the entry
// point runs. An option registers itself in the process-wide OptionRegistry as
// soon as its definition is complete; the program then calls parseCommandLine
// once, which expands response files, matches every argument against the
// registered options, converts values, enforces the occurrence and value
// rules and reports what is wrong.
//
//   static cl::ValueOption<unsigned> maxNameSize(
//       "non-global-value-max-name-size", cl::HiddenOption, cl::init(1024u),
//       cl::desc("Maximum size for the name of non-global values."));
//
//   static cl::ListOption<std::string> printAfter(
//       "print-after", cl::SplitAtCommas, cl::HiddenOption,
//       cl::desc("Print IR after specified passes"));
//
//   static bool timePassesFlag;
//   static cl::ValueOption<bool> timePasses(
//       "time-passes", cl::location(timePassesFlag), cl::HiddenOption,
//       cl::desc("Time each pass, printing elapsed time for each on exit"));
//
//   enum class PassDebugLevel { Disabled, Arguments, Structure };
//   static cl::ValueOption<PassDebugLevel> debugPass(
//       "debug-pass", cl::HiddenOption, cl::init(PassDebugLevel::Disabled),
//       cl::desc("Print legacy PassManager debugging information"),
//       cl::values(cl::namedValue("Disabled", PassDebugLevel::Disabled,
//                                 "disable debug output"),
//                  cl::namedValue("Arguments", PassDebugLevel::Arguments,
//                                 "print pass arguments to pass to 'opt'")));
//
//   static cl::alias debugPassAlias("dp", cl::aliasopt(debugPass),
//                                   cl::desc("Alias for --debug-pass"));
//
// Modifiers may come in any order: a plain string is the option's name; the
// rule enumerators (cl::AtMostOnce, cl::ValueNeeded, cl::HiddenOption,
// cl::PositionalForm, cl::SplitAtCommas, ...) set the flags; cl::desc,
// cl::valueName, cl::init, cl::location, cl::category, cl::sub, cl::aliasopt,
// cl::values, cl::callback and cl::extraValues set the rest.
//
// Parsing and registration belong to the thread that starts the program; the
// only lock is the one-time creation of the registry.
#pragma once

#include "support/Error.h"
#include "support/OutputStream.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexa::cl {

// --- Rules and flags --------------------------------------------------------

enum OccurrenceRule : std::uint8_t {
  AtMostOnce = 0,   // zero or one times
  AnyNumber = 1,    // any number of times
  ExactlyOnce = 2,  // exactly once
  AtLeastOnce = 3,  // once or more
  ConsumeAfter = 4, // every argument after the positional ones
};

enum ValueRule : std::uint8_t {
  ValueRuleOfKind = 0, // the option kind's default
  ValueAllowed = 1,    // a value may be attached (-x=v)
  ValueNeeded = 2,     // a value is required, attached or as the next argument
  ValueDisallowed = 3, // no value may be given
};

enum Visibility : std::uint8_t {
  Shown = 0,
  HiddenOption = 1, // listed only by the "hidden" help printers
  NeverShown = 2,   // never listed, never suggested
};

enum Formatting : std::uint8_t {
  NamedForm = 0,        // an ordinary option
  PositionalForm = 1,   // a positional argument
  PrefixForm = 2,       // the value may follow the name directly (-Ifoo)
  AlwaysPrefixForm = 3, // the value must follow the name; "=" is part of it
};

enum MiscFlags : std::uint8_t {
  SplitAtCommas = 1,      // each comma-separated piece is one occurrence
  EatsFollowingArgs = 2,  // positional that takes arguments until an option
  SinkOption = 4,         // receives every argument that matches no option
  Groupable = 8,          // may be combined with others (-abc)
  DefaultIfUnclaimed = 16 // registered only if the name is still free
};

// Three-state boolean: unset until the option is given.
enum class TriState : std::uint8_t { Unset, True, False };

class CommandOption;
class Subcommand;
class OptionRegistry;

// --- Categories and subcommands ----------------------------------------------

// A heading under which the categorized help lists options. Constructing one
// registers it; categories are meant to live as long as the program.
class HelpCategory {
public:
  explicit HelpCategory(std::string_view name,
                        std::string_view description = {});
  HelpCategory(const HelpCategory &) = delete;
  HelpCategory &operator=(const HelpCategory &) = delete;
  ~HelpCategory();

  std::string_view name() const { return name_; }
  std::string_view description() const { return description_; }

private:
  std::string_view name_;
  std::string_view description_;
};

// "General options": the category of every option that names no other.
HelpCategory &generalCategory();

// Options of one subcommand by name, in registration order (the order
// suggestions and duplicate listings are resolved by).
class OptionTable {
public:
  struct Entry {
    std::string name;
    CommandOption *option;
  };

  CommandOption *find(std::string_view name) const;
  // False when the name is taken.
  bool insert(std::string_view name, CommandOption *option);
  void erase(std::string_view name);
  // Removes every name of the option.
  void eraseOption(const CommandOption *option);
  const std::vector<Entry> &entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  void clear();

private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

class Subcommand {
public:
  // A named subcommand; registers itself.
  explicit Subcommand(std::string_view name,
                      std::string_view description = {});
  Subcommand(const Subcommand &) = delete;
  Subcommand &operator=(const Subcommand &) = delete;
  ~Subcommand();

  std::string_view name() const { return name_; }
  std::string_view description() const { return description_; }
  // True when this subcommand was chosen by the last parse.
  explicit operator bool() const;

  OptionTable &options() { return options_; }
  const OptionTable &options() const { return options_; }
  std::vector<CommandOption *> &positionals() { return positionals_; }
  const std::vector<CommandOption *> &positionals() const {
    return positionals_;
  }
  std::vector<CommandOption *> &sinks() { return sinks_; }
  const std::vector<CommandOption *> &sinks() const { return sinks_; }
  CommandOption *consumeAfter() const { return consumeAfter_; }
  void setConsumeAfter(CommandOption *option) { consumeAfter_ = option; }

  // Forgets every option (the registry does this when it is destroyed).
  void clearOptions();

private:
  friend Subcommand &topLevelSubcommand();
  friend Subcommand &allSubcommands();
  struct Unnamed {};
  explicit Subcommand(Unnamed);

  std::string_view name_;
  std::string_view description_;
  OptionTable options_;
  std::vector<CommandOption *> positionals_;
  std::vector<CommandOption *> sinks_;
  CommandOption *consumeAfter_ = nullptr;
  bool registered_ = false;
};

// The default home of every option.
Subcommand &topLevelSubcommand();
// An option registered here is added to every registered subcommand.
Subcommand &allSubcommands();

// --- The option base ---------------------------------------------------------

class CommandOption {
public:
  CommandOption(const CommandOption &) = delete;
  CommandOption &operator=(const CommandOption &) = delete;

  // Parses and stores one value; true on failure (already reported).
  virtual bool acceptValue(std::size_t position, std::string_view nameTyped,
                           std::string_view value) = 0;
  // The value rule used when the flags leave it at ValueRuleOfKind.
  virtual ValueRule defaultValueRule() const = 0;
  virtual ~CommandOption();
  // Width of "  --name=<value>" plus the separator, for help alignment.
  virtual std::size_t helpWidth() const;
  virtual void printHelpLine(OutputStream &os, std::size_t width) const;
  // Writes "  --name = value" when `always` or the value is not the default.
  virtual void printValue(OutputStream &os, std::size_t width,
                          bool always) const;
  virtual void resetToDefault() = 0;
  // Names besides the main one under which the option is registered and
  // suggested (the value names of an unnamed named-values option).
  virtual void extraNames(std::vector<std::string_view> &names) const;
  // Counts the occurrence, checks the occurrence rule and hands the value to
  // acceptValue. `furtherValue` marks a further value of a multi-valued
  // occurrence, which is not counted again. True on failure.
  virtual bool recordOccurrence(std::size_t position,
                                std::string_view nameTyped,
                                std::string_view value,
                                bool furtherValue = false);

  // --- Identity --------------------------------------------------------------
  std::string_view name() const { return name_; }
  // Renaming a registered option moves its table entries.
  void setName(std::string_view name);
  std::string_view helpText() const { return helpText_; }
  void setHelpText(std::string_view text) { helpText_ = text; }
  std::string_view valueName() const { return valueName_; }
  void setValueName(std::string_view name) { valueName_ = name; }

  // --- Flags -----------------------------------------------------------------
  OccurrenceRule occurrenceRule() const { return occurrenceRule_; }
  void setOccurrenceRule(OccurrenceRule rule) { occurrenceRule_ = rule; }
  // The configured rule, or the kind's default when none is configured.
  ValueRule valueRule() const {
    return valueRule_ != ValueRuleOfKind ? valueRule_ : defaultValueRule();
  }
  ValueRule configuredValueRule() const { return valueRule_; }
  void setValueRule(ValueRule rule) { valueRule_ = rule; }
  Visibility visibility() const { return visibility_; }
  void setVisibility(Visibility visibility) { visibility_ = visibility; }
  Formatting formatting() const { return formatting_; }
  void setFormatting(Formatting formatting) { formatting_ = formatting; }
  unsigned miscFlags() const { return miscFlags_; }
  bool hasMiscFlag(MiscFlags flag) const { return (miscFlags_ & flag) != 0; }
  void addMiscFlag(MiscFlags flag) { miscFlags_ |= flag; }
  void removeMiscFlag(MiscFlags flag) { miscFlags_ &= ~unsigned(flag); }
  bool isPositional() const { return formatting_ == PositionalForm; }
  bool isSink() const { return hasMiscFlag(SinkOption); }
  bool isConsumeAfter() const { return occurrenceRule_ == ConsumeAfter; }
  bool isFullyInitialized() const { return fullyInitialized_; }

  // Further values each occurrence takes (multi-valued options).
  unsigned extraValueCount() const { return extraValues_; }
  void setExtraValueCount(unsigned count) { extraValues_ = count; }

  // --- Occurrences -----------------------------------------------------------
  // How often the option was given; saturates instead of wrapping.
  std::size_t occurrences() const { return occurrences_; }
  // Argument index of the last occurrence.
  std::size_t position() const { return position_; }
  void setPosition(std::size_t position) { position_ = position; }

  // --- Categories and subcommands --------------------------------------------
  const std::vector<HelpCategory *> &categories() const { return categories_; }
  // The first explicit category replaces the default one.
  void addCategory(HelpCategory &category);
  const std::vector<Subcommand *> &subcommands() const { return subcommands_; }
  void addSubcommand(Subcommand &subcommand);
  bool isInAllSubcommands() const;

  // Registers the option; every kind calls it once its modifiers are applied.
  void completeDefinition();
  // Unregisters the option from every subcommand.
  void removeFromRegistry();

protected:
  CommandOption(OccurrenceRule occurrenceRule, Visibility visibility);

  // Kinds that forward their occurrences (aliases) count nothing themselves.
  void countOccurrence();

private:
  friend class OptionRegistry;

  std::size_t occurrences_ = 0;
  std::size_t position_ = 0;
  unsigned extraValues_ = 0;
  OccurrenceRule occurrenceRule_;
  ValueRule valueRule_ = ValueRuleOfKind;
  Visibility visibility_;
  Formatting formatting_ = NamedForm;
  std::uint8_t miscFlags_ = 0;
  bool fullyInitialized_ = false;
  bool explicitCategory_ = false;
  std::string_view name_;
  std::string_view helpText_;
  std::string_view valueName_;
  std::vector<HelpCategory *> categories_;
  std::vector<Subcommand *> subcommands_;
};

// Writes program name + ": for the " + ("-" | "--") + name + " option: " +
// message + "\n" (for an unnamed option: help text + " option: " + message).
// `nameTyped` replaces the option's own name when not empty. Returns true.
bool reportOptionError(const CommandOption &option, std::string_view message,
                       std::string_view nameTyped = {},
                       OutputStream *stream = nullptr);

// --- Modifiers -----------------------------------------------------------------

struct desc {
  explicit desc(std::string_view text) : text(text) {}
  template <class Opt> void applyTo(Opt &option) const {
    option.setHelpText(text);
  }
  std::string_view text;
};

struct valueName {
  explicit valueName(std::string_view text) : text(text) {}
  template <class Opt> void applyTo(Opt &option) const {
    option.setValueName(text);
  }
  std::string_view text;
};

template <class T> struct Initializer {
  const T &value;
  template <class Opt> void applyTo(Opt &option) const {
    option.setInitialValue(value);
  }
};
template <class T> Initializer<T> init(const T &value) { return {value}; }

template <class T> struct Location {
  T &target;
  template <class Opt> void applyTo(Opt &option) const {
    option.setLocation(target);
  }
};
template <class T> Location<T> location(T &target) { return {target}; }

struct category {
  explicit category(HelpCategory &target) : target(target) {}
  template <class Opt> void applyTo(Opt &option) const {
    option.addCategory(target);
  }
  HelpCategory &target;
};

struct sub {
  explicit sub(Subcommand &target) : target(target) {}
  template <class Opt> void applyTo(Opt &option) const {
    option.addSubcommand(target);
  }
  Subcommand &target;
};

struct aliasopt {
  explicit aliasopt(CommandOption &target) : target(target) {}
  template <class Opt> void applyTo(Opt &option) const {
    option.setAliasTarget(target);
  }
  CommandOption &target;
};

struct extraValues {
  explicit extraValues(unsigned count) : count(count) {}
  template <class Opt> void applyTo(Opt &option) const {
    option.setExtraValueCount(count);
  }
  unsigned count;
};

template <class T> struct NamedValue {
  std::string_view name;
  T value;
  std::string_view help;
};
template <class T>
NamedValue<T> namedValue(std::string_view name, T value,
                         std::string_view help = {}) {
  return {name, value, help};
}

template <class T> struct ValueTable {
  std::vector<NamedValue<T>> entries;
  template <class Opt> void applyTo(Opt &option) const {
    for (const NamedValue<T> &entry : entries)
      option.parser().addValue(entry.name, entry.value, entry.help);
  }
};
template <class T, class... Rest>
ValueTable<T> values(NamedValue<T> first, Rest... rest) {
  return ValueTable<T>{{first, NamedValue<T>(rest)...}};
}

// Called with the new value after each successful store.
template <class F> struct Callback {
  F function;
  template <class Opt> void applyTo(Opt &option) const {
    option.setCallback(function);
  }
};
template <class F> Callback<F> callback(F function) { return {function}; }

namespace detail {
template <class Opt, class Mod>
void applyModifier(Opt &option, const Mod &modifier) {
  if constexpr (std::is_convertible_v<const Mod &, std::string_view>)
    option.setName(std::string_view(modifier));
  else if constexpr (std::is_same_v<Mod, OccurrenceRule>)
    option.setOccurrenceRule(modifier);
  else if constexpr (std::is_same_v<Mod, ValueRule>)
    option.setValueRule(modifier);
  else if constexpr (std::is_same_v<Mod, Visibility>)
    option.setVisibility(modifier);
  else if constexpr (std::is_same_v<Mod, Formatting>)
    option.setFormatting(modifier);
  else if constexpr (std::is_same_v<Mod, MiscFlags>)
    option.addMiscFlag(modifier);
  else
    modifier.applyTo(option);
}
} // namespace detail

// --- Value parsers -------------------------------------------------------------

// Parses decimal, "0x"/"0X" hexadecimal, "0b"/"0B" binary, "0o" and
// "0<digit>" octal; the whole text must be consumed. False on failure.
bool parseUnsignedWithAutomaticBase(std::string_view text,
                                    unsigned long long &result);
bool parseSignedWithAutomaticBase(std::string_view text, long long &result);
// True when the whole text is a decimal floating-point number.
bool parseFloatingPoint(std::string_view text, double &result);

namespace detail {
// Concatenates the pieces into one message.
std::string joinText(std::initializer_list<std::string_view> pieces);

// Shared by the parsers of the named-values kinds.
struct NamedValueEntry {
  std::string_view name;
  std::string_view help;
};

// Help line of a named-values option (the values are listed below it).
void printNamedValuesHelp(const CommandOption &option,
                          const std::vector<NamedValueEntry> &entries,
                          OutputStream &os, std::size_t width);
std::size_t namedValuesHelpWidth(const CommandOption &option,
                                 const std::vector<NamedValueEntry> &entries);
// Help line and width of an ordinary option with the given value name.
void printOrdinaryHelp(const CommandOption &option,
                       std::string_view valueName, OutputStream &os,
                       std::size_t width);
std::size_t ordinaryHelpWidth(const CommandOption &option,
                              std::string_view valueName);

bool parseBool(const CommandOption &option, std::string_view nameTyped,
               std::string_view value, bool &result);
bool parseTriState(const CommandOption &option, std::string_view nameTyped,
                   std::string_view value, TriState &result);
bool parseInteger(const CommandOption &option, std::string_view nameTyped,
                  std::string_view value, long long minimum,
                  long long maximum, std::string_view kindName,
                  long long &result);
bool parseUnsigned(const CommandOption &option, std::string_view nameTyped,
                   std::string_view value, unsigned long long maximum,
                   std::string_view kindName, unsigned long long &result);
bool parseDouble(const CommandOption &option, std::string_view nameTyped,
                 std::string_view value, double &result);
} // namespace detail

// The parser of a value type: converts text to T, reports failures through
// reportOptionError, and knows the kind's default value rule and value name.
// Enumeration types are parsed by their table of named values only; other
// types fall back to their table when one was given.
template <class T> class Parser {
  // Enumerations other than TriState have no textual form of their own.
  static constexpr bool namedOnly =
      std::is_enum_v<T> && !std::is_same_v<T, TriState>;

public:
  void addValue(std::string_view name, T value, std::string_view help) {
    names_.push_back({name, help});
    values_.push_back(value);
  }
  bool hasNamedValues() const { return !names_.empty(); }
  const std::vector<detail::NamedValueEntry> &namedValues() const {
    return names_;
  }
  // The name of a value in the table, or empty.
  std::string_view nameOf(const T &value) const {
    for (std::size_t i = 0; i < values_.size(); ++i)
      if (values_[i] == value)
        return names_[i].name;
    return {};
  }

  bool parse(const CommandOption &option, std::string_view nameTyped,
             std::string_view value, T &result) const {
    if (hasNamedValues() || namedOnly) {
      std::string_view wanted = option.name().empty() ? nameTyped : value;
      for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i].name == wanted) {
          result = values_[i];
          return false;
        }
      return reportOptionError(
          option, detail::joinText({"Cannot find option named '", wanted, "'!"}),
          nameTyped);
    }
    if constexpr (std::is_same_v<T, bool>) {
      return detail::parseBool(option, nameTyped, value, result);
    } else if constexpr (std::is_same_v<T, TriState>) {
      return detail::parseTriState(option, nameTyped, value, result);
    } else if constexpr (std::is_same_v<T, std::string>) {
      result.assign(value.data(), value.size());
      return false;
    } else if constexpr (std::is_floating_point_v<T>) {
      double parsed = 0;
      if (detail::parseDouble(option, nameTyped, value, parsed))
        return true;
      result = T(parsed);
      return false;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      long long parsed = 0;
      if (detail::parseInteger(option, nameTyped, value,
                               std::numeric_limits<T>::min(),
                               std::numeric_limits<T>::max(), "integer",
                               parsed))
        return true;
      result = T(parsed);
      return false;
    } else if constexpr (std::is_integral_v<T>) {
      unsigned long long parsed = 0;
      std::string_view kind = sizeof(T) <= sizeof(unsigned) ? "uint"
                              : std::is_same_v<T, unsigned long>
                                  ? "ulong"
                                  : "ullong";
      if (detail::parseUnsigned(option, nameTyped, value,
                                std::numeric_limits<T>::max(), kind, parsed))
        return true;
      result = T(parsed);
      return false;
    } else {
      static_assert(namedOnly, "no parser for this option value type");
      return true;
    }
  }

  ValueRule defaultValueRule(const CommandOption &option) const {
    if (hasNamedValues() || namedOnly)
      return option.name().empty() ? ValueDisallowed : ValueNeeded;
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, TriState>)
      return ValueAllowed;
    return ValueNeeded;
  }

  // Placeholder shown in help when the option names none; empty for none.
  std::string_view defaultValueName() const {
    if (hasNamedValues() || namedOnly)
      return "value";
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, TriState>)
      return {};
    else if constexpr (std::is_same_v<T, std::string>)
      return "string";
    else if constexpr (std::is_floating_point_v<T>)
      return "number";
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
      return "int";
    else if constexpr (std::is_integral_v<T>)
      return sizeof(T) <= sizeof(unsigned) ? "uint" : "ulong";
    else
      return "value";
  }

  std::size_t helpWidth(const CommandOption &option) const {
    if (hasNamedValues() || namedOnly)
      return detail::namedValuesHelpWidth(option, names_);
    return detail::ordinaryHelpWidth(option, valueNameOf(option));
  }
  void printHelpLine(const CommandOption &option, OutputStream &os,
                     std::size_t width) const {
    if (hasNamedValues() || namedOnly)
      detail::printNamedValuesHelp(option, names_, os, width);
    else
      detail::printOrdinaryHelp(option, valueNameOf(option), os, width);
  }

private:
  std::string_view valueNameOf(const CommandOption &option) const {
    return option.valueName().empty() ? defaultValueName()
                                      : option.valueName();
  }

  std::vector<detail::NamedValueEntry> names_;
  std::vector<T> values_;
};

namespace detail {
// Writes a value for printValue.
template <class T>
void printOneValue(OutputStream &os, const Parser<T> &parser, const T &value) {
  if constexpr (std::is_same_v<T, bool>) {
    os << (value ? "true" : "false");
  } else if constexpr (std::is_same_v<T, TriState>) {
    os << (value == TriState::Unset  ? "unset"
           : value == TriState::True ? "true"
                                     : "false");
  } else if constexpr (std::is_same_v<T, std::string>) {
    os << value;
  } else if constexpr (std::is_floating_point_v<T>) {
    os << double(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    os << static_cast<long long>(value);
  } else if constexpr (std::is_integral_v<T>) {
    os << static_cast<unsigned long long>(value);
  } else {
    std::string_view name = parser.nameOf(value);
    os << (name.empty() ? std::string_view("*unknown*") : name);
  }
}
void printValueLine(const CommandOption &option, OutputStream &os,
                    std::size_t width, const std::string &value);
} // namespace detail

// --- Option kinds ----------------------------------------------------------------

// One value of type T, stored in the option or at a cl::location.
template <class T> class ValueOption : public CommandOption {
public:
  template <class... Mods>
  explicit ValueOption(const Mods &...modifiers)
      : CommandOption(AtMostOnce, Shown) {
    (detail::applyModifier(*this, modifiers), ...);
    completeDefinition();
  }

  const T &getValue() const { return *target_; }
  T &getValue() { return *target_; }
  const T &get() const { return *target_; }
  operator const T &() const { return *target_; }
  const T *operator->() const { return target_; }
  template <class U> ValueOption &operator=(const U &value) {
    *target_ = value;
    return *this;
  }
  const T &defaultValue() const { return default_; }

  Parser<T> &parser() { return parser_; }
  const Parser<T> &parser() const { return parser_; }

  // --- Modifier hooks ---
  template <class U> void setInitialValue(const U &value) {
    default_ = T(value);
    hasDefault_ = true;
    *target_ = default_;
  }
  // True (and reported) when a location was already set.
  bool setLocation(T &target) {
    if (hasLocation_)
      return reportOptionError(*this,
                               "cl::location(x) specified more than once!");
    hasLocation_ = true;
    target_ = &target;
    if (hasDefault_)
      *target_ = default_;
    else
      default_ = target;
    return false;
  }
  template <class F> void setCallback(F function) {
    callback_ = std::move(function);
  }

  // --- CommandOption ---
  bool acceptValue(std::size_t position, std::string_view nameTyped,
                   std::string_view value) override {
    T parsed = *target_;
    if (parser_.parse(*this, nameTyped, value, parsed))
      return true;
    *target_ = std::move(parsed);
    setPosition(position);
    if (callback_)
      callback_(*target_);
    return false;
  }
  ValueRule defaultValueRule() const override {
    return parser_.defaultValueRule(*this);
  }
  std::size_t helpWidth() const override { return parser_.helpWidth(*this); }
  void printHelpLine(OutputStream &os, std::size_t width) const override {
    parser_.printHelpLine(*this, os, width);
  }
  void printValue(OutputStream &os, std::size_t width,
                  bool always) const override {
    if (!always && hasDefault_ && valuesEqual(*target_, default_))
      return;
    std::string text;
    {
      StringOutputStream out(text);
      detail::printOneValue(out, parser_, *target_);
    }
    detail::printValueLine(*this, os, width, text);
  }
  void resetToDefault() override { *target_ = default_; }
  void extraNames(std::vector<std::string_view> &names) const override {
    if (name().empty())
      for (const detail::NamedValueEntry &entry : parser_.namedValues())
        names.push_back(entry.name);
  }

private:
  static bool valuesEqual(const T &a, const T &b) {
    if constexpr (requires { a == b; })
      return a == b;
    else
      return false;
  }

  T value_{};
  T default_{};
  T *target_ = &value_;
  bool hasDefault_ = false;
  bool hasLocation_ = false;
  Parser<T> parser_;
  std::function<void(const T &)> callback_;
};

// Every parsed value, in order, with the argument position of each.
template <class T> class ListOption : public CommandOption {
public:
  template <class... Mods>
  explicit ListOption(const Mods &...modifiers)
      : CommandOption(AnyNumber, Shown) {
    (detail::applyModifier(*this, modifiers), ...);
    completeDefinition();
  }

  const std::vector<T> &values() const { return *target_; }
  std::size_t size() const { return target_->size(); }
  bool empty() const { return target_->empty(); }
  const T &operator[](std::size_t i) const { return (*target_)[i]; }
  typename std::vector<T>::const_iterator begin() const {
    return target_->begin();
  }
  typename std::vector<T>::const_iterator end() const {
    return target_->end();
  }
  // Argument position of the i-th value.
  std::size_t positionOf(std::size_t i) const { return positions_[i]; }
  void clear() {
    target_->clear();
    positions_.clear();
  }

  Parser<T> &parser() { return parser_; }
  const Parser<T> &parser() const { return parser_; }

  // --- Modifier hooks ---
  template <class U> void setInitialValue(const U &value) {
    defaults_.push_back(T(value));
    target_->push_back(T(value));
  }
  bool setLocation(std::vector<T> &target) {
    if (hasLocation_)
      return reportOptionError(*this,
                               "cl::location(x) specified more than once!");
    hasLocation_ = true;
    target_ = &target;
    return false;
  }
  template <class F> void setCallback(F function) {
    callback_ = std::move(function);
  }

  // --- CommandOption ---
  bool acceptValue(std::size_t position, std::string_view nameTyped,
                   std::string_view value) override {
    T parsed{};
    if (parser_.parse(*this, nameTyped, value, parsed))
      return true;
    if (!appended_) {
      // Values given on the command line replace the initial ones.
      target_->clear();
      appended_ = true;
    }
    target_->push_back(std::move(parsed));
    positions_.push_back(position);
    setPosition(position);
    if (callback_)
      callback_(target_->back());
    return false;
  }
  ValueRule defaultValueRule() const override {
    return parser_.defaultValueRule(*this);
  }
  std::size_t helpWidth() const override { return parser_.helpWidth(*this); }
  void printHelpLine(OutputStream &os, std::size_t width) const override {
    parser_.printHelpLine(*this, os, width);
  }
  void printValue(OutputStream &, std::size_t, bool) const override {}
  void resetToDefault() override {
    *target_ = defaults_;
    positions_.clear();
    appended_ = false;
  }
  void extraNames(std::vector<std::string_view> &names) const override {
    if (name().empty())
      for (const detail::NamedValueEntry &entry : parser_.namedValues())
        names.push_back(entry.name);
  }

private:
  std::vector<T> storage_;
  std::vector<T> defaults_;
  std::vector<T> *target_ = &storage_;
  std::vector<std::size_t> positions_;
  bool hasLocation_ = false;
  bool appended_ = false;
  Parser<T> parser_;
  std::function<void(const T &)> callback_;
};

// Another name for an option; every occurrence goes to the aliased option
// under that option's own name.
class alias : public CommandOption {
public:
  template <class... Mods>
  explicit alias(const Mods &...modifiers)
      : CommandOption(AtMostOnce, Shown) {
    (detail::applyModifier(*this, modifiers), ...);
    completeAlias();
  }

  CommandOption *aliasTarget() const { return target_; }
  void setAliasTarget(CommandOption &target);

  bool acceptValue(std::size_t position, std::string_view nameTyped,
                   std::string_view value) override;
  ValueRule defaultValueRule() const override;
  std::size_t helpWidth() const override;
  void printHelpLine(OutputStream &os, std::size_t width) const override;
  void printValue(OutputStream &, std::size_t, bool) const override {}
  void resetToDefault() override {}
  bool recordOccurrence(std::size_t position, std::string_view nameTyped,
                        std::string_view value,
                        bool furtherValue = false) override;

private:
  void completeAlias();

  CommandOption *target_ = nullptr;
};

// Text printed after the option list by the help printers, once.
class ExtraHelp {
public:
  explicit ExtraHelp(std::string_view text);
  ExtraHelp(const ExtraHelp &) = delete;
  ExtraHelp &operator=(const ExtraHelp &) = delete;

private:
  std::string_view text_;
};

// --- The registry ----------------------------------------------------------------

class OptionRegistry {
public:
  OptionRegistry();
  ~OptionRegistry();
  OptionRegistry(const OptionRegistry &) = delete;
  OptionRegistry &operator=(const OptionRegistry &) = delete;

  void addOption(CommandOption &option);
  void removeOption(const CommandOption &option);
  void renameOption(CommandOption &option, std::string_view newName);
  void addSubcommand(Subcommand &subcommand);
  void removeSubcommand(Subcommand &subcommand);
  void addCategory(HelpCategory &category);
  void removeCategory(HelpCategory &category);
  void addExtraHelp(std::string_view text) { extraHelp_.push_back(text); }

  // Registers the options kept back as DefaultIfUnclaimed.
  void registerUnclaimedDefaults();

  std::string_view programName() const { return programName_; }
  void setProgramName(std::string_view name) { programName_ = name; }
  std::string_view overview() const { return overview_; }
  void setOverview(std::string_view text) { overview_ = text; }
  // Named subcommands, in registration order.
  const std::vector<Subcommand *> &subcommands() const { return subcommands_; }
  const std::vector<HelpCategory *> &categories() const { return categories_; }
  const std::vector<std::string_view> &extraHelp() const { return extraHelp_; }
  void clearExtraHelp() { extraHelp_.clear(); }
  Subcommand &activeSubcommand() const { return *active_; }
  void setActiveSubcommand(Subcommand &subcommand) { active_ = &subcommand; }

private:
  void addToSubcommand(CommandOption &option, Subcommand &subcommand,
                       bool &failed);
  void addOptionNow(CommandOption &option);

  std::string programName_;
  std::string overview_;
  std::vector<Subcommand *> subcommands_;
  std::vector<HelpCategory *> categories_;
  std::vector<CommandOption *> unclaimedDefaults_;
  std::vector<std::string_view> extraHelp_;
  Subcommand *active_;
};

// The process-wide registry (created on first use).
OptionRegistry &optionRegistry();
bool optionRegistryExists();

// --- Parsing ---------------------------------------------------------------------

// Parses the command line against the registered options. With no error
// stream, errors go to standard error and a failed parse ends the process
// with exit status 1; with one, the parser's own messages go there and a
// failed parse returns false. `environmentVariable` names a variable whose
// value is split like a response file and inserted after argument 0.
bool parseCommandLine(int argc, const char *const *argv,
                      std::string_view overview = {},
                      OutputStream *errors = nullptr,
                      const char *environmentVariable = nullptr,
                      bool longOptionsUseDoubleDash = false);

// Splits the text of a response file into arguments.
using Tokenizer = void (*)(std::string_view text,
                           std::vector<std::string> &arguments);

// Windows rules: white space separates; double quotes group; backslashes
// escape double quotes only; "" inside quotes is one quote.
void tokenizeWindowsCommandLine(std::string_view text,
                                std::vector<std::string> &arguments);
// The shell-like rules of Unix systems (described in ResponseFile.cpp).
void tokenizeUnixCommandLine(std::string_view text,
                             std::vector<std::string> &arguments);
// The tokenizer the process triple calls for.
Tokenizer processTokenizer();

// How deeply response files may name further response files.
inline constexpr unsigned maxResponseFileDepth = 64;

// Replaces every "@file" argument by the words of the file, recursively.
// Arguments naming unreadable files or files already being expanded stay as
// they are. Fails for a UTF-16 file that does not convert and for nesting
// deeper than maxResponseFileDepth; the other arguments are still expanded.
ErrorValue expandResponseFiles(std::vector<std::string> &arguments,
                               Tokenizer tokenizer);

// Creates the built-in options ("help", "version", ...) and the foundation
// options, once.
void initCommonOptions();

// --- Help and version ---------------------------------------------------------------

// Writes the help text of the active subcommand to standard output.
void printHelp(bool showHidden, bool categorized);
void printHelp(OutputStream &os, bool showHidden, bool categorized);
// Writes the version text to standard output.
void printVersion();
void printVersion(OutputStream &os);
// The version text of the running program, and the same text for the given
// host facts.
std::string versionText();
std::string versionText(std::string_view defaultTriple,
                        std::string_view cpuName);
// The host CPU name as the version text shows it ("generic" → "(unknown)").
std::string_view displayedCpuName(std::string_view cpuName);

// Options registered by the foundation that other components may read.
ValueOption<TriState> &colorOption();

} // namespace vexa::cl
