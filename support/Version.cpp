// The version text printed by "--version".
//
// The version comes from the project's version in the top CMakeLists.txt
// and the project's web address is a build setting (VEXA_WEB_ADDRESS in the
// CMake cache); both are passed to this file alone as compile definitions.
#include "support/CommandLine.h"

#include "support/Host.h"

#if !defined(VEXA_VERSION) || !defined(VEXA_WEB_ADDRESS)
#error "VEXA_VERSION and VEXA_WEB_ADDRESS must be defined by the build"
#endif

namespace vexa::cl {

namespace {
constexpr std::string_view productName = "VEXA";
constexpr std::string_view productVersion = VEXA_VERSION;
constexpr std::string_view webAddress = VEXA_WEB_ADDRESS;
} // namespace

std::string_view displayedCpuName(std::string_view cpuName) {
  return cpuName == "generic" ? std::string_view("(unknown)") : cpuName;
}

std::string versionText(std::string_view defaultTriple,
                        std::string_view cpuName) {
  std::string text;
  StringOutputStream os(text);
  os << productName << " (" << webAddress << "):\n  ";
  os << productName << " version " << productVersion << "\n  ";
  os << "Optimized build" << ".\n";
  os << "  Default target: " << defaultTriple << "\n";
  os << "  Host CPU: " << displayedCpuName(cpuName) << "\n";
  return text;
}

std::string versionText() {
  return versionText(defaultTargetTriple(), hostCpuName());
}

void printVersion(OutputStream &os) {
  os << versionText();
  os.flush();
}

void printVersion() { printVersion(standardOutput()); }

} // namespace vexa::cl
