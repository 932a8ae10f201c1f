// Facts about the machine the process runs on: its target triple, the CPU
// model and optional instruction-set features (from CPUID on x86, from the
// auxiliary vector and MIDR_EL1 on AArch64), the page size and the
// processors the process may use.
//
// The page size, the processor groups and the physical core count are
// computed once per process, on first use, under thread-safe one-time
// initialisation. The CPU answers keep no state.
#pragma once

#include "support/Error.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vexa {

// Feature name ("avx2", "sse4.2", ...) -> present.
using CpuFeatureMap = std::map<std::string, bool, std::less<>>;

// The triple the system was built for, unchanged.
std::string defaultTargetTriple();
// The built-in triple, normalized, with its architecture widened (or
// narrowed) to the process's pointer width.
std::string processTriple();
// A CPU name code generators understand ("skylake", "znver2"), or "generic".
std::string hostCpuName();
// Fills every known feature name with true or false. False, with the map
// untouched, when the processor reports no leaf 1.
bool hostCpuFeatures(CpuFeatureMap &features);

// Virtual-memory page size of the host; never fails on supported systems.
ValueOrError<std::uint32_t> pageSize();

struct ProcessorGroup {
  std::uint32_t index = 0;          // position in the list
  std::uint32_t allThreads = 0;     // the group's maximum processor count
  std::uint32_t usableThreads = 0;  // processors this process may run on
  std::uint32_t threadsPerCore = 1; // hardware threads per physical core
  std::uint64_t affinity = 0;       // mask of usable processors
};

// The processor groups the process may run on (one on Linux).
const std::vector<ProcessorGroup> &processorGroups();
// Sum of the groups' usable threads.
unsigned hardwareThreadCount();
// Sum over the groups of usable threads / threads per core.
unsigned physicalCoreCount();

} // namespace vexa
