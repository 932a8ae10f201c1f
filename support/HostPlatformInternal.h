// The operating-system side of host detection: one implementation per OS in
// unix/Host.cpp and windows/Host.cpp. Callers cache the answers.
#pragma once

#include "support/Aarch64Cpu.h"
#include "support/Host.h"

#include <cstdint>
#include <vector>

namespace vexa::sys {

// The instruction set this build runs: it decides where the CPU's name and
// features come from (CPUID on x86, the auxiliary vector on AArch64).
enum class HostIsa { X86, Aarch64, Other };
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
inline constexpr HostIsa hostIsa = HostIsa::X86;
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr HostIsa hostIsa = HostIsa::Aarch64;
#else
inline constexpr HostIsa hostIsa = HostIsa::Other;
#endif

// The triple this build of the system targets, fixed when it is built.
const char *builtInHostTriple();

std::uint32_t queryPageSize();

// AT_HWCAP, AT_HWCAP2 and (when the system lets user code read it)
// MIDR_EL1 of the running process. Called on AArch64 hosts only.
Aarch64CpuSnapshot readAarch64Cpu();

// The processor groups the process may run on, with usable threads and
// affinity restricted to the process's affinity mask. Empty when the system
// cannot tell.
std::vector<ProcessorGroup> queryProcessorGroups();

} // namespace vexa::sys
