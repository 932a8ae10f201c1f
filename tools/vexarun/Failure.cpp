#include "tools/vexarun/Failure.h"

#include "support/OutputStream.h"

namespace vexarun {

void report(const Failures &failures) {
  vexa::OutputStream &errors = vexa::standardError();
  for (const Failures::Entry &entry : failures.entries)
    errors << "vexarun: error: " << entry.text << "\n";
  errors.flush();
}

const char *exitCodeHelp() {
  return "\nARGUMENTS:\n"
         "  Objects and archives run as if linked in the order given; archive\n"
         "  members are loaded only when a name they define is needed. The\n"
         "  arguments after \"--\" go to the program as argv[1] and on; argv[0]\n"
         "  is the first object's name.\n"
         "\nEXIT STATUS:\n"
         "  The program's own status (what main returns or exit is given), or:\n"
         "  64  bad command line (unknown option, no input, bad value)\n"
         "  65  an input is no relocatable object or archive, or is malformed\n"
         "  66  an input cannot be read, or a library cannot be loaded\n"
         "  67  an object is for another machine or object format\n"
         "  68  undefined symbols (each named with the objects that want it)\n"
         "  69  duplicate definitions (each named with both objects)\n"
         "  70  an object needs what vexarun cannot do (thread-local storage,\n"
         "      link-time optimization code only)\n"
         "  71  loading, relocating or starting the program failed, or the\n"
         "      entry function is missing\n";
}

} // namespace vexarun
