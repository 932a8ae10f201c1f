// The option parser: values, rules, messages, forms and positional
// arguments. Each test declares its own options, which leave the registry
// again when they go out of scope.
#include "support/CommandLine.h"
#include "vexa-c/CommandLine.h"
#include "tests/support/DeathTests.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

using namespace vexa;

namespace {

// Two error texts are kept because the parser has two outlets. Unknown arguments and wrong
// positional counts go to the stream handed in, while a bad value or a broken occurrence rule of
// an option goes to standard error.
struct ParseResult {
  bool ok;
  std::string parserErrors; // the error stream given to the parser
  std::string optionErrors; // standard error (reportOptionError)
};

// Runs one parse with "prog" as argument 0 and returns the verdict with both error texts. It sees
// whatever options are alive at the call, so a test declares them first. A second call in the same
// test goes on from the values and counts the first one left.
ParseResult parse(const std::vector<std::string> &arguments,
                  bool longOptionsUseDoubleDash = false) {
  // argv only borrows the characters of the strings in arguments. They stay valid because the
  // caller's vector, even a temporary one, lives until the call has returned.
  std::vector<const char *> argv{"prog"};
  for (const std::string &argument : arguments)
    argv.push_back(argument.c_str());
  std::string errors;
  StringOutputStream errorStream(errors);
  // Text still buffered from earlier must leave before the capture starts, or it would be counted
  // as output of this parse. The second flush below does the reverse job: it pushes this parse's
  // own text out while it can still be captured.
  standardError().flush();
  testing::internal::CaptureStderr();
  bool ok = cl::parseCommandLine(int(argv.size()), argv.data(), "",
                                 &errorStream, nullptr,
                                 longOptionsUseDoubleDash);
  standardError().flush();
  std::string optionErrors = testing::internal::GetCapturedStderr();
  return {ok, errors, optionErrors};
}

TEST(CommandLineValues, Booleans) {
  struct Case {
    std::vector<std::string> arguments;
    bool expected;
    // Empty means the parse must succeed. The word "unknown" is a marker for the row whose
    // complaint goes to the parser's stream, and other text is compared whole with standard error.
    std::string error;
  } cases[] = {
      {{"-bflag"}, true, ""},
      {{"--bflag"}, true, ""},
      {{"-bflag="}, true, ""},
      {{"-bflag=true"}, true, ""},
      {{"-bflag=TRUE"}, true, ""},
      {{"-bflag=True"}, true, ""},
      {{"-bflag=1"}, true, ""},
      {{"-bflag=false"}, false, ""},
      {{"-bflag=FALSE"}, false, ""},
      {{"-bflag=False"}, false, ""},
      {{"-bflag=0"}, false, ""},
      {{}, false, ""},
      {{"-bflag=maybe"},
       false,
       "prog: for the --bflag option: 'maybe' is invalid value for boolean "
       "argument! Try 0 or 1\n"},
      // A boolean never takes the next argument as its value.
      {{"-bflag", "false"}, true, "unknown"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments[0]);
    // Declared anew for each row, so the value starts at false and the count at zero. One option
    // shared by the rows would fail from the second occurrence on, since it may be given at most
    // once.
    cl::ValueOption<bool> flag("bflag", cl::init(false));
    ParseResult result = parse(c.arguments);
    if (c.error == "unknown") {
      EXPECT_FALSE(result.ok);
      EXPECT_NE(result.parserErrors.find("Unknown command line argument "
                                         "'false'"),
                std::string::npos);
    } else {
      EXPECT_EQ(result.ok, c.error.empty());
      EXPECT_EQ(result.optionErrors, c.error);
      // The value is compared only when the parse succeeded; expected plays no part in the two
      // failing rows.
      if (c.error.empty()) {
        EXPECT_EQ(flag.get(), c.expected);
      }
    }
  }
}

TEST(CommandLineValues, ThreeStateBoolean) {
  {
    // Each block ends before the next declares the same name again, because two live options with
    // one name are a fatal error.
    cl::ValueOption<cl::TriState> colour("tri-colour");
    EXPECT_TRUE(parse({}).ok);
    // Not given stays apart from given as false: no argument leaves Unset, the bare option gives
    // True and "=0" gives False.
    EXPECT_EQ(colour.get(), cl::TriState::Unset);
  }
  {
    cl::ValueOption<cl::TriState> colour("tri-colour");
    EXPECT_TRUE(parse({"-tri-colour"}).ok);
    EXPECT_EQ(colour.get(), cl::TriState::True);
  }
  {
    cl::ValueOption<cl::TriState> colour("tri-colour");
    EXPECT_TRUE(parse({"-tri-colour=0"}).ok);
    EXPECT_EQ(colour.get(), cl::TriState::False);
  }
  {
    cl::ValueOption<cl::TriState> colour("tri-colour");
    ParseResult result = parse({"-tri-colour=yes"});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.optionErrors,
              "prog: for the --tri-colour option: 'yes' is invalid value for "
              "boolean argument! Try 0 or 1\n");
  }
}

