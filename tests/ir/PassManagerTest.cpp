// The pass manager with small test passes: scheduling of required analyses,
// grouping of function passes, freeing of results, and the "debug-pass",
// "print-before" and "print-after" texts.
#include "ir/PassManager.h"

#include "ir/AsmWriter.h"
#include "ir/Block.h"
#include "ir/Context.h"
#include "ir/Function.h"
#include "ir/Instruction.h"
#include "ir/Module.h"
#include "ir/Options.h"
#include "ir/PassRegistry.h"
#include "ir/Type.h"
#include "ir/ValueName.h"
#include "support/OutputStream.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
// GCC 12 reports a false "may be used uninitialized" inside its own <regex>
// automaton when optimising with sanitizers; the file uses regex only to
// normalise report texts.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <string>
#include <vector>

using namespace vexa;
using ir::PassDebugLevel;

namespace {

// What the test passes did, in order.
std::vector<std::string> Log;
// Goes up and down with the FunctionAnalysis objects that exist, so a test can see when a manager
// deletes one. It is not reset between tests: a pass leaked by one test would upset the counts in
// another.
int LiveAnalyses = 0;

// Stands for a real analysis by remembering which function it last ran on. Passes that use it
// compare that pointer with their own function, which tells a current result from a stale one.
class FunctionAnalysis : public FunctionPass {
public:
  // The address of this member identifies the pass, in the constructor, in the registry and in
  // addRequired. Its value is irrelevant, so all the test passes can use 0, but each class needs
  // its own object.
  static const char ID;
  FunctionAnalysis() : FunctionPass(&ID) { ++LiveAnalyses; }
  ~FunctionAnalysis() override { --LiveAnalyses; }
  // Declares that running the analysis leaves other results valid, so scheduling it does not force
  // those to be computed again.
  void declareNeeds(AnalysisNeeds &needs) const override {
    needs.setPreservesAll();
  }
  bool runOnFunction(IrFunction &function) override {
    analysed = &function;
    Log.push_back("analyse " + std::string(nameOf(function)));
    return false;
  }
  // Logs only when there is a result to drop, and clears the pointer afterwards. A second call, or
  // one before the first run, thus adds nothing to the log, and a pass reading a freed result
  // would log "(stale)".
  void releaseMemory() override {
    if (analysed)
      Log.push_back("free analysis of " + std::string(nameOf(*analysed)));
    analysed = nullptr;
  }
  IrFunction *analysed = nullptr;
};
const char FunctionAnalysis::ID = 0;

// The counterpart of FunctionAnalysis for a whole module: `ready` is true from the run until the
// release, and users log whether they saw it so.
class ModuleAnalysis : public ModulePass {
public:
  static const char ID;
  ModuleAnalysis() : ModulePass(&ID) {}
  void declareNeeds(AnalysisNeeds &needs) const override {
    needs.setPreservesAll();
  }
  bool runOnModule(IrModule &) override {
    ready = true;
    Log.push_back("analyse module");
    return false;
  }
  void releaseMemory() override {
    if (ready)
      Log.push_back("free module analysis");
    ready = false;
  }
  bool ready = false;
};
const char ModuleAnalysis::ID = 0;

// Changes every function and keeps no analysis.
class Transform : public FunctionPass {
public:
  static const char ID;
  Transform() : FunctionPass(&ID) {}
  // Names no preserved analysis, so the FunctionAnalysis result it used counts as invalid
  // afterwards and a later user needs a new run.
  void declareNeeds(AnalysisNeeds &needs) const override {
    needs.addRequired<FunctionAnalysis>();
  }
  bool runOnFunction(IrFunction &function) override {
    // Fetches the instance that was scheduled ahead of this pass, which is why declareNeeds must
    // require it. The comparison uses the function's address, so a result left from another
    // function shows as "(stale)".
    auto &result = analysis<FunctionAnalysis>();
    Log.push_back("transform " + std::string(nameOf(function)) +
                  (result.analysed == &function ? " (analysed)" : " (stale)"));
    // Reports a change although the function is left as it was; this alone makes the manager's run
    // return true and print its "Made Modification" line.
    return true;
  }
};
const char Transform::ID = 0;

// Reads the function analysis and changes nothing.
class Reader : public FunctionPass {
public:
  static const char ID;
  Reader() : FunctionPass(&ID) {}
  void declareNeeds(AnalysisNeeds &needs) const override {
    needs.addRequired<FunctionAnalysis>();
    needs.setPreservesAll();
  }
  bool runOnFunction(IrFunction &function) override {
    auto &result = analysis<FunctionAnalysis>();
    Log.push_back("read " + std::string(nameOf(function)) +
                  (result.analysed == &function ? " (analysed)" : " (stale)"));
    return false;
  }
};
const char Reader::ID = 0;

// Changes the function but keeps the function analysis valid.
class KeepingTransform : public FunctionPass {
public:
  static const char ID;
  KeepingTransform() : FunctionPass(&ID) {}
  void declareNeeds(AnalysisNeeds &needs) const override {
    needs.addRequired<FunctionAnalysis>();
    // Keeps just this one analysis valid, unlike setPreservesAll. That is enough for a Reader
    // after this pass to use the same result.
    needs.addPreserved<FunctionAnalysis>();
  }
  bool runOnFunction(IrFunction &function) override {
    Log.push_back("keep " + std::string(nameOf(function)));
    return true;
  }
};
const char KeepingTransform::ID = 0;

class ModuleUser : public ModulePass {
public:
  static const char ID;
  ModuleUser() : ModulePass(&ID) {}
  void declareNeeds(AnalysisNeeds &needs) const override {
    needs.addRequired<ModuleAnalysis>();
    needs.setPreservesAll();
  }
  bool runOnModule(IrModule &) override {
    Log.push_back(std::string("use module analysis") +
                  (analysis<ModuleAnalysis>().ready ? " (ready)" : " (stale)"));
    return false;
  }
};
const char ModuleUser::ID = 0;

// A function pass that needs an analysis of the enclosing module manager.
class FunctionUsingModule : public FunctionPass {
public:
  static const char ID;
  FunctionUsingModule() : FunctionPass(&ID) {}
  // A function pass asking for a module analysis cannot have it run inside a function group, so
  // the manager places it before the group, as the third case of
  // StructureShowsGroupsAndImmutablePasses shows.
  void declareNeeds(AnalysisNeeds &needs) const override {
    needs.addRequired<ModuleAnalysis>();
    needs.setPreservesAll();
  }
  bool runOnFunction(IrFunction &function) override {
    Log.push_back("module analysis for " + std::string(nameOf(function)) +
                  (analysis<ModuleAnalysis>().ready ? " (ready)" : " (stale)"));
    return false;
  }
};
const char FunctionUsingModule::ID = 0;

// Has no run method; its one trace is the log entry from initializePass, which ArgumentsLine
// expects ahead of the first analysis even though a run over the module follows.
class Immutable : public ImmutablePass {
public:
  static const char ID;
  Immutable() : ImmutablePass(&ID) {}
  void initializePass() override { Log.push_back("immutable initialised"); }
};
const char Immutable::ID = 0;

// A module pass cannot be given a function analysis.
class ModuleNeedingFunctionAnalysis : public ModulePass {
public:
  static const char ID;
  ModuleNeedingFunctionAnalysis() : ModulePass(&ID) {}
  void declareNeeds(AnalysisNeeds &needs) const override {
    needs.addRequired<FunctionAnalysis>();
  }
  // This class is not entered by registerTestPasses, so it supplies the name that the refusal
  // message quotes.
  std::string_view name() const override { return "Module Needing Function"; }
  bool runOnModule(IrModule &) override { return false; }
};
const char ModuleNeedingFunctionAnalysis::ID = 0;

// Requires a key nobody registered.
const char UnregisteredKey = 0;
// Requires one registered and one unregistered analysis. The first gives the error report
// something to list under "Required Passes:", the second makes scheduling fail.
class NeedsUnregistered : public FunctionPass {
public:
  static const char ID;
  NeedsUnregistered() : FunctionPass(&ID) {}
  void declareNeeds(AnalysisNeeds &needs) const override {
    needs.addRequired<FunctionAnalysis>();
    needs.addRequired(&UnregisteredKey);
  }
  bool runOnFunction(IrFunction &) override { return false; }
};
const char NeedsUnregistered::ID = 0;

// Gives each pass type a plain function whose address fits PassConstructor. The new object belongs
// to whoever calls it.
template <class T> Pass *construct() { return new T(); }

// SetUp calls this for every test, but the registry is global, so call_once keeps each key from
// being registered again. Tests add only the passes they study; a required analysis that was not
// added is built from its entry here.
void registerTestPasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct Entry {
      const char *name;
      // This text appears after a dash in the "Pass Arguments:" line, and it is what
      // "print-before" is matched against.
      const char *argument;
      const void *key;
      PassConstructor constructor;
      bool analysis;
    };
    const Entry entries[] = {
        {"Test Function Analysis", "test-function-analysis",
         &FunctionAnalysis::ID, &construct<FunctionAnalysis>, true},
        {"Test Module Analysis", "test-module-analysis", &ModuleAnalysis::ID,
         &construct<ModuleAnalysis>, true},
        {"Test Transform", "test-transform", &Transform::ID,
         &construct<Transform>, false},
        {"Test Reader", "test-reader", &Reader::ID, &construct<Reader>, false},
        {"Test Keeping Transform", "test-keep", &KeepingTransform::ID,
         &construct<KeepingTransform>, false},
        {"Test Module User", "test-module-user", &ModuleUser::ID,
         &construct<ModuleUser>, false},
        {"Test Function Using Module", "test-function-using-module",
         &FunctionUsingModule::ID, &construct<FunctionUsingModule>, false},
        {"Test Immutable", "test-immutable", &Immutable::ID,
         &construct<Immutable>, false},
        {"Test Needs Unregistered", "test-needs-unregistered",
         &NeedsUnregistered::ID, &construct<NeedsUnregistered>, false},
    };
    for (const Entry &entry : entries)
      GlobalPassRegistry->registerPass(std::make_unique<PassRecord>(
          entry.name, entry.argument, entry.key, entry.constructor, false,
          entry.analysis));
  });
}

