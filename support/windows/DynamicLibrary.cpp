// Dynamic libraries on Windows: wide-path library loading, export lookup,
// the process's 64-bit module list and module release. The stack-probe
// routine is the one the MinGW runtime links into every program.
#include "support/DynamicLibraryPlatform.h"

#include "support/ConsoleInternal.h"
#include "support/Error.h"
#include "support/OutputStream.h"
#include "support/SystemError.h"

#include <windows.h>
#include <psapi.h>

#include <vector>

// The runtime's stack probe: touches each page of a large frame in order so
// the guard page grows the stack instead of faulting past it.
extern "C" void ___chkstk_ms();

namespace vexa::sys {

void *openLibrary(const char *path, std::string *errorText) {
  std::u16string wide;
  if (!convertUtf8ToUtf16(path, wide)) {
    setLastSystemErrorNumber(ERROR_NO_UNICODE_TRANSLATION);
    if (errorText)
      *errorText =
          formatLastSystemError(std::string(path) + ": Can't convert to UTF-16")
              .text;
    return nullptr;
  }
  HMODULE module = LoadLibraryW(reinterpret_cast<const wchar_t *>(wide.c_str()));
  if (!module) {
    if (errorText)
      *errorText = formatLastSystemError(std::string(path) + ": Can't open").text;
    return nullptr;
  }
  return reinterpret_cast<void *>(module);
}

void releaseLibrary(void *module) { FreeLibrary(static_cast<HMODULE>(module)); }

void *moduleSymbol(void *module, const char *name) {
  return reinterpret_cast<void *>(
      GetProcAddress(static_cast<HMODULE>(module), name));
}

void *searchProcessModules(const char *name) {
  HANDLE process = GetCurrentProcess();
  DWORD bytes = 0;
  if (!EnumProcessModulesEx(process, nullptr, 0, &bytes, LIST_MODULES_64BIT)) {
    SystemErrorText failure = formatLastSystemError("EnumProcessModules failure");
    if (failure.systemHadText)
      standardError() << failure.text << "\n";
    return nullptr;
  }
  // Modules may come and go between the two calls; ask again until the
  // list and the size agree.
  std::vector<HMODULE> modules;
  for (;;) {
    modules.resize(bytes / sizeof(HMODULE));
    DWORD listBytes = DWORD(modules.size() * sizeof(HMODULE));
    DWORD needed = 0;
    if (!EnumProcessModulesEx(process, modules.data(), listBytes, &needed,
                              LIST_MODULES_64BIT))
      return nullptr;
    if (needed == listBytes)
      break;
    bytes = needed;
  }
  if (modules.empty())
    return nullptr;
  // The executable first; then the others from the most recently loaded.
  if (FARPROC address = GetProcAddress(modules.front(), name))
    return reinterpret_cast<void *>(address);
  for (std::size_t i = modules.size() - 1; i >= 1; --i)
    if (FARPROC address = GetProcAddress(modules[i], name))
      return reinterpret_cast<void *>(address);
  return nullptr;
}

void *exportOfModuleHolding(const void *address, const char *name) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module))
    return nullptr;
  return reinterpret_cast<void *>(GetProcAddress(module, name));
}

void *stackProbeRoutine() { return reinterpret_cast<void *>(&___chkstk_ms); }

} // namespace vexa::sys
