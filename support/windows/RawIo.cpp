#include "support/RawIo.h"

#include <io.h>
#include <cstdlib>

namespace vexa::sys {

long rawWrite(int descriptor, const void *bytes, std::size_t count) {
  return long(::_write(descriptor, bytes, unsigned(count)));
}

void abortProcess() { std::abort(); }

} // namespace vexa::sys