TEST(CommandLineValues, Numbers) {
  struct Case {
    std::string value;
    long long expected;
    bool ok;
  };
  // The prefix selects the base: "0x10" is 16, "010" and "0o17" are octal 8 and 15, "0b101" is 5.
  // A digit outside the base fails the whole value, as in "09" and "0b12", and so does a prefix
  // without digits. The limits are those of a 32-bit int, so 2147483647 passes and 2147483648
  // fails instead of wrapping.
  const Case signedCases[] = {
      {"16", 16, true},          {"0x10", 16, true},
      {"0X1f", 31, true},        {"010", 8, true},
      {"0o17", 15, true},        {"0b11", 3, true},
      {"0B101", 5, true},        {"-5", -5, true},
      {"0", 0, true},            {"2147483647", 2147483647, true},
      {"-2147483648", -2147483647 - 1, true},
      {"2147483648", 0, false},  {"12abc", 0, false},
      {"", 0, false},            {"0x", 0, false},
      {"09", 0, false},          {"0b12", 0, false},
      {"--5", 0, false},         {" 5", 0, false},
  };
  for (const Case &c : signedCases) {
    SCOPED_TRACE(c.value);
    // No row expects -99, so a passing row proves that the parsed number was really stored.
    cl::ValueOption<int> number("snum", cl::init(-99));
    ParseResult result = parse({"-snum=" + c.value});
    EXPECT_EQ(result.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(number.get(), c.expected);
    } else {
      EXPECT_EQ(result.optionErrors,
                "prog: for the --snum option: '" + c.value +
                    "' value invalid for integer argument!\n");
    }
  }

  struct UnsignedCase {
    std::string value;
    bool ok;
  };
  // 4294967295 is the largest 32-bit unsigned value and one more fails. A minus sign is refused
  // too, where a plain conversion would turn -1 into that same maximum.
  const UnsignedCase unsignedCases[] = {
      {"4294967295", true}, {"0xffffffff", true}, {"4294967296", false},
      {"-1", false},        {"1.0", false},
  };
  for (const UnsignedCase &c : unsignedCases) {
    SCOPED_TRACE(c.value);
    cl::ValueOption<unsigned> number("unum");
    // The value is a separate argument here, unlike in the signed cases. That makes "-1" a test of
    // its own: it starts with a dash but is still taken as the value of -unum, and the message
    // quotes it.
    ParseResult result = parse({"-unum", c.value});
    EXPECT_EQ(result.ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.optionErrors,
                "prog: for the --unum option: '" + c.value +
                    "' value invalid for uint argument!\n");
    }
  }

  {
    // Two parses follow on the same option, which needs AnyNumber; otherwise the second would fail
    // on its occurrence count. The first value is the largest 64-bit one, the second is one above
    // it.
    cl::ValueOption<unsigned long long> big("ullnum", cl::AnyNumber);
    EXPECT_TRUE(parse({"-ullnum=18446744073709551615"}).ok);
    EXPECT_EQ(big.get(), 18446744073709551615ull);
    ParseResult result = parse({"-ullnum=18446744073709551616"});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.optionErrors,
              "prog: for the --ullnum option: '18446744073709551616' value "
              "invalid for ullong argument!\n");
  }
}

TEST(CommandLineValues, FloatingPoint) {
  // Hexadecimal forms are read as in C: "0x1p3" is 1 times 2 to the power 3, or 8, and "-0X.8" is
  // minus 8/16, or -0.5. White space is accepted in front of the number but not behind it, so "
  // \t7" passes and "1.5 " fails. One sign is allowed at most.
  struct Case {
    std::string value;
    bool ok;
    double expected;
  } cases[] = {
      {"1.5e3", true, 1500.0},
      {"-2.25", true, -2.25},
      {"+4", true, 4.0},
      {" \t7", true, 7.0},
      {".5", true, 0.5},
      {"0x1p3", true, 8.0},
      {"-0X.8", true, -0.5},
      {"inf", true, HUGE_VAL},
      {"-Infinity", true, -HUGE_VAL},
      {"1.7976931348623157e308", true, 1.7976931348623157e308},
      {"4.9e-324", true, 4.9e-324},
      // Out of range: not silently infinity or zero.
      {"1e999", false, 0},
      {"-1e999", false, 0},
      {"1e-999", false, 0},
      {"1.5x", false, 0},
      {"1,5", false, 0},
      {"", false, 0},
      {" ", false, 0},
      {"--1", false, 0},
      {"+-1", false, 0},
      {"0x", false, 0},
      {"0xinf", false, 0},
      {"1.5 ", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("'" + c.value + "'");
    cl::ValueOption<double> real("dnum", cl::AnyNumber);
    ParseResult result = parse({"-dnum=" + c.value});
    EXPECT_EQ(result.ok, c.ok);
    if (c.ok) {
      // Compared exactly, without a tolerance: the text has to give the same double as the literal
      // in the table, even at the ends of the range such as 4.9e-324.
      EXPECT_EQ(real.get(), c.expected);
    } else {
      EXPECT_EQ(result.optionErrors,
                "prog: for the --dnum option: '" + c.value +
                    "' value invalid for floating point argument!\n");
    }
  }
}

// Option values mean the same in every locale: a locale whose decimal point
// is a comma neither breaks "1.5" nor makes "1,5" a number.
TEST(CommandLineValues, FloatingPointIgnoresTheLocale) {
  // Locale names differ between platforms, so several are tried. A name counts only if the system
  // accepts it and its decimal point really is a comma.
  const char *commaLocales[] = {"de_DE.UTF-8", "de_DE", "fr_FR.UTF-8",
                                "German_Germany.1252", "German"};
  // Copied into a string because a later setlocale call may overwrite the storage the returned
  // pointer refers to.
  std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  bool switched = false;
  for (const char *name : commaLocales)
    if (std::setlocale(LC_NUMERIC, name) &&
        std::string(std::localeconv()->decimal_point) == ",") {
      switched = true;
      break;
    }
  if (!switched) {
    // Needed on this path too: the loop may have switched to a locale that exists but has no
    // decimal comma, and that one would stay in force for later tests.
    std::setlocale(LC_NUMERIC, previous.c_str());
    GTEST_SKIP() << "no locale with a decimal comma is installed";
  }
  cl::ValueOption<double> real("dnum", cl::AnyNumber);
  ParseResult dot = parse({"-dnum=1.5"});
  // Read before the second parse, which works on the same option and could change it.
  double parsed = real.get();
  ParseResult comma = parse({"-dnum=1,5"});
  // The numeric locale belongs to the whole process, so it is put back as soon as both parses are
  // done and before the results are checked.
  std::setlocale(LC_NUMERIC, previous.c_str());
  EXPECT_TRUE(dot.ok);
  EXPECT_EQ(parsed, 1.5);
  EXPECT_FALSE(comma.ok);
}

TEST(CommandLineValues, NamedValues) {
  enum class Speed { Fast, Slow, Default };
  {
    cl::ValueOption<Speed> speed(
        "speed", cl::AnyNumber, cl::init(Speed::Default),
        cl::values(cl::namedValue("fast", Speed::Fast, "go fast"),
                   cl::namedValue("slow", Speed::Slow, "go slow")));
    EXPECT_TRUE(parse({"-speed=slow"}).ok);
    EXPECT_EQ(speed.get(), Speed::Slow);
    // A named value may also come as the next argument. AnyNumber lets one option go through all
    // three parses of this block.
    EXPECT_TRUE(parse({"-speed", "fast"}).ok);
    EXPECT_EQ(speed.get(), Speed::Fast);
    ParseResult result = parse({"-speed=medium"});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.optionErrors,
              "prog: for the --speed option: Cannot find option named "
              "'medium'!\n");
  }
  {
    // Without a name, the value names are the option names.
    cl::ValueOption<Speed> speed(
        cl::desc("Choose a speed"), cl::AnyNumber, cl::init(Speed::Default),
        cl::values(cl::namedValue("Ofast", Speed::Fast, "go fast"),
                   cl::namedValue("Oslow", Speed::Slow, "go slow")));
    EXPECT_TRUE(parse({"-Oslow"}).ok);
    EXPECT_EQ(speed.get(), Speed::Slow);
    // "-Ofast" already is the value, so nothing may be attached to it. The message shows the name
    // that was typed, as the option itself has none.
    ParseResult result = parse({"-Ofast=1"});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.optionErrors, "prog: for the --Ofast option: does not "
                                   "allow a value! '1' specified.\n");
  }
}