// Sets an option for one test and puts the old value back.
template <class Option, class Value> class OptionScope {
public:
  // Copies the old value before overwriting it through the reference that getValue returns.
  // Because the destructor restores it, the option is put back even if an ASSERT leaves the test
  // early. The option itself must outlive the scope.
  OptionScope(Option &option, Value value)
      : option_(option), old_(option.getValue()) {
    option_.getValue() = value;
  }
  ~OptionScope() { option_.getValue() = old_; }

private:
  Option &option_;
  Value old_;
};
using DebugPassScope =
    OptionScope<cl::ValueOption<PassDebugLevel>, PassDebugLevel>;

// Time stamps become "[T]" and addresses "@1", "@2", ... in the order they
// first appear, so that texts compare exactly.
std::string normalize(const std::string &text) {
  std::string stamped = std::regex_replace(
      text, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{9}\])"), "[T]");
  // Remembers the number given to each address. For "0xa0 0xb0 0xa0" the result is "@1 @2 @1": the
  // third match offers 3, but emplace keeps the entry already there.
  std::map<std::string, int> labels;
  std::string result;
  std::regex address("0x[0-9a-f]+");
  // The iterator refers to both the searched string and the regex, so both are named locals that
  // live until the loop ends.
  auto begin = std::sregex_iterator(stamped.begin(), stamped.end(), address);
  // End of the previous match. The text between it and the next match is copied unchanged, and the
  // tail follows after the loop; with no address in the text, the tail is the whole string.
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    result += stamped.substr(last, it->position() - last);
    auto [entry, added] = labels.emplace(it->str(), int(labels.size()) + 1);
    result += "@" + std::to_string(entry->second);
    last = it->position() + it->length();
  }
  result += stamped.substr(last);
  return result;
}

