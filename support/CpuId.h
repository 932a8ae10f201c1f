// CPUID leaves as data.
//
// The CPU name and feature set of an x86 processor are a pure function of a
// handful of CPUID leaves and the operating system's save-state mask (XCR0).
// A CpuIdSnapshot holds exactly those values: read from the running
// processor by readHostCpuId, or written by hand from a recorded processor,
// which is how the derivations are tested for machines we do not run on.
#pragma once

#include "support/Host.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vexa {

struct CpuIdRegisters {
  std::uint32_t eax = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
};

struct CpuIdLeaf {
  std::uint32_t leaf = 0;
  std::uint32_t subleaf = 0;
  CpuIdRegisters registers;
};

struct CpuIdSnapshot {
  // Leaves that were not recorded read as all zeros. Leaf 0 and leaf
  // 0x80000000 carry the highest standard and extended leaf numbers; leaves
  // above those are never consulted, whatever was recorded for them.
  std::vector<CpuIdLeaf> leaves;
  // The extended control register 0; only meaningful when leaf 1 reports
  // operating-system save support (ECX bit 27).
  std::uint64_t xcr0 = 0;

  CpuIdRegisters query(std::uint32_t leaf, std::uint32_t subleaf = 0) const;
};

// The leaves the derivations below use, from the running processor. Empty
// on processors without CPUID.
CpuIdSnapshot readHostCpuId();

// "generic" for unknown vendors or processors.
std::string cpuNameFromCpuId(const CpuIdSnapshot &snapshot);
// Sets every known feature name; false (map untouched) without leaf 1.
bool cpuFeaturesFromCpuId(const CpuIdSnapshot &snapshot,
                          CpuFeatureMap &features);

} // namespace vexa
