// Target triples.
//
// Every fact about the kinds is one table below: printed names, the extra
// spellings accepted when parsing, pointer widths with the default object
// format class and the 32/64-bit variants, and the ARM architecture names.
// Parsing is component by component; only normalizeTriple moves components
// around, and it never changes a component that parses as nothing.
#include "support/Triple.h"

#include <array>
#include <vector>

namespace vexa {

namespace {

bool contains(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

// --- Architectures ----------------------------------------------------------

// How the default object format of an architecture is chosen.
enum class FormatClass : std::uint8_t {
  HostLike,    // Mach-O on Apple systems, COFF on Windows, ELF elsewhere
  Elf,
  Wasm,
  XCoffOnAix,  // XCOFF on "aix", ELF elsewhere
  GoffOnZos,   // GOFF on "zos", ELF elsewhere
};

// One row of facts about an architecture. Unknown in `wide` or `narrow` means there is no such
// variant: avr, with 16-bit pointers, has neither, so both conversions turn it into unknown.
struct ArchInfo {
  std::string_view name;
  std::uint8_t bits;
  FormatClass formatClass;
  ArchKind wide;   // the 64-bit variant (itself when 64-bit already)
  ArchKind narrow; // the 32-bit variant (itself when 32-bit already)
};

using A = ArchKind;
using F = FormatClass;

// Indexed by ArchKind.
constexpr ArchInfo archTable[] = {
    {"unknown", 0, F::HostLike, A::Unknown, A::Unknown},
    {"p2", 32, F::Elf, A::Unknown, A::P2},
    {"arm", 32, F::HostLike, A::Aarch64, A::Arm},
    {"armeb", 32, F::Elf, A::Aarch64Be, A::Armeb},
    {"aarch64", 64, F::HostLike, A::Aarch64, A::Arm},
    {"aarch64_be", 64, F::Elf, A::Aarch64Be, A::Armeb},
    {"aarch64_32", 32, F::HostLike, A::Aarch64, A::Aarch64_32},
    {"arc", 32, F::Elf, A::Unknown, A::Arc},
    {"avr", 16, F::Elf, A::Unknown, A::Unknown},
    {"bpfel", 64, F::Elf, A::Bpfel, A::Unknown},
    {"bpfeb", 64, F::Elf, A::Bpfeb, A::Unknown},
    {"csky", 32, F::Elf, A::Unknown, A::Csky},
    {"hexagon", 32, F::Elf, A::Unknown, A::Hexagon},
    {"m68k", 32, F::Elf, A::Unknown, A::M68k},
    {"mips", 32, F::Elf, A::Mips64, A::Mips},
    {"mipsel", 32, F::Elf, A::Mips64el, A::Mipsel},
    {"mips64", 64, F::Elf, A::Mips64, A::Mips},
    {"mips64el", 64, F::Elf, A::Mips64el, A::Mipsel},
    {"msp430", 16, F::Elf, A::Unknown, A::Unknown},
    {"powerpc", 32, F::XCoffOnAix, A::PowerPC64, A::PowerPC},
    {"powerpcle", 32, F::Elf, A::PowerPC64le, A::PowerPCle},
    {"powerpc64", 64, F::XCoffOnAix, A::PowerPC64, A::PowerPC},
    {"powerpc64le", 64, F::Elf, A::PowerPC64le, A::PowerPCle},
    {"r600", 32, F::Elf, A::Unknown, A::R600},
    {"amdgcn", 64, F::Elf, A::Amdgcn, A::Unknown},
    {"riscv32", 32, F::Elf, A::RiscV64, A::RiscV32},
    {"riscv64", 64, F::Elf, A::RiscV64, A::RiscV32},
    {"sparc", 32, F::Elf, A::SparcV9, A::Sparc},
    {"sparcv9", 64, F::Elf, A::SparcV9, A::Sparc},
    {"sparcel", 32, F::Elf, A::Unknown, A::Sparcel},
    {"s390x", 64, F::GoffOnZos, A::S390x, A::Unknown},
    {"tce", 32, F::Elf, A::Unknown, A::Tce},
    {"tcele", 32, F::Elf, A::Unknown, A::Tcele},
    {"thumb", 32, F::HostLike, A::Aarch64, A::Thumb},
    {"thumbeb", 32, F::Elf, A::Aarch64Be, A::Thumbeb},
    {"i386", 32, F::HostLike, A::X86_64, A::I386},
    {"x86_64", 64, F::HostLike, A::X86_64, A::I386},
    {"xcore", 32, F::Elf, A::Unknown, A::XCore},
    {"nvptx", 32, F::Elf, A::Nvptx64, A::Nvptx},
    {"nvptx64", 64, F::Elf, A::Nvptx64, A::Nvptx},
    {"le32", 32, F::Elf, A::Le64, A::Le32},
    {"le64", 64, F::Elf, A::Le64, A::Le32},
    {"amdil", 32, F::Elf, A::Amdil64, A::Amdil},
    {"amdil64", 64, F::Elf, A::Amdil64, A::Amdil},
    {"hsail", 32, F::Elf, A::Hsail64, A::Hsail},
    {"hsail64", 64, F::Elf, A::Hsail64, A::Hsail},
    {"spir", 32, F::Elf, A::Spir64, A::Spir},
    {"spir64", 64, F::Elf, A::Spir64, A::Spir},
    {"kalimba", 32, F::Elf, A::Unknown, A::Kalimba},
    {"shave", 32, F::Elf, A::Unknown, A::Shave},
    {"lanai", 32, F::Elf, A::Unknown, A::Lanai},
    {"wasm32", 32, F::Wasm, A::Wasm64, A::Wasm32},
    {"wasm64", 64, F::Wasm, A::Wasm64, A::Wasm32},
    {"renderscript32", 32, F::Elf, A::RenderScript64, A::RenderScript32},
    {"renderscript64", 64, F::Elf, A::RenderScript64, A::RenderScript32},
    {"ve", 64, F::Elf, A::Ve, A::Unknown},
};
// This catches a missing or extra row but not two rows in the wrong order. archInfo indexes by the
// enum value, so a new kind needs its row at the matching place.
static_assert(std::size(archTable) == archKindCount);

// The index is not checked here; archKindName tests the range first because it accepts a kind from
// outside.
const ArchInfo &archInfo(ArchKind kind) { return archTable[unsigned(kind)]; }

struct ArchAlias {
  std::string_view text;
  ArchKind kind;
};

// Spellings accepted besides the printed names, matched exactly.
constexpr ArchAlias archAliases[] = {
    {"xscale", A::Arm},          {"xscaleeb", A::Armeb},
    {"arm64", A::Aarch64},       {"arm64e", A::Aarch64},
    {"arm64_32", A::Aarch64_32}, {"bpf", A::Bpfel},
    {"bpf_le", A::Bpfel},        {"bpf_be", A::Bpfeb},
    {"mipseb", A::Mips},         {"mipsallegrex", A::Mips},
    {"mipsisa32r6", A::Mips},    {"mipsr6", A::Mips},
    {"mipsallegrexel", A::Mipsel}, {"mipsisa32r6el", A::Mipsel},
    {"mipsr6el", A::Mipsel},     {"mips64eb", A::Mips64},
    {"mipsn32", A::Mips64},      {"mipsisa64r6", A::Mips64},
    {"mips64r6", A::Mips64},     {"mipsn32r6", A::Mips64},
    {"mipsn32el", A::Mips64el},  {"mipsisa64r6el", A::Mips64el},
    {"mips64r6el", A::Mips64el}, {"mipsn32r6el", A::Mips64el},
    {"powerpcspe", A::PowerPC},  {"ppc", A::PowerPC},
    {"ppc32", A::PowerPC},       {"ppcle", A::PowerPCle},
    {"ppc32le", A::PowerPCle},   {"ppu", A::PowerPC64},
    {"ppc64", A::PowerPC64},     {"ppc64le", A::PowerPC64le},
    {"sparc64", A::SparcV9},     {"systemz", A::S390x},
    {"i486", A::I386},           {"i586", A::I386},
    {"i686", A::I386},           {"i786", A::I386},
    {"i886", A::I386},           {"i986", A::I386},
    {"amd64", A::X86_64},        {"x86_64h", A::X86_64},
};

// Returns the first whole-text match, printed names before aliases. Row 0 is passed over, and the
// text "unknown" gets its kind from the last return.
ArchKind exactArchKind(std::string_view text) {
  for (unsigned i = 0; i < archKindCount; ++i)
    if (archTable[i].name == text && i != 0)
      return ArchKind(i);
  for (const ArchAlias &alias : archAliases)
    if (alias.text == text)
      return alias.kind;
  // A version may follow the name, as in "kalimba4". The arch ignores it, and parseSubArchKind
  // reads it from the same text.
  if (text.starts_with("kalimba"))
    return ArchKind::Kalimba;
  return ArchKind::Unknown;
}

// --- Vendors, systems, environments, object formats -------------------------

constexpr std::string_view vendorNames[] = {
    "unknown", "apple", "pc",     "scei", "fsl",  "ibm",  "img", "mti",
    "nvidia",  "csr",   "myriad", "amd",  "mesa", "suse", "oe",
};

// Indexed by OSKind, so the order must follow the enum. parseOSKind also uses these texts as
// prefixes, so a new name that begins with an existing one would be taken for the earlier entry.
constexpr std::string_view osNames[] = {
    "unknown", "ananas",   "cloudabi", "darwin",   "dragonfly", "freebsd",
    "fuchsia", "ios",      "kfreebsd", "linux",    "lv2",       "macosx",
    "netbsd",  "openbsd",  "solaris",  "windows",  "zos",       "haiku",
    "minix",   "rtems",    "nacl",     "aix",      "cuda",      "nvcl",
    "amdhsa",  "ps4",      "elfiamcu", "tvos",     "watchos",   "mesa3d",
    "contiki", "amdpal",   "hermit",   "hurd",     "wasi",      "emscripten",
};

// An additional spelling for a kind that already has a row in osNames; parseOSKind tries it just
// before that row.
struct OsPrefix {
  std::string_view prefix;
  OSKind kind;
};

// Prefixes that differ from the printed name.
constexpr OsPrefix osExtraPrefixes[] = {
    {"macos", OSKind::MacOsx},
    {"win32", OSKind::Windows},
};

// Indexed by EnvironmentKind. The texts are also the prefixes that parseEnvironmentKind looks for,
// but in the order of environmentParseOrder, so a new kind has to be added to both tables to be
// parsed.
constexpr std::string_view environmentNames[] = {
    "unknown",  "gnu",     "gnuabin32",  "gnuabi64",  "gnueabi", "gnueabihf",
    "gnux32",   "gnu_ilp32", "code16",   "eabi",      "eabihf",  "android",
    "musl",     "musleabi", "musleabihf", "muslx32",  "msvc",    "itanium",
    "cygnus",   "coreclr", "simulator",  "macabi",
};

using E = EnvironmentKind;

// Tried in this order, first prefix match wins: longer names that share a
// prefix with shorter ones come first.
constexpr EnvironmentKind environmentParseOrder[] = {
    E::EabiHf,     E::Eabi,     E::GnuAbiN32, E::GnuAbi64, E::GnuEabiHf,
    E::GnuEabi,    E::GnuX32,   E::GnuIlp32,  E::Code16,   E::Gnu,
    E::Android,    E::MuslEabiHf, E::MuslEabi, E::MuslX32, E::Musl,
    E::Msvc,       E::Itanium,  E::Cygnus,    E::CoreClr,  E::Simulator,
    E::MacAbi,
};

// Indexed by ObjectFormatKind. parseObjectFormatKind matches these texts as suffixes, but only for
// the kinds listed in objectFormatParseOrder.
constexpr std::string_view objectFormatNames[] = {
    "", "coff", "elf", "goff", "macho", "wasm", "xcoff",
};

using O = ObjectFormatKind;

// Suffixes tried in this order ("xcoff" before "coff").
constexpr ObjectFormatKind objectFormatParseOrder[] = {
    O::XCoff, O::Coff, O::Elf, O::Goff, O::MachO, O::Wasm,
};

// --- ARM ----------------------------------------------------------------------

using S = SubArchKind;

// What a recognised ARM name stands for. `version` holds the major number only, so "armv8.1-a" has
// 8, and several names can share one sub-architecture, as "armv5te" and "armv5tej" do.
struct ArmArchInfo {
  std::string_view name;
  ArmProfile profile;
  std::uint8_t version;
  SubArchKind subArch;
};

using P = ArmProfile;

// Indexed by ArmArchKind.
constexpr ArmArchInfo armArchTable[] = {
    {"invalid", P::None, 0, S::None},
    {"armv2", P::None, 2, S::None},
    {"armv2a", P::None, 2, S::None},
    {"armv3", P::None, 3, S::None},
    {"armv3m", P::None, 3, S::None},
    {"armv4", P::None, 4, S::None},
    {"armv4t", P::None, 4, S::ArmV4T},
    {"armv5t", P::None, 5, S::ArmV5},
    {"armv5te", P::None, 5, S::ArmV5TE},
    {"armv5tej", P::None, 5, S::ArmV5TE},
    {"armv6", P::None, 6, S::ArmV6},
    {"armv6k", P::None, 6, S::ArmV6K},
    {"armv6t2", P::None, 6, S::ArmV6T2},
    {"armv6kz", P::None, 6, S::ArmV6K},
    {"armv6-m", P::M, 6, S::ArmV6M},
    {"armv7-a", P::A, 7, S::ArmV7},
    {"armv7ve", P::A, 7, S::ArmV7VE},
    {"armv7-r", P::R, 7, S::ArmV7},
    {"armv7-m", P::M, 7, S::ArmV7M},
    {"armv7e-m", P::M, 7, S::ArmV7EM},
    {"armv8-a", P::A, 8, S::ArmV8A},
    {"armv8.1-a", P::A, 8, S::ArmV8_1A},
    {"armv8.2-a", P::A, 8, S::ArmV8_2A},
    {"armv8.3-a", P::A, 8, S::ArmV8_3A},
    {"armv8.4-a", P::A, 8, S::ArmV8_4A},
    {"armv8.5-a", P::A, 8, S::ArmV8_5A},
    {"armv8.6-a", P::A, 8, S::ArmV8_6A},
    {"armv8.7-a", P::A, 8, S::ArmV8_7A},
    {"armv9-a", P::A, 9, S::ArmV9A},
    {"armv9.1-a", P::A, 9, S::ArmV9_1A},
    {"armv9.2-a", P::A, 9, S::ArmV9_2A},
    {"armv8-r", P::R, 8, S::ArmV8R},
    {"armv8-m.base", P::M, 8, S::ArmV8MBaseline},
    {"armv8-m.main", P::M, 8, S::ArmV8MMainline},
    {"armv8.1-m.main", P::M, 8, S::ArmV8_1MMainline},
    {"iwmmxt", P::None, 5, S::ArmV5TE},
    {"iwmmxt2", P::None, 5, S::ArmV5TE},
    {"xscale", P::None, 5, S::ArmV5TE},
    {"armv7s", P::None, 7, S::ArmV7S},
    {"armv7k", P::A, 7, S::ArmV7K},
};
// The row count is tied to the last enumerator. A kind added after ArmV7K needs a new row and its
// own name in this check.
static_assert(std::size(armArchTable) == unsigned(ArmArchKind::ArmV7K) + 1);

struct ArmSynonym {
  std::string_view text;
  std::string_view canonical;
};

// Both columns leave out the "arm" or "thumb" prefix, because canonicalArmName has removed it by
// then. "aarch64" and "arm64" stand in full since that function returns a bare prefix unchanged.
// The right column is not looked up again, so it must be the end of a name in armArchTable.
constexpr ArmSynonym armSynonyms[] = {
    {"v5", "v5t"},           {"v5e", "v5te"},         {"v6j", "v6"},
    {"v6hl", "v6k"},         {"v6m", "v6-m"},         {"v6sm", "v6-m"},
    {"v6s-m", "v6-m"},       {"v6z", "v6kz"},         {"v6zk", "v6kz"},
    {"v7", "v7-a"},          {"v7a", "v7-a"},         {"v7hl", "v7-a"},
    {"v7l", "v7-a"},         {"v7r", "v7-r"},         {"v7m", "v7-m"},
    {"v7em", "v7e-m"},       {"v8", "v8-a"},          {"v8a", "v8-a"},
    {"v8l", "v8-a"},         {"aarch64", "v8-a"},     {"arm64", "v8-a"},
    {"v8.1a", "v8.1-a"},     {"v8.2a", "v8.2-a"},     {"v8.3a", "v8.3-a"},
    {"v8.4a", "v8.4-a"},     {"v8.5a", "v8.5-a"},     {"v8.6a", "v8.6-a"},
    {"v8.7a", "v8.7-a"},     {"v8r", "v8-r"},         {"v9", "v9-a"},
    {"v9a", "v9-a"},         {"v9.1a", "v9.1-a"},     {"v9.2a", "v9.2-a"},
    {"v8m.base", "v8-m.base"}, {"v8m.main", "v8-m.main"},
    {"v8.1m.main", "v8.1-m.main"},
};

// The architecture named by an arch text that no table spells exactly but
// that begins like an ARM name.
ArchKind armFamilyArchKind(std::string_view text) {
  // The instruction set and byte order choose the kind, and the canonical name then decides
  // whether the text is acceptable. "thumbv7eb" is Thumb and big-endian with canonical name "v7",
  // which gives Thumbeb.
  ArmIsaKind isa = armIsa(text);
  bool big = armByteOrder(text) == ArmByteOrder::Big;
  ArchKind kind = ArchKind::Unknown;
  switch (isa) {
  case ArmIsaKind::Arm:
    kind = big ? ArchKind::Armeb : ArchKind::Arm;
    break;
  case ArmIsaKind::Thumb:
    kind = big ? ArchKind::Thumbeb : ArchKind::Thumb;
    break;
  case ArmIsaKind::Aarch64:
    kind = big ? ArchKind::Aarch64Be : ArchKind::Aarch64;
    break;
  case ArmIsaKind::None:
    break;
  }
  std::string_view canonical = canonicalArmName(text);
  // An empty canonical name means that the prefix is followed by something other than a version,
  // as in "armfoo".
  if (canonical.empty())
    return ArchKind::Unknown;
  // Thumb code came with version 4T, so a name such as "thumbv3" describes nothing.
  if (isa == ArmIsaKind::Thumb &&
      (canonical.starts_with("v2") || canonical.starts_with("v3")))
    return ArchKind::Unknown;
  // M-profile v6 cores only run Thumb code, whatever the name says.
  if (armArchProfile(canonical) == ArmProfile::M &&
      armArchVersion(canonical) == 6)
    return big ? ArchKind::Thumbeb : ArchKind::Thumb;
  // The version need not be in armArchTable: "armv99" is still Arm, and only its sub-architecture
  // stays None.
  return kind;
}

ArchKind bpfArchKind(std::string_view text) {
  if (text == "bpf" || text == "bpf_le" || text == "bpfel")
    return ArchKind::Bpfel;
  if (text == "bpf_be" || text == "bpfeb")
    return ArchKind::Bpfeb;
  return ArchKind::Unknown;
}

// The environment a lone MIPS arch name implies.
EnvironmentKind environmentOfLoneArch(std::string_view text) {
  // The arch kind of these names is Mips64, which does not tell the n32 ABI from the 64-bit one.
  // The environment is what keeps the difference.
  if (text.starts_with("mipsn32"))
    return EnvironmentKind::GnuAbiN32;
  if (text.starts_with("mips64") || text.starts_with("mipsisa64"))
    return EnvironmentKind::GnuAbi64;
  // The short names are compared whole, because a prefix test on "mips" would also accept names
  // such as "mipsallegrex", which get no environment here.
  if (text.starts_with("mipsisa32") || text == "mips" || text == "mipsel" ||
      text == "mipsr6" || text == "mipsr6el")
    return EnvironmentKind::Gnu;
  return EnvironmentKind::Unknown;
}

// The architecture's class decides first, and the system counts only where the class leaves room
// for it. x86_64 on Windows gets COFF, while mips on Windows gets ELF because its row says so.
ObjectFormatKind defaultObjectFormat(ArchKind arch, OSKind os) {
  switch (archInfo(arch).formatClass) {
  case FormatClass::Elf:
    return ObjectFormatKind::Elf;
  case FormatClass::Wasm:
    return ObjectFormatKind::Wasm;
  case FormatClass::XCoffOnAix:
    return os == OSKind::Aix ? ObjectFormatKind::XCoff : ObjectFormatKind::Elf;
  case FormatClass::GoffOnZos:
    return os == OSKind::Zos ? ObjectFormatKind::Goff : ObjectFormatKind::Elf;
  case FormatClass::HostLike:
    break;
  }
  switch (os) {
  case OSKind::Darwin:
  case OSKind::Ios:
  case OSKind::MacOsx:
  case OSKind::TvOs:
  case OSKind::WatchOs:
    return ObjectFormatKind::MachO;
  case OSKind::Windows:
    return ObjectFormatKind::Coff;
  // An unknown system lands here too, so a host-like architecture with no system named gets ELF.
  default:
    return ObjectFormatKind::Elf;
  }
}

// The first four dash-separated pieces; the fourth keeps any further dashes.
struct TripleComponents {
  // Views into the text that was split, so they must not outlive it. Entries from `count` on stay
  // empty, which lets the name accessors read any of the four without looking at `count`.
  std::array<std::string_view, 4> parts;
  unsigned count = 0;
};

// Cuts at the first three dashes at most: "a-b-c-d-e" becomes a, b, c and "d-e". An empty
// component between two dashes is kept and counted, so later ones hold their positions.
TripleComponents splitTriple(std::string_view text) {
  TripleComponents result;
  std::string_view rest = text;
  while (result.count < 3) {
    std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos)
      break;
    result.parts[result.count++] = rest.substr(0, dash);
    rest = rest.substr(dash + 1);
  }
  // What is left is stored even when it is empty, so `count` is from 1 to 4 and an empty text has
  // one empty component.
  result.parts[result.count++] = rest;
  return result;
}

} // namespace

// --- Names and single-component parsers ---------------------------------------

std::string_view archKindName(ArchKind kind) {
  return unsigned(kind) < archKindCount ? archInfo(kind).name : "unknown";
}

std::string_view vendorKindName(VendorKind kind) {
  unsigned index = unsigned(kind);
  return index < std::size(vendorNames) ? vendorNames[index] : "unknown";
}

std::string_view osKindName(OSKind kind) {
  unsigned index = unsigned(kind);
  return index < std::size(osNames) ? osNames[index] : "unknown";
}

std::string_view environmentKindName(EnvironmentKind kind) {
  unsigned index = unsigned(kind);
  return index < std::size(environmentNames) ? environmentNames[index]
                                             : "unknown";
}

std::string_view objectFormatKindName(ObjectFormatKind kind) {
  unsigned index = unsigned(kind);
  return index < std::size(objectFormatNames) ? objectFormatNames[index] : "";
}

// Exact spellings must come first. "arm64_32" has its own kind in the alias table, but the ARM
// family rules would see the "arm64" prefix and answer Aarch64.
ArchKind parseArchKind(std::string_view text) {
  ArchKind kind = exactArchKind(text);
  if (kind != ArchKind::Unknown)
    return kind;
  if (text.starts_with("arm") || text.starts_with("thumb") ||
      text.starts_with("aarch64"))
    return armFamilyArchKind(text);
  if (text.starts_with("bpf"))
    return bpfArchKind(text);
  return ArchKind::Unknown;
}

// Vendors are compared whole, unlike systems and environments, so a vendor text with anything
// appended is Unknown.
VendorKind parseVendorKind(std::string_view text) {
  if (text == "sie")
    return VendorKind::Scei;
  for (unsigned i = 1; i < std::size(vendorNames); ++i)
    if (vendorNames[i] == text)
      return VendorKind(i);
  return VendorKind::Unknown;
}

// Matching by prefix lets a version follow the name: "darwin20" is Darwin and "macos11" is MacOsx.
// The version is not part of the result; it stays available in the triple's text.
OSKind parseOSKind(std::string_view text) {
  for (unsigned i = 1; i < std::size(osNames); ++i) {
    for (const OsPrefix &extra : osExtraPrefixes)
      if (extra.kind == OSKind(i) && text.starts_with(extra.prefix))
        return extra.kind;
    if (text.starts_with(osNames[i]))
      return OSKind(i);
  }
  return OSKind::Unknown;
}

// What follows the matched prefix is ignored, so "android21" is Android. "gnueabihf" also begins
// with "gnueabi" and "gnu", and only the order of the list gives it the right kind.
EnvironmentKind parseEnvironmentKind(std::string_view text) {
  for (EnvironmentKind kind : environmentParseOrder)
    if (text.starts_with(environmentKindName(kind)))
      return kind;
  return EnvironmentKind::Unknown;
}

// The format is looked for at the end, so one text can carry both facts: "msvc-elf" is Msvc to
// parseEnvironmentKind and Elf here.
ObjectFormatKind parseObjectFormatKind(std::string_view environmentText) {
  for (ObjectFormatKind kind : objectFormatParseOrder)
    if (environmentText.ends_with(objectFormatKindName(kind)))
      return kind;
  return ObjectFormatKind::Unknown;
}

// The special names are settled before the ARM rules, which would not find them.
SubArchKind parseSubArchKind(std::string_view archText) {
  if (archText.starts_with("mips") &&
      (archText.ends_with("r6el") || archText.ends_with("r6")))
    return SubArchKind::MipsR6;
  if (archText == "powerpcspe")
    return SubArchKind::PowerPCSpe;
  // Without this test "arm64e" would end up as None, since it has no synonym. Plain "arm64" goes
  // on to the ARM rules, where its synonym "v8-a" gives ArmV8A.
  if (archText == "arm64e")
    return SubArchKind::Aarch64Arm64e;
  std::string_view canonical = canonicalArmName(archText);
  SubArchKind armSubArch = SubArchKind::None;
  if (!canonical.empty())
    armSubArch = armArchTable[unsigned(parseArmArchKind(canonical))].subArch;
  // Names that are no ARM architecture (the canonical form of a name without
  // an ARM prefix is the name itself) may still be a Kalimba version.
  if (armSubArch == SubArchKind::None) {
    if (archText.ends_with("kalimba3"))
      return SubArchKind::KalimbaV3;
    if (archText.ends_with("kalimba4"))
      return SubArchKind::KalimbaV4;
    if (archText.ends_with("kalimba5"))
      return SubArchKind::KalimbaV5;
  }
  return armSubArch;
}

// --- ARM name rules ------------------------------------------------------------

ArmIsaKind armIsa(std::string_view text) {
  // "arm64" has to be tested before "arm", which is a prefix of it.
  if (text.starts_with("aarch64") || text.starts_with("arm64"))
    return ArmIsaKind::Aarch64;
  if (text.starts_with("thumb"))
    return ArmIsaKind::Thumb;
  if (text.starts_with("arm"))
    return ArmIsaKind::Arm;
  return ArmIsaKind::None;
}

// The big-endian mark may follow the prefix, as in "armebv7", or end the name, as in "armv7eb".
// The 64-bit "aarch64" spelling uses "_be" right after the prefix instead.
ArmByteOrder armByteOrder(std::string_view text) {
  if (text.starts_with("armeb") || text.starts_with("thumbeb") ||
      text.starts_with("aarch64_be"))
    return ArmByteOrder::Big;
  if (text.starts_with("arm") || text.starts_with("thumb"))
    return text.ends_with("eb") ? ArmByteOrder::Big : ArmByteOrder::Little;
  if (text.starts_with("aarch64"))
    return ArmByteOrder::Little;
  return ArmByteOrder::None;
}

// Strips the prefix and the byte-order mark so that only the version is left: "armv7eb" and
// "armebv7" both give "v7". Text that is nothing but a prefix comes back whole, and a malformed
// ARM name gives an empty view. The result points into `text` and lives no longer than it does.
std::string_view canonicalArmName(std::string_view text) {
  // The first match wins, so a longer prefix stands before any shorter one it begins with. If
  // "arm" came before "arm64", the name "arm64" would leave "64", which is no version.
  static constexpr std::string_view prefixes[] = {
      "arm64_32", "arm64e", "arm64", "aarch64_32", "arm", "thumb", "aarch64",
  };
  std::size_t prefixLength = 0;
  bool hasPrefix = false;
  for (std::string_view prefix : prefixes) {
    if (!text.starts_with(prefix))
      continue;
    hasPrefix = true;
    prefixLength = prefix.size();
    if (prefix == "aarch64") {
      // This family marks big-endian with "_be", so an "eb" anywhere in the name makes it
      // malformed.
      if (contains(text, "eb"))
        return {};
      if (text.substr(prefixLength, 3) == "_be")
        prefixLength += 3;
    }
    break;
  }

  std::string_view rest = text;
  // Only one mark is removed, the one after the prefix if there is one. In "armebv7eb" the second
  // stays in `rest` and is caught by the last check.
  if (hasPrefix && text.substr(prefixLength, 2) == "eb")
    prefixLength += 2;
  else if (text.ends_with("eb"))
    rest = text.substr(0, text.size() - 2);

  rest = rest.substr(prefixLength);
  // Returning the text rather than nothing keeps "arm" or "thumbeb" apart from malformed names,
  // which callers recognise by an empty result.
  if (rest.empty())
    return text;
  // Names without a prefix are passed on unchecked. This is how "v7a", "iwmmxt" and "xscale" reach
  // the tables.
  if (!hasPrefix)
    return rest;
  // After a prefix, a longer remainder must begin with "v" and a digit.
  if (rest.size() >= 2 &&
      (rest[0] != 'v' || rest[1] < '0' || rest[1] > '9'))
    return {};
  if (contains(rest, "eb"))
    return {};
  return rest;
}

// Text without a synonym is returned as it is, so a name that is already canonical passes through.
std::string_view armArchSynonym(std::string_view text) {
  for (const ArmSynonym &synonym : armSynonyms)
    if (synonym.text == text)
      return synonym.canonical;
  return text;
}

// Compares by suffix because the canonical name lacks the "arm" that most rows begin with.
// "armv7l" becomes "v7l", then "v7-a", and matches the row "armv7-a". The first matching row wins
// and its index is the kind, so the table's order matters here as well.
ArmArchKind parseArmArchKind(std::string_view text) {
  std::string_view name = armArchSynonym(canonicalArmName(text));
  for (unsigned i = 0; i < std::size(armArchTable); ++i)
    if (armArchTable[i].name.ends_with(name))
      return ArmArchKind(i);
  return ArmArchKind::Invalid;
}

std::string_view armArchKindName(ArmArchKind kind) {
  unsigned index = unsigned(kind);
  return index < std::size(armArchTable) ? armArchTable[index].name : "invalid";
}

// A name that does not parse selects the "invalid" row, so this gives None and armArchVersion
// gives 0, with no separate error result.
ArmProfile armArchProfile(std::string_view text) {
  return armArchTable[unsigned(parseArmArchKind(text))].profile;
}

unsigned armArchVersion(std::string_view text) {
  return armArchTable[unsigned(parseArmArchKind(text))].version;
}

// --- Triple ----------------------------------------------------------------------

Triple::Triple() : Triple(std::string()) {}

// The text is moved into the member first because the components are views into it. The kinds are
// worked out once here; the name accessors split the text again when asked.
Triple::Triple(std::string text) : text_(std::move(text)) {
  TripleComponents parts = splitTriple(text_);
  arch_ = parseArchKind(parts.parts[0]);
  subArch_ = parseSubArchKind(parts.parts[0]);
  if (parts.count >= 2)
    vendor_ = parseVendorKind(parts.parts[1]);
  if (parts.count >= 3)
    os_ = parseOSKind(parts.parts[2]);
  // The fourth component goes to both parsers, as it can name an environment, an object format or
  // both.
  if (parts.count == 4) {
    environment_ = parseEnvironmentKind(parts.parts[3]);
    objectFormat_ = parseObjectFormatKind(parts.parts[3]);
  }
  // Only a triple that is a bare arch name gets an implied environment. With more components, what
  // the text says or leaves out stands.
  if (parts.count == 1)
    environment_ = environmentOfLoneArch(parts.parts[0]);
  // The default needs the arch and the system, so it comes last, and it yields to a format in the
  // text: "x86_64-pc-windows-elf" stays ELF although the default would be COFF.
  if (objectFormat_ == ObjectFormatKind::Unknown)
    objectFormat_ = defaultObjectFormat(arch_, os_);
}

// This and the next three return views into the triple's own text, which become invalid when that
// text changes. A component that is not there gives an empty view.
std::string_view Triple::archName() const { return splitTriple(text_).parts[0]; }
std::string_view Triple::vendorName() const { return splitTriple(text_).parts[1]; }
std::string_view Triple::osName() const { return splitTriple(text_).parts[2]; }
std::string_view Triple::environmentName() const {
  return splitTriple(text_).parts[3];
}

// Everything after the second dash, further dashes included: "a-b-c-d-e" gives "c-d-e". The
// pointer difference is valid because the component is a view into the same text.
std::string_view Triple::osAndEnvironmentName() const {
  TripleComponents parts = splitTriple(text_);
  if (parts.count < 3)
    return {};
  std::string_view whole = text_;
  // The OS component starts right after the second dash.
  return whole.substr(std::size_t(parts.parts[2].data() - whole.data()));
}

unsigned Triple::pointerBitWidth() const { return archInfo(arch_).bits; }

Triple Triple::with64BitArch() const {
  Triple result(*this);
  // An architecture without a variant is set to unknown like any other, so
  // the text says "unknown" even when the kind already was.
  ArchKind wide = archInfo(arch_).wide;
  // An architecture that is already 64-bit is left alone, so its spelling survives: "amd64" is not
  // rewritten to "x86_64".
  if (wide != arch_ || wide == ArchKind::Unknown)
    result.setArch(wide);
  return result;
}

Triple Triple::with32BitArch() const {
  Triple result(*this);
  ArchKind narrow = archInfo(arch_).narrow;
  // As above, a 32-bit architecture keeps its spelling. One with no 32-bit variant, such as s390x,
  // becomes unknown.
  if (narrow != arch_ || narrow == ArchKind::Unknown)
    result.setArch(narrow);
  return result;
}

// Builds a complete new text and parses it afresh, so every kind follows from the new arch, the
// default object format included. The text is finished before the assignment because the pieces
// are views into the old one. Missing components become empty ones: setting "x86_64" on a lone
// "i386" gives "x86_64--".
void Triple::setArchName(std::string_view archText) {
  std::string text(archText);
  text += '-';
  text += vendorName();
  text += '-';
  text += osAndEnvironmentName();
  *this = Triple(std::move(text));
}

// These are the same five systems for which defaultObjectFormat chooses Mach-O; a new Apple system
// belongs in both places.
bool Triple::isOSDarwin() const {
  return os_ == OSKind::Darwin || os_ == OSKind::MacOsx || os_ == OSKind::Ios ||
         os_ == OSKind::TvOs || os_ == OSKind::WatchOs;
}

// --- normalizeTriple ---------------------------------------------------------------

namespace {

// The kinds normalization has recognised so far, and which of the first four
// positions (arch, vendor, OS, environment) already hold theirs.
struct RecognisedKinds {
  // The object format has no position of its own. A component that names only a format is accepted
  // in the environment's place.
  static constexpr unsigned Positions = 4;
  ArchKind arch = ArchKind::Unknown;
  VendorKind vendor = VendorKind::Unknown;
  OSKind os = OSKind::Unknown;
  EnvironmentKind environment = EnvironmentKind::Unknown;
  ObjectFormatKind objectFormat = ObjectFormatKind::Unknown;
  // Cygwin and MinGW have no OSKind, so these flags carry them until applyCanonicalForms rewrites
  // them as Windows with an environment.
  bool isCygwin = false;
  bool isMingw = false;
  bool fixed[Positions] = {};