// Gives each test a fresh module, while the log and the options are shared by the process.
// `reports` grows with every run, so a test with several cases clears it between them.
class PassManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    registerTestPasses();
    Log.clear();
    module = std::make_unique<IrModule>("test", context);
  }
  // Destroys the module explicitly while its context is still alive.
  void TearDown() override { module.reset(); }

  // A function with one block holding a return, or a declaration.
  IrFunction *addFunction(const char *name, bool defined = true) {
    FnTy *type = functionType(context.voidType(), {}, false);
    IrFunction *function =
        IrFunction::create(type, Linkage::External, name, *module);
    // Without a block the function stays a declaration, which function passes skip.
    if (defined) {
      IrBlock *block = IrBlock::create(context, "entry", function);
      ReturnInstr::create(context, nullptr)->insertInto(*block, nullptr);
    }
    return function;
  }

  // Runs a manager with the given passes, its reports going to `reports`.
  bool run(std::vector<Pass *> passes) {
    // The stream is declared before the manager and so destroyed after it, because a manager can
    // still write while it is being destroyed, as the pass timing does.
    StringOutputStream os(reports);
    PassManager manager;
    // Must come before the first add: scheduling happens inside add and already writes reports at
    // the Details level.
    manager.setDiagnosticStream(os);
    for (Pass *pass : passes)
      manager.add(pass);
    bool changed = manager.run(*module);
    os.flush();
    return changed;
  }

  IrContext context;
  std::unique_ptr<IrModule> module;
  std::string reports;
};

