/*
 * Holds the command-line options of the IR core as file-local static objects and hands out their
 * values. Plain accessor functions return the current value for code that only reads, while the
 * reference-returning functions expose the option object itself for code that needs to change it
 * or walk its list. The two timing options differ: they write through to plain global flags, which
 * ManagerBase::runPass tests for each pass it runs. Nothing here caches a value, so a change made
 * through a reference shows at the next accessor call.
 */
#include "ir/Options.h"

#include <limits>

namespace vexa::ir {

// These flags must stay declared above the options bound to them with cl::location. They have
// constant initializers, so they hold false before the constructors of the option objects run.
bool TimePassesEnabled = false;
bool TimePassesPerRun = false;

namespace {

cl::ValueOption<bool> UseDereferenceableAtPointSemantics(
    "use-dereferenceable-at-point-semantics", cl::HiddenOption,
    cl::init(false),
    cl::desc("Deref attributes and metadata infer facts at definition only"));

// The option is unsigned while the name tables take a signed limit, so readers should go through
// nonGlobalValueMaxNameSize(), which converts the value.
cl::ValueOption<unsigned> NonGlobalValueMaxNameSize(
    "non-global-value-max-name-size", cl::HiddenOption, cl::init(1024u),
    cl::desc("Maximum size for the name of non-global values."));

cl::ValueOption<bool> DisableIntToPtrRoundTrip(
    "disable-i2p-p2i-opt", cl::init(false),
    cl::desc("Disables inttoptr/ptrtoint roundtrip optimization"));

cl::ValueOption<bool> OpaquePointers("opaque-pointers", cl::init(false),
                                     cl::desc("Use opaque pointers"));

cl::ValueOption<bool>
    UseDbgAddr("use-dbg-addr", cl::HiddenOption, cl::init(false),
               cl::desc("Use vexa.dbg.addr for all local variables"));

cl::ValueOption<bool> TimePasses(
    "time-passes", cl::location(TimePassesEnabled), cl::HiddenOption,
    cl::desc("Time each pass, printing elapsed time for each on exit"));

cl::ValueOption<bool> TimePassesPerRunFlag(
    "time-passes-per-run", cl::location(TimePassesPerRun), cl::HiddenOption,
    cl::desc("Time each pass run, printing elapsed time for each run on exit"));

// With SplitAtCommas one occurrence can carry several names: "a,b" adds the elements "a" and "b".
// TopLevelManager::addPrinter compares each element as a whole with a pass's argument string, not
// with its display name.
cl::ListOption<std::string> PrintAfter("print-after", cl::SplitAtCommas,
                                       cl::HiddenOption,
                                       cl::desc("Print IR after specified passes"));

cl::ListOption<std::string>
    PrintBefore("print-before", cl::SplitAtCommas, cl::HiddenOption,
                cl::desc("Print IR before specified passes"));

// This switch works beside the print-after list and does not replace it: addPrinter adds a dump
// when either one selects the pass.
cl::ValueOption<bool> PrintAfterAll("print-after-all", cl::HiddenOption,
                                    cl::init(false),
                                    cl::desc("Print IR after each pass"));

cl::ValueOption<bool> PrintBeforeAll("print-before-all", cl::HiddenOption,
                                     cl::init(false),
                                     cl::desc("Print IR before each pass"));

cl::ListOption<std::string> FilterPrintFunctions(
    "filter-print-funcs", cl::SplitAtCommas, cl::HiddenOption,
    cl::valueName("function names"),
    cl::desc("Only print IR for functions whose name match this for all "
             "print-[before|after][-all] options"));

cl::ValueOption<bool> PrintModuleScope(
    "print-module-scope", cl::HiddenOption, cl::init(false),
    cl::desc("When printing IR for print-[before|after]{-all} always print a "
             "module IR"));

// The levels build on one another, because the pass manager tests them with >=. "Executions"
// therefore also prints the arguments and the structure, so a new level has to be placed in the
// enum with that order in mind.
cl::ValueOption<PassDebugLevel> DebugPass(
    "debug-pass", cl::HiddenOption, cl::init(PassDebugLevel::Disabled),
    cl::desc("Print legacy PassManager debugging information"),
    cl::values(
        cl::namedValue("Disabled", PassDebugLevel::Disabled,
                       "disable debug output"),
        cl::namedValue("Arguments", PassDebugLevel::Arguments, ""),
        cl::namedValue("Structure", PassDebugLevel::Structure,
                       "print pass structure before run()"),
        cl::namedValue("Executions", PassDebugLevel::Executions,
                       "print pass name before it is executed"),
        cl::namedValue("Details", PassDebugLevel::Details,
                       "print pass details when it is executed")));

// The default performs every optimization.
cl::ValueOption<int> OptBisectLimit("opt-bisect-limit", cl::HiddenOption,
                                    cl::init(std::numeric_limits<int>::max()),
                                    cl::desc("Maximum optimization to perform"));

} // namespace

bool opaquePointersOption() { return OpaquePointers.getValue(); }

// The comparison is made in unsigned, before the cast, so no large value can turn into an
// arbitrary negative limit. The default 1024 is returned as it is, 2147483647 is the largest limit
// passed on, and 2147483648 becomes -1.
int32_t nonGlobalValueMaxNameSize() {
  unsigned value = NonGlobalValueMaxNameSize.getValue();
  if (value > unsigned(std::numeric_limits<int32_t>::max()))
    return -1;
  return int32_t(value);
}

bool useDereferenceableAtPointSemantics() {
  return UseDereferenceableAtPointSemantics.getValue();
}
bool disableIntToPtrRoundTripOptimization() {
  return DisableIntToPtrRoundTrip.getValue();
}
bool useDbgAddr() { return UseDbgAddr.getValue(); }
PassDebugLevel debugPassLevel() { return DebugPass.getValue(); }
int optBisectLimit() { return OptBisectLimit.getValue(); }

// The references point at objects with static storage, so they stay valid until static
// destruction; a value set through one applies to the whole process.
cl::ValueOption<bool> &opaquePointersFlag() { return OpaquePointers; }
cl::ValueOption<unsigned> &nonGlobalValueMaxNameSizeOption() {
  return NonGlobalValueMaxNameSize;
}
cl::ValueOption<bool> &timePassesOption() { return TimePasses; }
cl::ValueOption<bool> &timePassesPerRunOption() { return TimePassesPerRunFlag; }
cl::ListOption<std::string> &printAfterOption() { return PrintAfter; }
cl::ListOption<std::string> &printBeforeOption() { return PrintBefore; }
cl::ValueOption<bool> &printAfterAllOption() { return PrintAfterAll; }
cl::ValueOption<bool> &printBeforeAllOption() { return PrintBeforeAll; }
cl::ListOption<std::string> &filterPrintFunctionsOption() {
  return FilterPrintFunctions;
}
cl::ValueOption<bool> &printModuleScopeOption() { return PrintModuleScope; }
cl::ValueOption<PassDebugLevel> &debugPassOption() { return DebugPass; }
cl::ValueOption<int> &optBisectLimitOption() { return OptBisectLimit; }

} // namespace vexa::ir
