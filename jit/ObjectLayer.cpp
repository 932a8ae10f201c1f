#include "jit/ObjectLayer.h"

namespace vexa::dud {

ObjectLayer::~ObjectLayer() = default;

void ObjectTransformLayer::materializeObject(
    std::unique_ptr<MaterializationResponsibility> responsibility,
    std::unique_ptr<ObjectBuffer> object) {
  if (transform_) {
    ValueOrError<std::unique_ptr<ObjectBuffer>> transformed =
        transform_(std::move(object));
    if (!transformed) {
      responsibility->failAll();
      session().reportFailure(transformed.takeError());
      return;
    }
    object = std::move(*transformed);
  }
  base_.materializeObject(std::move(responsibility), std::move(object));
}

ErrorValue ObjectTransformLayer::addObject(TrackerRef tracker,
                                           std::unique_ptr<ObjectBuffer> object) {
  if (transform_) {
    VEXA_TRY_ASSIGN(object, transform_(std::move(object)));
  }
  return base_.addObject(std::move(tracker), std::move(object));
}

} // namespace vexa::dud
