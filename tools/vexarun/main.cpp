// vexarun: runs relocatable objects and static libraries as a program, with
// no link step.
//
//   vexarun prog.o util.o libfoo.a -lm -- arg1 arg2
//
// Options come through the library's command-line parser; everything after
// the first "--" is the program's own and never parsed.
#include "tools/vexarun/Failure.h"
#include "tools/vexarun/Program.h"

#include "support/CommandLine.h"
#include "support/OutputStream.h"

#include <cstring>

using namespace vexa;

namespace {

cl::HelpCategory runCategory("vexarun options");

cl::ListOption<std::string> inputs(cl::PositionalForm, cl::AtLeastOnce,
                                   cl::desc("<object or archive>..."), cl::category(runCategory));
cl::ListOption<std::string> libraries(
    "l", cl::PrefixForm, cl::valueName("library"), cl::category(runCategory),
    cl::desc("Load a shared library before running: a path, or a name searched as\n"
             "lib<library>.so (Linux) or <library>.dll and lib<library>.dll (Windows)\n"
             "in the -L folders and then by the system"));
cl::ListOption<std::string> libraryFolders(
    "L", cl::PrefixForm, cl::valueName("folder"), cl::category(runCategory),
    cl::desc("Search <folder> for the libraries named by -l"));
cl::ValueOption<std::string> entry("entry", cl::init(std::string("main")),
                                   cl::valueName("name"), cl::category(runCategory),
                                   cl::desc("The function to call as main (default: main)"));
cl::ExtraHelp exitStatus(vexarun::exitCodeHelp());

// The foundation registers "stats" for every program; vexarun shows it and
// gives it its meaning here.
cl::ValueOption<bool> *statsOption() {
  cl::initCommonOptions();
  auto *option =
      dynamic_cast<cl::ValueOption<bool> *>(cl::topLevelSubcommand().options().find("stats"));
  if (option) {
    option->setHelpText("Print the time of the load, relocation and run phases and what was\n"
                        "loaded (objects, sections, relocations, stubs) on standard error");
    option->setVisibility(cl::Shown);
    option->addCategory(runCategory);
  }
  return option;
}

} // namespace

int main(int argc, char **argv) {
  cl::ValueOption<bool> *stats = statsOption();
  int ours = argc;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--") == 0) {
      ours = i;
      break;
    }
  if (!cl::parseCommandLine(ours, argv,
                            "runs relocatable objects and static libraries as a program, "
                            "without linking them\n",
                            &standardError()))
    return int(vexarun::ExitCode::BadCommandLine);

  vexarun::Settings settings;
  settings.inputs = inputs.values();
  settings.libraries = libraries.values();
  settings.libraryFolders = libraryFolders.values();
  settings.entry = entry.getValue();
  settings.stats = stats && stats->getValue();
  for (int i = ours + 1; i < argc; ++i)
    settings.programArguments.emplace_back(argv[i]);
  return vexarun::runProgram(settings);
}
