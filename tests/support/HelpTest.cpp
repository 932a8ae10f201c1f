// Help lines of each option kind and the parts of the help text around the
// option list (usage line, positionals, subcommands).
#include "support/CommandLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <string>
#include <vector>

using namespace vexa;

namespace {

// Renders one option's whole help entry, which may span several lines. The width is the column
// where the description starts.
std::string helpLine(const cl::CommandOption &option, std::size_t width) {
  std::string text;
  StringOutputStream os(text);
  option.printHelpLine(os, width);
  return text;
}

// An option's own width is the length of everything before its description: for --file, 2 spaces,
// 2 dashes, 4 letters, 7 for "=<path>" and 3 for " - " make 18. A one-letter name takes a single
// dash, so -f needs 2 + 1 + 1 + 3 = 7.
TEST(HelpLines, OrdinaryOptions) {
  cl::ValueOption<bool> flag("flag", cl::desc("A flag"));
  cl::ValueOption<bool> f("f", cl::desc("Short flag"));
  cl::ValueOption<std::string> file("file", cl::desc("A file"),
                                    cl::valueName("path"));
  cl::ValueOption<unsigned> count("count", cl::desc("A count"));
  cl::ValueOption<unsigned long long> seed("seed", cl::desc("A seed"));
  cl::ValueOption<std::string> maybe("maybe", cl::ValueAllowed,
                                     cl::desc("Maybe a value"));
  cl::ListOption<std::string> eats("eats", cl::PositionalForm,
                                   cl::EatsFollowingArgs,
                                   cl::desc("Takes the rest"));
  cl::ValueOption<bool> multi("multi", cl::desc("First line\nsecond line"));

  // Printing flag at 14 instead of its own 11 turns the 3 spare columns into padding before the
  // dash. A continuation line is indented by the full width, as the 12 spaces under --multi show.
  // The uncounted brackets push the text of --maybe to column 23 although 21 is passed.
  struct Case {
    const cl::CommandOption *option;
    std::size_t width;
    std::string expected;
  } cases[] = {
      // Own width: 2 spaces + dashes + name + " - ", plus the value part.
      {&flag, 11, "  --flag - A flag\n"},
      {&flag, 14, "  --flag    - A flag\n"},
      {&f, 7, "  -f - Short flag\n"},
      {&file, 18, "  --file=<path> - A file\n"},
      {&count, 19, "  --count=<uint> - A count\n"},
      {&seed, 21, "  --seed=<ulong>   - A seed\n"},
      // "[=" and "]" are not counted in the width.
      {&maybe, 21, "  --maybe[=<string>] - Maybe a value\n"},
      {&eats, 23, "  --eats <string>... - Takes the rest\n"},
      {&multi, 12, "  --multi - First line\n            second line\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(helpLine(*c.option, c.width), c.expected);
  }
  EXPECT_EQ(flag.helpWidth(), 11u);
  EXPECT_EQ(f.helpWidth(), 7u);
  EXPECT_EQ(file.helpWidth(), 18u);
  EXPECT_EQ(count.helpWidth(), 19u);
  EXPECT_EQ(seed.helpWidth(), 19u);
  EXPECT_EQ(maybe.helpWidth(), 21u);
  EXPECT_EQ(eats.helpWidth(), 23u);
  EXPECT_EQ(multi.helpWidth(), 12u);
}

// Where the values go depends on the option's own name. A named option lists them as "=value"
// lines below its own line; an unnamed one prints its description as a heading and each value as a
// flag of its own.
TEST(HelpLines, NamedValues) {
  enum class Mode { Off, Low, High };
  cl::ValueOption<Mode> mode(
      "mode", cl::desc("The mode"),
      cl::values(cl::namedValue("low", Mode::Low, "Low mode"),
                 cl::namedValue("high", Mode::High,
                                "High mode\nuses more power")));
  // 2 + 2 + 4 for "--mode", 8 for "=<value>" and 3 for " - " make 19. Value lines keep the dash in
  // that column but indent their text by 2 more, so a second description line starts at column 21.
  EXPECT_EQ(mode.helpWidth(), 19u);
  EXPECT_EQ(helpLine(mode, 19), "  --mode=<value> - The mode\n"
                                "    =low         -   Low mode\n"
                                "    =high        -   High mode\n"
                                "                     uses more power\n");

  // An optional value with an empty name gets a line of its own first.
  cl::ValueOption<Mode> optional(
      "optional", cl::ValueAllowed, cl::desc("Optional mode"),
      cl::values(cl::namedValue("", Mode::Off, "Plain"),
                 cl::namedValue("on", Mode::High, "")));
  // The longer of the two option lines decides: 2 + 2 + 8 + 8 + 3 = 23. A value without a
  // description, such as "on", ends right after its name, with no padding or dash.
  EXPECT_EQ(optional.helpWidth(), 23u);
  EXPECT_EQ(helpLine(optional, 23), "  --optional         - Optional mode\n"
                                    "  --optional=<value> - Optional mode\n"
                                    "    =<empty>         -   Plain\n"
                                    "    =on\n");

  cl::ValueOption<Mode> unnamed(
      cl::desc("Choose:"),
      cl::values(cl::namedValue("Mlow", Mode::Low, "Low"),
                 cl::namedValue("Mhigh", Mode::High, "High")));
  // The longest value decides, after an indent of 4: 4 + 2 + 5 + 3 = 14 for --Mhigh.
  EXPECT_EQ(unnamed.helpWidth(), 14u);
  EXPECT_EQ(helpLine(unnamed, 14), "  Choose:\n"
                                   "    --Mlow  - Low\n"
                                   "    --Mhigh - High\n");
  cl::ValueOption<Mode> shortNames(
      cl::values(cl::namedValue("L", Mode::Low, "Low"),
                 cl::namedValue("H", Mode::High, "High")));
  // One-letter value names take a single dash: 4 + 1 + 1 + 3 = 9.
  EXPECT_EQ(shortNames.helpWidth(), 9u);
}

// Every line of a help listing puts its " - " in one column, whatever kind
// of option it belongs to and whichever option is the widest.
TEST(HelpLines, SeparatorsShareOneColumn) {
  enum class Mode { Low, High };
  cl::ValueOption<bool> flag("flag", cl::desc("A flag"));
  cl::ValueOption<bool> longer("a-much-longer-flag", cl::desc("Longer"));
  cl::ValueOption<Mode> unnamed(
      cl::desc("Choose:"),
      cl::values(cl::namedValue("Mlow", Mode::Low, "Low"),
                 cl::namedValue("Mhighest", Mode::High, "High"),
                 cl::namedValue("h", Mode::High, "Short")));
  cl::ValueOption<Mode> named(
      "mode", cl::desc("The mode"),
      cl::values(cl::namedValue("low", Mode::Low, "Low mode")));
  // Without longer the common width is 19, set by --mode=<value>; the unnamed option needs 17 for
  // --Mhighest. Adding longer raises it to 2 + 2 + 18 + 3 = 25, so the other lines must be padded
  // further.
  for (bool widestIsUnnamed : {true, false}) {
    std::vector<const cl::CommandOption *> options{&flag, &unnamed, &named};
    if (!widestIsUnnamed)
      options.push_back(&longer);
    std::size_t width = 0;
    for (const cl::CommandOption *option : options)
      width = std::max(width, option->helpWidth());
    std::string text;
    for (const cl::CommandOption *option : options)
      text += helpLine(*option, width);
    SCOPED_TRACE(text);
    std::size_t lines = 0, start = 0;
    // Relies on each entry ending in a newline: with npos, end + 1 would wrap to 0 and the scan
    // would start over.
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      start = end + 1;
      std::size_t separator = line.find(" - ");
      if (separator == std::string::npos)
        continue; // the "Choose:" heading
      ++lines;
      // The width includes the three characters of " - ", so the separator starts at column 16
      // when the width is 19.
      EXPECT_EQ(separator, width - 3) << line;
    }
    // One line for flag, three for the values of unnamed and two for named make 6; longer adds the
    // seventh. The count catches lines that were skipped because they had no separator.
    EXPECT_EQ(lines, widestIsUnnamed ? 6u : 7u);
  }
}

// An alias is measured by its own name, not its target's: 2 + 2 + 3 + 3 = 10. Printing at 12 adds
// two spaces before the dash.
TEST(HelpLines, Alias) {
  cl::ValueOption<int> target("alias-help-target");
  cl::alias shortName("aht", cl::aliasopt(target), cl::desc("Alias"));
  EXPECT_EQ(shortName.helpWidth(), 10u);
  EXPECT_EQ(helpLine(shortName, 12), "  --aht   - Alias\n");
}

TEST(HelpLines, CurrentValues) {
  enum class Mode { Off, On };
  cl::ValueOption<int> number("pv-number", cl::init(3));
  cl::ValueOption<Mode> mode("pv-mode", cl::init(Mode::Off),
                             cl::values(cl::namedValue("off", Mode::Off),
                                        cl::namedValue("on", Mode::On)));
  cl::ValueOption<cl::TriState> tri("pv-tri");
  // 18 is the column where the value starts: "  --pv-number" takes 13, padding brings it to 16 and
  // "= " fills the last two.
  auto value = [](const cl::CommandOption &option, bool always) {
    std::string text;
    StringOutputStream os(text);
    option.printValue(os, 18, always);
    return text;
  };
  // Only values that differ from the default, unless all are asked for.
  EXPECT_EQ(value(number, false), "");
  EXPECT_EQ(value(number, true), "  --pv-number   = 3\n");
  // Assignment changes the value but leaves the default from cl::init alone, so both options now
  // count as changed.
  number = 7;
  mode = Mode::On;
  EXPECT_EQ(value(number, false), "  --pv-number   = 7\n");
  EXPECT_EQ(value(mode, false), "  --pv-mode     = on\n");
  EXPECT_EQ(value(tri, true), "  --pv-tri      = unset\n");
}

// The parse must come before printHelp, which is given neither the subcommand nor the overview and
// takes both from what the parse left behind. The local copy of the name keeps the characters that
// argv points to alive.
std::string helpOf(cl::Subcommand &subcommand, bool hidden, bool categorized) {
  std::string name(subcommand.name());
  const char *argv[] = {"prog", name.c_str()};
  std::string errors;
  StringOutputStream errorStream(errors);
  EXPECT_TRUE(cl::parseCommandLine(2, argv, "The overview", &errorStream));
  std::string text;
  StringOutputStream os(text);
  cl::printHelp(os, hidden, categorized);
  return text;
}

// Positionals show up in the usage line through their description text, the consume-after list
// last, and get no line under OPTIONS. Options tied to hbuild must not appear in the help of
// hclean.
TEST(HelpText, SubcommandUsageAndPositionals) {
  cl::Subcommand build("hbuild", "Build a thing");
  cl::Subcommand clean("hclean");
  cl::ValueOption<std::string> input(cl::PositionalForm, cl::sub(build),
                                     cl::desc("<input>"));
  cl::ListOption<std::string> rest(cl::ConsumeAfter, cl::sub(build),
                                   cl::desc("<args>..."));
  cl::ValueOption<bool> fast("fast", cl::sub(build), cl::desc("Go fast"));
  cl::ExtraHelp extra("\nMore help.\n");

  EXPECT_EQ(helpOf(build, false, false),
            "OVERVIEW: The overview\n"
            "SUBCOMMAND 'hbuild': Build a thing\n\n"
            "USAGE: prog hbuild [options] <input> <args>...\n\n"
            "OPTIONS:\n"
            "  --fast - Go fast\n"
            "  -h     - Alias for --help\n"
            "  --help - Display available options (--help-hidden for more)\n");
  // Extra help texts were cleared by the parse and are printed only once.
  EXPECT_EQ(helpOf(clean, false, false),
            "OVERVIEW: The overview\n"
            "USAGE: prog hclean [options]\n\n"
            "OPTIONS:\n"
            "  -h     - Alias for --help\n"
            "  --help - Display available options (--help-hidden for more)\n");
}

// An empty overview drops the OVERVIEW line, and a subcommand without a description prints its
// name alone. The expected list has room for these two only, so a subcommand that stays registered
// elsewhere in the program would break the match.
TEST(HelpText, TopLevelListsSubcommands) {
  cl::Subcommand build("zbuild", "Build a thing");
  cl::Subcommand clean("zclean");
  const char *argv[] = {"prog"};
  std::string errors;
  StringOutputStream errorStream(errors);
  ASSERT_TRUE(cl::parseCommandLine(1, argv, "", &errorStream));
  std::string text;
  StringOutputStream os(text);
  cl::printHelp(os, false, false);
  const std::string expectedStart =
      "USAGE: prog [options]\n\n"
      "SUBCOMMANDS:\n\n"
      "  zbuild - Build a thing\n"
      "  zclean\n"
      "\n"
      "  Type \"prog <subcommand> --help\" to get more help on a specific "
      "subcommand\n\n"
      "OPTIONS:\n";
  // Only the start is compared, because the option lines that follow depend on what else is
  // registered.
  EXPECT_EQ(text.substr(0, expectedStart.size()), expectedStart);
}

TEST(HelpText, EmptyCategoriesOnlyWithHidden) {
  cl::HelpCategory empty("Aaa Empty Category", "Nothing here.");
  cl::Subcommand sub("hcat");
  std::string shown = helpOf(sub, false, true);
  EXPECT_EQ(shown.find("Aaa Empty Category"), std::string::npos);
  std::string hidden = helpOf(sub, true, true);
  // The match begins at the OPTIONS heading, so it also requires this category to be listed first.
  EXPECT_NE(hidden.find("OPTIONS:\n\nAaa Empty Category:\nNothing here.\n\n"
                        "  This option category has no options.\n"),
            std::string::npos);
}

} // namespace
