/*
 * Turns a policy into a worker count, and a worker's index into the processor group to bind it to,
 * by arithmetic alone once the host's counts are known.
 */
#include "support/ThreadCount.h"

#include <algorithm>

namespace vexa {

unsigned resolveThreadCount(const ThreadCountPolicy &policy,
                            unsigned hardwareThreads, unsigned physicalCores) {
  unsigned maximum =
      policy.useHardwareThreads ? hardwareThreads : physicalCores;
  // A host count of 0 still yields one thread.
  maximum = std::max(maximum, 1u);
  if (policy.requestedThreads == 0)
    return maximum;
  if (policy.limit)
    return std::min(unsigned(policy.requestedThreads), maximum);
  return policy.requestedThreads;
}

unsigned resolveThreadCount(const ThreadCountPolicy &policy) {
  // The 0 stands for a core count that is not read in this case.
  return resolveThreadCount(policy, hardwareThreadCount(),
                            policy.useHardwareThreads ? 0
                                                      : physicalCoreCount());
}

std::optional<unsigned>
workerGroupFor(unsigned index, unsigned threadCount,
               const std::vector<ProcessorGroup> &groups,
               bool useHardwareThreads) {
  if (groups.size() < 2 || threadCount == 0)
    return std::nullopt;
  const ProcessorGroup &first = groups.front();
  unsigned capacity = first.usableThreads;
  if (!useHardwareThreads)
    capacity = std::max(1u, first.usableThreads /
                                std::max(1u, unsigned(first.threadsPerCore)));
  if (capacity >= threadCount)
    return std::nullopt;
  // With 2 groups and 8 workers, indexes 0 to 3 give group 0 and 4 to 7 give group 1.
  return unsigned(std::uint64_t(index) * groups.size() / threadCount);
}

} // namespace vexa
