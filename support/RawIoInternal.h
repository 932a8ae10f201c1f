// Unbuffered writes to a file descriptor, for the paths that must not use
// the output streams (fatal errors, out of memory): they allocate nothing.
// One implementation per OS in unix/ and windows/.
#pragma once

#include <cstddef>

namespace vexa::sys {

// One write call; the result is deliberately ignored by callers that have no
// other channel left.
long rawWrite(int descriptor, const void *bytes, std::size_t count);

[[noreturn]] void abortProcess();

} // namespace vexa::sys
