// Dynamic libraries on Linux: dlopen, dlsym and dlclose for libraries opened
// by path; for the process search, the loaded modules in the dynamic
// loader's own order (dl_iterate_phdr), each asked for its own exports while
// the loader keeps them from being unloaded.
//
// A dlsym on a module also searches the module's dependencies, so a newer
// module would answer with the export of an older one it depends on. The
// process search must instead ask each module for what it defines itself,
// so it reads each module's dynamic symbol table through its hash table
// (GNU or SysV), the way the dynamic loader does. Only indirect functions,
// whose address comes from running a resolver, go back to dlsym: the
// module defines them, so dlsym answers with its own.
#include "support/DynamicLibraryPlatform.h"

#include "support/ConsoleInternal.h"
#include "support/Error.h"
#include "support/OutputStream.h"
#include "support/SystemError.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace vexa::sys {

namespace {

// "<path>: Can't open: <loader text> (0x<errno>)". The loader's text starts
// with the path again; it is said once.
std::string openFailureText(std::string_view path, const char *loaderText,
                            unsigned number) {
  std::string_view detail = loaderText ? loaderText : "";
  if (detail.size() > path.size() + 2 && detail.substr(0, path.size()) == path &&
      detail.substr(path.size(), 2) == ": ")
    detail.remove_prefix(path.size() + 2);
  std::string text(path);
  text += ": Can't open: ";
  text += detail.empty() ? std::string_view("Unknown error") : detail;
  text += " (0x";
  {
    StringOutputStream os(text);
    os.writeHex(number, HexStyle::Upper);
  }
  text += ')';
  return text;
}

// The loader does not leave its error number in errno; its text ends with
// the system's description of it, which names the number.
unsigned errorNumberInText(std::string_view loaderText) {
  for (unsigned number = 1; number < 256; ++number) {
    std::string description;
    if (!systemErrorText(number, description))
      continue;
    std::string ending = ": " + description;
    if (loaderText.size() >= ending.size() &&
        loaderText.substr(loaderText.size() - ending.size()) == ending)
      return number;
  }
  return 0;
}

struct LoadedModule {
  ElfW(Addr) base;
  const ElfW(Phdr) *headers;
  ElfW(Half) headerCount;
  const char *name;
};

// What a module's dynamic section says about its exports.
struct DynamicSymbols {
  const ElfW(Sym) *symbols = nullptr;
  const char *strings = nullptr;
  const ElfW(Half) *versions = nullptr;
  const std::uint32_t *gnuHash = nullptr;
  const std::uint32_t *sysvHash = nullptr;
};

DynamicSymbols dynamicSymbolsOf(const LoadedModule &module) {
  DynamicSymbols result;
  const ElfW(Dyn) *dynamic = nullptr;
  for (ElfW(Half) i = 0; i < module.headerCount; ++i)
    if (module.headers[i].p_type == PT_DYNAMIC)
      dynamic = reinterpret_cast<const ElfW(Dyn) *>(module.base +
                                                     module.headers[i].p_vaddr);
  if (!dynamic)
    return result;
  // The loader rewrites most dynamic entries to absolute addresses, but not
  // in read-only dynamic sections (the vDSO): an entry below the load base
  // is still relative to it.
  auto address = [&](ElfW(Addr) value) {
    return value < module.base ? value + module.base : value;
  };
  for (; dynamic->d_tag != DT_NULL; ++dynamic) {
    ElfW(Addr) value = dynamic->d_un.d_ptr;
    switch (dynamic->d_tag) {
    case DT_SYMTAB:
      result.symbols = reinterpret_cast<const ElfW(Sym) *>(address(value));
      break;
    case DT_STRTAB:
      result.strings = reinterpret_cast<const char *>(address(value));
      break;
    case DT_VERSYM:
      result.versions = reinterpret_cast<const ElfW(Half) *>(address(value));
      break;
    case DT_GNU_HASH:
      result.gnuHash = reinterpret_cast<const std::uint32_t *>(address(value));
      break;
    case DT_HASH:
      result.sysvHash = reinterpret_cast<const std::uint32_t *>(address(value));
      break;
    default:
      break;
    }
  }
  return result;
}

std::uint32_t gnuHashOf(const char *name) {
  std::uint32_t hash = 5381;
  for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name);
       *c; ++c)
    hash = hash * 33 + *c;
  return hash;
}

