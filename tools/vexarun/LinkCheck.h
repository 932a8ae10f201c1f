// The checks a linker makes before the program runs: every name an object
// needs must be defined by some object, an archive member it pulls in, the
// runtime or the process (with the libraries given by -l), and no name may
// have two strong definitions. The JIT finds such problems only one object
// at a time, as it loads them; this pass finds them all at once and names
// the objects involved.
//
// Archive members are pulled in the way the archive generator will pull
// them when the program runs (the first archive on the command line whose
// index defines a missing name), so the members checked are the members
// that will be loaded.
#pragma once

#include "tools/vexarun/Failure.h"
#include "tools/vexarun/Inputs.h"

#include <functional>
#include <set>
#include <string>

namespace vexarun {

struct LinkCheckInput {
  std::vector<InputFile> *inputs = nullptr;
  // Names the runtime defines in the JIT (atexit, exit, ...).
  std::set<std::string, std::less<>> runtimeNames;
  // Whether the process (or a library it loaded) exports a name.
  std::function<bool(const std::string &name)> processHas;
  vexa::Triple host;
  // The function the program starts at: an input must define it.
  std::string entry;
};

struct LinkCheckResult {
  // Archive members the program will load ("lib.a(member.o)").
  std::size_t membersPulled = 0;
};

LinkCheckResult checkLink(const LinkCheckInput &input, Failures &failures);

} // namespace vexarun