  // Components past the fourth are never fixed, so they stay free to move. The range test also
  // lets callers step an index beyond the array.
  bool isFixed(std::size_t index) const {
    return index < Positions && fixed[index];
  }
};

// Every component, empty ones included.
std::vector<std::string_view> splitAtDashes(std::string_view text) {
  // The result has at least one component, even for an empty text, so recogniseInPlace can read
  // the first without a check. "a--b" gives a, an empty one and b.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dash = text.find('-', start);
    if (dash == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dash - start));
    start = dash + 1;
  }
}

// The kinds of the components that already stand where they belong.
RecognisedKinds recogniseInPlace(const std::vector<std::string_view> &parts) {
  RecognisedKinds kinds;
  kinds.arch = parseArchKind(parts[0]);
  if (parts.size() > 1)
    kinds.vendor = parseVendorKind(parts[1]);
  if (parts.size() > 2) {
    kinds.os = parseOSKind(parts[2]);
    kinds.isCygwin = parts[2].starts_with("cygwin");
    kinds.isMingw = parts[2].starts_with("mingw");
  }
  if (parts.size() > 3)
    kinds.environment = parseEnvironmentKind(parts[3]);
  if (parts.size() > 4)
    kinds.objectFormat = parseObjectFormatKind(parts[4]);
  kinds.fixed[0] = kinds.arch != ArchKind::Unknown;
  kinds.fixed[1] = kinds.vendor != VendorKind::Unknown;
  // Cygwin and MinGW leave this false, since their kind is Unknown. placeComponents then finds
  // them through recogniseAt, which does accept them.
  kinds.fixed[2] = kinds.os != OSKind::Unknown;
  kinds.fixed[3] = kinds.environment != EnvironmentKind::Unknown;
  return kinds;
}