std::uint32_t sysvHashOf(const char *name) {
  std::uint32_t hash = 0;
  for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name);
       *c; ++c) {
    hash = (hash << 4) + *c;
    std::uint32_t high = hash & 0xF0000000u;
    if (high)
      hash ^= high >> 24;
    hash &= ~high;
  }
  return hash;
}

// A symbol a lookup without a version may bind to: defined, global or weak,
// visible, not thread-local, and not a hidden older version.
bool isExport(const DynamicSymbols &table, std::uint32_t index, const char *name) {
  const ElfW(Sym) &symbol = table.symbols[index];
  if (symbol.st_shndx == SHN_UNDEF || std::strcmp(table.strings + symbol.st_name, name) != 0)
    return false;
  unsigned binding = ELF64_ST_BIND(symbol.st_info);
  if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE)
    return false;
  unsigned type = ELF64_ST_TYPE(symbol.st_info);
  if (type == STT_TLS || type == STT_SECTION || type == STT_FILE)
    return false;
  unsigned visibility = ELF64_ST_VISIBILITY(symbol.st_other);
  if (visibility == STV_HIDDEN || visibility == STV_INTERNAL)
    return false;
  if (table.versions) {
    ElfW(Half) version = table.versions[index];
    if ((version & 0x7FFF) >= 2 && (version & 0x8000))
      return false;
  }
  return true;
}

const ElfW(Sym) *findExport(const DynamicSymbols &table, const char *name) {
  if (!table.symbols || !table.strings)
    return nullptr;
  if (table.gnuHash) {
    const std::uint32_t *header = table.gnuHash;
    std::uint32_t bucketCount = header[0];
    std::uint32_t firstSymbol = header[1];
    std::uint32_t bloomWords = header[2];
    std::uint32_t bloomShift = header[3];
    if (bucketCount == 0 || bloomWords == 0)
      return nullptr;
    const ElfW(Addr) *bloom = reinterpret_cast<const ElfW(Addr) *>(header + 4);
    const std::uint32_t *buckets =
        reinterpret_cast<const std::uint32_t *>(bloom + bloomWords);
    const std::uint32_t *chains = buckets + bucketCount;
    constexpr unsigned wordBits = sizeof(ElfW(Addr)) * 8;

    std::uint32_t hash = gnuHashOf(name);
    ElfW(Addr) word = bloom[(hash / wordBits) % bloomWords];
    ElfW(Addr) bits = (ElfW(Addr)(1) << (hash % wordBits)) |
                      (ElfW(Addr)(1) << ((hash >> bloomShift) % wordBits));
    if ((word & bits) != bits)
      return nullptr;
    std::uint32_t index = buckets[hash % bucketCount];
    if (index < firstSymbol)
      return nullptr;
    for (;; ++index) {
      std::uint32_t chainHash = chains[index - firstSymbol];
      if ((chainHash | 1) == (hash | 1) && isExport(table, index, name))
        return &table.symbols[index];
      if (chainHash & 1)
        return nullptr;
    }
  }
  if (table.sysvHash) {
    std::uint32_t bucketCount = table.sysvHash[0];
    if (bucketCount == 0)
      return nullptr;
    const std::uint32_t *buckets = table.sysvHash + 2;
    const std::uint32_t *chains = buckets + bucketCount;
    std::uint32_t chainCount = table.sysvHash[1];
    for (std::uint32_t index = buckets[sysvHashOf(name) % bucketCount];
         index != STN_UNDEF && index < chainCount; index = chains[index])
      if (isExport(table, index, name))
        return &table.symbols[index];
  }
  return nullptr;
}

// The state of one process search while the loader walks its modules.
struct SearchState {
  const char *name;
  bool first = true;
  bool found = false;
  void *address = nullptr;
  // For an indirect function: the defining module, resolved after the walk.
  bool indirect = false;
  bool indirectInExecutable = false;
  std::string indirectModule;
};

