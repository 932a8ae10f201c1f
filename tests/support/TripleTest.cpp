#include "support/Triple.h"

#include <gtest/gtest.h>

#include <string>

using namespace vexa;

namespace {

struct ParseCase {
  const char *text;
  ArchKind arch;
  VendorKind vendor;
  OSKind os;
  EnvironmentKind environment;
  ObjectFormatKind format;
  SubArchKind subArch;
  unsigned bits;
};

using A = ArchKind;
using V = VendorKind;
using O = OSKind;
using E = EnvironmentKind;
using F = ObjectFormatKind;
using S = SubArchKind;

TEST(TripleParse, ComponentsKindsAndWidths) {
  const ParseCase cases[] = {
      {"x86_64-pc-windows-msvc", A::X86_64, V::Pc, O::Windows, E::Msvc, F::Coff, S::None, 64},
      {"x86_64-unknown-linux-gnu", A::X86_64, V::Unknown, O::Linux, E::Gnu, F::Elf, S::None, 64},
      {"x86_64-pc-windows-elf", A::X86_64, V::Pc, O::Windows, E::Unknown, F::Elf, S::None, 64},
      {"x86_64-apple-macosx10.15", A::X86_64, V::Apple, O::MacOsx, E::Unknown, F::MachO, S::None, 64},
      {"i686-pc-win32", A::I386, V::Pc, O::Windows, E::Unknown, F::Coff, S::None, 32},
      {"", A::Unknown, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::None, 0},
      {"mips", A::Mips, V::Unknown, O::Unknown, E::Gnu, F::Elf, S::None, 32},
      {"mipsel", A::Mipsel, V::Unknown, O::Unknown, E::Gnu, F::Elf, S::None, 32},
      {"mipsn32", A::Mips64, V::Unknown, O::Unknown, E::GnuAbiN32, F::Elf, S::None, 64},
      {"mips64el", A::Mips64el, V::Unknown, O::Unknown, E::GnuAbi64, F::Elf, S::None, 64},
      {"mipsisa32r6el", A::Mipsel, V::Unknown, O::Unknown, E::Gnu, F::Elf, S::MipsR6, 32},
      {"mipsisa64r6", A::Mips64, V::Unknown, O::Unknown, E::GnuAbi64, F::Elf, S::MipsR6, 64},
      {"mips-unknown-linux", A::Mips, V::Unknown, O::Linux, E::Unknown, F::Elf, S::None, 32},
      {"kalimba5", A::Kalimba, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::KalimbaV5, 32},
      {"kalimba3-csr-unknown", A::Kalimba, V::Csr, O::Unknown, E::Unknown, F::Elf, S::KalimbaV3, 32},
      {"ppu", A::PowerPC64, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::None, 64},
      {"amd64", A::X86_64, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::None, 64},
      {"powerpc-ibm-aix", A::PowerPC, V::Ibm, O::Aix, E::Unknown, F::XCoff, S::None, 32},
      {"powerpcspe-unknown-linux-gnu", A::PowerPC, V::Unknown, O::Linux, E::Gnu, F::Elf, S::PowerPCSpe, 32},
      {"s390x-ibm-zos", A::S390x, V::Ibm, O::Zos, E::Unknown, F::Goff, S::None, 64},
      {"systemz-ibm-linux", A::S390x, V::Ibm, O::Linux, E::Unknown, F::Elf, S::None, 64},
      {"wasm32-unknown-wasi", A::Wasm32, V::Unknown, O::Wasi, E::Unknown, F::Wasm, S::None, 32},
      {"avr-atmel-none", A::Avr, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::None, 16},
      {"aarch64-apple-ios", A::Aarch64, V::Apple, O::Ios, E::Unknown, F::MachO, S::ArmV8A, 64},
      {"arm64e-apple-ios", A::Aarch64, V::Apple, O::Ios, E::Unknown, F::MachO, S::Aarch64Arm64e, 64},
      {"arm64_32-apple-watchos", A::Aarch64_32, V::Apple, O::WatchOs, E::Unknown, F::MachO, S::None, 32},
      {"armv7", A::Arm, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::ArmV7, 32},
      {"armebv7", A::Armeb, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::ArmV7, 32},
      {"armv7eb", A::Armeb, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::ArmV7, 32},
      {"thumbv7em", A::Thumb, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::ArmV7EM, 32},
      {"armv6m", A::Thumb, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::ArmV6M, 32},
      {"thumbv6m", A::Thumb, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::ArmV6M, 32},
      {"armebv6m", A::Thumbeb, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::ArmV6M, 32},
      {"thumbv3", A::Unknown, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::None, 0},
      {"aarch64eb", A::Unknown, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::None, 0},
      {"armv99", A::Arm, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::None, 32},
      {"xscale", A::Arm, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::ArmV5TE, 32},
      {"xscaleeb", A::Armeb, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::ArmV5TE, 32},
      {"armv8.2a-unknown-linux-gnueabihf", A::Arm, V::Unknown, O::Linux, E::GnuEabiHf, F::Elf, S::ArmV8_2A, 32},
      {"aarch64_be-unknown-linux-gnu", A::Aarch64Be, V::Unknown, O::Linux, E::Gnu, F::Elf, S::None, 64},
      {"thumbv7-pc-windows-msvc", A::Thumb, V::Pc, O::Windows, E::Msvc, F::Coff, S::ArmV7, 32},
      {"bpf", A::Bpfel, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::None, 64},
      {"bpf_be", A::Bpfeb, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::None, 64},
      {"bpfx", A::Unknown, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::None, 0},
      {"X86_64-pc-linux", A::Unknown, V::Pc, O::Linux, E::Unknown, F::Elf, S::None, 0},
      {"i386-sie-ps4", A::I386, V::Scei, O::Ps4, E::Unknown, F::Elf, S::None, 32},
      {"armv7-linux-androideabi21", A::Arm, V::Unknown, O::Unknown, E::Unknown, F::Elf, S::ArmV7, 32},
      {"x86_64-unknown-linux-gnu-elf-extra", A::X86_64, V::Unknown, O::Linux, E::Gnu, F::Unknown, S::None, 64},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.text);
    Triple triple(c.text);
    EXPECT_EQ(triple.str(), c.text);
    EXPECT_EQ(triple.arch(), c.arch);
    EXPECT_EQ(triple.vendor(), c.vendor);
    EXPECT_EQ(triple.os(), c.os);
    EXPECT_EQ(triple.environment(), c.environment);
    EXPECT_EQ(triple.subArch(), c.subArch);
    EXPECT_EQ(triple.pointerBitWidth(), c.bits);
    EXPECT_EQ(triple.isArch64Bit(), c.bits == 64);
    EXPECT_EQ(triple.isArch32Bit(), c.bits == 32);
    EXPECT_EQ(triple.isArch16Bit(), c.bits == 16);
    if (c.format != F::Unknown) {
      EXPECT_EQ(triple.objectFormat(), c.format);
    }
  }
}

