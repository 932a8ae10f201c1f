// Host detection: the portable part. The operating-system queries live in
// unix/Host.cpp and windows/Host.cpp; the CPUID derivations (x86) in
// CpuId.cpp, the auxiliary-vector ones (AArch64) in Aarch64Cpu.cpp.
#include "support/Host.h"

#include "support/CpuId.h"
#include "support/HostPlatformInternal.h"
#include "support/Triple.h"

namespace vexa {

std::string defaultTargetTriple() { return sys::builtInHostTriple(); }

std::string processTriple() {
  Triple triple(normalizeTriple(defaultTargetTriple()));
  // A process whose pointers are wider (or narrower) than the built-in
  // triple's runs the other variant of the architecture.
  if constexpr (sizeof(void *) == 8) {
    if (triple.isArch32Bit())
      triple = triple.with64BitArch();
  } else if constexpr (sizeof(void *) == 4) {
    if (triple.isArch64Bit())
      triple = triple.with32BitArch();
  }
  return triple.str();
}

namespace {
// The processor does not change while the process runs, and reading it is
// slow where a hypervisor traps each CPUID: read it once, on first use.
const CpuIdSnapshot &hostCpuId() {
  static const CpuIdSnapshot snapshot = readHostCpuId();
  return snapshot;
}
const Aarch64CpuSnapshot &hostAarch64Cpu() {
  static const Aarch64CpuSnapshot snapshot = readHostAarch64Cpu();
  return snapshot;
}
} // namespace

std::string hostCpuName() {
  if constexpr (sys::hostIsa == sys::HostIsa::Aarch64)
    return cpuNameFromAarch64(hostAarch64Cpu());
  else
    return cpuNameFromCpuId(hostCpuId());
}

bool hostCpuFeatures(CpuFeatureMap &features) {
  if constexpr (sys::hostIsa == sys::HostIsa::Aarch64)
    return cpuFeaturesFromAarch64(hostAarch64Cpu(), features);
  else
    return cpuFeaturesFromCpuId(hostCpuId(), features);
}

ValueOrError<std::uint32_t> pageSize() {
  // Function-local statics are initialised once, even under concurrent
  // first calls.
  static const std::uint32_t size = sys::queryPageSize();
  return size;
}

const std::vector<ProcessorGroup> &processorGroups() {
  static const std::vector<ProcessorGroup> groups = sys::queryProcessorGroups();
  return groups;
}

unsigned hardwareThreadCount() {
  unsigned count = 0;
  for (const ProcessorGroup &group : processorGroups())
    count += group.usableThreads;
  return count;
}

unsigned physicalCoreCount() {
  static const unsigned count = [] {
    unsigned cores = 0;
    for (const ProcessorGroup &group : processorGroups()) {
      unsigned perCore = group.threadsPerCore ? group.threadsPerCore : 1;
      // A process confined to fewer threads than one core runs still has
      // that core to run on.
      unsigned groupCores = group.usableThreads / perCore;
      if (groupCores == 0 && group.usableThreads > 0)
        groupCores = 1;
      cores += groupCores;
    }
    return cores;
  }();
  return count;
}

} // namespace vexa