// Called by dl_iterate_phdr for each module, the executable first and then
// in load order, while the loader keeps the module list (and the modules'
// mappings) from changing. The executable's export wins at once; otherwise
// each later hit replaces the earlier one, so the newest module wins. No
// loader call may be made in here: the loader's locks are held.
int searchModule(dl_phdr_info *info, std::size_t, void *data) {
  SearchState &state = *static_cast<SearchState *>(data);
  bool executable = state.first;
  state.first = false;
  LoadedModule module{info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum,
                      info->dlpi_name};
  const ElfW(Sym) *symbol = findExport(dynamicSymbolsOf(module), state.name);
  if (!symbol)
    return 0;
  state.found = true;
  state.indirect = ELF64_ST_TYPE(symbol->st_info) == STT_GNU_IFUNC;
  if (state.indirect) {
    state.indirectInExecutable = executable;
    state.indirectModule = module.name ? module.name : "";
    state.address = nullptr;
  } else if (symbol->st_shndx == SHN_ABS) {
    state.address = reinterpret_cast<void *>(symbol->st_value);
  } else {
    state.address = reinterpret_cast<void *>(module.base + symbol->st_value);
  }
  return executable ? 1 : 0;
}

// An indirect function's address is chosen by its resolver; let the dynamic
// loader run it through a proper handle of the defining module, which
// answers with its own definition first.
void *resolveIndirect(const SearchState &state) {
  void *handle = state.indirectInExecutable
                     ? dlopen(nullptr, RTLD_LAZY)
                     : dlopen(state.indirectModule.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!handle)
    return nullptr;
  void *address = dlsym(handle, state.name);
  dlclose(handle);
  return address;
}

} // namespace

void *openLibrary(const char *path, std::string *errorText) {
  std::u16string wide;
  if (!convertUtf8ToUtf16(path, wide)) {
    setLastSystemErrorNumber(EILSEQ);
    if (errorText)
      *errorText =
          formatLastSystemError(std::string(path) + ": Can't convert to UTF-16")
              .text;
    return nullptr;
  }
  // The loader takes an empty name for the executable itself; as a path it
  // names no file.
  if (*path == '\0') {
    setLastSystemErrorNumber(ENOENT);
    if (errorText)
      *errorText = formatLastSystemError(": Can't open").text;
    return nullptr;
  }
  dlerror();
  errno = 0;
  void *module = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  if (!module) {
    unsigned number = unsigned(errno);
    const char *loaderText = dlerror();
    if (number == 0 && loaderText)
      number = errorNumberInText(loaderText);
    if (errorText)
      *errorText = openFailureText(path, loaderText, number);
    return nullptr;
  }
  return module;
}

void releaseLibrary(void *module) { dlclose(module); }

void *moduleSymbol(void *module, const char *name) { return dlsym(module, name); }

void *searchProcessModules(const char *name) {
  SearchState state;
  state.name = name;
  dl_iterate_phdr(searchModule, &state);
  if (!state.found)
    return nullptr;
  return state.indirect ? resolveIndirect(state) : state.address;
}

namespace {

// The state of the walk for the module that holds an address.
struct HolderState {
  std::uintptr_t address;
  const char *name;
  bool first = true;
  SearchState found;
};

int findHolder(dl_phdr_info *info, std::size_t, void *data) {
  HolderState &state = *static_cast<HolderState *>(data);
  bool executable = state.first;
  state.first = false;
  bool holds = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && !holds; ++i) {
    const ElfW(Phdr) &segment = info->dlpi_phdr[i];
    std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    holds = segment.p_type == PT_LOAD && state.address >= start &&
            state.address - start < segment.p_memsz;
  }
  if (!holds)
    return 0;
  // Searched like one step of the process walk, this module alone.
  state.found.name = state.name;
  state.found.first = executable;
  searchModule(info, 0, &state.found);
  return 1;
}

} // namespace

void *exportOfModuleHolding(const void *address, const char *name) {
  HolderState state{std::uintptr_t(address), name, true, {}};
  dl_iterate_phdr(findHolder, &state);
  if (!state.found.found)
    return nullptr;
  return state.found.indirect ? resolveIndirect(state.found) : state.found.address;
}

// Linux has no stack-probe routine for compiled code to call.
void *stackProbeRoutine() { return nullptr; }

} // namespace vexa::sys
