// The built-in options every program understands ("help", "version" and
// their relatives), the foundation's own options, and the help printers.
//
// Help lines are aligned on one column: every option reports the width of
// its "  --name=<value> - " prefix (helpWidth), the printer takes the
// largest, and each line pads from its own width up to that one.
#include "support/CommandLine.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <unordered_set>

namespace vexa::cl {

namespace detail {

namespace {

// Three columns wide. The width helpers count it as part of a line's prefix, so a width is the
// column where help text starts, not where the option's spelling ends.
constexpr std::string_view helpSeparator = " - ";

// Only a one-character name takes a single dash; an empty name falls in with the long ones and
// gives "--".
std::string_view dashesFor(std::string_view name) {
  return name.size() == 1 ? "-" : "--";
}

// "  " + dashes + name + " - ".
std::size_t namePrefixWidth(std::string_view name) {
  // For "help" this is 4 + 2 + 2 + 3 = 11, for "h" it is 1 + 2 + 1 + 3 = 7. The separator is
  // included, though writeName does not print it; writeHelpText does.
  return name.size() + 2 + dashesFor(name).size() + helpSeparator.size();
}

// "    " + dashes + name + " - ": a value that is named like an option,
// listed under a named-values option that has no name of its own.
std::size_t valueAsOptionWidth(std::string_view name) {
  return name.size() + 4 + dashesFor(name).size() + helpSeparator.size();
}

// The count is narrowed to unsigned for indent, so callers subtract only after checking that the
// result cannot go below zero.
void writeSpaces(OutputStream &os, std::size_t count) {
  os.indent(unsigned(count));
}

// Writes exactly namePrefixWidth(name) columns less the separator. The two must change together,
// or the help columns stop lining up.
void writeName(OutputStream &os, std::string_view name) {
  os << "  " << dashesFor(name) << name;
}

// First line after padding from `firstLineWidth` to `width`; the further
// lines of the text start at `width`, below the first line's text.
void writeHelpText(OutputStream &os, std::string_view text, std::size_t width,
                   std::size_t firstLineWidth, std::string_view separator,
                   std::size_t continuationExtra) {
  // With width 20 and "--help" (firstLineWidth 11), 8 columns are already written, 9 spaces
  // follow, and the 3-column separator brings the text to column 20. A line wider than `width`
  // gets no padding instead of wrapping the unsigned subtraction round.
  std::size_t newline = text.find('\n');
  writeSpaces(os, width > firstLineWidth ? width - firstLineWidth : 0);
  os << separator << text.substr(0, newline) << "\n";
  // Without a newline in the text the loop is skipped, since substr(0, npos) above has already
  // written the whole of it. A text that ends in a newline yields one more line holding just the
  // indentation.
  while (newline != std::string_view::npos) {
    text = text.substr(newline + 1);
    newline = text.find('\n');
    writeSpaces(os, width + continuationExtra);
    os << text.substr(0, newline) << "\n";
  }
}

// Leaves out just one kind of entry: no name and no help, on an option whose value is optional.
// Such an entry merely makes the bare "--name" form legal, and printNamedValuesHelp shows that
// form as a line of its own. The width and print functions both ask here, so an unlisted entry
// cannot widen the column.
bool shouldListValue(const CommandOption &option,
                     const NamedValueEntry &entry) {
  return option.valueRule() != ValueAllowed || !entry.name.empty() ||
         !entry.help.empty();
}

constexpr std::string_view valuePrefix = "    =";
constexpr std::string_view emptyValueName = "<empty>";
constexpr std::string_view equalsValue = "=<value>";

} // namespace

std::size_t ordinaryHelpWidth(const CommandOption &option,
                              std::string_view valueName) {
  std::size_t width = namePrefixWidth(option.name());
  if (!valueName.empty())
    width += valueName.size() +
             (option.hasMiscFlag(EatsFollowingArgs) ? 6 : 3);
  return width;
}

void printOrdinaryHelp(const CommandOption &option, std::string_view valueName,
                       OutputStream &os, std::size_t width) {
  writeName(os, option.name());
  if (!valueName.empty()) {
    // This form puts the value after a space and adds dots: " <" and ">..." are the 6 extra
    // columns that ordinaryHelpWidth adds for it.
    if (option.hasMiscFlag(EatsFollowingArgs))
      os << " <" << valueName << ">...";
    else if (option.valueRule() == ValueAllowed)
      os << "[=<" << valueName << ">]";
    else
      os << "=<" << valueName << ">";
  }
  writeHelpText(os, option.helpText(), width,
                ordinaryHelpWidth(option, valueName), helpSeparator, 0);
}

std::size_t namedValuesHelpWidth(const CommandOption &option,
                                 const std::vector<NamedValueEntry> &entries) {
  // A named option needs room for its own "--name=<value>" line and for the value lines below it.
  // For the name "mode" the first is 11 + 8 = 19 columns. The shorter bare "--mode" line is
  // covered by that same figure.
  if (!option.name().empty()) {
    std::size_t width = namePrefixWidth(option.name()) + equalsValue.size();
    for (const NamedValueEntry &entry : entries) {
      if (!shouldListValue(option, entry))
        continue;
      // An unnamed value is printed as "<empty>", so it is measured by that text and not by its
      // zero length.
      std::size_t nameSize =
          entry.name.empty() ? emptyValueName.size() : entry.name.size();
      width = std::max(width,
                       nameSize + valuePrefix.size() + helpSeparator.size());
    }
    return width;
  }
  // Without an option name the values are spelled like options themselves. No entry is filtered
  // out here, matching the printer, and an empty list gives 0. The option's own help text is a
  // heading outside the column, so it is not measured.
  std::size_t width = 0;
  for (const NamedValueEntry &entry : entries)
    width = std::max(width, valueAsOptionWidth(entry.name));
  return width;
}

void printNamedValuesHelp(const CommandOption &option,
                          const std::vector<NamedValueEntry> &entries,
                          OutputStream &os, std::size_t width) {
  if (option.name().empty()) {
    // The heading is written as it stands, with no padding or separator, and is dropped when there
    // is no text.
    if (!option.helpText().empty())
      os << "  " << option.helpText() << "\n";
    for (const NamedValueEntry &entry : entries) {
      os << "    " << dashesFor(entry.name) << entry.name;
      writeHelpText(os, entry.help, width, valueAsOptionWidth(entry.name),
                    helpSeparator, 0);
    }
    return;
  }

  // An unnamed entry on a value-optional option means that the option may be given alone, so a
  // bare "--name" line comes before the "--name=<value>" one.
  if (option.valueRule() == ValueAllowed) {
    for (const NamedValueEntry &entry : entries) {
      if (entry.name.empty()) {
        writeName(os, option.name());
        writeHelpText(os, option.helpText(), width,
                      namePrefixWidth(option.name()), helpSeparator, 0);
        // One bare line is enough, however many unnamed entries there are.
        break;
      }
    }
  }
  writeName(os, option.name());
  os << equalsValue;
  writeHelpText(os, option.helpText(), width,
                namePrefixWidth(option.name()) + equalsValue.size(),
                helpSeparator, 0);
  for (const NamedValueEntry &entry : entries) {
    if (!shouldListValue(option, entry))
      continue;
    // Counts the usual 3-column separator although the one written below, " -   ", is 5 wide.
    // Value help therefore starts two columns to the right of option help, and the final argument
    // 2 moves continuation lines by the same amount. With width 20 and value "fast": 9 columns
    // written, 8 spaces, 5 of separator, text at 22.
    std::size_t firstLineWidth =
        entry.name.size() + valuePrefix.size() + helpSeparator.size();
    os << valuePrefix << entry.name;
    if (entry.name.empty()) {
      os << emptyValueName;
      firstLineWidth += emptyValueName.size();
    }
    // A value without help ends right after its name, with no dangling separator.
    if (entry.help.empty())
      os << "\n";
    else
      writeHelpText(os, entry.help, width, firstLineWidth, " -   ", 2);
  }
}

void printValueLine(const CommandOption &option, OutputStream &os,
                    std::size_t width, const std::string &value) {
  writeName(os, option.name());
  // " = " is as wide as the " - " that namePrefixWidth counts, so values start at column `width`,
  // just as help text does.
  std::size_t used = namePrefixWidth(option.name());
  writeSpaces(os, width > used ? width - used : 0);
  os << " = " << value << "\n";
}

} // namespace detail

// --- Listing ------------------------------------------------------------------

namespace {

// Pairs an option with the table name it was found under; the name serves as the sort key.
struct ListedOption {
  std::string_view name;
  CommandOption *option;
};

// Collects what the printers show, sorted by name. printHelp also takes the column width from this
// list, so an option filtered out here has no effect on the layout.
std::vector<ListedOption> listedOptions(const Subcommand &subcommand,
                                        bool showHidden) {
  std::vector<ListedOption> listed;
  std::unordered_set<const CommandOption *> seen;
  for (const OptionTable::Entry &entry : subcommand.options().entries()) {
    CommandOption *option = entry.option;
    // Tested apart from HiddenOption because showHidden does not bring these back.
    if (option->visibility() == NeverShown)
      continue;
    if (option->visibility() == HiddenOption && !showHidden)
      continue;
    // The table can hold one option under several names. The first entry met is kept, before
    // sorting, so that name decides where the option appears and its help is printed once.
    if (!seen.insert(option).second)
      continue;
    listed.push_back({entry.name, option});
  }
  // Bytes compare as unsigned values: std::string_view's comparison uses
  // char_traits<char>, which does exactly that.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const ListedOption &a, const ListedOption &b) {
                     return a.name < b.name;
                   });
  return listed;
}

