// Running the system's compilers, linkers and Wine from a test.
#pragma once

#include "tests/codegen/CodegenTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <sys/wait.h>

namespace vexa::test {

namespace fs = std::filesystem;

// A fresh directory under the test's temporary folder, removed at the end.
class TempDir {
public:
  TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() /
            ("vexa-codegen-" + std::to_string(random()) + "-" +
             std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    if (!std::getenv("VEXA_KEEP_TEST_FILES"))
      fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const fs::path &path() const { return path_; }
  std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
  fs::path path_;
};

inline void writeFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline void writeFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            std::streamsize(bytes.size()));
}

inline std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct CommandResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs `command` through the shell with its output and errors captured.
inline CommandResult runCommand(const TempDir &dir, const std::string &command) {
  std::string out = dir.file("command.out"), err = dir.file("command.err");
  std::string line = command + " >'" + out + "' 2>'" + err + "'";
  int status = std::system(line.c_str());
  CommandResult result;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = readFile(out);
  result.err = readFile(err);
  return result;
}

inline bool haveTool(const std::string &name) {
  std::string line = "command -v '" + name + "' >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

// How a test builds and runs programs for one platform.
struct Platform {
  const char *name;
  const char *triple;
  // C compiler (and linker driver) and the C++ one.
  const char *cc;
  const char *cxx;
  // Options every link gets.
  const char *linkOptions;
  const char *objdump;
  // Prefix of the command that runs a program ("" natively).
  const char *runner;
  const char *executableSuffix;
};

// Test names show the platform, not where its record happens to lie.
inline void PrintTo(const Platform *platform, std::ostream *os) { *os << platform->name; }

inline const Platform &linuxPlatform() {
  static const Platform platform{"linux", ElfTriple, "gcc", "g++", "",
                                 "objdump", "", ""};
  return platform;
}

// Wine fails to start now and then with address-space randomisation on.
inline const Platform &windowsPlatform() {
  static const Platform platform{"windows",
                                 CoffTriple,
                                 "x86_64-w64-mingw32-gcc-posix",
                                 "x86_64-w64-mingw32-g++-posix",
                                 // The programs run with nothing beside them.
                                 "-static",
                                 "x86_64-w64-mingw32-objdump",
                                 "setarch x86_64 -R wine ",
                                 ".exe"};
  return platform;
}

// Why the platform cannot be tested here, or "".
inline std::string missingTools(const Platform &platform) {
  for (const char *tool : {platform.cc, platform.cxx, platform.objdump})
    if (!haveTool(tool))
      return std::string(tool) + " is not installed";
  if (platform.runner[0] && (!haveTool("wine") || !haveTool("setarch")))
    return "wine is not installed";
  return "";
}

inline std::vector<const Platform *> allPlatforms() {
  return {&linuxPlatform(), &windowsPlatform()};
}

} // namespace vexa::test
