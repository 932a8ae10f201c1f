// Target triples: "arch-vendor-os-environment" text naming the machine that
// code is generated for or loaded on.
//
// A Triple keeps the text exactly as it was given (construction does not
// normalize) together with the parsed kind of each component. The name of
// every kind, the aliases accepted when parsing and the per-architecture
// facts (pointer width, default object format, 32/64-bit variants) live in
// one table per fact in Triple.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexa {

enum class ArchKind : std::uint8_t {
  Unknown,
  P2,
  Arm,
  Armeb,
  Aarch64,
  Aarch64Be,
  Aarch64_32,
  Arc,
  Avr,
  Bpfel,
  Bpfeb,
  Csky,
  Hexagon,
  M68k,
  Mips,
  Mipsel,
  Mips64,
  Mips64el,
  Msp430,
  PowerPC,
  PowerPCle,
  PowerPC64,
  PowerPC64le,
  R600,
  Amdgcn,
  RiscV32,
  RiscV64,
  Sparc,
  SparcV9,
  Sparcel,
  S390x,
  Tce,
  Tcele,
  Thumb,
  Thumbeb,
  I386,
  X86_64,
  XCore,
  Nvptx,
  Nvptx64,
  Le32,
  Le64,
  Amdil,
  Amdil64,
  Hsail,
  Hsail64,
  Spir,
  Spir64,
  Kalimba,
  Shave,
  Lanai,
  Wasm32,
  Wasm64,
  RenderScript32,
  RenderScript64,
  Ve,
};
inline constexpr unsigned archKindCount = unsigned(ArchKind::Ve) + 1;

enum class SubArchKind : std::uint8_t {
  None,
  ArmV9_2A,
  ArmV9_1A,
  ArmV9A,
  ArmV8_7A,
  ArmV8_6A,
  ArmV8_5A,
  ArmV8_4A,
  ArmV8_3A,
  ArmV8_2A,
  ArmV8_1A,
  ArmV8A,
  ArmV8R,
  ArmV8MBaseline,
  ArmV8MMainline,
  ArmV8_1MMainline,
  ArmV7,
  ArmV7EM,
  ArmV7M,
  ArmV7S,
  ArmV7K,
  ArmV7VE,
  ArmV6,
  ArmV6M,
  ArmV6K,
  ArmV6T2,
  ArmV5,
  ArmV5TE,
  ArmV4T,
  Aarch64Arm64e,
  KalimbaV3,
  KalimbaV4,
  KalimbaV5,
  MipsR6,
  PowerPCSpe,
};

enum class VendorKind : std::uint8_t {
  Unknown,
  Apple,
  Pc,
  Scei,
  Fsl,
  Ibm,
  Img,
  Mti,
  Nvidia,
  Csr,
  Myriad,
  Amd,
  Mesa,
  Suse,
  Oe,
};

enum class OSKind : std::uint8_t {
  Unknown,
  Ananas,
  CloudAbi,
  Darwin,
  DragonFly,
  FreeBsd,
  Fuchsia,
  Ios,
  KFreeBsd,
  Linux,
  Lv2,
  MacOsx,
  NetBsd,
  OpenBsd,
  Solaris,
  Windows,
  Zos,
  Haiku,
  Minix,
  Rtems,
  NaCl,
  Aix,
  Cuda,
  Nvcl,
  AmdHsa,
  Ps4,
  ElfIamcu,
  TvOs,
  WatchOs,
  Mesa3d,
  Contiki,
  AmdPal,
  Hermit,
  Hurd,
  Wasi,
  Emscripten,
};

enum class EnvironmentKind : std::uint8_t {
  Unknown,
  Gnu,
  GnuAbiN32,
  GnuAbi64,
  GnuEabi,
  GnuEabiHf,
  GnuX32,
  GnuIlp32,
  Code16,
  Eabi,
  EabiHf,
  Android,
  Musl,
  MuslEabi,
  MuslEabiHf,
  MuslX32,
  Msvc,
  Itanium,
  Cygnus,
  CoreClr,
  Simulator,
  MacAbi,
};

enum class ObjectFormatKind : std::uint8_t {
  Unknown,
  Coff,
  Elf,
  Goff,
  MachO,
  Wasm,
  XCoff,
};

// Printed names ("x86_64", "windows", "msvc", "coff"; "" for an unknown
// object format).
std::string_view archKindName(ArchKind kind);
std::string_view vendorKindName(VendorKind kind);
std::string_view osKindName(OSKind kind);
std::string_view environmentKindName(EnvironmentKind kind);
std::string_view objectFormatKindName(ObjectFormatKind kind);

// Single-component parsers, as used for each position of a triple.
ArchKind parseArchKind(std::string_view text);
VendorKind parseVendorKind(std::string_view text);
OSKind parseOSKind(std::string_view text);
EnvironmentKind parseEnvironmentKind(std::string_view text);
ObjectFormatKind parseObjectFormatKind(std::string_view environmentText);
SubArchKind parseSubArchKind(std::string_view archText);

// --- ARM architecture names -------------------------------------------------

