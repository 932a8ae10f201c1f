// CPU names and features derived from recorded CPUID leaves of processors we
// do not run on, and the running processor checked for consistency.
#include "support/CpuId.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace vexa;

namespace {

// Registers of one recorded processor; leaves left at zero were not
// reported (or reported nothing).
struct Recorded {
  // Must hold at least 12 characters, because vendorWord reads three words of four bytes from it.
  const char *vendor = "GenuineIntel";
  // Highest standard leaf the processor claims. Leaves above it still go into the snapshot, so a
  // test can lower this value alone and check that they are ignored.
  std::uint32_t maxLeaf = 0x16;
  std::uint32_t leaf1Eax = 0;
  std::uint32_t leaf1Ecx = 0;
  std::uint32_t leaf1Edx = 0;
  std::uint32_t leaf7Ebx = 0;
  std::uint32_t leaf7Ecx = 0;
  std::uint32_t leaf7Edx = 0;
  std::uint32_t leaf7s1Eax = 0;
  std::uint32_t ext1Ecx = 0;
  std::uint32_t ext1Edx = 0;
  // Mask of the register state the operating system saves. A feature bit alone is not enough for
  // AVX, AVX-512 or AMX; the matching state bits must be set here too.
  std::uint64_t xcr0 = 0;
};

// Takes the four characters at 4 * index as one register value. For GenuineIntel, index 0 gives
// Genu, 1 gives ineI and 2 gives ntel, so the index must stay below 3. The bytes keep their memory
// order, which on a little-endian host puts the first character in the low byte, as CPUID does.
std::uint32_t vendorWord(const char *vendor, unsigned index) {
  std::uint32_t word = 0;
  std::memcpy(&word, vendor + 4 * index, 4);
  return word;
}

// Each entry is leaf, subleaf, then EAX, EBX, ECX and EDX. The leaves are added even when
// r.maxLeaf excludes them, which leaves the range check to the code under test.
CpuIdSnapshot snapshotOf(const Recorded &r) {
  CpuIdSnapshot s;
  // CPUID spreads the vendor string over EBX, EDX and ECX in that order, so word 2 stands before
  // word 1 in this register list.
  s.leaves.push_back({0, 0, {r.maxLeaf, vendorWord(r.vendor, 0),
                             vendorWord(r.vendor, 2), vendorWord(r.vendor, 1)}});
  s.leaves.push_back({1, 0, {r.leaf1Eax, 0, r.leaf1Ecx, r.leaf1Edx}});
  s.leaves.push_back({7, 0, {0, r.leaf7Ebx, r.leaf7Ecx, r.leaf7Edx}});
  s.leaves.push_back({7, 1, {r.leaf7s1Eax, 0, 0, 0}});
  // EAX names the highest extended leaf. It has to be at least 0x80000001 for the next entry to
  // count.
  s.leaves.push_back({0x80000000, 0, {0x80000008, 0, 0, 0}});
  s.leaves.push_back({0x80000001, 0, {0, 0, r.ext1Ecx, r.ext1Edx}});
  s.xcr0 = r.xcr0;
  return s;
}

// Leaf 1 ECX of a processor with AVX whose operating system saves state
// (OSXSAVE, AVX, and the usual SSE family).
constexpr std::uint32_t skylakeLeaf1Ecx = 0x7FFAFBBF;
constexpr std::uint32_t skylakeLeaf1Edx = 0xBFEBFBFF;
// AVX2 (bit 5) is set while AVX-512 F (bit 16), CLWB (bit 24) and SHA (bit 29) are clear; the
// SkylakeClient expectations rely on this.
constexpr std::uint32_t skylakeLeaf7Ebx = 0x029C6FBF;
// Skylake server: AVX-512 F, DQ, CD, BW and VL, CLWB, CLFLUSHOPT.
constexpr std::uint32_t serverLeaf7Ebx = 0xD39FFFFB;
// A bit of leaf 7 ECX, subleaf 0.
constexpr std::uint32_t vnniBit = 1u << 11;
// A bit of EAX in subleaf 1 of leaf 7, which is why server() takes it as an argument of its own.
constexpr std::uint32_t bf16Bit = 1u << 5;
// The AVX mask 0x07 plus bits 5 to 7 (0xE0).
constexpr std::uint64_t avx512Saved = 0xE7;
constexpr std::uint64_t avxSaved = 0x07;
// A bit of EDX in extended leaf 0x80000001.
constexpr std::uint32_t longMode = 1u << 29;

// Everything but the signature is fixed, so rows that differ only in leaf1Eax test the model
// lookup. The saved-state mask 0x1F includes the AVX bits 1 and 2 but none of the AVX-512 bits 5
// to 7.
Recorded intel(std::uint32_t leaf1Eax) {
  Recorded r;
  r.leaf1Eax = leaf1Eax;
  r.leaf1Ecx = skylakeLeaf1Ecx;
  r.leaf1Edx = skylakeLeaf1Edx;
  r.leaf7Ebx = skylakeLeaf7Ebx;
  r.ext1Ecx = 0x121;
  r.ext1Edx = 0x2C100800;
  r.xcr0 = 0x1F;
  return r;
}

// The signature 0x00050657 is family 6, model 0x55, which several server processors share. The
// arguments tell them apart: VNNI in leaf 7 ECX, BF16 in subleaf 1, and whether the system saves
// AVX-512 state.
Recorded server(std::uint32_t leaf7Ecx, std::uint32_t leaf7s1Eax,
                std::uint64_t xcr0) {
  Recorded r = intel(0x00050657);
  r.leaf7Ebx = serverLeaf7Ebx;
  r.leaf7Ecx = leaf7Ecx;
  r.leaf7s1Eax = leaf7s1Eax;
  r.xcr0 = xcr0;
  return r;
}

// The default leaf 1 ECX has SSE3 (bit 0) set. Passing 0 instead takes it away, which is the
// difference between the k8-sse3 and k8 rows.
Recorded amd(std::uint32_t leaf1Eax, std::uint32_t leaf1Edx = skylakeLeaf1Edx,
             std::uint32_t leaf1Ecx = 0x7ED8320B) {
  Recorded r;
  r.vendor = "AuthenticAMD";
  r.maxLeaf = 0x10;
  r.leaf1Eax = leaf1Eax;
  r.leaf1Ecx = leaf1Ecx;
  r.leaf1Edx = leaf1Edx;
  r.leaf7Ebx = 0x219C91A9;
  r.ext1Ecx = 0x75C237FF;
  r.ext1Edx = 0x2FD3FBFF;
  r.xcr0 = avxSaved;
  return r;
}

// Leaf 7 and xcr0 stay zero and the vendor stays Intel, so the name can come only from the
// signature and the few bits passed in.
Recorded withLeaf1(std::uint32_t eax, std::uint32_t ecx, std::uint32_t edx,
                   std::uint32_t extEdx = 0) {
  Recorded r;
  r.leaf1Eax = eax;
  r.leaf1Ecx = ecx;
  r.leaf1Edx = edx;
  r.ext1Edx = extEdx;
  return r;
}

TEST(CpuIdName, RecordedProcessors) {
  struct Case {
    const char *what;
    Recorded recorded;
    const char *name;
  };
  Recorded unknownVendor = intel(0x000906EA);
  unknownVendor.vendor = "CentaurHauls";
  // Leaf 1 still holds a known signature, but a highest leaf of 0 puts it out of reach.
  Recorded noLeaves = intel(0x000906EA);
  noLeaves.maxLeaf = 0;
  Recorded futureIntel = server(vnniBit, 0, avx512Saved);
  futureIntel.leaf1Eax = 0x000F06F1; // family 6, model 0xFF
  Recorded futureIntelNoSave = futureIntel;
  futureIntelNoSave.xcr0 = avxSaved;
  // VNNI is still set in this copy, so VP2INTERSECT has to win over the cascadelake guess.
  Recorded tiger = futureIntel;
  tiger.leaf7Edx = 1u << 8;

  // In a signature, bits 4 to 7 are the low model digit, bits 8 to 11 the family, bits 16 to 19
  // the high model digit and bits 20 to 27 an amount added to family 15. So 0x000906EA is family
  // 6, model 0x9E, and 0x00870F10 is family 15 + 8 = 0x17, model 0x71. A known model keeps its
  // name when AVX-512 state is not saved, losing only the VNNI and BF16 refinement; an unknown
  // model drops to the best name its usable features allow.
  const Case cases[] = {
      {"family 6 model 0x9E", intel(0x000906EA), "skylake"},
      {"family 6 model 0x8E", intel(0x000806EA), "skylake"},
      {"family 6 model 0x3C", intel(0x000306C3), "haswell"},
      {"family 6 model 0x2A", intel(0x000206A7), "sandybridge"},
      {"family 6 model 0x97", intel(0x00090672), "alderlake"},
      {"family 6 model 0x0F", intel(0x000006F6), "core2"},
      {"family 6 model 0x55 with VNNI", server(vnniBit, 0, avx512Saved), "cascadelake"},
      {"family 6 model 0x55 with BF16", server(vnniBit, bf16Bit, avx512Saved), "cooperlake"},
      {"family 6 model 0x55 plain", server(0, 0, avx512Saved), "skylake-avx512"},
      {"family 6 model 0x55, AVX-512 not saved", server(vnniBit, bf16Bit, avxSaved), "skylake-avx512"},
      {"unknown model with VNNI", futureIntel, "cascadelake"},
      {"unknown model, AVX-512 not saved", futureIntelNoSave, "skylake"},
      {"unknown model with VP2INTERSECT", tiger, "tigerlake"},
      {"unknown model, nothing", withLeaf1(0x000F06F1, 0, 0), "pentiumpro"},
      {"unknown model, SSE2", withLeaf1(0x000F06F1, 0, 1u << 26), "pentium-m"},
      {"unknown model, SSSE3 and MOVBE", withLeaf1(0x000F06F1, (1u << 9) | (1u << 22), 0), "bonnell"},
      {"family 15 with long mode", withLeaf1(0x00000F41, 1, 0, longMode), "nocona"},
      {"family 15 with SSE3", withLeaf1(0x00000F41, 1, 0), "prescott"},
      {"family 15", withLeaf1(0x00000F29, 0, 0), "pentium4"},
      {"family 5 with MMX", withLeaf1(0x00000543, 0, 1u << 23), "pentium-mmx"},
      {"family 4", withLeaf1(0x00000480, 0, 0), "i486"},
      {"AMD family 0x17 model 0x71", amd(0x00870F10), "znver2"},
      {"AMD family 0x17 model 0x31", amd(0x00830F10), "znver2"},
      {"AMD family 0x17 model 0x08", amd(0x00800F82), "znver1"},
      {"AMD family 0x19", amd(0x00A20F10), "znver3"},
      {"AMD family 0x15 model 0x65", amd(0x00660F51), "bdver4"},
      {"AMD family 0x15 model 0x02", amd(0x00600F20), "bdver2"},
      {"AMD family 0x15 model 0x01", amd(0x00600F12), "bdver1"},
      {"AMD family 0x10", amd(0x00100F42), "amdfam10"},
      {"AMD family 15 with SSE3", amd(0x00020FB1), "k8-sse3"},
      {"AMD family 15", amd(0x00000F48, skylakeLeaf1Edx, 0), "k8"},
      {"AMD family 5 model 8", amd(0x00000580), "k6-2"},
      {"AMD family 0x18", amd(0x00900F00), "generic"},
      {"unknown vendor", unknownVendor, "generic"},
      {"no standard leaves", noLeaves, "generic"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(cpuNameFromCpuId(snapshotOf(c.recorded)), c.name) << c.what;
  // Without even a leaf 0 there is no vendor to go by.
  EXPECT_EQ(cpuNameFromCpuId(CpuIdSnapshot()), "generic");
}

TEST(CpuIdFeatures, SkylakeClient) {
  CpuFeatureMap features;
  ASSERT_TRUE(cpuFeaturesFromCpuId(snapshotOf(intel(0x000906EA)), features));
  struct Case {
    const char *name;
    bool present;
  };
  // The false entries matter as much as the true ones. The features xsaveopt and ptwrite are
  // reported in leaves 0xD and 0x14, which lie below maxLeaf but are not in the snapshot, so a
  // leaf that was not recorded has to read as "feature absent".
  const Case cases[] = {
      {"cx8", true},      {"cmov", true},     {"mmx", true},
      {"sse2", true},     {"sse4.2", true},   {"crc32", true},
      {"popcnt", true},   {"aes", true},      {"avx", true},
      {"fma", true},      {"f16c", true},     {"xsave", true},
      {"avx2", true},     {"bmi", true},      {"bmi2", true},
      {"adx", true},      {"rdseed", true},   {"clflushopt", true},
      {"sgx", true},      {"rtm", true},      {"64bit", true},
      {"lzcnt", true},    {"sahf", true},     {"prfchw", true},
      {"sha", false},     {"clwb", false},    {"avx512f", false},
      {"sse4a", false},   {"xop", false},     {"fma4", false},
      {"amx-tile", false}, {"widekl", false}, {"ptwrite", false},
      {"xsaveopt", false}, {"clzero", false},
  };
  for (const Case &c : cases) {
    // Looked up with find because operator[] would insert a missing name as false and hide that
    // the map lacks it.
    auto found = features.find(c.name);
    ASSERT_NE(found, features.end()) << c.name;
    EXPECT_EQ(found->second, c.present) << c.name;
  }
}

TEST(CpuIdFeatures, RegisterStateTheSystemDoesNotSaveIsUnusable) {
  // AVX-512 advertised by the processor, ZMM state not saved: every AVX-512
  // feature is off while AVX2 stays.
  CpuFeatureMap features;
  ASSERT_TRUE(cpuFeaturesFromCpuId(
      snapshotOf(server(vnniBit, bf16Bit, avxSaved)), features));
  for (const auto &[name, present] : features) {
    // True when the name starts with avx512: rfind limited to position 0 can match only there.
    if (name.rfind("avx512", 0) == 0) {
      EXPECT_FALSE(present) << name;
    }
  }
  // A missing name would be inserted as false by operator[], so these checks also fail if the
  // entry is not in the map.
  EXPECT_TRUE(features["avx2"]);
  EXPECT_TRUE(features["avx"]);

  CpuFeatureMap saved;
  ASSERT_TRUE(cpuFeaturesFromCpuId(
      snapshotOf(server(vnniBit, bf16Bit, avx512Saved)), saved));
  for (const char *name : {"avx512f", "avx512dq", "avx512cd", "avx512bw",
                           "avx512vl", "avx512vnni", "avx512bf16"})
    EXPECT_TRUE(saved[name]) << name;

  // AVX-512 state is three components (opmask, upper halves of ZMM0-15,
  // ZMM16-31, bits 5 to 7); any one of them missing from the mask leaves
  // every AVX-512 feature off, as does missing AVX state under them.
  const std::uint64_t partialMasks[] = {avxSaved | 0x20, avxSaved | 0x40,
                                        avxSaved | 0x80, avxSaved | 0x60,
                                        avxSaved | 0xC0, avxSaved | 0xA0,
                                        0xE1, 0xE3, 0xE5};
  for (std::uint64_t mask : partialMasks) {
    SCOPED_TRACE(::testing::Message() << "xcr0 0x" << std::hex << mask);
    CpuFeatureMap partial;
    ASSERT_TRUE(cpuFeaturesFromCpuId(
        snapshotOf(server(vnniBit, bf16Bit, mask)), partial));
    for (const auto &[name, present] : partial) {
      if (name.rfind("avx512", 0) == 0) {
        EXPECT_FALSE(present) << name;
      }
    }
    // AVX needs both SSE state (bit 1) and AVX state (bit 2). For 0x27 the masked value is 6 and
    // AVX stays on; for 0xE1, 0xE3 and 0xE5 it is 0, 2 and 4, so AVX goes off along with AVX-512.
    EXPECT_EQ(partial["avx"], (mask & 0x6) == 0x6);
  }

  // Without OSXSAVE the mask is never consulted: no AVX at all.
  Recorded noOsSave = server(vnniBit, 0, avx512Saved);
  // Clears OSXSAVE (bit 27) but keeps xcr0 at 0xE7, so AVX would show as present if the mask were
  // still read.
  noOsSave.leaf1Ecx &= ~(1u << 27);
  CpuFeatureMap none;
  ASSERT_TRUE(cpuFeaturesFromCpuId(snapshotOf(noOsSave), none));
  for (const char *name : {"avx", "avx2", "fma", "f16c", "xsave", "avx512f"})
    EXPECT_FALSE(none[name]) << name;
  EXPECT_TRUE(none["sse4.2"]);

  // AMX needs its tile state saved.
  Recorded amx = server(0, 0, avx512Saved | 0x60000);
  // Bit 24 is the AMX tile feature and bit 25 its 8-bit integer part. The 0x60000 in the mask
  // above is bits 17 and 18, the tile configuration and tile data.
  amx.leaf7Edx = (1u << 22) | (1u << 24) | (1u << 25);
  CpuFeatureMap tiles;
  ASSERT_TRUE(cpuFeaturesFromCpuId(snapshotOf(amx), tiles));
  EXPECT_TRUE(tiles["amx-tile"]);
  EXPECT_TRUE(tiles["amx-int8"]);
  // Only the saved state changes; the processor still advertises AMX.
  amx.xcr0 = avx512Saved;
  CpuFeatureMap noTiles;
  ASSERT_TRUE(cpuFeaturesFromCpuId(snapshotOf(amx), noTiles));
  EXPECT_FALSE(noTiles["amx-tile"]);
}

TEST(CpuIdFeatures, LeavesAboveTheHighestReportedAreIgnored) {
  Recorded r = intel(0x000906EA);
  r.maxLeaf = 1; // leaf 7 recorded, but the processor says it has none
  CpuFeatureMap features;
  ASSERT_TRUE(cpuFeaturesFromCpuId(snapshotOf(r), features));
  EXPECT_FALSE(features["avx2"]);
  EXPECT_FALSE(features["bmi"]);
  EXPECT_TRUE(features["sse4.2"]);
  // The name guess must not use them either.
  r.leaf1Eax = 0x000F06F1;
  // Model 0xFF is unknown, so the features decide. Leaf 1 still shows AVX, but AVX2 sits in the
  // excluded leaf 7, so the guess stops at the AVX generation.
  EXPECT_EQ(cpuNameFromCpuId(snapshotOf(r)), "sandybridge");

  // Extended leaves count only when 0x80000000 reports them.
  CpuIdSnapshot s = snapshotOf(intel(0x000906EA));
  // Makes 0x80000000 the highest extended leaf, so the recorded 0x80000001 with its long mode and
  // LZCNT bits no longer counts. The loop needs a reference to change the snapshot itself.
  for (CpuIdLeaf &leaf : s.leaves)
    if (leaf.leaf == 0x80000000)
      leaf.registers.eax = 0x80000000;
  CpuFeatureMap noExtended;
  ASSERT_TRUE(cpuFeaturesFromCpuId(s, noExtended));
  EXPECT_FALSE(noExtended["64bit"]);
  EXPECT_FALSE(noExtended["lzcnt"]);
}

TEST(CpuIdFeatures, NoLeafOneLeavesTheMapUntouched) {
  Recorded r = intel(0x000906EA);
  r.maxLeaf = 0;
  // The marker shows whether a failed call clears or replaces the caller's map.
  CpuFeatureMap features{{"marker", true}};
  EXPECT_FALSE(cpuFeaturesFromCpuId(snapshotOf(r), features));
  EXPECT_EQ(features.size(), 1u);
  EXPECT_FALSE(cpuFeaturesFromCpuId(CpuIdSnapshot(), features));
}

// CPUID answers for the running process come from x86 processors only
// (AArch64 hosts describe themselves through the auxiliary vector).
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
TEST(CpuIdHost, ConsistentWithItsOwnLeaves) {
  CpuIdSnapshot host = readHostCpuId();
  CpuFeatureMap features;
  bool haveFeatures = hostCpuFeatures(features);
  CpuFeatureMap derived;
  // The result is compared before any skip, so a host without features must also fail in the
  // derivation, and both maps must then still be equal.
  EXPECT_EQ(haveFeatures, cpuFeaturesFromCpuId(host, derived));
  EXPECT_EQ(features, derived);
  EXPECT_EQ(hostCpuName(), cpuNameFromCpuId(host));
  if (!haveFeatures)
    GTEST_SKIP() << "no CPUID on this processor";
  EXPECT_EQ(features["crc32"], features["sse4.2"]);
  // Every x86-64 processor has these (and a 32-bit process may run on one
  // that is not an x86-64).
  EXPECT_TRUE(features["sse2"]);
  EXPECT_TRUE(features["cx8"]);
  // Only a 64-bit process proves that the processor has long mode.
  if (sizeof(void *) == 8) {
    EXPECT_TRUE(features["64bit"]);
  }
  if (features["avx2"]) {
    EXPECT_TRUE(features["avx"]);
  }
  if (features["avx512f"]) {
    EXPECT_TRUE(features["avx2"]);
  }
  EXPECT_FALSE(hostCpuName().empty());
}

TEST(CpuIdHost, ConcurrentCallsAgree) {
  // Taken on one thread first, as the answer the others are compared with.
  std::string name = hostCpuName();
  CpuFeatureMap features;
  (void)hostCpuFeatures(features);
  std::vector<std::thread> threads;
  // Elements are int and not bool because vector<bool> packs its elements into shared words, and
  // threads writing neighbouring ones would race.
  std::vector<int> agreed(8, 0);
  for (unsigned t = 0; t < agreed.size(); ++t)
    threads.emplace_back([&, t] {
      bool same = true;
      for (int i = 0; i < 20; ++i) {
        CpuFeatureMap mine;
        (void)hostCpuFeatures(mine);
        same = same && mine == features && hostCpuName() == name;
      }
      agreed[t] = same;
    });
  // The joins must come before agreed is read; they make the threads' writes visible here.
  for (std::thread &thread : threads)
    thread.join();
  for (int same : agreed)
    EXPECT_TRUE(same);
}
#endif

} // namespace