// --- Values and forms ---------------------------------------------------------

TEST(CommandLineForms, AttachedAndFollowingValues) {
  cl::ValueOption<std::string> output("outfile", cl::AnyNumber);
  EXPECT_TRUE(parse({"-outfile=a"}).ok);
  EXPECT_EQ(output.get(), "a");
  EXPECT_TRUE(parse({"--outfile", "b"}).ok);
  EXPECT_EQ(output.get(), "b");
  // "-x=" gives the empty value; it does not take the next argument.
  ParseResult empty = parse({"-outfile=", "next"});
  // The failure comes from "next", not from the empty value: it is left over as a loose word, and
  // no positional option is declared to take it. The value "b" from the parse before has been
  // replaced by the empty string.
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(output.get(), "");
  EXPECT_NE(empty.parserErrors.find("'next'"), std::string::npos);

  // With nothing attached and nothing following, the option is reported instead of being given an
  // empty value.
  ParseResult missing = parse({"-outfile"});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.optionErrors,
            "prog: for the --outfile option: requires a value!\n");
}

TEST(CommandLineForms, ValueDisallowed) {
  cl::ValueOption<bool> bare("bare", cl::ValueDisallowed, cl::AnyNumber);
  ParseResult result = parse({"-bare=1"});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.optionErrors, "prog: for the --bare option: does not "
                                 "allow a value! '1' specified.\n");
  // An equals sign with nothing behind it still counts as a value, and is refused with empty
  // quotes in the message. A boolean that allows values accepts the same form as true.
  ParseResult empty = parse({"-bare="});
  EXPECT_EQ(empty.optionErrors, "prog: for the --bare option: does not "
                                "allow a value! '' specified.\n");

  // --help is not declared in this test; it comes with the parser and keeps the same rule.
  ParseResult help = parse({"--help=false"});
  EXPECT_FALSE(help.ok);
  EXPECT_EQ(help.optionErrors, "prog: for the --help option: does not "
                               "allow a value! 'false' specified.\n");

  // The two settings contradict each other, as one forbids values and the other asks for them. The
  // declaration itself passes; the conflict is reported once the option is met in a parse.
  cl::ListOption<std::string> multi("multi", cl::ValueDisallowed,
                                    cl::extraValues(2));
  EXPECT_EQ(parse({"-multi"}).optionErrors,
            "prog: for the --multi option: multi-valued option specified "
            "with ValueDisallowed modifier!\n");
}

TEST(CommandLineForms, Prefixes) {
  cl::ListOption<std::string> include("I", cl::PrefixForm);
  cl::ListOption<std::string> define("D", cl::AlwaysPrefixForm);
  // PrefixForm accepts a joined value, one after "=" and one in the next argument, and drops the
  // "=". AlwaysPrefixForm takes everything behind the name as it stands, so "-D=y" yields "=y".
  EXPECT_TRUE(parse({"-Ifoo", "-I=bar", "-I", "baz", "-Dx", "-D=y"}).ok);
  EXPECT_EQ(include.values(), (std::vector<std::string>{"foo", "bar", "baz"}));
  EXPECT_EQ(define.values(), (std::vector<std::string>{"x", "=y"}));

  ParseResult alone = parse({"-D"});
  EXPECT_FALSE(alone.ok);
  // Messages show a one-letter name with a single dash and a longer name with two, whichever way
  // it was typed.
  EXPECT_EQ(alone.optionErrors, "prog: for the -D option: requires a value!\n");
}