enum class ArmIsaKind : std::uint8_t { None, Arm, Thumb, Aarch64 };
enum class ArmByteOrder : std::uint8_t { None, Little, Big };
enum class ArmProfile : std::uint8_t { None, A, R, M };

enum class ArmArchKind : std::uint8_t {
  Invalid,
  ArmV2,
  ArmV2A,
  ArmV3,
  ArmV3M,
  ArmV4,
  ArmV4T,
  ArmV5T,
  ArmV5TE,
  ArmV5TEJ,
  ArmV6,
  ArmV6K,
  ArmV6T2,
  ArmV6KZ,
  ArmV6M,
  ArmV7A,
  ArmV7VE,
  ArmV7R,
  ArmV7M,
  ArmV7EM,
  ArmV8A,
  ArmV8_1A,
  ArmV8_2A,
  ArmV8_3A,
  ArmV8_4A,
  ArmV8_5A,
  ArmV8_6A,
  ArmV8_7A,
  ArmV9A,
  ArmV9_1A,
  ArmV9_2A,
  ArmV8R,
  ArmV8MBaseline,
  ArmV8MMainline,
  ArmV8_1MMainline,
  IwMmxt,
  IwMmxt2,
  XScale,
  ArmV7S,
  ArmV7K,
};

ArmIsaKind armIsa(std::string_view text);
ArmByteOrder armByteOrder(std::string_view text);
// The architecture part of an ARM name ("armv7eb" -> "v7"); empty when the
// text is no valid ARM architecture name. Always a piece of `text`.
std::string_view canonicalArmName(std::string_view text);
// The canonical spelling of a synonym ("v7a" -> "v7-a"); other texts as given.
std::string_view armArchSynonym(std::string_view text);
ArmArchKind parseArmArchKind(std::string_view text);
std::string_view armArchKindName(ArmArchKind kind);
// Profile and architecture version of the kind parseArmArchKind gives.
ArmProfile armArchProfile(std::string_view text);
unsigned armArchVersion(std::string_view text);

// --- Triple -----------------------------------------------------------------

class Triple {
public:
  // The empty triple: text "" and every kind unknown.
  Triple();
  explicit Triple(std::string text);
  explicit Triple(std::string_view text) : Triple(std::string(text)) {}
  explicit Triple(const char *text) : Triple(std::string(text)) {}

  const std::string &str() const { return text_; }

  // Component texts; empty when the triple has fewer components.
  std::string_view archName() const;
  std::string_view vendorName() const;
  std::string_view osName() const;
  // Everything after the third dash.
  std::string_view environmentName() const;
  // Everything after the second dash.
  std::string_view osAndEnvironmentName() const;

  ArchKind arch() const { return arch_; }
  SubArchKind subArch() const { return subArch_; }
  VendorKind vendor() const { return vendor_; }
  OSKind os() const { return os_; }
  EnvironmentKind environment() const { return environment_; }
  ObjectFormatKind objectFormat() const { return objectFormat_; }

  // 0, 16, 32 or 64.
  unsigned pointerBitWidth() const;
  bool isArch64Bit() const { return pointerBitWidth() == 64; }
  bool isArch32Bit() const { return pointerBitWidth() == 32; }
  bool isArch16Bit() const { return pointerBitWidth() == 16; }

  // Copies whose architecture is the 64-bit (32-bit) variant of this one;
  // architectures without such a variant become unknown.
  Triple with64BitArch() const;
  Triple with32BitArch() const;

  // Replaces the arch component and re-parses the whole triple.
  void setArchName(std::string_view archText);
  void setArch(ArchKind kind) { setArchName(archKindName(kind)); }

  bool isOSWindows() const { return os_ == OSKind::Windows; }
  bool isOSLinux() const { return os_ == OSKind::Linux; }
  bool isOSDarwin() const;
  bool isOSBinFormatCOFF() const { return objectFormat_ == ObjectFormatKind::Coff; }
  bool isOSBinFormatELF() const { return objectFormat_ == ObjectFormatKind::Elf; }
  bool isOSBinFormatMachO() const { return objectFormat_ == ObjectFormatKind::MachO; }
  bool isOSBinFormatWasm() const { return objectFormat_ == ObjectFormatKind::Wasm; }
  bool isOSBinFormatXCOFF() const { return objectFormat_ == ObjectFormatKind::XCoff; }
  bool isOSBinFormatGOFF() const { return objectFormat_ == ObjectFormatKind::Goff; }

  friend bool operator==(const Triple &a, const Triple &b) {
    return a.text_ == b.text_;
  }

private:
  std::string text_;
  ArchKind arch_ = ArchKind::Unknown;
  SubArchKind subArch_ = SubArchKind::None;
  VendorKind vendor_ = VendorKind::Unknown;
  OSKind os_ = OSKind::Unknown;
  EnvironmentKind environment_ = EnvironmentKind::Unknown;
  ObjectFormatKind objectFormat_ = ObjectFormatKind::Unknown;
};

// Puts a free-form triple into canonical arch-vendor-os-environment order
// ("linux-x86_64" -> "x86_64-unknown-linux", "x86_64-pc-win32" ->
// "x86_64-pc-windows-msvc").
std::string normalizeTriple(std::string_view text);

} // namespace vexa