TEST(TripleParse, TrailingComponentsStayInTheEnvironment) {
  // The fourth component keeps further dashes; the suffix decides the
  // object format.
  Triple triple("x86_64-unknown-linux-gnu-elf");
  EXPECT_EQ(triple.environmentName(), "gnu-elf");
  EXPECT_EQ(triple.environment(), E::Gnu);
  EXPECT_EQ(triple.objectFormat(), F::Elf);
  Triple coff("i686-pc-windows-gnu-xcoff");
  EXPECT_EQ(coff.objectFormat(), F::XCoff);
}

TEST(TripleParse, ComponentTexts) {
  Triple full("x86_64-pc-windows-msvc");
  EXPECT_EQ(full.archName(), "x86_64");
  EXPECT_EQ(full.vendorName(), "pc");
  EXPECT_EQ(full.osName(), "windows");
  EXPECT_EQ(full.environmentName(), "msvc");
  EXPECT_EQ(full.osAndEnvironmentName(), "windows-msvc");

  Triple shortTriple("i386-pc");
  EXPECT_EQ(shortTriple.archName(), "i386");
  EXPECT_EQ(shortTriple.vendorName(), "pc");
  EXPECT_EQ(shortTriple.osName(), "");
  EXPECT_EQ(shortTriple.environmentName(), "");
  EXPECT_EQ(shortTriple.osAndEnvironmentName(), "");

  Triple empties("--");
  EXPECT_EQ(empties.archName(), "");
  EXPECT_EQ(empties.osAndEnvironmentName(), "");
  EXPECT_EQ(empties.osName(), "");

  Triple empty;
  EXPECT_EQ(empty.str(), "");
  EXPECT_EQ(empty.arch(), A::Unknown);
  EXPECT_EQ(empty.objectFormat(), F::Elf);
}

