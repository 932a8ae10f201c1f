#include "tools/tessparse/RawInput.h"

#include <cerrno>
#include <climits>

#include <io.h>

namespace tessara {

// _read honours the descriptor's text mode: it turns carriage return and
// line feed into a line feed, and a Ctrl-Z byte ends the input (the bytes
// before it are returned, every later read returns 0).
std::size_t readStandardInput(char *buffer, std::size_t size) {
  unsigned int request = size > INT_MAX ? INT_MAX : static_cast<unsigned int>(size);
  for (;;) {
    int count = ::_read(0, buffer, request);
    if (count >= 0)
      return static_cast<std::size_t>(count);
    if (errno != EINTR)
      return 0;
  }
}

} // namespace tessara
