#include "engine/JitInstance.h"

#include "loader/ObjectLoadLayer.h"
#include "loader/SectionMemoryManager.h"

namespace vexa::dud {

ValueOrError<std::unique_ptr<ObjectLayer>> createDefaultObjectLayer(JitSession &session,
                                                                    const Triple &triple) {
  auto layer = std::make_unique<ObjectLoadLayer>(session, [] {
    return std::unique_ptr<LoaderMemoryManager>(
        std::make_unique<SectionMemoryManager>(&systemPageMapper()));
  });
  if (triple.isOSBinFormatCOFF()) {
    // COFF objects never mark their symbols exported and leave some
    // definitions (COMDAT copies, compiler helpers) outside what the module
    // said it defines.
    layer->setOverrideObjectFlags(true);
    layer->setAutoClaimObjectSymbols(true);
  }
  return std::unique_ptr<ObjectLayer>(std::move(layer));
}

} // namespace vexa::dud