TEST(TripleNames, EveryKindParsesFromItsName) {
  for (unsigned i = 1; i < archKindCount; ++i) {
    SCOPED_TRACE(archKindName(ArchKind(i)));
    EXPECT_EQ(parseArchKind(archKindName(ArchKind(i))), ArchKind(i));
  }
  for (unsigned i = 1; i <= unsigned(VendorKind::Oe); ++i)
    EXPECT_EQ(parseVendorKind(vendorKindName(VendorKind(i))), VendorKind(i))
        << vendorKindName(VendorKind(i));
  for (unsigned i = 1; i <= unsigned(OSKind::Emscripten); ++i)
    EXPECT_EQ(parseOSKind(osKindName(OSKind(i))), OSKind(i))
        << osKindName(OSKind(i));
  for (unsigned i = 1; i <= unsigned(EnvironmentKind::MacAbi); ++i)
    EXPECT_EQ(parseEnvironmentKind(environmentKindName(EnvironmentKind(i))),
              EnvironmentKind(i))
        << environmentKindName(EnvironmentKind(i));
  for (unsigned i = 1; i <= unsigned(ObjectFormatKind::XCoff); ++i)
    EXPECT_EQ(parseObjectFormatKind(objectFormatKindName(ObjectFormatKind(i))),
              ObjectFormatKind(i));
}