TEST(CommandLineForms, Groups) {
  cl::ValueOption<bool> a("a", cl::AnyNumber);
  cl::ValueOption<bool> b("b", cl::AnyNumber);
  cl::ListOption<std::string> c("c");
  // No declaration asks for Groupable; the flag comes with the one-letter name.
  EXPECT_TRUE(a.hasMiscFlag(cl::Groupable));
  // No option is called "ab", so the argument is split into -a and -b, and each gets an occurrence
  // of its own.
  EXPECT_TRUE(parse({"-ab"}).ok);
  EXPECT_EQ(a.occurrences(), 1u);
  EXPECT_EQ(b.occurrences(), 1u);
  EXPECT_EQ(c.occurrences(), 0u);
  EXPECT_TRUE(a.get() && b.get());

  // The last member of a group takes its value by the normal rules.
  EXPECT_TRUE(parse({"-bac", "value"}).ok);
  // The list keeps its values from one parse to the next, so the check after the next parse
  // expects both strings.
  EXPECT_EQ(c.values(), std::vector<std::string>{"value"});
  EXPECT_TRUE(parse({"-bc=value2"}).ok);
  EXPECT_EQ(c.values(), (std::vector<std::string>{"value", "value2"}));

  // An option that needs a value can only stand last in a group. In "-acb" another member follows
  // c, so there is no place for its value, and the parse fails.
  ParseResult inside = parse({"-acb"});
  EXPECT_FALSE(inside.ok);
  EXPECT_EQ(inside.optionErrors,
            "prog: for the -c option: may not occur within a group!\n");
}

TEST(CommandLineForms, DoubleDashRequired) {
  cl::ValueOption<bool> verbose("verbosely");
  cl::ValueOption<bool> q("q");
  // With the double-dash setting on, a single dash no longer reaches a long name, so this fails
  // and leaves the count at zero. In the next parse "-q" still works with one dash because its
  // name is one letter.
  ParseResult single = parse({"-verbosely"}, true);
  EXPECT_FALSE(single.ok);
  EXPECT_EQ(verbose.occurrences(), 0u);
  EXPECT_TRUE(parse({"--verbosely", "-q"}, true).ok);
  EXPECT_EQ(verbose.occurrences(), 1u);
  EXPECT_EQ(q.occurrences(), 1u);
}

TEST(CommandLineForms, ListsAndCommas) {
  cl::ListOption<std::string> names("names", cl::SplitAtCommas);
  cl::ListOption<int> numbers("numbers");
  EXPECT_TRUE(parse({"-names=a,,b", "-numbers=1", "-names", "c",
                     "-numbers=0x2"})
                  .ok);
  EXPECT_EQ(names.values(), (std::vector<std::string>{"a", "", "b", "c"}));
  // Each piece of a split value counts as an occurrence: three from "a,,b", with the empty middle
  // piece kept, and one from "c".
  EXPECT_EQ(names.occurrences(), 4u);
  // Positions are indexes into argv, where "prog" is 0. The value "c" follows "-names" at 3 and so
  // has position 4, that of the value and not of the option. The last "-numbers" argument is at 5.
  EXPECT_EQ(names.positionOf(0), 1u);
  EXPECT_EQ(names.positionOf(3), 4u);
  EXPECT_EQ(numbers.values(), (std::vector<int>{1, 2}));
  EXPECT_EQ(numbers.positionOf(1), 5u);
}