void printUncategorized(OutputStream &os,
                        const std::vector<ListedOption> &listed,
                        std::size_t width) {
  for (const ListedOption &entry : listed)
    entry.option->printHelpLine(os, width);
}

void printCategorized(OutputStream &os, const std::vector<ListedOption> &listed,
                      std::size_t width, bool showHidden) {
  // Sorting works on a local vector, which leaves the registry's own order alone.
  std::vector<HelpCategory *> categories = optionRegistry().categories();
  std::stable_sort(categories.begin(), categories.end(),
                   [](const HelpCategory *a, const HelpCategory *b) {
                     return a->name() < b->name();
                   });
  // Keyed by address just for lookup. Output follows the sorted `categories` vector, so pointer
  // order never shows. An option with two categories is pushed twice and printed under both, and
  // each group keeps the name order of `listed`.
  std::map<const HelpCategory *, std::vector<CommandOption *>> byCategory;
  for (const ListedOption &entry : listed)
    for (HelpCategory *category : entry.option->categories())
      byCategory[category].push_back(entry.option);

  for (const HelpCategory *category : categories) {
    // operator[] adds an empty list for a category that no listed option belongs to. A category
    // whose options are all hidden ends up here too when showHidden is off, and its heading is
    // then skipped.
    const std::vector<CommandOption *> &options = byCategory[category];
    if (options.empty() && !showHidden)
      continue;
    os << "\n" << category->name() << ":\n";
    if (!category->description().empty())
      os << category->description() << "\n\n";
    else
      os << "\n";
    if (options.empty()) {
      os << "  This option category has no options.\n";
      continue;
    }
    for (CommandOption *option : options)
      option->printHelpLine(os, width);
  }
}

