// The IR core's command-line options: registered under their names with
// their kinds, defaults, visibility and help texts, and read by the IR when
// it creates contexts and function name tables.
#include "ir/Context.h"
#include "ir/Function.h"
#include "ir/Options.h"
#include "ir/Type.h"
#include "ir/ValueName.h"
#include "support/CommandLine.h"
#include "support/OutputStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vexa;

namespace {

// Looks an option up by its registered name, without leading dashes. The result has the base type,
// so a caller that needs the value type must cast it; the tests take null to mean that no such
// option is registered.
cl::CommandOption *findOption(std::string_view name) {
  return cl::topLevelSubcommand().options().find(name);
}

enum class Kind { Bool, Unsigned, Int, StringList, DebugLevel };

// The options are shared by the whole process and this test expects untouched defaults, such as
// false for each Bool row and an empty list for each StringList row. A test that sets one of them
// therefore has to put it back.
TEST(IrOptions, RegisteredWithNamesKindsVisibilityAndHelp) {
  struct Case {
    const char *name;
    Kind kind;
    cl::Visibility visibility;
    const char *help;
  } cases[] = {
      {"use-dereferenceable-at-point-semantics", Kind::Bool, cl::HiddenOption,
       "Deref attributes and metadata infer facts at definition only"},
      {"non-global-value-max-name-size", Kind::Unsigned, cl::HiddenOption,
       "Maximum size for the name of non-global values."},
      {"disable-i2p-p2i-opt", Kind::Bool, cl::Shown,
       "Disables inttoptr/ptrtoint roundtrip optimization"},
      {"opaque-pointers", Kind::Bool, cl::Shown, "Use opaque pointers"},
      {"use-dbg-addr", Kind::Bool, cl::HiddenOption,
       "Use vexa.dbg.addr for all local variables"},
      {"time-passes", Kind::Bool, cl::HiddenOption,
       "Time each pass, printing elapsed time for each on exit"},
      {"time-passes-per-run", Kind::Bool, cl::HiddenOption,
       "Time each pass run, printing elapsed time for each run on exit"},
      {"print-after", Kind::StringList, cl::HiddenOption,
       "Print IR after specified passes"},
      {"print-before", Kind::StringList, cl::HiddenOption,
       "Print IR before specified passes"},
      {"print-after-all", Kind::Bool, cl::HiddenOption,
       "Print IR after each pass"},
      {"print-before-all", Kind::Bool, cl::HiddenOption,
       "Print IR before each pass"},
      {"filter-print-funcs", Kind::StringList, cl::HiddenOption,
       "Only print IR for functions whose name match this for all "
       "print-[before|after][-all] options"},
      {"print-module-scope", Kind::Bool, cl::HiddenOption,
       "When printing IR for print-[before|after]{-all} always print a module "
       "IR"},
      {"debug-pass", Kind::DebugLevel, cl::HiddenOption,
       "Print legacy PassManager debugging information"},
      {"opt-bisect-limit", Kind::Int, cl::HiddenOption,
       "Maximum optimization to perform"},
  };
  for (const Case &c : cases) {
    cl::CommandOption *option = findOption(c.name);
    // ASSERT leaves the whole test on a null option, which protects the dereferences below and
    // also the later lookup of "filter-print-funcs", a row of this table.
    ASSERT_NE(option, nullptr) << c.name;
    EXPECT_EQ(option->name(), c.name);
    EXPECT_EQ(option->visibility(), c.visibility) << c.name;
    EXPECT_EQ(option->helpText(), c.help) << c.name;
    switch (c.kind) {
    case Kind::Bool: {
      // The cast checks the registered value type, because a different type gives null. It is an
      // ASSERT here since the next line dereferences the result; the number kinds only compare the
      // pointer and can go on after a failure.
      auto *flag = dynamic_cast<cl::ValueOption<bool> *>(option);
      ASSERT_NE(flag, nullptr) << c.name;
      EXPECT_FALSE(flag->getValue()) << c.name;
      break;
    }
    case Kind::Unsigned:
      EXPECT_NE(dynamic_cast<cl::ValueOption<unsigned> *>(option), nullptr);
      break;
    case Kind::Int:
      EXPECT_NE(dynamic_cast<cl::ValueOption<int> *>(option), nullptr);
      break;
    case Kind::StringList: {
      auto *list = dynamic_cast<cl::ListOption<std::string> *>(option);
      ASSERT_NE(list, nullptr) << c.name;
      // This flag makes one argument yield several entries: "--print-after=a,b" becomes "a" and
      // "b" in ValuesReachTheIr.
      EXPECT_TRUE(list->hasMiscFlag(cl::SplitAtCommas)) << c.name;
      EXPECT_TRUE(list->empty());
      break;
    }
    case Kind::DebugLevel:
      EXPECT_NE(dynamic_cast<cl::ValueOption<ir::PassDebugLevel> *>(option),
                nullptr);
      break;
    }
  }
  EXPECT_EQ(findOption("filter-print-funcs")->valueName(), "function names");
  EXPECT_EQ(ir::nonGlobalValueMaxNameSizeOption().defaultValue(), 1024u);
  EXPECT_EQ(ir::debugPassLevel(), ir::PassDebugLevel::Disabled);

  // Comparing whole vectors fixes the number and the order of the level names, so inserting or
  // moving a level fails here too.
  std::vector<std::string_view> levels;
  for (const auto &entry : ir::debugPassOption().parser().namedValues())
    levels.push_back(entry.name);
  EXPECT_EQ(levels, (std::vector<std::string_view>{
                        "Disabled", "Arguments", "Structure", "Executions",
                        "Details"}));
}

class ParsedOptions : public ::testing::Test {
protected:
  // Resets the same six options that ValuesReachTheIr sets. A test that parses a further option
  // must add it here, or its value leaks into later tests. This runs even when an ASSERT has ended
  // the test body early.
  void TearDown() override {
    for (cl::CommandOption *option :
         {findOption("opaque-pointers"),
          findOption("non-global-value-max-name-size"),
          findOption("debug-pass"), findOption("print-after"),
          findOption("time-passes"), findOption("opt-bisect-limit")})
      option->resetToDefault();
  }
  // Takes the vector by value because it puts a program name in front, where a command line has
  // one: six arguments give a count of seven. Messages from the parser are collected in `errors`.
  bool parse(std::vector<const char *> arguments, std::string &errors) {
    arguments.insert(arguments.begin(), "irtest");
    StringOutputStream stream(errors);
    return cl::parseCommandLine(int(arguments.size()), arguments.data(), "",
                                &stream);
  }
};

TEST_F(ParsedOptions, ValuesReachTheIr) {
  std::string errors;
  ASSERT_TRUE(parse({"--opaque-pointers", "--non-global-value-max-name-size=3",
                     "--debug-pass=Structure", "--print-after=a,b",
                     "--time-passes", "--opt-bisect-limit=-1"},
                    errors))
      << errors;
  EXPECT_TRUE(ir::opaquePointersOption());
  EXPECT_EQ(ir::nonGlobalValueMaxNameSize(), 3);
  EXPECT_EQ(ir::debugPassLevel(), ir::PassDebugLevel::Structure);
  EXPECT_EQ(ir::printAfterOption().values(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ir::TimePassesEnabled);
  EXPECT_EQ(ir::optBisectLimit(), -1);

  // The context has to be created after the parse, since it takes the pointer mode from the option
  // at creation.
  IrContext context;
  EXPECT_TRUE(context.opaquePointers());
  // The function is created without a module, so the test destroys it itself, while the context it
  // was made from still exists.
  IrFunction *f =
      IrFunction::create(functionType(context.voidType(), {}, false), 0);
  EXPECT_EQ(f->nameTable()->maxNameSize(), 3);
  IrFunction::destroy(f);
}

// The option is unsigned but the limit is read as a signed number. 2147483647 is the largest value
// that fits and is kept; 2147483648, one more, becomes -1. Zero stays a limit of zero.
TEST(IrOptionLimits, LimitsBeyondSigned32BitMeanNoLimit) {
  struct Case {
    unsigned value;
    int32_t limit;
  } cases[] = {{0, 0},
               {1024, 1024},
               {2147483647u, 2147483647},
               {2147483648u, -1},
               {4294967295u, -1}};
  for (const Case &c : cases) {
    ir::nonGlobalValueMaxNameSizeOption() = c.value;
    EXPECT_EQ(ir::nonGlobalValueMaxNameSize(), c.limit) << c.value;
  }
  // There is no fixture here to reset the option, and the last row would leave later tests without
  // a name limit.
  ir::nonGlobalValueMaxNameSizeOption() = 1024u;
}

} // namespace
