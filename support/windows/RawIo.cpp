#include "support/RawIoInternal.h"

#include <csignal>
#include <cstdlib>
#include <io.h>

namespace vexa::sys {

long rawWrite(int descriptor, const void *bytes, std::size_t count) {
  return long(::_write(descriptor, bytes, unsigned(count)));
}

void abortProcess() {
  // What abort() does, without the C runtime's own "abnormal termination"
  // text after the fatal line: raise SIGABRT (which runs an installed
  // handler, or ends the process with code 3), and end with code 3 if a
  // handler returns.
  std::raise(SIGABRT);
  std::_Exit(3);
}

} // namespace vexa::sys
