// Linux. Position-independent executables (what GCC compiles for by
// default) read the C library's data pc-relatively, trusting the linker to
// copy it next to the program. Loaded code gets no such copy, and the
// libraries lie too far from the memory it is loaded into; but a copy the
// linker made for vexarun itself is found first by the process search and
// lies within reach. So vexarun reads the data objects such code commonly
// uses, which makes the linker give vexarun its own copies of them.
// (Where vexarun carries the C++ runtime inside itself, the C++ ones are
// its own already; builds on the shared runtime need the copies.)
#include "tools/vexarun/HostPlatform.h"

#include <getopt.h>
#include <time.h>
#include <unistd.h>

#include <any>
#include <cstdio>
#include <functional>
#include <future>
#include <iostream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <variant>

extern char **environ;

namespace vexarun {

std::vector<std::string> libraryFileNames(std::string_view name) {
  return {"lib" + std::string(name) + ".so"};
}

bool namesLibraryFile(std::string_view argument) {
  return argument.find('/') != std::string_view::npos ||
         (argument.size() > 3 && argument.substr(argument.size() - 3) == ".so") ||
         argument.find(".so.") != std::string_view::npos;
}

char pathSeparator() { return '/'; }

char **processEnvironment() { return environ; }

// A pc-relative reference to the object itself (not through a pointer),
// as loaded code makes: the linker then gives this program the copy. Only
// x86-64 code needs the copies; other machines' loaded code reaches data
// through the global offset table.
#if defined(__x86_64__)
#define VEXARUN_KEEP_NEAR(object) asm volatile("lea %0, %%rax" : : "m"(object) : "rax")
#else
#define VEXARUN_KEEP_NEAR(object) (void)&(object)
#endif

void keepRuntimeDataNear() {
  VEXARUN_KEEP_NEAR(stdin);
  VEXARUN_KEEP_NEAR(stdout);
  VEXARUN_KEEP_NEAR(stderr);
  VEXARUN_KEEP_NEAR(environ);
  VEXARUN_KEEP_NEAR(optarg);
  VEXARUN_KEEP_NEAR(optind);
  VEXARUN_KEEP_NEAR(opterr);
  VEXARUN_KEEP_NEAR(optopt);
  VEXARUN_KEEP_NEAR(timezone);
  VEXARUN_KEEP_NEAR(daylight);
  VEXARUN_KEEP_NEAR(tzname);
  VEXARUN_KEEP_NEAR(std::cin);
  VEXARUN_KEEP_NEAR(std::cout);
  VEXARUN_KEEP_NEAR(std::cerr);
  VEXARUN_KEEP_NEAR(std::clog);
  VEXARUN_KEEP_NEAR(std::wcin);
  VEXARUN_KEEP_NEAR(std::wcout);
  VEXARUN_KEEP_NEAR(std::wcerr);
  VEXARUN_KEEP_NEAR(std::wclog);
  // Type information thrown and caught by value.
  VEXARUN_KEEP_NEAR(typeid(std::exception));
  VEXARUN_KEEP_NEAR(typeid(std::bad_exception));
  VEXARUN_KEEP_NEAR(typeid(std::bad_alloc));
  VEXARUN_KEEP_NEAR(typeid(std::bad_array_new_length));
  VEXARUN_KEEP_NEAR(typeid(std::bad_cast));
  VEXARUN_KEEP_NEAR(typeid(std::bad_typeid));
  VEXARUN_KEEP_NEAR(typeid(std::logic_error));
  VEXARUN_KEEP_NEAR(typeid(std::domain_error));
  VEXARUN_KEEP_NEAR(typeid(std::invalid_argument));
  VEXARUN_KEEP_NEAR(typeid(std::length_error));
  VEXARUN_KEEP_NEAR(typeid(std::out_of_range));
  VEXARUN_KEEP_NEAR(typeid(std::runtime_error));
  VEXARUN_KEEP_NEAR(typeid(std::range_error));
  VEXARUN_KEEP_NEAR(typeid(std::overflow_error));
  VEXARUN_KEEP_NEAR(typeid(std::underflow_error));
  VEXARUN_KEEP_NEAR(typeid(std::system_error));
  VEXARUN_KEEP_NEAR(typeid(std::ios_base::failure));
  VEXARUN_KEEP_NEAR(typeid(std::bad_function_call));
  VEXARUN_KEEP_NEAR(typeid(std::bad_optional_access));
  VEXARUN_KEEP_NEAR(typeid(std::bad_variant_access));
  VEXARUN_KEEP_NEAR(typeid(std::bad_any_cast));
  VEXARUN_KEEP_NEAR(typeid(std::future_error));
  VEXARUN_KEEP_NEAR(typeid(std::nested_exception));
  VEXARUN_KEEP_NEAR(typeid(std::string));
  VEXARUN_KEEP_NEAR(typeid(bool));
  VEXARUN_KEEP_NEAR(typeid(char));
  VEXARUN_KEEP_NEAR(typeid(int));
  VEXARUN_KEEP_NEAR(typeid(unsigned));
  VEXARUN_KEEP_NEAR(typeid(long));
  VEXARUN_KEEP_NEAR(typeid(unsigned long));
  VEXARUN_KEEP_NEAR(typeid(long long));
  VEXARUN_KEEP_NEAR(typeid(unsigned long long));
  VEXARUN_KEEP_NEAR(typeid(float));
  VEXARUN_KEEP_NEAR(typeid(double));
  VEXARUN_KEEP_NEAR(typeid(char *));
  VEXARUN_KEEP_NEAR(typeid(const char *));
}

} // namespace vexarun