// The order of the log shows that f goes through both passes before h starts, rather than one pass
// going over all functions. The declaration leaves no entry.
TEST_F(PassManagerTest, FunctionGroupTakesEachFunctionThroughAllPasses) {
  addFunction("f");
  addFunction("declared", false);
  addFunction("h");
  EXPECT_TRUE(run({new Transform(), new Reader()}));
  // The transform keeps nothing, so the reader gets a fresh analysis; every
  // result is freed after its last user.
  std::vector<std::string> expected = {
      "analyse f", "transform f (analysed)", "free analysis of f",
      "analyse f", "read f (analysed)",      "free analysis of f",
      "analyse h", "transform h (analysed)", "free analysis of h",
      "analyse h", "read h (analysed)",      "free analysis of h",
  };
  EXPECT_EQ(Log, expected);
  EXPECT_EQ(reports, "");
}

// One "analyse f" serves both passes here, where Transform in place of KeepingTransform would
// cause two. The result is freed after the reader, its last user, and not after the pass that kept
// it.
TEST_F(PassManagerTest, PreservedAnalysisIsReused) {
  addFunction("f");
  EXPECT_TRUE(run({new KeepingTransform(), new Reader()}));
  std::vector<std::string> expected = {"analyse f", "keep f",
                                       "read f (analysed)",
                                       "free analysis of f"};
  EXPECT_EQ(Log, expected);
}

