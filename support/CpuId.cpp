// CPU name and features from CPUID.
//
// Which leaf and bit means which feature, and which features need register
// state the operating system must save on a context switch (AVX, AVX-512,
// AMX), is one table. A processor may advertise AVX-512 while the operating
// system does not save the ZMM registers; such a feature is then unusable
// and reported absent. Names for Intel family 6 come from a model table and,
// for models newer than the table, from the features.
#include "support/CpuId.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <string_view>

namespace vexa {

namespace {

// Turns recorded CPUID register values into a processor name and a map of feature flags.
// readHostCpuId runs the CPUID instruction and stores the raw leaves with the XCR0 mask in a
// snapshot; cpuNameFromCpuId and cpuFeaturesFromCpuId then work from a snapshot alone, so a stored
// one gives the same answers on another machine. Both begin with basicsOf, which works out the
// leaf limits, vendor, family, model and the register state the operating system saves. The
// feature path walks featureTable row by row, while the name path gathers NameFeatures and hands
// them to the vendor's own naming function.
constexpr std::uint32_t extendedBase = 0x80000000u;

// `bit` must be below 32, since a wider shift of a 32-bit value is undefined.
bool bitSet(std::uint32_t value, unsigned bit) { return (value >> bit) & 1u; }

enum class Register : std::uint8_t { A, B, C, D };

std::uint32_t pick(const CpuIdRegisters &registers, Register which) {
  switch (which) {
  case Register::A:
    return registers.eax;
  case Register::B:
    return registers.ebx;
  case Register::C:
    return registers.ecx;
  case Register::D:
    return registers.edx;
  }
  // Reached only if `which` holds a value outside the enumerators; as zero has no bits set, a
  // feature looked up this way reads as absent.
  return 0;
}

// Register state the operating system must save for a feature to be usable.
enum class Needs : std::uint8_t { Nothing, AvxState, Avx512State, AmxState, Leaf7 };

// One row says where a feature's bit lives (leaf, subleaf, register, bit) and, separately, what
// else must hold before a set bit counts. featureValue combines the two.
struct FeatureBit {
  std::uint32_t leaf;
  std::uint32_t subleaf;
  Register reg;
  std::uint8_t bit;
  std::string_view name;
  Needs needs;
};

using R = Register;
using N = Needs;

// Rows are independent, so their order does not affect the result, and two names may share a bit,
// as "sse4.2" and "crc32" do. A row can only be true if readHostCpuId records its leaf and
// subleaf: a row using a new pair needs that pair added there too. "avx" has no row because
// cpuFeaturesFromCpuId sets it from avxSaved.
constexpr FeatureBit featureTable[] = {
    {1, 0, R::D, 8, "cx8", N::Nothing},
    {1, 0, R::D, 15, "cmov", N::Nothing},
    {1, 0, R::D, 23, "mmx", N::Nothing},
    {1, 0, R::D, 24, "fxsr", N::Nothing},
    {1, 0, R::D, 25, "sse", N::Nothing},
    {1, 0, R::D, 26, "sse2", N::Nothing},
    {1, 0, R::C, 0, "sse3", N::Nothing},
    {1, 0, R::C, 1, "pclmul", N::Nothing},
    {1, 0, R::C, 9, "ssse3", N::Nothing},
    {1, 0, R::C, 13, "cx16", N::Nothing},
    {1, 0, R::C, 19, "sse4.1", N::Nothing},
    {1, 0, R::C, 20, "sse4.2", N::Nothing},
    {1, 0, R::C, 20, "crc32", N::Nothing},
    {1, 0, R::C, 22, "movbe", N::Nothing},
    {1, 0, R::C, 23, "popcnt", N::Nothing},
    {1, 0, R::C, 25, "aes", N::Nothing},
    {1, 0, R::C, 30, "rdrnd", N::Nothing},
    {1, 0, R::C, 12, "fma", N::AvxState},
    {1, 0, R::C, 26, "xsave", N::AvxState},
    {1, 0, R::C, 29, "f16c", N::AvxState},
    {0x80000001, 0, R::C, 0, "sahf", N::Nothing},
    {0x80000001, 0, R::C, 5, "lzcnt", N::Nothing},
    {0x80000001, 0, R::C, 6, "sse4a", N::Nothing},
    {0x80000001, 0, R::C, 8, "prfchw", N::Nothing},
    {0x80000001, 0, R::C, 11, "xop", N::AvxState},
    {0x80000001, 0, R::C, 15, "lwp", N::Nothing},
    {0x80000001, 0, R::C, 16, "fma4", N::AvxState},
    {0x80000001, 0, R::C, 21, "tbm", N::Nothing},
    {0x80000001, 0, R::C, 29, "mwaitx", N::Nothing},
    {0x80000001, 0, R::D, 29, "64bit", N::Nothing},
    {0x80000008, 0, R::B, 0, "clzero", N::Nothing},
    {0x80000008, 0, R::B, 9, "wbnoinvd", N::Nothing},
    {7, 0, R::B, 0, "fsgsbase", N::Nothing},
    {7, 0, R::B, 2, "sgx", N::Nothing},
    {7, 0, R::B, 3, "bmi", N::Nothing},
    {7, 0, R::B, 5, "avx2", N::AvxState},
    {7, 0, R::B, 8, "bmi2", N::Nothing},
    {7, 0, R::B, 10, "invpcid", N::Nothing},
    {7, 0, R::B, 11, "rtm", N::Nothing},
    {7, 0, R::B, 16, "avx512f", N::Avx512State},
    {7, 0, R::B, 17, "avx512dq", N::Avx512State},
    {7, 0, R::B, 18, "rdseed", N::Nothing},
    {7, 0, R::B, 19, "adx", N::Nothing},
    {7, 0, R::B, 21, "avx512ifma", N::Avx512State},
    {7, 0, R::B, 23, "clflushopt", N::Nothing},
    {7, 0, R::B, 24, "clwb", N::Nothing},
    {7, 0, R::B, 26, "avx512pf", N::Avx512State},
    {7, 0, R::B, 27, "avx512er", N::Avx512State},
    {7, 0, R::B, 28, "avx512cd", N::Avx512State},
    {7, 0, R::B, 29, "sha", N::Nothing},
    {7, 0, R::B, 30, "avx512bw", N::Avx512State},
    {7, 0, R::B, 31, "avx512vl", N::Avx512State},
    {7, 0, R::C, 0, "prefetchwt1", N::Nothing},
    {7, 0, R::C, 1, "avx512vbmi", N::Avx512State},
    {7, 0, R::C, 4, "pku", N::Nothing},
    {7, 0, R::C, 5, "waitpkg", N::Nothing},
    {7, 0, R::C, 6, "avx512vbmi2", N::Avx512State},
    {7, 0, R::C, 7, "shstk", N::Nothing},
    {7, 0, R::C, 8, "gfni", N::Nothing},
    {7, 0, R::C, 9, "vaes", N::AvxState},
    {7, 0, R::C, 10, "vpclmulqdq", N::AvxState},
    {7, 0, R::C, 11, "avx512vnni", N::Avx512State},
    {7, 0, R::C, 12, "avx512bitalg", N::Avx512State},
    {7, 0, R::C, 14, "avx512vpopcntdq", N::Avx512State},
    {7, 0, R::C, 22, "rdpid", N::Nothing},
    {7, 0, R::C, 23, "kl", N::Nothing},
    {7, 0, R::C, 25, "cldemote", N::Nothing},
    {7, 0, R::C, 27, "movdiri", N::Nothing},
    {7, 0, R::C, 28, "movdir64b", N::Nothing},
    {7, 0, R::C, 29, "enqcmd", N::Nothing},
    {7, 0, R::D, 5, "uintr", N::Nothing},
    {7, 0, R::D, 8, "avx512vp2intersect", N::Avx512State},
    {7, 0, R::D, 14, "serialize", N::Nothing},
    {7, 0, R::D, 16, "tsxldtrk", N::Nothing},
    {7, 0, R::D, 18, "pconfig", N::Nothing},
    {7, 0, R::D, 22, "amx-bf16", N::AmxState},
    {7, 0, R::D, 23, "avx512fp16", N::Avx512State},
    {7, 0, R::D, 24, "amx-tile", N::AmxState},
    {7, 0, R::D, 25, "amx-int8", N::AmxState},
    {7, 1, R::A, 4, "avxvnni", N::AvxState},
    {7, 1, R::A, 5, "avx512bf16", N::Avx512State},
    {7, 1, R::A, 22, "hreset", N::Nothing},
    {0xD, 1, R::A, 0, "xsaveopt", N::AvxState},
    {0xD, 1, R::A, 1, "xsavec", N::AvxState},
    {0xD, 1, R::A, 3, "xsaves", N::AvxState},
    {0x14, 0, R::B, 4, "ptwrite", N::Nothing},
    {0x19, 0, R::B, 2, "widekl", N::Leaf7},
};

// The facts every derivation starts from.
struct CpuBasics {
  std::uint32_t maxLeaf = 0;
  // Zero when the processor reports no extended leaves, which makes available() refuse every leaf
  // from extendedBase up.
  std::uint32_t maxExtendedLeaf = 0;
  std::string vendor;
  unsigned family = 0;
  unsigned model = 0;
  // These three combine what the operating system enabled with, for the AVX pair, the processor's
  // own AVX bit. They stay false when leaf 1 cannot be read.
  bool avxSaved = false;
  bool avx512Saved = false;
  bool amxSaved = false;

