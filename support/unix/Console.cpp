// Terminals take UTF-8 bytes and ANSI colour sequences, so there is no
// console call to make: text is written as it is and colour changes are
// always escape sequences.
#include "support/ConsoleInternal.h"

#include <unistd.h>

namespace vexa::sys {

bool descriptorIsConsole(int descriptor) {
  return descriptor >= 0 && ::isatty(descriptor) == 1;
}

bool writeConsoleText(int, const char *, std::size_t) { return false; }

bool consoleUsesAnsi() { return true; }
void setConsoleUsesAnsi(bool) {}

void consoleChangeColour(unsigned, bool, bool) {}
void consoleResetColour() {}
void consoleReverseColour() {}

} // namespace vexa::sys
