#include "support/RawIo.h"

#include <cstdlib>
#include <io.h>

namespace vexa::sys {

long rawWrite(int descriptor, const void *bytes, std::size_t count) {
  return long(::_write(descriptor, bytes, unsigned(count)));
}

void abortProcess() {
  // The C runtime would add its own "abnormal termination" text and a fault
  // report; the fatal line already said everything.
  ::_set_abort_behavior(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT);
  std::abort();
}

} // namespace vexa::sys