void printSubcommandList(OutputStream &os) {
  std::vector<Subcommand *> named;
  for (Subcommand *subcommand : optionRegistry().subcommands())
    if (!subcommand->name().empty())
      named.push_back(subcommand);
  std::stable_sort(named.begin(), named.end(),
                   [](const Subcommand *a, const Subcommand *b) {
                     return a->name() < b->name();
                   });
  // Names without a description count as well. With "build" and "check-all" the longest is 9, so
  // "build" gets 4 spaces before its " - ".
  std::size_t longest = 0;
  for (const Subcommand *subcommand : named)
    longest = std::max(longest, subcommand->name().size());
  for (const Subcommand *subcommand : named) {
    os << "  " << subcommand->name();
    if (!subcommand->description().empty()) {
      os.indent(unsigned(longest - subcommand->name().size()));
      os << " - " << subcommand->description();
    }
    os << "\n";
  }
}

std::size_t namedSubcommandCount() {
  std::size_t count = 0;
  for (const Subcommand *subcommand : optionRegistry().subcommands())
    if (!subcommand->name().empty())
      ++count;
  return count;
}

} // namespace

// Prints usage, subcommands, options and extra help for the active subcommand. Listing comes
// first, then the width over the whole list, then the lines, because no line can be padded before
// the widest one is known.
void printHelp(OutputStream &os, bool showHidden, bool categorized) {
  OptionRegistry &registry = optionRegistry();
  Subcommand &subcommand = registry.activeSubcommand();
  // Compared by address, so there must be a single top-level object.
  bool topLevel = &subcommand == &topLevelSubcommand();
  std::vector<ListedOption> listed = listedOptions(subcommand, showHidden);

  if (!registry.overview().empty())
    os << "OVERVIEW: " << registry.overview() << "\n";

  std::size_t subcommandCount = namedSubcommandCount();
  if (topLevel) {
    os << "USAGE: " << registry.programName();
    if (subcommandCount > 2)
      os << " [subcommand]";
    os << " [options]";
  } else {
    if (!subcommand.description().empty())
      os << "SUBCOMMAND '" << subcommand.name()
         << "': " << subcommand.description() << "\n\n";
    os << "USAGE: " << registry.programName() << " " << subcommand.name()
       << " [options]";
  }

  // Positionals appear in the usage line by their help text, which acts as the placeholder; a
  // named one has "--name" in front of it.
  for (const CommandOption *positional : subcommand.positionals()) {
    if (!positional->name().empty())
      os << " --" << positional->name();
    os << " " << positional->helpText();
  }
  if (const CommandOption *consumeAfter = subcommand.consumeAfter())
    os << " " << consumeAfter->helpText();

  if (topLevel && subcommandCount > 0) {
    // The usage line is still open at this point; these newlines end it. The hint below is left
    // open in turn and closed by the newlines before "OPTIONS:".
    os << "\n\n";
    os << "SUBCOMMANDS:\n\n";
    printSubcommandList(os);
    os << "\n";
    os << "  Type \"" << registry.programName()
       << " <subcommand> --help\" to get more help on a specific "
          "subcommand";
  }

  os << "\n\n";
  os << "OPTIONS:\n";
  // One width for the whole listing, shared by all categories, so the columns match from one
  // category to the next.
  std::size_t width = 0;
  for (const ListedOption &entry : listed)
    width = std::max(width, entry.option->helpWidth());
  if (categorized)
    printCategorized(os, listed, width, showHidden);
  else
    printUncategorized(os, listed, width);

  for (std::string_view text : registry.extraHelp())
    os << text;
  // Extra help is used up by printing: a second printHelp call shows just what was added since.
  registry.clearExtraHelp();
  os.flush();
}