TEST_F(PassManagerTest, AvailableAnalysisAddedAgainIsDestroyed) {
  addFunction("f");
  {
    // The inner block ends the manager's life before the final count, which shows that the manager
    // deletes the passes it was given.
    DebugPassScope level(ir::debugPassOption(), PassDebugLevel::Structure);
    StringOutputStream os(reports);
    PassManager manager;
    manager.setDiagnosticStream(os);
    manager.add(new FunctionAnalysis());
    EXPECT_EQ(LiveAnalyses, 1);
    // The constructor raises the count to 2 and the manager deletes the duplicate before add
    // returns, so it is 1 again. A caller must therefore not use a pass pointer after handing it
    // over.
    manager.add(new FunctionAnalysis());
    EXPECT_EQ(LiveAnalyses, 1);
    // The requirement of the reader is met by the analysis already scheduled, so no second one is
    // built.
    manager.add(new Reader());
    EXPECT_EQ(LiveAnalyses, 1);
    EXPECT_FALSE(manager.run(*module));
  }
  EXPECT_EQ(LiveAnalyses, 0);
  EXPECT_EQ(reports, "Pass Arguments:  -test-function-analysis -test-reader\n"
                     "  ModulePass Manager\n"
                     "    FunctionPass Manager\n"
                     "      Test Function Analysis\n"
                     "      Test Reader\n");
}

// Transform returns true whenever it runs, so the false result confirms, together with the empty
// log, that it was not called.
TEST_F(PassManagerTest, DeclarationsOnlyRunNoFunctionPass) {
  addFunction("a", false);
  addFunction("b", false);
  EXPECT_FALSE(run({new Transform(), new Reader()}));
  EXPECT_TRUE(Log.empty());
}

// The line lists passes in scheduled order, with each required analysis ahead of its user and the
// immutable pass first. At this level the tree of managers is not printed.
TEST_F(PassManagerTest, ArgumentsLine) {
  addFunction("f");
  DebugPassScope level(ir::debugPassOption(), PassDebugLevel::Arguments);
  run({new Immutable(), new Transform(), new ModuleUser()});
  EXPECT_EQ(reports, "Pass Arguments:  -test-immutable -test-function-analysis "
                     "-test-transform -test-module-analysis -test-module-user\n");
  std::vector<std::string> expected = {
      "immutable initialised", "analyse f", "transform f (analysed)",
      "free analysis of f",    "analyse module",
      "use module analysis (ready)", "free module analysis"};
  EXPECT_EQ(Log, expected);
}

TEST_F(PassManagerTest, StructureShowsGroupsAndImmutablePasses) {
  struct Case {
    const char *title;
    // A function rather than a ready list, since the manager takes ownership of the passes and
    // each case needs new ones when it runs.
    std::vector<Pass *> (*passes)();
    const char *structure;
  };
  const Case cases[] = {
      {"two function passes share one group",
       [] { return std::vector<Pass *>{new Transform(), new Reader()}; },
       "  ModulePass Manager\n"
       "    FunctionPass Manager\n"
       "      Test Function Analysis\n"
       "      Test Transform\n"
       "      Test Function Analysis\n"
       "      Test Reader\n"},
      {"a module pass ends the group",
       [] {
         // ModuleUser preserves everything, yet the analysis is listed again: the second reader
         // starts a new function group, which has its own instance.
         return std::vector<Pass *>{new Reader(), new ModuleUser(),
                                    new Reader()};
       },
       "  ModulePass Manager\n"
       "    FunctionPass Manager\n"
       "      Test Function Analysis\n"
       "      Test Reader\n"
       "    Test Module Analysis\n"
       "    Test Module User\n"
       "    FunctionPass Manager\n"
       "      Test Function Analysis\n"
       "      Test Reader\n"},
      {"a module analysis for a function pass goes to the module manager",
       [] {
         // The module analysis has to run before any function reaches its user. The open group is
         // closed, the analysis goes into the module manager, and a new group starts after it.
         return std::vector<Pass *>{new Reader(), new FunctionUsingModule()};
       },
       "  ModulePass Manager\n"
       "    FunctionPass Manager\n"
       "      Test Function Analysis\n"
       "      Test Reader\n"
       "    Test Module Analysis\n"
       "    FunctionPass Manager\n"
       "      Test Function Using Module\n"},
      {"immutable passes come first",
       [] { return std::vector<Pass *>{new ModuleUser(), new Immutable()}; },
       "Test Immutable\n"
       "  ModulePass Manager\n"
       "    Test Module Analysis\n"
       "    Test Module User\n"},
  };
  addFunction("f");
  DebugPassScope level(ir::debugPassOption(), PassDebugLevel::Structure);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.title);
    reports.clear();
    run(c.passes());
    std::size_t lineEnd = reports.find('\n');
    // Without this stop, a missing line break would make `lineEnd + 1` wrap round to 0 and the
    // whole text would be compared as the structure.
    ASSERT_NE(lineEnd, std::string::npos);
    // Compares just the first 16 characters, up to one space after the colon; the exact list of
    // arguments is checked by ArgumentsLine.
    EXPECT_EQ(reports.substr(0, 16), "Pass Arguments: ");
    EXPECT_EQ(reports.substr(lineEnd + 1), c.structure);
  }
}