TEST(CommandLineForms, MultiValued) {
  cl::ListOption<std::string> pair("pair", cl::extraValues(2));
  EXPECT_TRUE(parse({"-pair", "x", "y"}).ok);
  EXPECT_EQ(pair.values(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(pair.occurrences(), 1u);
  EXPECT_TRUE(parse({"-pair=p", "q"}).ok);
  // size() counts single values and occurrences() counts uses of the option, so two uses with two
  // values each give 4 and 2. A value attached with "=" is the first of its pair.
  EXPECT_EQ(pair.size(), 4u);
  EXPECT_EQ(pair.occurrences(), 2u);
  // Running out after one value and having no value at all give different messages, and both are
  // checked here.
  ParseResult shortOf = parse({"-pair", "x"});
  EXPECT_FALSE(shortOf.ok);
  EXPECT_EQ(shortOf.optionErrors,
            "prog: for the --pair option: not enough values!\n");
  EXPECT_EQ(parse({"-pair"}).optionErrors,
            "prog: for the --pair option: requires a value!\n");
}

TEST(CommandLineForms, Aliases) {
  cl::ValueOption<int> target("alias-target", cl::AtMostOnce);
  cl::alias shortName("at", cl::aliasopt(target), cl::desc("Alias"));
  EXPECT_TRUE(parse({"-at=5"}).ok);
  EXPECT_EQ(target.get(), 5);
  EXPECT_EQ(target.occurrences(), 1u);
  // The alias keeps no count for itself; the occurrence is booked on the target, whose name also
  // appears in the error below.
  EXPECT_EQ(shortName.occurrences(), 0u);
  // The alias hands occurrences on, so the target's rule still holds.
  ParseResult twice = parse({"-at", "6"});
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(twice.optionErrors, "prog: for the --alias-target option: may "
                                "only occur zero or one times!\n");
}

TEST(CommandLineForms, AliasDefinitionErrors) {
  cl::ValueOption<int> one("alias-one");
  cl::ValueOption<int> two("alias-two");
  // These mistakes are reported while the alias objects are being constructed, outside any parse,
  // so parse() cannot collect the text and the capture is made by hand.
  standardError().flush();
  testing::internal::CaptureStderr();
  {
    cl::alias missing("alias-missing", cl::desc("missing target"));
    cl::alias doubled("alias-doubled", cl::aliasopt(one), cl::aliasopt(two));
    cl::alias withSub("alias-sub", cl::aliasopt(one),
                      cl::sub(cl::topLevelSubcommand()));
    // When two targets are given the first one stays and the second is only reported.
    EXPECT_EQ(doubled.aliasTarget(), &one);
  }
  standardError().flush();
  std::string text = testing::internal::GetCapturedStderr();
  // No parse has run in this test, so the program name in front of the message is not settled; the
  // search starts behind it.
  EXPECT_NE(text.find("for the --alias-missing option: cl::alias must have "
                      "an cl::aliasopt(option) specified!\n"),
            std::string::npos);
  EXPECT_NE(text.find("for the --alias-doubled option: cl::alias must only "
                      "have one cl::aliasopt(...) specified!\n"),
            std::string::npos);
  EXPECT_NE(text.find("for the --alias-sub option: cl::alias must not have "
                      "cl::sub(), aliased option's cl::sub() will be used!\n"),
            std::string::npos);
}

TEST(CommandLineForms, ExternalLocation) {
  static int stored = 0;
  // With cl::location the value lives in the variable outside. The initial 7 is there as soon as
  // the option is declared, and the parsed 9 arrives in the same place.
  cl::ValueOption<int> option("located", cl::location(stored), cl::init(7));
  EXPECT_EQ(stored, 7);
  EXPECT_TRUE(parse({"-located=9"}).ok);
  EXPECT_EQ(stored, 9);

  standardError().flush();
  testing::internal::CaptureStderr();
  // setLocation returns true for an error, the opposite of the ok result of a parse. The "prog" in
  // the message is the program name left by the parse above.
  EXPECT_TRUE(option.setLocation(stored));
  standardError().flush();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "prog: for the --located option: cl::location(x) specified more "
            "than once!\n");
}

TEST(CommandLineForms, CallbackAfterEachStore) {
  std::vector<int> seen;
  // The callback holds a reference to seen, so seen is declared first and outlives the option. It
  // is called once per stored value, in argument order.
  cl::ListOption<int> values("cb-values",
                             cl::callback([&](const int &v) {
                               seen.push_back(v);
                             }));
  EXPECT_TRUE(parse({"-cb-values=1", "-cb-values=2"}).ok);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

// --- Occurrence rules -------------------------------------------------------------

TEST(CommandLineOccurrences, Rules) {
  {
    // No rule is given, which for a ValueOption means at most once, so the second "-o" is an
    // error.
    cl::ValueOption<std::string> o("o");
    ParseResult result = parse({"-o", "x", "-o", "y"});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.optionErrors,
              "prog: for the -o option: may only occur zero or one times!\n");
  }
  {
    // ExactlyOnce has two messages: this one for too many occurrences, and "must be specified at
    // least once" for none, as the next block shows.
    cl::ValueOption<std::string> once("once", cl::ExactlyOnce);
    ParseResult twice = parse({"-once=a", "-once=b"});
    EXPECT_EQ(twice.optionErrors,
              "prog: for the --once option: must occur exactly one time!\n");
  }
  {
    cl::ValueOption<std::string> once("once", cl::ExactlyOnce);
    cl::ListOption<std::string> some("some", cl::AtLeastOnce);
    // Both missing options are reported by one parse; it does not stop at the first.
    ParseResult none = parse({});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.optionErrors,
              "prog: for the --once option: must be specified at least once!\n"
              "prog: for the --some option: must be specified at least "
              "once!\n");
  }
}

// Counts and positions are wide: a response file can easily supply more
// than 65,535 arguments.
TEST(CommandLineOccurrences, CountsDoNotWrap) {
  cl::ValueOption<bool> many("many-times", cl::AnyNumber);
  cl::ValueOption<bool> single("single-time");
  std::vector<std::string> arguments(70000, "-many-times");
  // Index 65536 here is position 65537 in argv, since "prog" takes position 0. The replaced entry
  // also leaves 69999 uses of the other option.
  arguments[65536] = "-single-time";
  EXPECT_TRUE(parse(arguments).ok);
  // A 16-bit counter would show 69999 - 65536 = 4463 here, and a 16-bit position would turn 65537
  // into 1.
  EXPECT_EQ(many.occurrences(), 69999u);
  EXPECT_EQ(many.position(), 70000u);
  EXPECT_EQ(single.position(), 65537u);

  // Counts are not reset between parses: the option is now given twice.
  ParseResult again = parse({"-single-time"});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.optionErrors, "prog: for the --single-time option: may "
                                "only occur zero or one times!\n");
}

// --- Unknown arguments and suggestions ---------------------------------------------

