// Allocation for the IR's own tables and records: never returns null.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace vexa::detail {

// Allocates at least one byte; running out of memory ends the process with
// the reason "Allocation failed". Free with std::free.
void *allocateOrDie(std::size_t size);
void *allocateZeroedOrDie(std::size_t size);

} // namespace vexa::detail
