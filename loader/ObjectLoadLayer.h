// The JIT's bottom layer: compiled objects loaded into this process.
//
// For each object the layer opens a view, creates a fresh memory manager and
// runs linkObjectIntoProcess with a resolver that looks the object's outside
// names up in the JIT session (through the responsibility's library and its
// search order). As soon as the sections are placed it reports the object's
// symbols resolved to the responsibility; when relocation and finalization
// are done it files the memory manager under the responsibility's resource
// tracker and then reports the symbols emitted, so that removing the
// tracker, even right after a lookup returned, frees the object's memory.
//
// Names the object keeps to itself (non-global symbols) are never reported.
// Two settings adapt objects whose own symbol flags cannot be trusted (the
// ready-made JIT turns both on for COFF, whose reader never sets Exported):
// override-object-flags reports the responsibility's flags for symbols it
// holds, and auto-claim-object-symbols claims global symbols the object
// defines beyond the responsibility (weak ones that the library already has
// are then dropped). COFF symbols in COMDAT sections count as weak.
//
// Locks: the tracker-key map changes only under the session lock; the
// listener list is read under the layer's own mutex, which is never held
// while the session lock is taken.
#pragma once

#include "jit/ObjectLayer.h"
#include "loader/RuntimeDyld.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vexa::dud {

// Told about objects as they are loaded and freed. The key is the address of
// the object's memory manager.
class ObjectLoadListener {
public:
  virtual ~ObjectLoadListener();
  virtual void objectLoaded(std::uint64_t key, const ObjectView &view,
                            const LoadedObjectRecord &record) = 0;
  virtual void freeingObject(std::uint64_t key) = 0;
};

class ObjectLoadLayer final : public ObjectLayer, public ResourceHolder {
public:
  using MemoryManagerFactory = std::function<std::unique_ptr<LoaderMemoryManager>()>;
  using LoadedNotification = std::function<void(
      MaterializationResponsibility &, const ObjectView &, const LoadedObjectRecord &)>;
  using EmittedNotification =
      std::function<void(MaterializationResponsibility &, std::unique_ptr<ObjectBuffer>)>;

  // Registers with the session as a resource holder.
  ObjectLoadLayer(JitSession &session, MemoryManagerFactory factory);
  // Frees every object's memory still held. The session must be closed.
  ~ObjectLoadLayer() override;

  void materializeObject(std::unique_ptr<MaterializationResponsibility> responsibility,
                         std::unique_ptr<ObjectBuffer> object) override;
  ErrorValue addObject(TrackerRef tracker, std::unique_ptr<ObjectBuffer> object) override;
  using ObjectLayer::addObject;

  // Settings; set before the first object arrives.
  void setLoadedNotification(LoadedNotification notify) { onLoaded_ = std::move(notify); }
  void setEmittedNotification(EmittedNotification notify) { onEmitted_ = std::move(notify); }
  void setProcessAllSections(bool on) { processAllSections_ = on; }
  void setOverrideObjectFlags(bool on) { overrideObjectFlags_ = on; }
  void setAutoClaimObjectSymbols(bool on) { autoClaimObjectSymbols_ = on; }
  // Names an init symbol for an object given to addObject, or the empty
  // name for none: a name the object does not define, which a lookup (with
  // an optional requirement) can ask for just to have the object loaded, as
  // a platform does for objects whose initializers it must run.
  using InitSymbolFunction = std::function<ValueOrError<PooledName>(const ObjectView &)>;
  void setInitSymbolFunction(InitSymbolFunction function) {
    initSymbolFunction_ = std::move(function);
  }
  void addListener(ObjectLoadListener &listener);
  void removeListener(ObjectLoadListener &listener);

  // ResourceHolder.
  ErrorValue releaseResources(std::uint64_t trackerKey) override;
  void transferResources(std::uint64_t destinationKey, std::uint64_t sourceKey) override;

  // How many memory managers the tracker's key holds (for tests).
  std::size_t heldObjects(std::uint64_t trackerKey);

  class TrackerKeyMap;

private:
  class Responsibilities;
  struct LoadState;
  ErrorValue objectLoaded(LoadState &state, const ObjectView &view,
                          const LoadedObjectRecord &record,
                          const LoaderSymbolMap &symbols);
  void objectFinished(LoadState &state, OwnedObject object,
                      std::unique_ptr<LoadedObjectRecord> record, ErrorValue failure);
  void fail(MaterializationResponsibility &responsibility, ErrorValue failure);

  std::mutex mutex_; // guards listeners_
  MemoryManagerFactory factory_;
  LoadedNotification onLoaded_;
  EmittedNotification onEmitted_;
  bool processAllSections_ = false;
  bool overrideObjectFlags_ = false;
  bool autoClaimObjectSymbols_ = false;
  InitSymbolFunction initSymbolFunction_;
  std::unique_ptr<TrackerKeyMap> managers_; // under the session lock
  std::vector<ObjectLoadListener *> listeners_;
};

} // namespace vexa::dud
