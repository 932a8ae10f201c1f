// The IR layers: how an added module becomes a pending definition and, on
// first lookup, an object.
//
// IrLayer::add turns a GuardedModule into an IrSource: a MaterializationSource
// for the mangled names of the module's non-local definitions (plus an init
// symbol when the module has static constructor or destructor tables), and
// defines it in the tracker's library. When a lookup first needs one of those
// names, the session materializes the source, which passes the module down
// the stack: transform layers rewrite it, the ModuleCompileLayer compiles it
// into an ObjectBuffer and hands that to the object layer with the
// responsibility for the module's symbols.
//
// Lock order between a module's context lock and the session lock (see
// jit/GuardedModule.h): the source is built under the context lock, which is
// released before the source is defined under the session lock; discard,
// which the session calls under its lock, takes the context lock inside it.
// No code here holds a context lock while it calls define, a lookup or an
// operation of a responsibility.
#pragma once

#include "jit/Compilers.h"
#include "jit/GuardedModule.h"
#include "jit/Materialization.h"
#include "jit/MoveOnlyFunction.h"
#include "jit/ObjectLayer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace vexa::dud {

class IrLayer {
public:
  struct ManglingOptions {
    // Thread-local globals are reached through emulation variables
    // ("__emutls_v." + name) instead of the platform's TLS.
    bool emulatedTls = false;
  };

  explicit IrLayer(JitSession &session) : session_(session) {}
  virtual ~IrLayer();
  IrLayer(const IrLayer &) = delete;
  IrLayer &operator=(const IrLayer &) = delete;

  JitSession &session() const { return session_; }

  // Copy each module into a fresh context before emitting it, so that
  // compilation on another thread never shares a context with the caller.
  // Set before modules are added.
  void setCloneOnEmit(bool clone) { cloneOnEmit_.store(clone, std::memory_order_release); }
  bool cloneOnEmit() const { return cloneOnEmit_.load(std::memory_order_acquire); }
  const ManglingOptions &manglingOptions() const { return mangling_; }
  void setManglingOptions(ManglingOptions options) { mangling_ = options; }

  // Defines the module's symbols in the tracker's library, to be emitted
  // through this layer on first lookup. A module that defines nothing
  // visible is accepted and dropped.
  virtual ErrorValue add(TrackerRef tracker, GuardedModule module);
  ErrorValue add(JitLibrary &library, GuardedModule module) {
    return add(library.defaultTracker(), std::move(module));
  }

  // Emits the module and ends the responsibility, directly or later.
  virtual void emit(std::unique_ptr<MaterializationResponsibility> responsibility,
                    GuardedModule module) = 0;

private:
  JitSession &session_;
  std::atomic<bool> cloneOnEmit_{false};
  ManglingOptions mangling_;
};

// The symbols an added module provides, as IrLayer::add computes them;
// exposed for the platform support and for tests. Takes the module's context
// lock. `source`, when given, receives the name -> definition map.
struct ModuleSymbols {
  FlagsMap flags;
  PooledName initSymbol;
  std::vector<std::pair<PooledName, IrGlobalValue *>> definitions;
};
ModuleSymbols moduleSymbols(JitSession &session, const GuardedModule &module,
                            const IrLayer::ManglingOptions &options);

// Rewrites modules on their way down. The transform receives the module and
// the responsibility for its symbols (it may add symbols to it); it takes
// the module's context lock itself where it touches the module.
class TransformLayer final : public IrLayer {
public:
  using Transform = MoveOnlyFunction<ValueOrError<GuardedModule>(
      GuardedModule, MaterializationResponsibility &)>;

  // The default transform passes modules on unchanged.
  TransformLayer(JitSession &session, IrLayer &base);

  // Set before modules are added (the platform support installs its own
  // while the JIT is built).
  void setTransform(Transform transform);

  void emit(std::unique_ptr<MaterializationResponsibility> responsibility,
            GuardedModule module) override;

private:
  IrLayer &base_;
  Transform transform_;
};

// Compiles modules into objects and hands them to the object layer.
class ModuleCompileLayer final : public IrLayer {
public:
  using CompiledCallback =
      std::function<void(MaterializationResponsibility &, GuardedModule)>;

  ModuleCompileLayer(JitSession &session, ObjectLayer &base,
                     std::unique_ptr<IrCompiler> compiler);

  // Receives each compiled module instead of it being destroyed. Set
  // before modules are added.
  void setCompiledCallback(CompiledCallback callback) {
    compiled_ = std::move(callback);
  }

  void emit(std::unique_ptr<MaterializationResponsibility> responsibility,
            GuardedModule module) override;

private:
  ObjectLayer &base_;
  std::unique_ptr<IrCompiler> compiler_;
  std::mutex mutex_; // around the compiled callback and module destruction
  CompiledCallback compiled_;
};

} // namespace vexa::dud
