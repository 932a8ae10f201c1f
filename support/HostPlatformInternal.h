// The operating-system side of host detection: one implementation per OS in
// unix/Host.cpp and windows/Host.cpp. Callers cache the answers.
#pragma once

#include "support/Host.h"

#include <cstdint>
#include <vector>

namespace vexa::sys {

// The triple this build of the system targets, fixed when it is built.
const char *builtInHostTriple();

std::uint32_t queryPageSize();

// The processor groups the process may run on, with usable threads and
// affinity restricted to the process's affinity mask. Empty when the system
// cannot tell.
std::vector<ProcessorGroup> queryProcessorGroups();

} // namespace vexa::sys