  // Basic and extended leaves are numbered in separate ranges, each with its own limit. With
  // maxLeaf 0x16, leaf 0x14 is available and 0x19 is not, whatever the extended limit says.
  bool available(std::uint32_t leaf) const {
    if (leaf >= extendedBase)
      return maxExtendedLeaf >= leaf;
    return leaf <= maxLeaf;
  }
};

// Appends the four bytes lowest first, the order in which CPUID packs text: 0x756E6547 gives
// "Genu".
void appendRegister(std::string &text, std::uint32_t value) {
  for (unsigned i = 0; i < 4; ++i)
    text += char((value >> (8 * i)) & 0xFF);
}

CpuBasics basicsOf(const CpuIdSnapshot &snapshot) {
  CpuBasics basics;
  CpuIdRegisters leaf0 = snapshot.query(0);
  basics.maxLeaf = leaf0.eax;
  appendRegister(basics.vendor, leaf0.ebx);
  // The vendor text runs through EBX, EDX, ECX, not in alphabetical order: "Genu", "ineI", "ntel".
  // Another order would match neither vendor string in cpuNameFromCpuId.
  appendRegister(basics.vendor, leaf0.edx);
  appendRegister(basics.vendor, leaf0.ecx);
  std::uint32_t maxExtended = snapshot.query(extendedBase).eax;
  // A processor without extended leaves may answer this query with some unrelated number. Anything
  // below extendedBase is therefore treated as no extended leaves.
  basics.maxExtendedLeaf = maxExtended >= extendedBase ? maxExtended : 0;
  // Without leaf 1 there is no family, model or saved state to derive, so the defaults stand; both
  // public functions check maxLeaf for this case.
  if (basics.maxLeaf < 1)
    return basics;

  CpuIdRegisters leaf1 = snapshot.query(1);
  // EAX of leaf 1 holds the base model in bits 4-7, the base family in 8-11, the extended model in
  // 16-19 and the extended family in 20-27. For 0x000906EA the family is 6 and the model is 0xE +
  // 0x90 = 0x9E, which the Intel table names "skylake".
  basics.family = (leaf1.eax >> 8) & 0xF;
  basics.model = (leaf1.eax >> 4) & 0xF;
  if (basics.family == 6 || basics.family == 0xF)
    basics.model += ((leaf1.eax >> 16) & 0xF) << 4;
  // This has to follow the model step, which tests the base family for 0xF. For 0x00870F10 the
  // model becomes 0x1 + 0x70 = 0x71 first, and then the family becomes 15 + 8 = 23.
  if (basics.family == 0xF)
    basics.family += (leaf1.eax >> 20) & 0xFF;

  bool osSaves = bitSet(leaf1.ecx, 27);
  // XCR0 means something only when the operating system has enabled XSAVE (ECX bit 27), so without
  // that bit the mask counts as empty.
  std::uint64_t mask = osSaves ? snapshot.xcr0 : 0;
  // Bits 1 and 2 of XCR0 cover the XMM and upper YMM state, and both must be on. AVX-512
  // additionally needs bits 5 to 7 (mask registers and the two ZMM parts), AMX bits 17 and 18. A
  // mask of 0x7 thus gives AVX without AVX-512, and 0xE7 gives both.
  basics.avxSaved = osSaves && bitSet(leaf1.ecx, 28) && ((mask & 0x6) == 0x6);
  basics.avx512Saved = basics.avxSaved && ((mask & 0xE0) == 0xE0);
  basics.amxSaved = osSaves && ((mask & 0x60000) == 0x60000);
  return basics;
}

bool requirementMet(const CpuBasics &basics, Needs needs) {
  switch (needs) {
  case Needs::Nothing:
    return true;
  case Needs::AvxState:
    return basics.avxSaved;
  case Needs::Avx512State:
    return basics.avx512Saved;
  case Needs::AmxState:
    return basics.amxSaved;
  // The one requirement that concerns another leaf instead of saved state: the row's own leaf may
  // exist, yet the feature counts only if leaf 7 does as well.
  case Needs::Leaf7:
    return basics.available(7);
  }
  return false;
}

// The leaf limit and the requirement are checked before the bit is read. An "avx512f" bit that is
// set therefore still yields false when XCR0 lacks the ZMM bits.
bool featureValue(const CpuIdSnapshot &snapshot, const CpuBasics &basics,
                  const FeatureBit &feature) {
  if (!basics.available(feature.leaf) || !requirementMet(basics, feature.needs))
    return false;
  return bitSet(pick(snapshot.query(feature.leaf, feature.subleaf), feature.reg),
                feature.bit);
}

// The smaller feature set the name guesses use. AVX-512 members count only
// when the operating system saves their state.
struct NameFeatures {
  // Everything starts false, so when nameFeaturesOf skips a leaf the processor does not have, the
  // features from that leaf simply count as absent.
  bool cmov = false, mmx = false, sse = false, sse2 = false, sse3 = false;
  bool pclmul = false, ssse3 = false, fma = false, sse41 = false;
  bool sse42 = false, popcnt = false, aes = false, movbe = false;
  bool avx = false, bmi = false, avx2 = false, bmi2 = false, adx = false;
  bool clflushopt = false, sha = false;
  bool avx512f = false, avx512dq = false, avx512ifma = false;
  bool avx512pf = false, avx512er = false, avx512cd = false;
  bool avx512bw = false, avx512vl = false, avx512vbmi = false;
  bool avx512vbmi2 = false, avx512vnni = false, avx512vpopcntdq = false;
  bool avx5124vnniw = false, avx5124fmaps = false, avx512vp2intersect = false;
  bool avx512bf16 = false;
  bool sse4a = false, xop = false, fma4 = false, is64Bit = false;
};

NameFeatures nameFeaturesOf(const CpuIdSnapshot &snapshot,
                            const CpuBasics &basics) {
  NameFeatures f;
  // Leaf 1 is read without an availability check because cpuNameFromCpuId has already returned
  // when maxLeaf is 0.
  CpuIdRegisters leaf1 = snapshot.query(1);
  f.cmov = bitSet(leaf1.edx, 15);
  f.mmx = bitSet(leaf1.edx, 23);
  f.sse = bitSet(leaf1.edx, 25);
  f.sse2 = bitSet(leaf1.edx, 26);
  f.sse3 = bitSet(leaf1.ecx, 0);
  f.pclmul = bitSet(leaf1.ecx, 1);
  f.ssse3 = bitSet(leaf1.ecx, 9);
  f.fma = bitSet(leaf1.ecx, 12);
  f.sse41 = bitSet(leaf1.ecx, 19);
  f.sse42 = bitSet(leaf1.ecx, 20);
  f.popcnt = bitSet(leaf1.ecx, 23);
  f.aes = bitSet(leaf1.ecx, 25);
  f.movbe = bitSet(leaf1.ecx, 22);
  // avxSaved already includes the processor's AVX bit, so no separate test of ECX bit 28 is
  // needed.
  f.avx = basics.avxSaved;

  if (basics.available(7)) {
    CpuIdRegisters leaf7 = snapshot.query(7, 0);
    // Put in front of each AVX-512 bit below, so that a guessed name does not promise registers
    // the operating system fails to preserve.
    bool z = basics.avx512Saved;
    f.bmi = bitSet(leaf7.ebx, 3);
    f.avx2 = bitSet(leaf7.ebx, 5) && basics.avxSaved;
    f.bmi2 = bitSet(leaf7.ebx, 8);
    f.adx = bitSet(leaf7.ebx, 19);
    f.clflushopt = bitSet(leaf7.ebx, 23);
    f.sha = bitSet(leaf7.ebx, 29);
    f.avx512f = z && bitSet(leaf7.ebx, 16);
    f.avx512dq = z && bitSet(leaf7.ebx, 17);
    f.avx512ifma = z && bitSet(leaf7.ebx, 21);
    f.avx512pf = z && bitSet(leaf7.ebx, 26);
    f.avx512er = z && bitSet(leaf7.ebx, 27);
    f.avx512cd = z && bitSet(leaf7.ebx, 28);
    f.avx512bw = z && bitSet(leaf7.ebx, 30);
    f.avx512vl = z && bitSet(leaf7.ebx, 31);
    f.avx512vbmi = z && bitSet(leaf7.ecx, 1);
    f.avx512vbmi2 = z && bitSet(leaf7.ecx, 6);
    f.avx512vnni = z && bitSet(leaf7.ecx, 11);
    f.avx512vpopcntdq = z && bitSet(leaf7.ecx, 14);
    f.avx5124vnniw = z && bitSet(leaf7.edx, 2);
    f.avx5124fmaps = z && bitSet(leaf7.edx, 3);
    f.avx512vp2intersect = z && bitSet(leaf7.edx, 8);
    // This bit comes from subleaf 1, unlike the others here, which come from subleaf 0 held in
    // leaf7.
    f.avx512bf16 = z && bitSet(snapshot.query(7, 1).eax, 5);
  }

  if (basics.available(0x80000001)) {
    CpuIdRegisters ext1 = snapshot.query(0x80000001);
    f.sse4a = bitSet(ext1.ecx, 6);
    f.xop = bitSet(ext1.ecx, 11);
    f.fma4 = bitSet(ext1.ecx, 16);
    f.is64Bit = bitSet(ext1.edx, 29);
  }
  return f;
}

// Pairs a full model number, extended bits included, with a name. intelName scans the table for an
// exact match, so the rows need no particular order.
struct ModelName {
  unsigned model;
  std::string_view name;
};

// Intel family 6 models with a name of their own. Model 0x55 is decided by
// its features and handled apart.
constexpr ModelName intelFamily6Models[] = {
    {0x0F, "core2"},          {0x16, "core2"},
    {0x17, "penryn"},         {0x1D, "penryn"},
    {0x1A, "nehalem"},        {0x1E, "nehalem"},
    {0x1F, "nehalem"},        {0x2E, "nehalem"},
    {0x1C, "bonnell"},        {0x26, "bonnell"},
    {0x27, "bonnell"},        {0x35, "bonnell"},
    {0x36, "bonnell"},        {0x25, "westmere"},
    {0x2C, "westmere"},       {0x2F, "westmere"},
    {0x2A, "sandybridge"},    {0x2D, "sandybridge"},
    {0x37, "silvermont"},     {0x4A, "silvermont"},
    {0x4C, "silvermont"},     {0x4D, "silvermont"},
    {0x5A, "silvermont"},     {0x5D, "silvermont"},
    {0x3A, "ivybridge"},      {0x3E, "ivybridge"},
    {0x3C, "haswell"},        {0x3F, "haswell"},
    {0x45, "haswell"},        {0x46, "haswell"},
    {0x3D, "broadwell"},      {0x47, "broadwell"},
    {0x4F, "broadwell"},      {0x56, "broadwell"},
    {0x4E, "skylake"},        {0x5E, "skylake"},
    {0x8E, "skylake"},        {0x9E, "skylake"},
    {0xA5, "skylake"},        {0xA6, "skylake"},
    {0x57, "knl"},            {0x5C, "goldmont"},
    {0x5F, "goldmont"},       {0x66, "cannonlake"},
    {0x6A, "icelake-server"}, {0x6C, "icelake-server"},
    {0x7A, "goldmont-plus"},  {0x7D, "icelake-client"},
    {0x7E, "icelake-client"}, {0x85, "knm"},
    {0x86, "tremont"},        {0x8C, "tigerlake"},
    {0x8D, "tigerlake"},      {0x8F, "sapphirerapids"},
    {0x97, "alderlake"},      {0x9A, "alderlake"},
    {0xA7, "rocketlake"},
};

// A family 6 model newer than the table: the most capable matching design.
std::string_view guessIntelFamily6(const NameFeatures &f) {
  // The order of the tests carries the meaning: later designs usually keep the features of earlier
  // ones, so the most distinctive feature must be asked first. A processor with both avx512vbmi2
  // and avx512vl is "icelake-client"; with the avx512vl test on top it would stop at
  // "skylake-avx512".
  if (f.avx512vp2intersect)
    return "tigerlake";
  if (f.avx512vbmi2)
    return "icelake-client";
  if (f.avx512vbmi)
    return "cannonlake";
  if (f.avx512bf16)
    return "cooperlake";
  if (f.avx512vnni)
    return "cascadelake";
  if (f.avx512vl)
    return "skylake-avx512";
  if (f.avx512er)
    return "knl";
  // Also where an AVX-512 processor lands when the operating system does not save ZMM state: all
  // the avx512 members are then false, and with clflushopt but no sha it is named "skylake".
  if (f.clflushopt)
    return f.sha ? "goldmont" : "skylake";
  if (f.adx)
    return "broadwell";
  if (f.avx2)
    return "haswell";
  if (f.avx)
    return "sandybridge";
  // movbe separates the small-core designs from the large-core ones of similar SSE level, here and
  // again at ssse3.
  if (f.sse42)
    return f.movbe ? "silvermont" : "nehalem";
  if (f.sse41)
    return "penryn";
  if (f.ssse3)
    return f.movbe ? "bonnell" : "core2";
  if (f.is64Bit)
    return "core2";
  if (f.sse3)
    return "yonah";
  if (f.sse2)
    return "pentium-m";
  if (f.sse)
    return "pentium3";
  if (f.mmx)
    return "pentium2";
  return "pentiumpro";
}

// Returns a view of a string literal, which stays valid for the whole run. Only family 6 gets past
// the switch to the model lookup; other families are settled by family number and a feature or
// two.
std::string_view intelName(const CpuBasics &basics, const NameFeatures &f) {
  switch (basics.family) {
  case 3:
    return "i386";
  case 4:
    return "i486";
  case 5:
    return f.mmx ? "pentium-mmx" : "pentium";
  case 6:
    break;
  case 15:
    if (f.is64Bit)
      return "nocona";
    return f.sse3 ? "prescott" : "pentium4";
  default:
    return "generic";
  }
  // Several designs share model 0x55, so features decide. avx512bf16 is tested before avx512vnni
  // because a processor with both is the later "cooperlake".
  if (basics.model == 0x55) {
    if (f.avx512bf16)
      return "cooperlake";
    return f.avx512vnni ? "cascadelake" : "skylake-avx512";
  }
  // A listed model keeps its name whatever the operating system saves, so the name can stand for a
  // design with AVX-512 while the feature map reports avx512f as false. Only unlisted models are
  // guessed from features.
  for (const ModelName &entry : intelFamily6Models)
    if (entry.model == basics.model)
      return entry.name;
  return guessIntelFamily6(f);
}

std::string_view amdName(const CpuBasics &basics, const NameFeatures &f) {
  unsigned model = basics.model;
  // Families above 15 are sums made in basicsOf, so 23 here is base family 15 plus extended family
  // 8.
  switch (basics.family) {
  case 4:
    return "i486";
  case 5:
    // Family 5 gets no extended model bits in basicsOf, so the model here is at most 15.
    switch (model) {
    case 6:
    case 7:
      return "k6";
    case 8:
      return "k6-2";
    case 9:
    case 13:
      return "k6-3";
    case 10:
      return "geode";
    default:
      return "pentium";
    }
  case 6:
    return f.sse ? "athlon-xp" : "athlon";
  case 15:
    return f.sse3 ? "k8-sse3" : "k8";
  case 16:
    return "amdfam10";
  case 20:
    return "btver1";
  case 21:
    // The model ranges of this family do not overlap, so their order is free; models outside them
    // all, such as 0x01, fall through to "bdver1".
    if (model >= 0x60 && model <= 0x7F)
      return "bdver4";
    if (model >= 0x30 && model <= 0x3F)
      return "bdver3";
    if ((model >= 0x10 && model <= 0x1F) || model == 2)
      return "bdver2";
    return "bdver1";
  case 22:
    return "btver2";
  case 23:
    if ((model >= 0x30 && model <= 0x3F) || model == 0x71)
      return "znver2";
    return "znver1";
  case 25:
    return "znver3";
  default:
    return "generic";
  }
}

} // namespace

// Returns the first recorded entry whose leaf and subleaf both match. A pair that was not recorded
// yields value-initialised registers, not an error, so callers cannot tell the two apart and check
// the leaf limits themselves.
CpuIdRegisters CpuIdSnapshot::query(std::uint32_t leaf,
                                    std::uint32_t subleaf) const {
  for (const CpuIdLeaf &entry : leaves)
    if (entry.leaf == leaf && entry.subleaf == subleaf)
      return entry.registers;
  return {};
}

// On other architectures the body is compiled out and the snapshot is returned as constructed,
// without any recorded leaves.
CpuIdSnapshot readHostCpuId() {
  CpuIdSnapshot snapshot;
#if defined(__x86_64__) || defined(__i386__)
  // Records the entry and also hands back its registers by value, so the limits in leaf 0 and
  // extendedBase can steer the reads that follow.
  auto read = [&](std::uint32_t leaf, std::uint32_t subleaf) {
    CpuIdLeaf entry;
    entry.leaf = leaf;
    entry.subleaf = subleaf;
    CpuIdRegisters &r = entry.registers;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    snapshot.leaves.push_back(entry);
    return r;
  };
  // Leaf 0 comes first because its EAX bounds the later reads. Asking beyond the limit is not an
  // error on the processor: Intel parts answer with data of the highest basic leaf, which would be
  // recorded as if it were real.
  std::uint32_t maxLeaf = read(0, 0).eax;
  static constexpr CpuIdLeaf standardLeaves[] = {
      {1, 0, {}}, {7, 0, {}}, {7, 1, {}}, {0xD, 1, {}}, {0x14, 0, {}}, {0x19, 0, {}},
  };
  for (const CpuIdLeaf &wanted : standardLeaves)
    if (wanted.leaf <= maxLeaf)
      read(wanted.leaf, wanted.subleaf);
  std::uint32_t maxExtended = read(extendedBase, 0).eax;
  // An answer below 0x80000000, from a processor without extended leaves, fails both comparisons,
  // so neither leaf is read.
  for (std::uint32_t leaf : {0x80000001u, 0x80000008u})
    if (maxExtended >= leaf)
      read(leaf, 0);
  // XGETBV faults unless the operating system enabled it (leaf 1 ECX 27).
  if (maxLeaf >= 1 && bitSet(snapshot.query(1).ecx, 27)) {
    std::uint32_t low = 0, high = 0;
    // ECX 0 selects XCR0, and the result arrives split over EDX (high half) and EAX (low half).
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    snapshot.xcr0 = (std::uint64_t(high) << 32) | low;
  }
#endif
  return snapshot;
}

std::string cpuNameFromCpuId(const CpuIdSnapshot &snapshot) {
  CpuBasics basics = basicsOf(snapshot);
  // Covers a snapshot that reports no leaf beyond 0; family and model are still zero then, and
  // leaf 1 must not be consulted.
  if (basics.maxLeaf == 0)
    return "generic";
  // All twelve characters must match. Other vendors get "generic", since family and model numbers
  // mean something only within one vendor's numbering.
  bool intel = basics.vendor == "GenuineIntel";
  bool amd = basics.vendor == "AuthenticAMD";
  if (!intel && !amd)
    return "generic";
  NameFeatures features = nameFeaturesOf(snapshot, basics);
  return std::string(intel ? intelName(basics, features)
                           : amdName(basics, features));
}

// Returns false, with the map left as it was, when leaf 1 is not available. Otherwise every name
// in the table is assigned, absent features as false, so a caller can tell "not supported" from
// "not known here".
bool cpuFeaturesFromCpuId(const CpuIdSnapshot &snapshot,
                          CpuFeatureMap &features) {
  CpuBasics basics = basicsOf(snapshot);
  if (basics.maxLeaf < 1)
    return false;
  for (const FeatureBit &feature : featureTable)
    features[std::string(feature.name)] =
        featureValue(snapshot, basics, feature);
  // Set apart from the table because avxSaved already joins the processor's bit with the saved
  // state.
  features["avx"] = basics.avxSaved;
  return true;
}

} // namespace vexa
