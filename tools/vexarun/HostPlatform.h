// What vexarun does differently on each operating system (unix/ and
// windows/ hold one implementation each).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexarun {

// The file names a library called `name` (as in -l name) may have.
std::vector<std::string> libraryFileNames(std::string_view name);
// Whether a -l argument names a file rather than a library name.
bool namesLibraryFile(std::string_view argument);
// The folder separator the paths of this system use.
char pathSeparator();
// The process's environment, for the program's main.
char **processEnvironment();
// Keeps the C and C++ runtime data that compiled code reads directly
// (standard streams, environ, ...) next to this program, where loaded code
// can reach it; call once before loading.
void keepRuntimeDataNear();

} // namespace vexarun