TEST_F(PassManagerTest, ModuleAnalysisLivesThroughTheFunctionGroup) {
  addFunction("f");
  // A second function is needed to tell the two freeing points apart: with f alone, freeing after
  // each function would give the same log.
  addFunction("g");
  run({new FunctionUsingModule()});
  // Its last user is the function manager, so it is freed only after every
  // function has been through it.
  std::vector<std::string> expected = {
      "analyse module", "module analysis for f (ready)",
      "module analysis for g (ready)", "free module analysis"};
  EXPECT_EQ(Log, expected);
}

// Each line starts with the address of the manager that runs the pass: @1 on the lines about the
// module, @2 on those about a function. Times and addresses differ between runs, so the text is
// normalized before comparing.
TEST_F(PassManagerTest, ExecutionReports) {
  addFunction("f");
  addFunction("declared", false);
  DebugPassScope level(ir::debugPassOption(), PassDebugLevel::Executions);
  run({new Transform(), new ModuleUser()});
  EXPECT_EQ(normalize(reports),
            "Pass Arguments:  -test-function-analysis -test-transform "
            "-test-module-analysis -test-module-user\n"
            "  ModulePass Manager\n"
            "    FunctionPass Manager\n"
            "      Test Function Analysis\n"
            "      Test Transform\n"
            "    Test Module Analysis\n"
            "    Test Module User\n"
            "[T] @1   Executing Pass 'Function Pass Manager' on Module 'test'...\n"
            "[T] @2     Executing Pass 'Test Function Analysis' on Function 'f'...\n"
            "[T] @2     Executing Pass 'Test Transform' on Function 'f'...\n"
            "[T] @2     Made Modification 'Test Transform' on Function 'f'...\n"
            "[T] @2      Freeing Pass 'Test Function Analysis' on Function 'f'...\n"
            "[T] @2      Freeing Pass 'Test Transform' on Function 'f'...\n"
            "[T] @1   Made Modification 'Function Pass Manager' on Module 'test'...\n"
            "[T] @1   Executing Pass 'Test Module Analysis' on Module 'test'...\n"
            "[T] @1   Executing Pass 'Test Module User' on Module 'test'...\n"
            "[T] @1    Freeing Pass 'Test Module Analysis' on Module 'test'...\n"
            "[T] @1    Freeing Pass 'Test Module User' on Module 'test'...\n");
}

