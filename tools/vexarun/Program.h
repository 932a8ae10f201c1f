// Running the inputs: the JIT, its generators and the program's life from
// constructors to exit.
#pragma once

#include "tools/vexarun/Failure.h"

#include <string>
#include <vector>

namespace vexarun {

struct Settings {
  std::vector<std::string> inputs;
  std::vector<std::string> libraries;      // -l
  std::vector<std::string> libraryFolders; // -L
  std::string entry = "main";
  bool stats = false;
  // argv[1] and on.
  std::vector<std::string> programArguments;
};

// Checks, loads and runs; returns the program's exit status, or the exit
// code of what stopped it (after reporting it).
int runProgram(const Settings &settings);

} // namespace vexarun