TEST(CommandLineUnknown, SuggestsNearestOption) {
  // The long common stem makes these two much closer to the mistyped words than the parser's own
  // options are. "widht" is two replacements away from "width", and "quiett" is one deletion away
  // from "quiet".
  cl::ValueOption<int> width("frobnicate-width");
  cl::ValueOption<bool> quiet("frobnicate-quiet", cl::ValueDisallowed);
  // The suggestion has two dashes even when the argument was typed with one, and an attached value
  // such as "=3" is repeated behind the corrected name.
  struct Case {
    std::string argument;
    std::string suggestion;
  } cases[] = {
      {"--frobnicate-widht", "--frobnicate-width"},
      {"-frobnicate-widht=3", "--frobnicate-width=3"},
      {"--frobnicate-quite", "--frobnicate-quiet"},
      // A value typed for an option that takes none is not carried over.
      {"--frobnicate-quiett=2", "--frobnicate-quiet"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.argument);
    ParseResult result = parse({c.argument});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.parserErrors,
              "prog: Unknown command line argument '" + c.argument +
                  "'.  Try: 'prog --help'\nprog: Did you mean '" +
                  c.suggestion + "'?\n");
  }
}

// The distance counts a replacement as one edit: "axc" is one replacement
// from "abc" and one deletion from "ac", and the tie goes to the earlier
// option. Without replacements "abc" would be two edits away and lose.
TEST(CommandLineUnknown, ReplacementCountsAsOneEdit) {
  cl::ValueOption<int> abc("abc");
  cl::ValueOption<int> ac("ac");
  ParseResult result = parse({"--axc"});
  EXPECT_EQ(result.parserErrors,
            "prog: Unknown command line argument '--axc'.  Try: 'prog "
            "--help'\nprog: Did you mean '--abc'?\n");
}

// The program name is the last component of argument 0, byte for byte: a
// name that is not plain ASCII is not passed through any code page.
TEST(CommandLineProgramName, LastComponentKeepsItsBytes) {
  // Each row pairs argument 0 with the name that must start the message. In "trailing/" nothing
  // follows the last slash, so the whole argument is kept instead of an empty name.
  struct Case {
    const char *argument0;
    const char *program;
  } cases[] = {
      {"prog", "prog"},
      {"dir/sub/pr\xc3\xb6g-\xe4\xb8\xad", "pr\xc3\xb6g-\xe4\xb8\xad"},
      {"/abs/\xc4\x8d\x8d", "\xc4\x8d\x8d"},
      {"trailing/", "trailing/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.argument0);
    cl::ValueOption<int> number("pnum");
    // The value is bad on purpose: the program name is observed through the error message, so the
    // parse has to fail.
    const char *argv[] = {c.argument0, "-pnum=x"};
    std::string parserErrors;
    StringOutputStream errorStream(parserErrors);
    standardError().flush();
    testing::internal::CaptureStderr();
    // Called directly because parse() fixes argument 0 to "prog".
    EXPECT_FALSE(cl::parseCommandLine(2, argv, "", &errorStream));
    standardError().flush();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(c.program) +
                  ": for the --pnum option: 'x' value invalid for integer "
                  "argument!\n");
  }
}

TEST(CommandLineUnknown, TiesKeepTheEarlierOption) {
  // The typed name is one replacement away from each of these, so only the order of declaration
  // decides. The attached "=1" is left out of the comparison of names and added back to the
  // suggestion.
  cl::ValueOption<int> first("zzzzzzzzza");
  cl::ValueOption<int> second("zzzzzzzzzb");
  ParseResult result = parse({"-zzzzzzzzzc=1"});
  EXPECT_EQ(result.parserErrors,
            "prog: Unknown command line argument '-zzzzzzzzzc=1'.  Try: 'prog "
            "--help'\nprog: Did you mean '--zzzzzzzzza=1'?\n");
}

TEST(CommandLineUnknown, NeverShownOptionsAreNotSuggested) {
  // The typed word differs from this name in its last letter only, which would make it the natural
  // suggestion. NeverShown has to keep it out.
  cl::ValueOption<int> secret("qqqqqqqqqqqqqqqq", cl::NeverShown);
  ParseResult result = parse({"-qqqqqqqqqqqqqqqz"});
  // The search text ends in a quote and a question mark, as a suggestion does. The echo of the
  // typed word ends in "z" and cannot match by mistake.
  EXPECT_EQ(result.parserErrors.find("qqqqqqqqqqqqqqqq'?"), std::string::npos);
}

TEST(CommandLineUnknown, ReportsEveryProblem) {
  cl::ValueOption<int> count("counted");
  // The bad value does not end the parse. The two unknown arguments behind it are still reported,
  // so one run fills both error texts.
  ParseResult result = parse({"-counted=x", "-zzzz1", "-zzzz2"});
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.optionErrors.find("'x' value invalid"), std::string::npos);
  EXPECT_NE(result.parserErrors.find("'-zzzz1'"), std::string::npos);
  EXPECT_NE(result.parserErrors.find("'-zzzz2'"), std::string::npos);
}

TEST(CommandLineUnknown, SinkTakesWhatMatchesNothing) {
  cl::ListOption<std::string> sink(cl::SinkOption, cl::desc("sink"));
  // The sink receives each argument as typed, with its dashes and its "=1", and since nothing is
  // left unknown the parse succeeds.
  EXPECT_TRUE(parse({"-what", "--ever=1"}).ok);
  EXPECT_EQ(sink.values(), (std::vector<std::string>{"-what", "--ever=1"}));
}

// --- Positional arguments -------------------------------------------------------------

TEST(CommandLinePositionals, DashesAndDoubleDash) {
  cl::ListOption<std::string> inputs(cl::PositionalForm, cl::desc("inputs"));
  cl::ValueOption<bool> v("v");
  // A lone "-" is an ordinary word. The first "--" is dropped and makes everything behind it
  // positional, so "-v" and even the second "--" become values and the option v is not touched.
  EXPECT_TRUE(parse({"a", "-", "--", "-v", "--"}).ok);
  EXPECT_EQ(inputs.values(),
            (std::vector<std::string>{"a", "-", "-v", "--"}));
  EXPECT_EQ(v.occurrences(), 0u);
}

