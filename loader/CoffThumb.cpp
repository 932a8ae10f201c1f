#include "loader/CoffLoaderInternal.h"

namespace vexa {

std::unique_ptr<RuntimeDyldImpl> createCoffThumbLoader(LoaderMemoryManager &,
                                                      LoaderSymbolResolver &) {
  return nullptr;
}

} // namespace vexa
