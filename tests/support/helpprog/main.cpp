// A small program with a known set of static options, for end-to-end checks
// of the built-in "help", "version" and error outputs.
#include "support/CommandLine.h"
#include "support/Host.h"
#include "support/LazyGlobal.h"

#include <vector>

using namespace vexa;

namespace {

cl::HelpCategory toolCategory("Tool Options",
                              "Options of the help test program.");
cl::HelpCategory unusedCategory("Unused Options");

cl::ValueOption<std::string> output("o", cl::desc("Output file"),
                                    cl::valueName("file"),
                                    cl::category(toolCategory));
cl::ValueOption<unsigned> jobs(
    "jobs", cl::desc("Number of jobs\nZero picks one per processor"),
    cl::init(0u), cl::category(toolCategory));
cl::ValueOption<bool> verbose("verbose", cl::desc("Talk more"),
                              cl::category(toolCategory));
cl::alias verboseAlias("v", cl::aliasopt(verbose),
                       cl::desc("Alias for --verbose"));
cl::ListOption<std::string> includes("I", cl::PrefixForm,
                                     cl::desc("Include directory"),
                                     cl::valueName("dir"),
                                     cl::category(toolCategory));
cl::ListOption<std::string> passes("passes", cl::SplitAtCommas,
                                   cl::desc("Passes to run"),
                                   cl::category(toolCategory));

enum class Level { None, Quick, Full };
cl::ValueOption<Level> checkLevel(
    "check", cl::desc("How much to check"), cl::init(Level::Quick),
    cl::values(cl::namedValue("none", Level::None, "No checks"),
               cl::namedValue("quick", Level::Quick, "Cheap checks"),
               cl::namedValue("full", Level::Full, "Every check")),
    cl::category(toolCategory));
cl::ValueOption<Level> optimization(
    cl::desc("Optimization level:"), cl::init(Level::None),
    cl::values(cl::namedValue("O0", Level::None, "No optimization"),
               cl::namedValue("O1", Level::Quick, "Some optimization"),
               cl::namedValue("O2", Level::Full, "All optimization")));

cl::ValueOption<double> ratio("ratio", cl::desc("Mixing ratio"),
                              cl::init(0.5));
cl::ValueOption<int> secretKnob("secret-knob", cl::HiddenOption,
                                cl::desc("A hidden knob"), cl::init(3));
cl::ValueOption<cl::TriState> fancy("fancy", cl::desc("Fancy output"));
cl::ListOption<std::string> inputs(cl::PositionalForm,
                                   cl::desc("<input files>"));

// Not an option of the program: the host facts "--version" reports, so the
// test can compare the version text exactly on any machine.
cl::ValueOption<bool> hostFacts("test-host-facts", cl::NeverShown);

} // namespace

int main(int argc, char **argv) {
  // A fixed program name: messages quote argument 0, and the test must not
  // depend on where the build put the program.
  std::vector<const char *> arguments(argv, argv + argc);
  if (!arguments.empty())
    arguments[0] = "helpprog";
  cl::parseCommandLine(int(arguments.size()), arguments.data(),
                       "help test program");

  OutputStream &out = standardOutput();
  if (hostFacts.get()) {
    out << defaultTargetTriple() << "\n"
        << cl::displayedCpuName(hostCpuName()) << "\n";
    out.flush();
    return 0;
  }
  out << "inputs:";
  for (const std::string &input : inputs)
    out << " " << input;
  out << "\noutput: " << output.get() << "\njobs: " << jobs.get()
      << "\nverbose: " << (verbose.get() ? "yes" : "no") << "\nincludes:";
  for (const std::string &include : includes)
    out << " " << include;
  out << "\npasses:";
  for (const std::string &pass : passes)
    out << " [" << pass << "]";
  out << "\ncheck: " << int(checkLevel.get())
      << "\noptimization: " << int(optimization.get()) << "\n";
  out.flush();
  // As C programs do through their shutdown call: the registry goes first,
  // and the static options are destroyed after it.
  shutdownLazyGlobals();
  return 0;
}