TEST(CommandLinePositionals, Distribution) {
  cl::ValueOption<std::string> in(cl::PositionalForm, cl::ExactlyOnce,
                                  cl::desc("<in>"));
  cl::ListOption<std::string> middle(cl::PositionalForm, cl::desc("<mid>"));
  cl::ValueOption<std::string> out(cl::PositionalForm, cl::ExactlyOnce,
                                   cl::desc("<out>"));
  // Positional options are filled in the order of their declaration, but the list has to leave
  // enough for the required ones after it. Of four words, in and out need one each, so middle gets
  // the two between them.
  EXPECT_TRUE(parse({"a", "b", "c", "d"}).ok);
  EXPECT_EQ(in.get(), "a");
  EXPECT_EQ(middle.values(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(out.get(), "d");
  EXPECT_EQ(out.position(), 4u);
}

TEST(CommandLinePositionals, CountMessages) {
  {
    cl::ValueOption<std::string> in(cl::PositionalForm, cl::ExactlyOnce,
                                    cl::desc("<in>"));
    cl::ValueOption<std::string> out(cl::PositionalForm, cl::ExactlyOnce,
                                     cl::desc("<out>"));
    // Two required positionals and a single word: the shortage is reported once, with the total
    // needed, rather than once for each option.
    ParseResult result = parse({"a"});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.parserErrors,
              "prog: Not enough positional command line arguments "
              "specified!\nMust specify at least 2 positional arguments: "
              "See: prog --help\n");
  }
  {
    cl::ValueOption<std::string> in(cl::PositionalForm, cl::ExactlyOnce,
                                    cl::desc("<in>"));
    // A minimum of one is worded in the singular, "argument", unlike the plural in the block
    // above.
    ParseResult result = parse({});
    EXPECT_EQ(result.parserErrors,
              "prog: Not enough positional command line arguments "
              "specified!\nMust specify at least 1 positional argument: "
              "See: prog --help\n");
  }
  {
    // Without a rule the positional is optional and holds at most one word, so "b" has nowhere to
    // go.
    cl::ValueOption<std::string> in(cl::PositionalForm, cl::desc("<in>"));
    ParseResult result = parse({"a", "b"});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.parserErrors,
              "prog: Too many positional arguments specified!\nCan specify "
              "at most 1 positional arguments: See: prog --help\n");
  }
}

TEST(CommandLinePositionals, ConsumeAfter) {
  cl::ValueOption<std::string> script(cl::PositionalForm, cl::ExactlyOnce,
                                      cl::desc("<script>"));
  cl::ListOption<std::string> rest(cl::ConsumeAfter, cl::desc("<args>..."));
  cl::ValueOption<bool> x("x");
  // The place of the first positional word matters. "-x" in front of "s.js" is parsed as an
  // option, while the same text behind it is passed on unread to rest, together with "--y". That
  // is why x counts one occurrence and not two.
  EXPECT_TRUE(parse({"-x", "s.js", "-x", "--y", "z"}).ok);
  EXPECT_EQ(script.get(), "s.js");
  EXPECT_EQ(rest.values(), (std::vector<std::string>{"-x", "--y", "z"}));
  EXPECT_EQ(x.occurrences(), 1u);
}

TEST(CommandLinePositionals, EatingPositional) {
  cl::ListOption<std::string> run("run", cl::PositionalForm,
                                  cl::EatsFollowingArgs);
  cl::ValueOption<bool> verbose("eat-verbose");
  // Once "-run" is met, the words behind it are its values whatever they look like. "-b" would
  // otherwise be unknown and "--eat-verbose" is a declared option, yet both end up in the list.
  EXPECT_TRUE(parse({"-run", "a", "-b", "--eat-verbose", "c"}).ok);
  EXPECT_EQ(run.values(),
            (std::vector<std::string>{"a", "-b", "--eat-verbose", "c"}));
  EXPECT_EQ(verbose.occurrences(), 0u);

  // This complaint about a value is written to the parser's stream, not to standard error like
  // those of other options.
  ParseResult valued = parse({"-run=1"});
  EXPECT_FALSE(valued.ok);
  EXPECT_EQ(valued.parserErrors,
            "prog: for the --run option: This argument does not take a "
            "value.\n\tInstead, it consumes any positional arguments until "
            "the next recognized option.\n");
}

// Words of an environment variable come right after argument 0, split like
// a response file; a variable that is not set adds nothing.
TEST(CommandLinePositionals, EnvironmentVariableWords) {
  const char *path = std::getenv("PATH");
  // An assertion rather than an expectation, because the pointer is handed to the tokenizer next
  // and the test cannot go on without it.
  ASSERT_NE(path, nullptr);
  std::vector<std::string> expected;
  // The content of PATH differs between machines, so the expected words are made with the
  // library's own tokenizer. The test thus covers where the words are inserted, not how they are
  // split.
  cl::processTokenizer()(path, expected);
  expected.push_back("last");
  {
    cl::ListOption<std::string> words(cl::PositionalForm, cl::desc("words"));
    const char *argv[] = {"prog", "last"};
    std::string errors;
    StringOutputStream stream(errors);
    EXPECT_TRUE(cl::parseCommandLine(2, argv, "", &stream, "PATH"));
    EXPECT_EQ(words.values(), expected);
  }
  {
    cl::ListOption<std::string> words(cl::PositionalForm, cl::desc("words"));
    const char *argv[] = {"prog", "last"};
    std::string errors;
    StringOutputStream stream(errors);
    EXPECT_TRUE(cl::parseCommandLine(2, argv, "", &stream,
                                     "VEXA_NO_SUCH_VARIABLE_FOR_TESTS"));
    EXPECT_EQ(words.values(), std::vector<std::string>{"last"});
  }
}

