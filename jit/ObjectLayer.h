// Compiled objects and the layers that take them.
//
// The compile layer turns a module into an ObjectBuffer (the bytes of one
// relocatable object file) and hands it, with the responsibility for the
// module's symbols, to an ObjectLayer. The object layer answers only through
// that responsibility: it reports the addresses it resolved, records
// dependencies and reports the symbols emitted, or fails them all. The
// loader provides the layer that loads objects into this process; the JIT
// core knows only this interface.
#pragma once

#include "jit/Materialization.h"
#include "jit/MoveOnlyFunction.h"
#include "object/ObjectView.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vexa::dud {

// Owned, read-only bytes of one object file and a name for messages.
class ObjectBuffer {
public:
  ObjectBuffer(std::vector<std::uint8_t> bytes, std::string identifier)
      : bytes_(std::move(bytes)), identifier_(std::move(identifier)) {}
  static std::unique_ptr<ObjectBuffer> copyOf(std::span<const std::uint8_t> bytes,
                                              std::string identifier) {
    return std::make_unique<ObjectBuffer>(
        std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::move(identifier));
  }
  ObjectBuffer(const ObjectBuffer &) = delete;
  ObjectBuffer &operator=(const ObjectBuffer &) = delete;

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  const std::string &identifier() const { return identifier_; }
  BufferRef ref() const { return BufferRef(bytes(), identifier_); }

private:
  std::vector<std::uint8_t> bytes_;
  std::string identifier_;
};

class ObjectLayer {
public:
  explicit ObjectLayer(JitSession &session) : session_(session) {}
  virtual ~ObjectLayer();
  ObjectLayer(const ObjectLayer &) = delete;
  ObjectLayer &operator=(const ObjectLayer &) = delete;

  JitSession &session() const { return session_; }

  // Loads the object and answers for the responsibility's symbols through
  // it; failures go to the session's failure reporter and fail the
  // symbols. Runs on the materializing thread and may finish on another.
  virtual void
  materializeObject(std::unique_ptr<MaterializationResponsibility> responsibility,
                    std::unique_ptr<ObjectBuffer> object) = 0;

  // Defines the symbols of an object that exists already in the tracker's
  // library, to be loaded on first lookup.
  virtual ErrorValue addObject(TrackerRef tracker,
                               std::unique_ptr<ObjectBuffer> object) = 0;
  ErrorValue addObject(JitLibrary &library, std::unique_ptr<ObjectBuffer> object) {
    return addObject(library.defaultTracker(), std::move(object));
  }

private:
  JitSession &session_;
};

// Passes objects on to the layer below, through a transform when one is
// set (none is in the ready-made JIT).
class ObjectTransformLayer final : public ObjectLayer {
public:
  using Transform = MoveOnlyFunction<ValueOrError<std::unique_ptr<ObjectBuffer>>(
      std::unique_ptr<ObjectBuffer>)>;

  ObjectTransformLayer(JitSession &session, ObjectLayer &base)
      : ObjectLayer(session), base_(base) {}

  // Set before the first object arrives.
  void setTransform(Transform transform) { transform_ = std::move(transform); }

  void materializeObject(std::unique_ptr<MaterializationResponsibility> responsibility,
                         std::unique_ptr<ObjectBuffer> object) override;
  ErrorValue addObject(TrackerRef tracker,
                       std::unique_ptr<ObjectBuffer> object) override;

private:
  ObjectLayer &base_;
  Transform transform_;
};

} // namespace vexa::dud
