#include "loader/CoffLoaderInternal.h"

namespace vexa {

std::unique_ptr<RuntimeDyldImpl> createCoffArm64Loader(LoaderMemoryManager &,
                                                      LoaderSymbolResolver &) {
  return nullptr;
}

} // namespace vexa