TEST(TripleNames, PrintedNames) {
  struct Case {
    std::string_view printed;
    std::string_view expected;
  };
  const Case cases[] = {
      {archKindName(A::Unknown), "unknown"},
      {archKindName(A::X86_64), "x86_64"},
      {archKindName(A::I386), "i386"},
      {archKindName(A::Aarch64Be), "aarch64_be"},
      {archKindName(A::S390x), "s390x"},
      {archKindName(A::Ve), "ve"},
      {osKindName(O::MacOsx), "macosx"},
      {osKindName(O::Windows), "windows"},
      {osKindName(O::Unknown), "unknown"},
      {environmentKindName(E::GnuIlp32), "gnu_ilp32"},
      {environmentKindName(E::Msvc), "msvc"},
      {objectFormatKindName(F::Unknown), ""},
      {objectFormatKindName(F::MachO), "macho"},
      {objectFormatKindName(F::XCoff), "xcoff"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.printed, c.expected);
}

TEST(TripleNames, AliasesAndPrefixes) {
  // Each spelling with the canonical name and pointer width it stands for,
  // as the architecture reference gives them: checked through a whole
  // triple, not against the parser's own alias table.
  struct ArchCase {
    const char *text;
    const char *name;
    unsigned bits;
  };
  const ArchCase arches[] = {
      {"xscale", "arm", 32},          {"xscaleeb", "armeb", 32},
      {"arm64", "aarch64", 64},       {"arm64e", "aarch64", 64},
      {"arm64_32", "aarch64_32", 32}, {"bpf", "bpfel", 64},
      {"bpf_le", "bpfel", 64},        {"bpf_be", "bpfeb", 64},
      {"mipseb", "mips", 32},         {"mipsallegrex", "mips", 32},
      {"mipsisa32r6", "mips", 32},    {"mipsr6", "mips", 32},
      {"mipsallegrexel", "mipsel", 32}, {"mipsisa32r6el", "mipsel", 32},
      {"mipsr6el", "mipsel", 32},     {"mips64eb", "mips64", 64},
      {"mipsn32", "mips64", 64},      {"mipsisa64r6", "mips64", 64},
      {"mips64r6", "mips64", 64},     {"mipsn32r6", "mips64", 64},
      {"mipsn32el", "mips64el", 64},  {"mipsisa64r6el", "mips64el", 64},
      {"mips64r6el", "mips64el", 64}, {"mipsn32r6el", "mips64el", 64},
      {"powerpcspe", "powerpc", 32},  {"ppc", "powerpc", 32},
      {"ppc32", "powerpc", 32},       {"ppcle", "powerpcle", 32},
      {"ppc32le", "powerpcle", 32},   {"ppu", "powerpc64", 64},
      {"ppc64", "powerpc64", 64},     {"ppc64le", "powerpc64le", 64},
      {"sparc64", "sparcv9", 64},     {"systemz", "s390x", 64},
      {"i486", "i386", 32},           {"i586", "i386", 32},
      {"i686", "i386", 32},           {"i786", "i386", 32},
      {"i886", "i386", 32},           {"i986", "i386", 32},
      {"amd64", "x86_64", 64},        {"x86_64h", "x86_64", 64},
      {"kalimba", "kalimba", 32},     {"kalimba4", "kalimba", 32},
      {"i1086", "unknown", 0},        {"AMD64", "unknown", 0},
      {"x86-64", "unknown", 0},       {"unknown", "unknown", 0},
  };
  for (const ArchCase &c : arches) {
    SCOPED_TRACE(c.text);
    Triple triple(std::string(c.text) + "-unknown-linux");
    EXPECT_EQ(archKindName(triple.arch()), c.name);
    EXPECT_EQ(archKindName(parseArchKind(c.text)), c.name);
    EXPECT_EQ(triple.pointerBitWidth(), c.bits);
  }

  EXPECT_EQ(parseVendorKind("sie"), V::Scei);
  EXPECT_EQ(parseVendorKind("PC"), V::Unknown);
  EXPECT_EQ(parseVendorKind("pcx"), V::Unknown);

  struct OsCase {
    const char *text;
    OSKind kind;
  };
  const OsCase systems[] = {
      {"macos10.15", O::MacOsx}, {"macosx10.4", O::MacOsx},
      {"win32", O::Windows},     {"windows", O::Windows},
      {"ios13.0", O::Ios},       {"freebsd12", O::FreeBsd},
      {"kfreebsd", O::KFreeBsd}, {"mingw32", O::Unknown},
      {"cygwin", O::Unknown},    {"win", O::Unknown},
      {"Linux", O::Unknown},
  };
  for (const OsCase &c : systems)
    EXPECT_EQ(parseOSKind(c.text), c.kind) << c.text;

  struct EnvironmentCase {
    const char *text;
    EnvironmentKind kind;
  };
  const EnvironmentCase environments[] = {
      {"eabihf", E::EabiHf},       {"gnueabihf", E::GnuEabiHf},
      {"gnueabi", E::GnuEabi},     {"gnuabin32", E::GnuAbiN32},
      {"gnux32", E::GnuX32},       {"gnu_ilp32", E::GnuIlp32},
      {"gnuabi64", E::GnuAbi64},   {"gnu", E::Gnu},
      {"android21", E::Android},   {"androideabi", E::Android},
      {"musleabihf", E::MuslEabiHf}, {"musleabi", E::MuslEabi},
      {"muslx32", E::MuslX32},     {"musl", E::Musl},
      {"msvc19", E::Msvc},         {"macabi", E::MacAbi},
      {"elf", E::Unknown},         {"coff", E::Unknown},
  };
  for (const EnvironmentCase &c : environments)
    EXPECT_EQ(parseEnvironmentKind(c.text), c.kind) << c.text;

  EXPECT_EQ(parseObjectFormatKind("gnu-xcoff"), F::XCoff);
  EXPECT_EQ(parseObjectFormatKind("msvc-coff"), F::Coff);
  EXPECT_EQ(parseObjectFormatKind("macho"), F::MachO);
  EXPECT_EQ(parseObjectFormatKind("elfx"), F::Unknown);
}

TEST(TripleNormalize, CanonicalOrder) {
  struct Case {
    const char *text;
    const char *normalized;
  };
  const Case cases[] = {
      {"x86_64-pc-windows-msvc", "x86_64-pc-windows-msvc"},
      {"x86_64-pc-win32", "x86_64-pc-windows-msvc"},
      {"x86_64-unknown-linux-gnu", "x86_64-unknown-linux-gnu"},
      {"i686-w64-mingw32", "i686-w64-windows-gnu"},
      {"i686-pc-cygwin", "i686-pc-windows-cygnus"},
      {"x86_64-pc-windows-elf", "x86_64-pc-windows-elf"},
      {"x86_64-pc-windows-coff", "x86_64-pc-windows-msvc"},
      {"x86_64-pc-windows-gnu-elf", "x86_64-pc-windows-gnu-elf"},
      {"x86_64-pc-windows-gnu-coff", "x86_64-pc-windows-gnu"},
      {"i686-pc-windows-cygnus-elf", "i686-pc-windows-cygnus-elf"},
      {"i686-pc-windows-cygnus-coff", "i686-pc-windows-cygnus"},
      {"x86_64-linux", "x86_64-unknown-linux"},
      {"linux-x86_64", "x86_64-unknown-linux"},
      {"a-b-c-d", "a-b-c-d"},
      {"a-b-c", "a-b-c"},
      {"", "unknown"},
      {"-", "unknown-unknown"},
      {"x86_64--linux", "x86_64-unknown-linux"},
      {"pc-i386", "i386-pc"},
      {"i386-linux-pc", "i386-pc-linux"},
      {"gnu-linux-pc-x86_64", "x86_64-pc-linux-gnu"},
      {"linux-gnu-x86_64", "x86_64-unknown-linux-gnu"},
      {"a-b-i386", "i386-a-b"},
      {"pc-a", "unknown-pc-a"},
      {"x86_64-apple-macosx10.15", "x86_64-apple-macosx10.15"},
      {"armv7-linux-androideabi", "armv7-unknown-linux-android"},
      {"armv7-unknown-linux-androideabi21", "armv7-unknown-linux-android21"},
      {"armv7-suse-linux-gnueabi", "armv7-suse-linux-gnueabihf"},
      {"armv7-suse-linux-gnueabihf", "armv7-suse-linux-gnueabihf"},
      {"x86_64-w64-mingw32-elf", "x86_64-w64-windows-gnu-elf"},
      {"i686-pc-windows-msvc-extra-parts", "i686-pc-windows-msvc"},
      {"mipsel-linux-gnu-extra", "mipsel-unknown-linux-gnu-extra"},
      {"wasm32-wasi", "wasm32-unknown-wasi"},
      {"elf-x86_64", "x86_64-unknown-unknown-elf"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(normalizeTriple(c.text), c.normalized) << c.text;
}

TEST(TripleNormalize, NormalFormsAreFixedPoints) {
  const char *texts[] = {"x86_64-pc-win32", "linux-x86_64", "i686-w64-mingw32",
                         "gnu-linux-pc-x86_64", "a-b-i386", "pc-a", "", "-"};
  for (const char *text : texts) {
    std::string once = normalizeTriple(text);
    EXPECT_EQ(normalizeTriple(once), once) << text;
  }
}

TEST(TripleVariants, SixtyFourBit) {
  struct Case {
    const char *text;
    const char *wide;
    ArchKind arch;
  };
  const Case cases[] = {
      {"i386-pc-linux", "x86_64-pc-linux", A::X86_64},
      {"p2-unknown-elf", "unknown-unknown-elf", A::Unknown},
      {"x86_64-pc-windows-msvc", "x86_64-pc-windows-msvc", A::X86_64},
      {"amd64-pc-linux", "amd64-pc-linux", A::X86_64},
      {"armv7-unknown-linux", "aarch64-unknown-linux", A::Aarch64},
      {"thumbeb-none-eabi", "aarch64_be-none-eabi", A::Aarch64Be},
      {"arm64_32-apple-watchos", "aarch64-apple-watchos", A::Aarch64},
      {"mipsel-unknown-linux-gnu", "mips64el-unknown-linux-gnu", A::Mips64el},
      {"powerpcle-unknown-linux", "powerpc64le-unknown-linux", A::PowerPC64le},
      {"riscv32-unknown-elf", "riscv64-unknown-elf", A::RiscV64},
      {"sparc-sun-solaris", "sparcv9-sun-solaris", A::SparcV9},
      {"wasm32-unknown-wasi", "wasm64-unknown-wasi", A::Wasm64},
      {"nvptx-nvidia-cuda", "nvptx64-nvidia-cuda", A::Nvptx64},
      {"le32-unknown-nacl", "le64-unknown-nacl", A::Le64},
      {"avr-unknown-unknown", "unknown-unknown-unknown", A::Unknown},
      {"sparcel-unknown-linux", "unknown-unknown-linux", A::Unknown},
      {"i386", "x86_64--", A::X86_64},
      // Already unknown: the text is rewritten all the same.
      {"", "unknown--", A::Unknown},
      {"foo-pc-linux", "unknown-pc-linux", A::Unknown},
      {"unknown-pc-linux", "unknown-pc-linux", A::Unknown},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Triple wide = Triple(c.text).with64BitArch();
    EXPECT_EQ(wide.str(), c.wide);
    EXPECT_EQ(wide.arch(), c.arch);
  }
}

TEST(TripleVariants, ThirtyTwoBitAndSetArch) {
  EXPECT_EQ(Triple("x86_64-pc-linux").with32BitArch().str(), "i386-pc-linux");
  EXPECT_EQ(Triple("aarch64_be-unknown-linux").with32BitArch().str(),
            "armeb-unknown-linux");
  EXPECT_EQ(Triple("i686-pc-linux").with32BitArch().str(), "i686-pc-linux");
  EXPECT_EQ(Triple("s390x-ibm-linux").with32BitArch().arch(), A::Unknown);
  EXPECT_EQ(Triple("s390x-ibm-linux").with32BitArch().str(),
            "unknown-ibm-linux");
  EXPECT_EQ(Triple("").with32BitArch().str(), "unknown--");
  EXPECT_EQ(Triple("foo-pc-linux").with32BitArch().str(), "unknown-pc-linux");

  Triple triple("i686-pc-windows-gnu");
  triple.setArch(A::X86_64);
  EXPECT_EQ(triple.str(), "x86_64-pc-windows-gnu");
  EXPECT_EQ(triple.arch(), A::X86_64);
  EXPECT_EQ(triple.environment(), E::Gnu);
  triple.setArchName("armv7");
  EXPECT_EQ(triple.arch(), A::Arm);
  EXPECT_EQ(triple.subArch(), S::ArmV7);
  EXPECT_EQ(triple.objectFormat(), F::Coff);
}

TEST(TripleFamilies, WindowsDarwinAndFormats) {
  Triple windows("x86_64-pc-windows-msvc");
  EXPECT_TRUE(windows.isOSWindows());
  EXPECT_TRUE(windows.isOSBinFormatCOFF());
  EXPECT_FALSE(windows.isOSDarwin());
  for (const char *text : {"x86_64-apple-darwin", "x86_64-apple-macosx",
                           "arm64-apple-ios", "arm64-apple-tvos",
                           "arm64_32-apple-watchos"}) {
    Triple darwin(text);
    EXPECT_TRUE(darwin.isOSDarwin()) << text;
    EXPECT_TRUE(darwin.isOSBinFormatMachO()) << text;
  }
  Triple gnuLinux("x86_64-unknown-linux-gnu");
  EXPECT_TRUE(gnuLinux.isOSLinux());
  EXPECT_TRUE(gnuLinux.isOSBinFormatELF());
  EXPECT_TRUE(Triple("wasm64").isOSBinFormatWasm());
  EXPECT_TRUE(Triple("powerpc64-ibm-aix").isOSBinFormatXCOFF());
  EXPECT_TRUE(Triple("s390x-ibm-zos").isOSBinFormatGOFF());
}

TEST(TripleArm, NameRules) {
  struct Case {
    const char *text;
    const char *canonical;
    ArmIsaKind isa;
    ArmByteOrder order;
  };
  using I = ArmIsaKind;
  using B = ArmByteOrder;
  const Case cases[] = {
      {"arm", "arm", I::Arm, B::Little},
      {"armeb", "armeb", I::Arm, B::Big},
      {"thumb", "thumb", I::Thumb, B::Little},
      {"thumbeb", "thumbeb", I::Thumb, B::Big},
      {"aarch64", "aarch64", I::Aarch64, B::Little},
      {"aarch64_be", "aarch64_be", I::Aarch64, B::Big},
      {"armv7", "v7", I::Arm, B::Little},
      {"armebv7", "v7", I::Arm, B::Big},
      {"armv7eb", "v7", I::Arm, B::Big},
      {"thumbv7em", "v7em", I::Thumb, B::Little},
      {"arm64", "arm64", I::Aarch64, B::Little},
      {"arm64_32", "arm64_32", I::Aarch64, B::Little},
      {"aarch64eb", "", I::Aarch64, B::Little},
      {"aarch64_bev8", "v8", I::Aarch64, B::Big},
      {"armx7", "", I::Arm, B::Little},
      {"armv7ebx", "", I::Arm, B::Little},
      {"xscaleeb", "xscale", I::None, B::None},
      {"iwmmxt", "iwmmxt", I::None, B::None},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(canonicalArmName(c.text), c.canonical);
    EXPECT_EQ(armIsa(c.text), c.isa);
    EXPECT_EQ(armByteOrder(c.text), c.order);
  }
}

TEST(TripleArm, KindsProfilesAndVersions) {
  struct Case {
    const char *text;
    ArmArchKind kind;
    ArmProfile profile;
    unsigned version;
  };
  using K = ArmArchKind;
  using P = ArmProfile;
  const Case cases[] = {
      {"armv7", K::ArmV7A, P::A, 7},
      {"armv7a", K::ArmV7A, P::A, 7},
      {"armv7r", K::ArmV7R, P::R, 7},
      {"thumbv7m", K::ArmV7M, P::M, 7},
      {"thumbv7em", K::ArmV7EM, P::M, 7},
      {"armv6m", K::ArmV6M, P::M, 6},
      {"armv6sm", K::ArmV6M, P::M, 6},
      {"armv6zk", K::ArmV6KZ, P::None, 6},
      {"armv5", K::ArmV5T, P::None, 5},
      {"armv5e", K::ArmV5TE, P::None, 5},
      {"armv8", K::ArmV8A, P::A, 8},
      {"aarch64", K::ArmV8A, P::A, 8},
      {"arm64", K::ArmV8A, P::A, 8},
      {"armv8.5a", K::ArmV8_5A, P::A, 8},
      {"armv9.2a", K::ArmV9_2A, P::A, 9},
      {"armv8r", K::ArmV8R, P::R, 8},
      {"armv8m.base", K::ArmV8MBaseline, P::M, 8},
      {"thumbv8.1m.main", K::ArmV8_1MMainline, P::M, 8},
      {"armv7k", K::ArmV7K, P::A, 7},
      {"armv7s", K::ArmV7S, P::None, 7},
      {"xscale", K::XScale, P::None, 5},
      {"armv99", K::Invalid, P::None, 0},
      {"aarch64eb", K::Invalid, P::None, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseArmArchKind(c.text), c.kind);
    EXPECT_EQ(armArchProfile(c.text), c.profile);
    EXPECT_EQ(armArchVersion(c.text), c.version);
  }
  EXPECT_EQ(armArchSynonym("v8.3a"), "v8.3-a");
  EXPECT_EQ(armArchSynonym("v7-a"), "v7-a");
  EXPECT_EQ(armArchKindName(K::ArmV8_1MMainline), "armv8.1-m.main");
}

} // namespace

namespace {

// Seeded random triples built from real component names, empty components,
// stray dashes and arbitrary bytes: construction keeps the text, and
// normalization always yields dash-separated, non-empty components.
TEST(TripleRobustness, RandomComponentSoup) {
  const char *const pieces[] = {
      "x86_64", "i686", "armv7eb", "thumbv6m", "aarch64_be", "arm64e", "mips",
      "mipsn32", "kalimba4", "bpf", "pc", "apple", "suse", "w64", "linux",
      "windows", "win32", "mingw32", "cygwin", "macos10.15", "gnu",
      "gnueabi", "androideabi9", "msvc", "elf", "coff", "macho", "xcoff",
      "", "unknown", "a", "eb", "v7", "\xff", "-",
  };
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    unsigned count = next() % 7;
    for (unsigned i = 0; i < count; ++i) {
      if (i)
        text += '-';
      if (next() % 8 == 0)
        text += char(next() & 0xFF);
      else
        text += pieces[next() % std::size(pieces)];
    }
    SCOPED_TRACE(text);
    Triple triple(text);
    ASSERT_EQ(triple.str(), text);
    (void)triple.with64BitArch();
    (void)triple.with32BitArch();
    std::string normalized = normalizeTriple(text);
    ASSERT_FALSE(normalized.empty());
    ASSERT_NE(normalized.front(), '-');
    ASSERT_NE(normalized.back(), '-');
    ASSERT_EQ(normalized.find("--"), std::string::npos);
    // The normal form parses to the same kinds as its own normal form.
    Triple once(normalized);
    Triple twice(normalizeTriple(normalized));
    ASSERT_EQ(once.arch(), twice.arch());
    ASSERT_EQ(once.os(), twice.os());
  }
}

} // namespace