// Details adds the "--" lines, which list under each pass what is freed after it, and the required
// analyses, which carry the address of the pass itself: @3 for the transform, @4 for the reader.
// The "not preserving" message comes twice, once from scheduling and once from the run.
TEST_F(PassManagerTest, DetailReports) {
  addFunction("f");
  DebugPassScope level(ir::debugPassOption(), PassDebugLevel::Details);
  run({new Transform(), new Reader()});
  EXPECT_EQ(normalize(reports),
            // Scheduling the reader: the transform keeps no analysis.
            " -- 'Test Transform' is not preserving 'Test Function Analysis'\n"
            "Pass Arguments:  -test-function-analysis -test-transform "
            "-test-function-analysis -test-reader\n"
            "  ModulePass Manager\n"
            "    FunctionPass Manager\n"
            "      Test Function Analysis\n"
            "      Test Transform\n"
            "--      Test Function Analysis\n"
            "--      Test Transform\n"
            "      Test Function Analysis\n"
            "      Test Reader\n"
            "--      Test Function Analysis\n"
            "--      Test Reader\n"
            "[T] @1   Executing Pass 'Function Pass Manager' on Module 'test'...\n"
            "[T] @2     Executing Pass 'Test Function Analysis' on Function 'f'...\n"
            "[T] @2     Executing Pass 'Test Transform' on Function 'f'...\n"
            "@3       Required Analyses: Test Function Analysis\n"
            "[T] @2     Made Modification 'Test Transform' on Function 'f'...\n"
            " -- 'Test Transform' is not preserving 'Test Function Analysis'\n"
            " -*- 'Test Transform' is the last user of following pass "
            "instances. Free these instances\n"
            "[T] @2      Freeing Pass 'Test Function Analysis' on Function 'f'...\n"
            "[T] @2      Freeing Pass 'Test Transform' on Function 'f'...\n"
            "[T] @2     Executing Pass 'Test Function Analysis' on Function 'f'...\n"
            "[T] @2     Executing Pass 'Test Reader' on Function 'f'...\n"
            "@4       Required Analyses: Test Function Analysis\n"
            " -*- 'Test Reader' is the last user of following pass instances. "
            "Free these instances\n"
            "[T] @2      Freeing Pass 'Test Function Analysis' on Function 'f'...\n"
            "[T] @2      Freeing Pass 'Test Reader' on Function 'f'...\n"
            "[T] @1   Made Modification 'Function Pass Manager' on Module 'test'...\n");
}

TEST_F(PassManagerTest, DumpBeforeAFunctionPassShowsEachFunction) {
  IrFunction *f = addFunction("f");
  addFunction("declared", false);
  IrFunction *g = addFunction("g");
  const char *banner = "*** IR Dump Before Test Reader (test-reader) ***\n";
  struct Case {
    const char *filter;
    std::string expected;
  };
  // The expected texts are taken before the passes run, and they still hold afterwards because
  // Reader changes nothing. Without a filter, f and g are each dumped behind their own banner;
  // with "g", f is left out although the pass still runs on it.
  const Case cases[] = {
      {nullptr, banner + functionText(*f) + banner + functionText(*g)},
      {"g", banner + functionText(*g)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.filter ? c.filter : "no filter");
    reports.clear();
    // Feeds the list options directly, without a command line. They must be set before run creates
    // its manager.
    ir::printBeforeOption().acceptValue(0, "print-before", "test-reader");
    if (c.filter)
      ir::filterPrintFunctionsOption().acceptValue(0, "filter-print-funcs",
                                                   c.filter);
    run({new Reader()});
    // Both lists are reset before the check, so the filter cannot carry over into another test.
    ir::printBeforeOption().resetToDefault();
    ir::filterPrintFunctionsOption().resetToDefault();
    EXPECT_EQ(reports, c.expected);
  }
}

TEST_F(PassManagerTest, PrintBeforeAndAfterBanners) {
  addFunction("f");
  ir::printBeforeOption().acceptValue(0, "print-before", "test-reader");
  OptionScope<cl::ValueOption<bool>, bool> afterAll(ir::printAfterAllOption(),
                                                    true);
  run({new Transform(), new Reader()});
  ir::printBeforeOption().resetToDefault();
  // Analyses get no dumps; every other pass gets one after it, the reader
  // also one before it.
  std::vector<std::string> banners;
  // Matches to the end of the line only, which picks the banners out and drops the function
  // bodies. The regex is a named object because the iterators below refer to it.
  std::regex banner(R"(\*\*\* IR Dump [^\n]*)");
  for (auto it = std::sregex_iterator(reports.begin(), reports.end(), banner);
       it != std::sregex_iterator(); ++it)
    banners.push_back(it->str());
  std::vector<std::string> expected = {
      "*** IR Dump After Test Transform (test-transform) ***",
      "*** IR Dump Before Test Reader (test-reader) ***",
      "*** IR Dump After Test Reader (test-reader) ***",
  };
  EXPECT_EQ(banners, expected);
}

