// AArch64 CPU names and features from MIDR_EL1 and the HWCAP words. The bit
// numbers are the Linux kernel's user-space ABI (asm/hwcap.h); the names are
// the feature and core names code generators use.
#include "support/Aarch64Cpu.h"

#include "support/HostPlatformInternal.h"

#include <string_view>

namespace vexa {

namespace {

struct HwcapFeature {
  unsigned word; // 1: AT_HWCAP, 2: AT_HWCAP2
  unsigned bit;
  std::string_view name;
};

// Several bits may feed one name: the name is true when any of its bits
// is (PMULL comes with AES, SHA1 with SHA2, ASIMDHP with FPHP, and so on).
constexpr HwcapFeature hwcapFeatures[] = {
    {1, 0, "fp-armv8"},
    {1, 1, "neon"},
    {1, 3, "aes"},
    {1, 4, "aes"}, // PMULL
    {1, 5, "sha2"}, // SHA1
    {1, 6, "sha2"},
    {1, 7, "crc"},
    {1, 8, "lse"},
    {1, 9, "fullfp16"},
    {1, 10, "fullfp16"}, // ASIMDHP
    {1, 12, "rdm"},
    {1, 13, "jsconv"},
    {1, 14, "complxnum"},
    {1, 15, "rcpc"},
    {1, 16, "ccpp"},
    {1, 17, "sha3"},
    {1, 18, "sm4"}, // SM3
    {1, 19, "sm4"},
    {1, 20, "dotprod"},
    {1, 21, "sha3"}, // SHA512
    {1, 22, "sve"},
    {1, 23, "fp16fml"},
    {1, 24, "dit"},
    {1, 26, "rcpc-immo"},
    {1, 27, "flagm"},
    {1, 28, "ssbs"},
    {1, 29, "sb"},
    {1, 30, "pauth"}, // PACA
    {1, 31, "pauth"}, // PACG
    {2, 0, "ccdp"},
    {2, 1, "sve2"},
    {2, 2, "sve2-aes"},
    {2, 3, "sve2-aes"}, // SVEPMULL
    {2, 4, "sve2-bitperm"},
    {2, 5, "sve2-sha3"},
    {2, 6, "sve2-sm4"},
    {2, 7, "altnzcv"},
    {2, 8, "fptoint"},
    {2, 9, "i8mm"}, // SVEI8MM
    {2, 10, "f32mm"},
    {2, 11, "f64mm"},
    {2, 13, "i8mm"},
    {2, 14, "bf16"},
    {2, 16, "rand"},
    {2, 17, "bti"},
    {2, 18, "mte"},
};

struct CoreName {
  std::uint32_t implementer;
  std::uint32_t part;
  std::string_view name;
};

constexpr CoreName coreNames[] = {
    // Arm
    {0x41, 0xD02, "cortex-a34"},
    {0x41, 0xD03, "cortex-a53"},
    {0x41, 0xD04, "cortex-a35"},
    {0x41, 0xD05, "cortex-a55"},
    {0x41, 0xD06, "cortex-a65"},
    {0x41, 0xD07, "cortex-a57"},
    {0x41, 0xD08, "cortex-a72"},
    {0x41, 0xD09, "cortex-a73"},
    {0x41, 0xD0A, "cortex-a75"},
    {0x41, 0xD0B, "cortex-a76"},
    {0x41, 0xD0C, "neoverse-n1"},
    {0x41, 0xD0D, "cortex-a77"},
    {0x41, 0xD0E, "cortex-a76ae"},
    {0x41, 0xD40, "neoverse-v1"},
    {0x41, 0xD41, "cortex-a78"},
    {0x41, 0xD44, "cortex-x1"},
    {0x41, 0xD46, "cortex-a510"},
    {0x41, 0xD47, "cortex-a710"},
    {0x41, 0xD48, "cortex-x2"},
    {0x41, 0xD49, "neoverse-n2"},
    {0x41, 0xD4A, "neoverse-e1"},
    {0x41, 0xD4B, "cortex-a78c"},
    {0x41, 0xD4F, "neoverse-v2"},
    // Broadcom, Cavium, Fujitsu, Qualcomm, Ampere
    {0x42, 0x516, "thunderx2t99"},
    {0x43, 0x0A1, "thunderx"},
    {0x43, 0x0AF, "thunderx2t99"},
    {0x43, 0x0B2, "octeontx2"},
    {0x46, 0x001, "a64fx"},
    {0x48, 0xD01, "tsv110"},
    {0x51, 0xC00, "falkor"},
    {0x51, 0xC01, "saphira"},
    {0xC0, 0xAC3, "ampere1"},
};

} // namespace

Aarch64CpuSnapshot readHostAarch64Cpu() {
  if constexpr (sys::hostIsa == sys::HostIsa::Aarch64)
    return sys::readAarch64Cpu();
  else
    return {};
}

std::string cpuNameFromAarch64(const Aarch64CpuSnapshot &snapshot) {
  std::uint32_t implementer = std::uint32_t(snapshot.midr >> 24) & 0xFF;
  std::uint32_t part = std::uint32_t(snapshot.midr >> 4) & 0xFFF;
  if (snapshot.midr != 0)
    for (const CoreName &core : coreNames)
      if (core.implementer == implementer && core.part == part)
        return std::string(core.name);
  return "generic";
}

bool cpuFeaturesFromAarch64(const Aarch64CpuSnapshot &snapshot,
                            CpuFeatureMap &features) {
  if (snapshot.hwcap == 0)
    return false;
  for (const HwcapFeature &feature : hwcapFeatures)
    features[std::string(feature.name)] = false;
  for (const HwcapFeature &feature : hwcapFeatures) {
    std::uint64_t word = feature.word == 1 ? snapshot.hwcap : snapshot.hwcap2;
    if ((word >> feature.bit) & 1)
      features[std::string(feature.name)] = true;
  }
  return true;
}

} // namespace vexa