// --- Subcommands and registration ---------------------------------------------------

TEST(CommandLineSubcommands, OptionsBelongToTheirSubcommand) {
  cl::Subcommand build("build", "Build things");
  // The option is registered under build only, and build is declared first so that it is destroyed
  // after the option that refers to it.
  cl::ValueOption<int> jobs("jobs", cl::sub(build), cl::AnyNumber);
  ParseResult chosen = parse({"build", "-jobs=3"});
  EXPECT_TRUE(chosen.ok);
  EXPECT_EQ(jobs.get(), 3);
  EXPECT_TRUE(bool(build));

  // Without the word "build" the option is not found at the top level. The parse also clears the
  // earlier choice, so build converts to false, while jobs keeps the 3 it was given before.
  ParseResult topLevel = parse({"-jobs=4"});
  EXPECT_FALSE(topLevel.ok);
  EXPECT_FALSE(bool(build));
  EXPECT_EQ(jobs.get(), 3);
  // Options of every subcommand are there too.
  EXPECT_TRUE(parse({"build", "-print-options"}).ok);
}

TEST(CommandLineRegistration, RenameMovesTheEntry) {
  cl::ValueOption<int> option("before-rename");
  // The option is already registered under its first name, so renaming has to move the registry
  // entry as well: the new name must be found and the old one must be unknown.
  option.setName("after-rename");
  EXPECT_TRUE(parse({"-after-rename=1"}).ok);
  EXPECT_EQ(option.get(), 1);
  EXPECT_FALSE(parse({"-before-rename=1"}).ok);
}

TEST(CommandLineRegistration, OptionsLeaveWithTheirObject) {
  {
    cl::ValueOption<int> temporary("temporary-option");
    EXPECT_TRUE(parse({"-temporary-option=1"}).ok);
  }
  // The destructor has taken the name out of the registry. An entry left behind would lead the
  // parser to an object that no longer exists.
  EXPECT_FALSE(parse({"-temporary-option=1"}).ok);
}

// A default option takes its name only when no component claimed it, as
// "-h" does for "--help".
TEST(CommandLineRegistration, DefaultIfUnclaimed) {
  cl::ValueOption<bool> target("unclaimed-target", cl::AnyNumber);
  {
    cl::ValueOption<bool> own("unclaimed-name", cl::AnyNumber);
    // A second option with a name in use would normally be fatal. With DefaultIfUnclaimed the
    // alias steps back instead, and the occurrence goes to own.
    cl::alias fallback("unclaimed-name", cl::aliasopt(target),
                       cl::DefaultIfUnclaimed);
    EXPECT_TRUE(parse({"-unclaimed-name"}).ok);
    EXPECT_EQ(own.occurrences(), 1u);
    EXPECT_EQ(target.occurrences(), 0u);
  }
  // The option that claimed the name ended with the block, so this alias now gets it and passes
  // the occurrence to target.
  cl::alias fallback("unclaimed-name", cl::aliasopt(target),
                     cl::DefaultIfUnclaimed);
  EXPECT_TRUE(parse({"-unclaimed-name"}).ok);
  EXPECT_EQ(target.occurrences(), 1u);
  // Registered again at every parse without a conflict.
  EXPECT_TRUE(parse({"-unclaimed-name"}).ok);
  EXPECT_EQ(target.occurrences(), 2u);
}

TEST(CommandLineRegistrationDeathTest, DuplicateNameIsFatal) {
  vexa::test::useReexecutedDeathTests();
  cl::ValueOption<int> first("duplicate-name");
  // Checked one line at a time: the simple regular expressions of some
  // platforms do not cross lines.
  EXPECT_DEATH({ cl::ValueOption<int> second("duplicate-name"); },
               "Option 'duplicate-name' registered more than once!");
  // The name can be registered a second time here because each death statement runs in a child
  // process, which leaves the registry of this process as it was.
  EXPECT_DEATH({ cl::ValueOption<int> second("duplicate-name"); },
               "VEXA ERROR: inconsistency in registered CommandLine options");
}

// --- The C entry ------------------------------------------------------------------------

TEST(CommandLineCInterface, UnknownArgumentsAreSilent) {
  cl::ValueOption<bool> flag("c-flag");
  const char *argv[] = {"prog", "-no-such-option", "-c-flag", "loose"};
  standardError().flush();
  testing::internal::CaptureStderr();
  // The unknown option and the loose word are dropped without a message, and the parse goes on
  // past the first of them to reach "-c-flag".
  VexaParseCommandLine(4, argv, nullptr);
  standardError().flush();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(flag.get());
}

TEST(CommandLineCInterface, ValueErrorsStillReported) {
  cl::ValueOption<bool> flag("c-flag2");
  const char *argv[] = {"prog", "-c-flag2=maybe"};
  standardError().flush();
  testing::internal::CaptureStderr();
  // Only messages meant for the parser's stream are silenced by this entry. A bad value is
  // reported on standard error directly, so its text still appears.
  VexaParseCommandLine(2, argv, "overview");
  standardError().flush();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "prog: for the --c-flag2 option: 'maybe' is invalid value for "
            "boolean argument! Try 0 or 1\n");
}

} // namespace