TEST_F(PassManagerTest, TimePassesWritesOneLinePerPassName) {
  addFunction("f");
  addFunction("g");
  struct Case {
    bool perRun;
    bool writtenByRun;
  };
  // The first case turns on only the total timing, which is written when the manager is destroyed;
  // the second turns on only the timing per run, written before run returns.
  for (Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.perRun ? "per run" : "at exit");
    // These are plain variables without getValue, so OptionScope does not fit and they are saved
    // and restored by hand.
    bool oldEnabled = ir::TimePassesEnabled;
    bool oldPerRun = ir::TimePassesPerRun;
    ir::TimePassesEnabled = !c.perRun;
    ir::TimePassesPerRun = c.perRun;
    reports.clear();
    std::string afterRun;
    {
      StringOutputStream os(reports);
      PassManager manager;
      manager.setDiagnosticStream(os);
      manager.add(new Transform());
      manager.run(*module);
      // Text still held in the stream would make the copy below look empty, so it is flushed while
      // the manager is alive. `afterRun` then holds what run wrote, and `reports` also gets what
      // the destructor writes.
      os.flush();
      afterRun = reports;
    }
    ir::TimePassesEnabled = oldEnabled;
    ir::TimePassesPerRun = oldPerRun;
    EXPECT_EQ(afterRun.empty(), !c.writtenByRun);
    // Each name once although it ran for two functions; managers are not
    // timed, their passes are.
    std::regex line(R"(  +[0-9]+\.[0-9]{6}  ([^\n]*)\n)");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(reports.begin(), reports.end(), line);
         it != std::sregex_iterator(); ++it)
      names.push_back((*it)[1]);
    // The names are compared exactly in both cases, so the per-run case also shows that destroying
    // the manager does not write a second table.
    std::vector<std::string> expected = {"Test Function Analysis",
                                         "Test Transform", "Total"};
    EXPECT_EQ(names, expected);
    // With a start position of 0, rfind can match only at the beginning, so the heading must be
    // the first text written.
    EXPECT_EQ(reports.rfind("Pass execution times (wall clock, seconds):\n", 0),
              0u);
  }
}

TEST_F(PassManagerTest, UnregisteredRequirementIsReported) {
  addFunction("f");
  // Reports go to standard error here, where the death test sees them;
  // patterns are one line each (the Windows matcher knows no multi-line
  // patterns).
  auto schedule = [] {
    PassManager manager;
    manager.add(new NeedsUnregistered());
  };
  // These are regular expressions, hence the escaped dots. Each one gets its own death test, so
  // scheduling fails five times, each time in a child process that leaves this one running.
  const char *lines[] = {
      "Pass 'Test Needs Unregistered' is not initialized\\.",
      "Verify if there is a pass dependency cycle\\.",
      "Required Passes:",
      "\tTest Function Analysis",
      "VEXA ERROR: Unable to schedule 'Test Needs Unregistered'",
  };
  for (const char *line : lines)
    EXPECT_DEATH(schedule(), line);
}

// The module pass is refused inside add, before anything runs. The message takes the name of the
// analysis from its registration and the name of the pass from its own name method.
TEST_F(PassManagerTest, ModulePassRequiringAFunctionAnalysisIsRefused) {
  EXPECT_DEATH(
      {
        PassManager manager;
        manager.add(new ModuleNeedingFunctionAnalysis());
      },
      "VEXA ERROR: Unable to schedule 'Test Function Analysis' required by "
      "'Module Needing Function'");
}

} // namespace
