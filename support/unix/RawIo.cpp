#include "support/RawIoInternal.h"

#include <cstdlib>
#include <unistd.h>

namespace vexa::sys {

long rawWrite(int descriptor, const void *bytes, std::size_t count) {
  return long(::write(descriptor, bytes, count));
}

void abortProcess() { std::abort(); }

} // namespace vexa::sys
