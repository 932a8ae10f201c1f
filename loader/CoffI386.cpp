#include "loader/CoffLoaderInternal.h"

namespace vexa {

std::unique_ptr<RuntimeDyldImpl> createCoffI386Loader(LoaderMemoryManager &,
                                                      LoaderSymbolResolver &) {
  return nullptr;
}

} // namespace vexa
