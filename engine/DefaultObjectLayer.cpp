#include "engine/JitInstance.h"

namespace vexa::dud {

ValueOrError<std::unique_ptr<ObjectLayer>> createDefaultObjectLayer(JitSession &,
                                                                    const Triple &) {
  return createMessageError("No object loader is available for this host");
}

} // namespace vexa::dud
