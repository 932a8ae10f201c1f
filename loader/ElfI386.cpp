// ELF loading for i386. Not written yet: createElfI386Loader answers null,
// and RuntimeDyld reports such objects as not supported.
#include "loader/ElfLoaderInternal.h"

namespace vexa {

std::unique_ptr<RuntimeDyldImpl> createElfI386Loader(LoaderMemoryManager &,
                                                     LoaderSymbolResolver &) {
  return nullptr;
}

} // namespace vexa
