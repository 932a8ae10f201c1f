// Block reads of the process's standard input, one small file per OS.
#pragma once

#include <cstddef>

namespace tessara {

// Reads at most `size` bytes of standard input into `buffer` with one call
// of the C runtime's descriptor read, which returns what is available: from
// a terminal, one line as soon as the user ends it. Returns the number of
// bytes read, or 0 at the end of input (a read failure counts as the end,
// as it does for the runtime's character input). Where the runtime reads
// standard input in text mode, its line-end and Ctrl-Z rules apply exactly
// as they do to character input, which is built on the same read.
std::size_t readStandardInput(char *buffer, std::size_t size);

} // namespace tessara
