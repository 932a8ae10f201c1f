// Windows. MinGW code reaches data outside its object through pointers
// (".refptr" cells and import pointers), so nothing needs to be near.
#include "tools/vexarun/HostPlatform.h"

#include <cctype>
#include <cstdlib>

namespace vexarun {

std::vector<std::string> libraryFileNames(std::string_view name) {
  return {std::string(name) + ".dll", "lib" + std::string(name) + ".dll"};
}

bool namesLibraryFile(std::string_view argument) {
  if (argument.find_first_of("/\\:") != std::string_view::npos)
    return true;
  if (argument.size() < 4)
    return false;
  std::string ending(argument.substr(argument.size() - 4));
  for (char &c : ending)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return ending == ".dll";
}

char pathSeparator() { return '\\'; }

char **processEnvironment() { return _environ; }

void keepRuntimeDataNear() {}

} // namespace vexarun