void printHelp(bool showHidden, bool categorized) {
  printHelp(standardOutput(), showHidden, categorized);
}

// --- Built-in and foundation options ----------------------------------------------

namespace {

// Both streams are flushed before std::exit starts running exit handlers and static destructors,
// so buffered text is out by then. The status is 0 because a request for help or the version
// counts as success.
[[noreturn]] void exitAfterPrinting() {
  standardOutput().flush();
  standardError().flush();
  std::exit(0);
}

// Holds the categories that the built-in options refer to, so it has to live as long as they do.
struct CommonOptions {
  HelpCategory genericCategory{"Generic Options"};
  HelpCategory colorCategory{"Color Options"};

  ValueOption<bool> *helpList = nullptr;
};

// Namespace-scope because the option callbacks capture nothing; printChosenHelp reaches help-list
// through it.
CommonOptions *commonOptions = nullptr;

// "help" and "help-hidden": the categorized printer once there is more than
// one category, and then "help-list" is worth showing too.
void printChosenHelp(bool showHidden) {
  bool categorized = optionRegistry().categories().size() > 1;
  // Must come before printHelp, which filters by visibility: help-list is created hidden and would
  // otherwise be missing from plain "help" output. The null checks cover a call made before the
  // options exist.
  if (categorized && commonOptions && commonOptions->helpList)
    commonOptions->helpList->setVisibility(Shown);
  printHelp(showHidden, categorized);
  exitAfterPrinting();
}

ValueOption<TriState> *colorOptionObject = nullptr;

void createCommonOptions() {
  // Created once and kept for the life of the process, like static option
  // objects; they are never destroyed.
  CommonOptions *common = new CommonOptions;
  // Published before any option is constructed, so the pointer is set by the time a callback can
  // run; helpList stays null until the next assignment.
  commonOptions = common;
  HelpCategory &generic = common->genericCategory;
  Subcommand &everywhere = allSubcommands();

  common->helpList = new ValueOption<bool>(
      "help-list",
      desc("Display list of available options (--help-list-hidden for more)"),
      ValueDisallowed, HiddenOption, category(generic), sub(everywhere),
      callback([](const bool &value) {
        if (value) {
          // Always the flat list, however many categories there are; "help" chooses the layout
          // through printChosenHelp instead.
          printHelp(false, false);
          exitAfterPrinting();
        }
      }));
  new ValueOption<bool>("help-list-hidden",
                        desc("Display list of all available options"),
                        ValueDisallowed, HiddenOption, category(generic),
                        sub(everywhere), callback([](const bool &value) {
                          if (value) {
                            printHelp(true, false);
                            exitAfterPrinting();
                          }
                        }));
  // The pointer is kept because the alias "h" below is bound to this object, which therefore has
  // to be constructed first.
  ValueOption<bool> *help = new ValueOption<bool>(
      "help", desc("Display available options (--help-hidden for more)"),
      ValueDisallowed, category(generic), sub(everywhere),
      callback([](const bool &value) {
        if (value)
          printChosenHelp(false);
      }));
  new alias("h", desc("Alias for --help"), aliasopt(*help),
            DefaultIfUnclaimed);
  new ValueOption<bool>("help-hidden", desc("Display all available options"),
                        ValueDisallowed, HiddenOption, category(generic),
                        sub(everywhere), callback([](const bool &value) {
                          if (value)
                            printChosenHelp(true);
                        }));
  // No callback here: parsing just stores the flag, and nothing in this function acts on it. The
  // same goes for print-all-options.
  new ValueOption<bool>(
      "print-options",
      desc("Print non-default options after command line parsing"),
      HiddenOption, init(false), category(generic), sub(everywhere));
  new ValueOption<bool>(
      "print-all-options",
      desc("Print all option values after command line parsing"),
      HiddenOption, init(false), category(generic), sub(everywhere));
  // Unlike the help options, this one is not given sub(everywhere).
  new ValueOption<bool>("version",
                        desc("Display the version of this program"),
                        ValueDisallowed, category(generic),
                        callback([](const bool &value) {
                          if (value) {
                            printVersion();
                            exitAfterPrinting();
                          }
                        }));

  // Settings of foundation facilities; parsed and stored for them.
  new ListOption<std::string>(
      "debug-counter", HiddenOption, SplitAtCommas,
      desc("Comma separated list of debug counter skip and count"));
  new ValueOption<bool>(
      "print-debug-counter", HiddenOption, init(false),
      desc("Print out debug counter info after all counters accumulated"));
  new ValueOption<bool>("disable-symbolication", HiddenOption,
                        desc("Disable symbolizing crash backtraces."));
  new ValueOption<std::string>("crash-diagnostics-dir", HiddenOption,
                               valueName("directory"),
                               desc("Directory for crash diagnostic files."));
  new ValueOption<bool>(
      "stats", HiddenOption,
      desc("Enable statistics output from program (available with Asserts)"));
  new ValueOption<bool>("stats-json", HiddenOption,
                        desc("Display statistics as json data"));
  new ValueOption<bool>(
      "track-memory", HiddenOption, init(false),
      desc("Enable -time-passes memory tracking (this may be slow)"));
  new ValueOption<std::string>(
      "info-output-file", HiddenOption, valueName("filename"),
      desc("File to append -stats and -timer output to"));
  new ValueOption<bool>("sort-timers", HiddenOption, init(true),
                        desc("In the report, sort the timers in each group "
                             "in wall clock time order"));
  new ValueOption<bool>("treat-scalable-fixed-error-as-warning", HiddenOption,
                        init(false));
  new ValueOption<unsigned long long>(
      "rng-seed", HiddenOption, valueName("seed"),
      desc("Seed for the random number generator"));
  // The one option here whose address is kept in a variable of its own, because colorOption()
  // hands it out. It is also the only one placed in the color category, and it is not hidden.
  colorOptionObject = new ValueOption<TriState>(
      "color", category(common->colorCategory),
      desc("Use colors in output (default=autodetect)"));
}

} // namespace

void initCommonOptions() {
  // A second run would construct the same options again under the same names, so the flag lets the
  // body run once. It is a plain bool without a lock: the first call has to finish before other
  // threads call in.
  static bool created = false;
  if (created)
    return;
  created = true;
  createCommonOptions();
}

// Creates the options if needed, so the reference is valid even for a caller that comes before
// command-line parsing. The object is never destroyed, and the reference may be kept.
ValueOption<TriState> &colorOption() {
  initCommonOptions();
  return *colorOptionObject;
}

} // namespace vexa::cl
