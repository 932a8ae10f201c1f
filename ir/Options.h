// The command-line options of the IR core.
//
// The option objects live in Options.cpp and register themselves before the
// entry point runs; the IR reads them through these accessors. A context
// copies "opaque-pointers" when it is created; a function's name table takes
// the current "non-global-value-max-name-size" when it is created.
#pragma once

#include "support/CommandLine.h"

#include <cstdint>
#include <string>

namespace vexa::ir {

enum class PassDebugLevel { Disabled, Arguments, Structure, Executions, Details };

bool opaquePointersOption();
// The name-size limit for a new function table: -1 when the option's value
// does not fit a signed 32-bit limit (no name is that long, so no limit).
int32_t nonGlobalValueMaxNameSize();
bool useDereferenceableAtPointSemantics();
bool disableIntToPtrRoundTripOptimization();
bool useDbgAddr();
PassDebugLevel debugPassLevel();
int optBisectLimit();

// The option objects themselves, for the pass machinery and for tests that
// change a value.
cl::ValueOption<bool> &opaquePointersFlag();
cl::ValueOption<unsigned> &nonGlobalValueMaxNameSizeOption();
cl::ValueOption<bool> &timePassesOption();
cl::ValueOption<bool> &timePassesPerRunOption();
cl::ListOption<std::string> &printAfterOption();
cl::ListOption<std::string> &printBeforeOption();
cl::ValueOption<bool> &printAfterAllOption();
cl::ValueOption<bool> &printBeforeAllOption();
cl::ListOption<std::string> &filterPrintFunctionsOption();
cl::ValueOption<bool> &printModuleScopeOption();
cl::ValueOption<PassDebugLevel> &debugPassOption();
cl::ValueOption<int> &optBisectLimitOption();

// Where "time-passes" and "time-passes-per-run" store their values.
extern bool TimePassesEnabled;
extern bool TimePassesPerRun;

} // namespace vexa::ir
