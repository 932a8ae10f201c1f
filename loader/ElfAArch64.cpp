// ELF loading for AArch64 (either byte order). Not written yet:
// createElfAArch64Loader answers null, and RuntimeDyld reports such objects
// as not supported.
#include "loader/ElfLoaderInternal.h"

namespace vexa {

std::unique_ptr<RuntimeDyldImpl> createElfAArch64Loader(LoaderMemoryManager &,
                                                        LoaderSymbolResolver &) {
  return nullptr;
}

} // namespace vexa