// Whether `component` names something for position `pos`; records the kind.
bool recogniseAt(unsigned pos, std::string_view component,
                 RecognisedKinds &kinds) {
  // A failed attempt overwrites the kinds of its position too. The caller therefore has to stop at
  // the first success, or a later component would erase what was found.
  switch (pos) {
  case 0:
    kinds.arch = parseArchKind(component);
    return kinds.arch != ArchKind::Unknown;
  case 1:
    kinds.vendor = parseVendorKind(component);
    return kinds.vendor != VendorKind::Unknown;
  case 2:
    kinds.os = parseOSKind(component);
    kinds.isCygwin = component.starts_with("cygwin");
    kinds.isMingw = component.starts_with("mingw");
    return kinds.os != OSKind::Unknown || kinds.isCygwin || kinds.isMingw;
  default:
    kinds.environment = parseEnvironmentKind(component);
    if (kinds.environment != EnvironmentKind::Unknown)
      return true;
    // A format by itself also claims the environment's place, as "elf" does in
    // "i386-pc-windows-elf".
    kinds.objectFormat = parseObjectFormatKind(component);
    return kinds.objectFormat != ObjectFormatKind::Unknown;
  }
}

// Moves the component at `index` left to `pos`, pushing the loose components
// between its new and old places one step right: a-b-i386 becomes i386-a-b.
// Its old place becomes empty, so the chain always stops there.
void moveLeft(std::vector<std::string_view> &parts, std::size_t pos,
              std::size_t index, const RecognisedKinds &kinds) {
  std::string_view moving;
  std::swap(moving, parts[index]);
  // Each step drops the carried component and picks up the one it displaces. With "pc" fixed in
  // a-pc-i386, the chain steps over it and gives i386-pc-a. `pos` must not be marked fixed until
  // after the move, or the first step would skip it.
  for (std::size_t i = pos; !moving.empty(); ++i) {
    while (kinds.isFixed(i))
      ++i;
    if (i >= parts.size())
      break;
    std::swap(moving, parts[i]);
  }
}

