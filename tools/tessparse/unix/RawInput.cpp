#include "tools/tessparse/RawInput.h"

#include <cerrno>

#include <unistd.h>

namespace tessara {

std::size_t readStandardInput(char *buffer, std::size_t size) {
  for (;;) {
    ssize_t count = ::read(STDIN_FILENO, buffer, size);
    if (count >= 0)
      return static_cast<std::size_t>(count);
    if (errno != EINTR)
      return 0;
  }
}

} // namespace tessara
