// AArch64 CPU names and features from recorded MIDR_EL1 and HWCAP values
// (checked on every host), and from the running process where it is an
// AArch64 one.
#include "support/Aarch64Cpu.h"

#include "support/Host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace vexa;

namespace {

TEST(Aarch64Cpu, NamesFromTheMainIdRegister) {
  struct Case {
    std::uint64_t midr;
    const char *name;
  };
  const Case cases[] = {
      {0x410FD034, "cortex-a53"},  // qemu -cpu cortex-a53
      {0x410FD083, "cortex-a72"},  // qemu -cpu cortex-a72
      {0x413FD0C1, "neoverse-n1"}, // variant and revision do not matter
      {0x461F0010, "a64fx"},
      {0x410FD4F0, "neoverse-v2"},
      {0x000F0510, "generic"},     // qemu -cpu max: implementer 0
      {0x410FFFF0, "generic"},     // an Arm part the table does not know
      {0x00000000, "generic"},     // not readable
  };
  for (const Case &c : cases) {
    Aarch64CpuSnapshot snapshot;
    snapshot.hwcap = 0x8FB;
    snapshot.midr = c.midr;
    EXPECT_EQ(cpuNameFromAarch64(snapshot), c.name) << std::hex << c.midr;
  }
}

TEST(Aarch64Cpu, FeaturesFromTheHwcapWords) {
  // A Cortex-A53 with the crypto extension: fp, asimd, aes, pmull, sha1,
  // sha2, crc32, cpuid.
  CpuFeatureMap a53{{"sve", true}}; // a stale entry is overwritten
  ASSERT_TRUE(cpuFeaturesFromAarch64({0x8FB, 0, 0}, a53));
  for (const char *on : {"fp-armv8", "neon", "aes", "sha2", "crc"})
    EXPECT_TRUE(a53.at(on)) << on;
  for (const char *off : {"lse", "sve", "rdm", "dotprod", "pauth", "sve2", "bti", "mte"})
    EXPECT_FALSE(a53.at(off)) << off;

  // qemu's "max" CPU: everything it emulates, both words.
  CpuFeatureMap max;
  ASSERT_TRUE(cpuFeaturesFromAarch64({0xECFFFFFB, 0x7F877FFF, 0}, max));
  for (const char *on : {"lse", "rdm", "sve", "dotprod", "pauth", "sha3", "sm4", "flagm",
                         "sve2", "sve2-aes", "i8mm", "bf16", "rand", "bti", "mte"})
    EXPECT_TRUE(max.at(on)) << on;
  // Every name has its entry either way.
  EXPECT_EQ(a53.size(), max.size());

  // One of two bits is enough for a shared name (PMULL without AES).
  CpuFeatureMap pmull;
  ASSERT_TRUE(cpuFeaturesFromAarch64({0x13, 0, 0}, pmull));
  EXPECT_TRUE(pmull.at("aes"));
  EXPECT_FALSE(pmull.at("sha2"));
}

TEST(Aarch64Cpu, NoHwcapLeavesTheMapAlone) {
  CpuFeatureMap features{{"marker", true}};
  EXPECT_FALSE(cpuFeaturesFromAarch64({}, features));
  EXPECT_EQ(features.size(), 1u);
}

TEST(Aarch64Cpu, RunningProcess) {
  Aarch64CpuSnapshot snapshot = readHostAarch64Cpu();
#if defined(__aarch64__)
  // Floating point and Advanced SIMD are part of every AArch64 Linux.
  CpuFeatureMap features;
  ASSERT_TRUE(hostCpuFeatures(features));
  EXPECT_TRUE(features.at("fp-armv8"));
  EXPECT_TRUE(features.at("neon"));
  EXPECT_EQ(hostCpuName(), cpuNameFromAarch64(snapshot));
  if (snapshot.hwcap & aarch64HwcapCpuId) {
    EXPECT_NE(snapshot.midr, 0u);
  }
  // Set by a test entry that runs this binary on a chosen emulated core.
  if (const char *name = std::getenv("VEXA_EXPECT_CPU_NAME")) {
    EXPECT_EQ(hostCpuName(), name);
    if (const char *feature = std::getenv("VEXA_EXPECT_CPU_FEATURE_ABSENT")) {
      EXPECT_FALSE(features.at(feature)) << feature;
    }
  }
#else
  EXPECT_EQ(snapshot.hwcap, 0u);
  EXPECT_EQ(snapshot.midr, 0u);
#endif
}

} // namespace
