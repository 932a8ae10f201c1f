// What can stop vexarun before the program's own exit status decides, and
// the exit code each reason has (listed in --help).
#pragma once

#include <string>
#include <vector>

namespace vexarun {

enum class ExitCode : int {
  BadCommandLine = 64,
  NotAnObject = 65,
  CannotRead = 66,
  WrongMachine = 67,
  UndefinedSymbols = 68,
  DuplicateSymbols = 69,
  Unsupported = 70,
  LoadFailed = 71,
};

// One line of text each; the first one's code is the exit code.
struct Failures {
  struct Entry {
    ExitCode code;
    std::string text;
  };
  std::vector<Entry> entries;

  void add(ExitCode code, std::string text) { entries.push_back({code, std::move(text)}); }
  bool empty() const { return entries.empty(); }
  ExitCode code() const { return entries.front().code; }
};

// Writes each failure as "vexarun: error: <text>" on standard error.
void report(const Failures &failures);

// The table of exit codes, as --help shows it.
const char *exitCodeHelp();

} // namespace vexarun
