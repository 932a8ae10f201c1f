// COFF loading. Not written yet: createCoffLoader answers null, and
// RuntimeDyld reports such objects as not supported.
#include "loader/RuntimeDyld.h"

namespace vexa {

std::unique_ptr<RuntimeDyldImpl> createCoffLoader(ArchKind, LoaderMemoryManager &,
                                                  LoaderSymbolResolver &) {
  return nullptr;
}

} // namespace vexa