// Pushes the component at `index` right to `pos` by inserting empty
// components before it: pc-a becomes -pc-a.
void moveRight(std::vector<std::string_view> &parts, std::size_t index,
               std::size_t pos, const RecognisedKinds &kinds) {
  // Each round moves the component to the next free place and leaves an empty one behind. A lone
  // "linux" needs two rounds to reach position 2 and ends with two empty components before it.
  do {
    std::string_view moving;
    for (std::size_t i = index; i < parts.size();) {
      std::swap(moving, parts[i]);
      // An empty component absorbs the shift, so whatever stands after it keeps its place.
      if (moving.empty())
        break;
      do
        ++i;
      while (kinds.isFixed(i));
    }
    // The last component displaced has no slot left, so the list grows by one.
    if (!moving.empty())
      parts.push_back(moving);
    // Follows the component to its new place. `pos` itself is not fixed yet, so this cannot step
    // past it.
    do
      ++index;
    while (kinds.isFixed(index));
  } while (index < pos);
}

// For each position still without its kind, finds the first loose component
// that names one and moves it there.
void placeComponents(std::vector<std::string_view> &parts,
                     RecognisedKinds &kinds) {
  // Positions are filled from left to right, and a filled one is not disturbed by later moves. For
  // "linux-i386", i386 first moves to the front, then linux moves right to position 2, leaving an
  // empty vendor.
  for (unsigned pos = 0; pos < RecognisedKinds::Positions; ++pos) {
    if (kinds.fixed[pos])
      continue;
    for (std::size_t index = 0; index < parts.size(); ++index) {
      // The fixed test must come first, since recogniseAt would overwrite kinds that are already
      // settled.
      if (kinds.isFixed(index) || !recogniseAt(pos, parts[index], kinds))
        continue;
      // When the component already stands at `pos`, neither move runs and it is only marked as
      // fixed. That is the case for "cygwin" in third place.
      if (pos < index)
        moveLeft(parts, pos, index, kinds);
      else if (pos > index)
        moveRight(parts, index, pos, kinds);
      kinds.fixed[pos] = true;
      break;
    }
  }
}

