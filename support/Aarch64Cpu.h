// The AArch64 host's CPU as data.
//
// AArch64 has no identification instruction for user code like x86's CPUID.
// Linux publishes the optional features in the auxiliary vector (AT_HWCAP,
// AT_HWCAP2: one bit per feature the kernel found and lets user code use),
// and when AT_HWCAP has HWCAP_CPUID it emulates reads of the main ID
// register (MIDR_EL1: implementer and part number, which name the core). An
// Aarch64CpuSnapshot holds those values: read from the running process by
// readHostAarch64Cpu, or written by hand from a recorded machine, which is
// how the derivations are tested everywhere.
#pragma once

#include "support/Host.h"

#include <cstdint>
#include <string>

namespace vexa {

struct Aarch64CpuSnapshot {
  std::uint64_t hwcap = 0;
  std::uint64_t hwcap2 = 0;
  // MIDR_EL1, or 0 when user code may not read it.
  std::uint64_t midr = 0;
};

// HWCAP_CPUID: the kernel emulates reads of the ID registers.
constexpr std::uint64_t aarch64HwcapCpuId = std::uint64_t(1) << 11;

// The values of the running process on an AArch64 host; zeros elsewhere.
Aarch64CpuSnapshot readHostAarch64Cpu();

// The core's name ("cortex-a72", "neoverse-n1") from MIDR_EL1's implementer
// and part number; "generic" for cores the table does not know or without
// MIDR_EL1.
std::string cpuNameFromAarch64(const Aarch64CpuSnapshot &snapshot);
// Sets every known feature name from the two HWCAP words; false (map
// untouched) when AT_HWCAP is 0, which no AArch64 Linux reports (it always
// has floating point and Advanced SIMD).
bool cpuFeaturesFromAarch64(const Aarch64CpuSnapshot &snapshot,
                            CpuFeatureMap &features);

} // namespace vexa
