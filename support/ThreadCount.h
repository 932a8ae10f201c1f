// How many worker threads a pool gets, and where each one runs.
#pragma once

#include "support/Host.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace vexa {

struct ThreadCountPolicy {
  // 0 asks for as many threads as the machine offers.
  std::uint32_t requestedThreads = 0;
  // Count hardware threads; false counts physical cores.
  bool useHardwareThreads = true;
  // Never exceed what the machine offers.
  bool limit = false;
};

// The thread count for the policy on this machine.
unsigned resolveThreadCount(const ThreadCountPolicy &policy);
// The same for a machine with the given counts (for tests and callers that
// already know them).
unsigned resolveThreadCount(const ThreadCountPolicy &policy,
                            unsigned hardwareThreads, unsigned physicalCores);

// The processor group (an index into `groups`) worker `index` of a pool of
// `threadCount` workers should be bound to, or nothing to leave it unbound.
// Workers are spread over the groups only when there are several and the
// first cannot hold the whole pool.
std::optional<unsigned>
workerGroupFor(unsigned index, unsigned threadCount,
               const std::vector<ProcessorGroup> &groups,
               bool useHardwareThreads);

} // namespace vexa