// The spellings that normalize to another: Android's "androideabi", SUSE's
// hard-float environment, and the Windows environments. `owned` keeps any
// new component text alive.
void applyCanonicalForms(std::vector<std::string_view> &parts,
                         const RecognisedKinds &kinds, std::string &owned) {
  if (kinds.environment == EnvironmentKind::Android && parts.size() > 3 &&
      parts[3].starts_with("androideabi")) {
    // Keep the API level digits: androideabi21 -> android21.
    owned = "android";
    owned += parts[3].substr(std::string_view("androideabi").size());
    // The component is now a view into `owned`, so that string must not change again before the
    // parts are joined.
    parts[3] = owned;
  }

  // For example, "armv7-suse-linux-gnueabi" becomes "armv7-suse-linux-gnueabihf".
  if (kinds.vendor == VendorKind::Suse &&
      kinds.environment == EnvironmentKind::GnuEabi && parts.size() > 3)
    parts[3] = "gnueabihf";

  if (kinds.os == OSKind::Windows) {
    // Drops everything past the fourth component, or adds the fourth if it is absent. An added one
    // is empty, but then the environment is Unknown and it is filled in below. "i686-pc-win32"
    // becomes "i686-pc-windows-msvc".
    parts.resize(4);
    parts[2] = "windows";
    if (kinds.environment == EnvironmentKind::Unknown) {
      // COFF is the usual format on Windows, so naming it says no more than "msvc" does. Another
      // format is kept in the environment's place.
      if (kinds.objectFormat == ObjectFormatKind::Unknown ||
          kinds.objectFormat == ObjectFormatKind::Coff)
        parts[3] = "msvc";
      else
        parts[3] = objectFormatKindName(kinds.objectFormat);
    }
  } else if (kinds.isMingw) {
    // The vendor is kept: "i686-w64-mingw32" becomes "i686-w64-windows-gnu".
    parts.resize(4);
    parts[2] = "windows";
    parts[3] = "gnu";
  } else if (kinds.isCygwin) {
    parts.resize(4);
    parts[2] = "windows";
    parts[3] = "cygnus";
  }

  // Cutting to four components may have lost the object format, so one other than COFF is put back
  // as a fifth: "i686-pc-mingw32-elf" gives "i686-pc-windows-gnu-elf". Windows without a known
  // environment is left out because its format already has the fourth place.
  if (kinds.isMingw || kinds.isCygwin ||
      (kinds.os == OSKind::Windows &&
       kinds.environment != EnvironmentKind::Unknown)) {
    if (kinds.objectFormat != ObjectFormatKind::Unknown &&
        kinds.objectFormat != ObjectFormatKind::Coff) {
      parts.resize(5);
      parts[4] = objectFormatKindName(kinds.objectFormat);
    }
  }
}

std::string joinWithDashes(const std::vector<std::string_view> &parts,
                           std::size_t sizeHint) {
  std::string result;
  // The hint only saves reallocations; a longer result still grows as needed.
  result.reserve(sizeHint);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i)
      result += '-';
    result += parts[i];
  }
  return result;
}

} // namespace

std::string normalizeTriple(std::string_view text) {
  // Components are views into `text` or into string literals; rewritten
  // components that need new text are kept alive in `owned`.
  std::vector<std::string_view> parts = splitAtDashes(text);
  // Components that are already in place are fixed before anything moves, so a well-formed triple
  // keeps its order.
  RecognisedKinds kinds = recogniseInPlace(parts);
  placeComponents(parts, kinds);
  // Filling the gaps has to wait until placement is over. The moves treat an empty component as a
  // free slot, while the text "unknown" would be pushed along like any other.
  for (std::string_view &part : parts)
    if (part.empty())
      part = "unknown";
  std::string owned;
  applyCanonicalForms(parts, kinds, owned);
  return joinWithDashes(parts, text.size() + 16);
}

} // namespace vexa
