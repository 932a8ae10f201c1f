// The ready-made JIT: a session, a main library, the host's data layout and
// a fixed stack of layers, built by a JitBuilder.
//
// Modules enter at the top of the stack and travel down on first lookup:
//
//   init-helper transform  (the platform support lifts static constructors)
//   transform              (unchanged modules unless set otherwise)
//   compile                (module -> ObjectBuffer through a TargetMachine)
//   object transform       (unchanged objects)
//   object layer           (loads the object into this process)
//
// With compile threads, materialization runs on a TaskPool and every module
// is copied into a fresh context before it is emitted, so compilation never
// shares a context with the thread that added the module. Without them
// (the C interface's default) everything runs in place on the thread that
// looks a symbol up.
//
// Creation order: process control and session, the main library "main", the
// data layout (from a TargetMachine: without a registered back end creation
// stops here with the registry's failure), the object layer, the object
// transform layer, the compile function and compile layer, the transform
// layers, the task pool, and last the platform support.
#pragma once

#include "ir/DataLayout.h"
#include "jit/Compilers.h"
#include "jit/GuardedModule.h"
#include "jit/IrLayer.h"
#include "jit/ObjectLayer.h"
#include "jit/Session.h"
#include "jit/Target.h"
#include "support/TaskPool.h"
#include "support/Triple.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::dud {

class JitInstance;

// What runs static initializers and at-exit handlers of JIT'd code.
class PlatformSupport {
public:
  virtual ~PlatformSupport();
  virtual ErrorValue initialize(JitLibrary &library) = 0;
  virtual ErrorValue deinitialize(JitLibrary &library) = 0;
};

class JitBuilder {
public:
  using ObjectLayerFactory = std::function<ValueOrError<std::unique_ptr<ObjectLayer>>(
      JitSession &session, const Triple &triple)>;
  using CompileFunctionFactory = std::function<ValueOrError<std::unique_ptr<IrCompiler>>(
      const TargetMachineBuilder &builder)>;
  using PlatformSetup = std::function<ErrorValue(JitInstance &jit)>;

  JitBuilder();
  ~JitBuilder();
  JitBuilder(JitBuilder &&) noexcept;
  JitBuilder &operator=(JitBuilder &&) noexcept;

  // A process-control object or a session, never both (the later setting
  // replaces the other).
  JitBuilder &setProcessControl(std::unique_ptr<ProcessControl> control);
  JitBuilder &setSession(std::unique_ptr<JitSession> session);
  JitBuilder &setTargetMachineBuilder(TargetMachineBuilder builder);
  JitBuilder &setDataLayout(DataLayout layout);
  JitBuilder &setObjectLayerFactory(ObjectLayerFactory factory);
  JitBuilder &setCompileFunctionFactory(CompileFunctionFactory factory);
  JitBuilder &setPlatformSetup(PlatformSetup setup);
  JitBuilder &setCompileThreads(unsigned threads);

  const std::optional<TargetMachineBuilder> &targetMachineBuilder() const {
    return targetMachineBuilder_;
  }
  unsigned compileThreads() const { return compileThreads_; }

  // Fills what is not set from the host.
  ErrorValue prepare();
  // prepare, then construction; the builder's settings are used up.
  ValueOrError<std::unique_ptr<JitInstance>> create();

private:
  friend class JitInstance;
  std::unique_ptr<ProcessControl> processControl_;
  std::unique_ptr<JitSession> session_;
  std::optional<TargetMachineBuilder> targetMachineBuilder_;
  std::optional<DataLayout> dataLayout_;
  ObjectLayerFactory objectLayerFactory_;
  CompileFunctionFactory compileFunctionFactory_;
  PlatformSetup platformSetup_;
  unsigned compileThreads_ = 0;
};

class JitInstance {
public:
  // Waits for the compile threads, ends the session (a failure goes to the
  // session's failure reporter), then destroys the layers, the pool, the
  // platform support and the session, in this order.
  ~JitInstance();
  JitInstance(const JitInstance &) = delete;
  JitInstance &operator=(const JitInstance &) = delete;

  JitSession &session() const { return *session_; }
  JitLibrary &mainLibrary() const { return *mainLibrary_; }
  const DataLayout &dataLayout() const { return dataLayout_; }
  const Triple &triple() const { return triple_; }

  // "_" for Mach-O and 32-bit x86 COFF manglings, otherwise 0.
  char globalPrefix() const { return dataLayout_.globalPrefix(); }
  // The symbol name of an IR name under the JIT's data layout.
  std::string mangle(std::string_view name) const;
  PooledName mangleAndIntern(std::string_view name) const;

  // A module without a data layout gets the JIT's; one with another layout
  // is refused. The module goes in at the top of the layer stack.
  ErrorValue addModule(TrackerRef tracker, GuardedModule module);
  ErrorValue addModule(JitLibrary &library, GuardedModule module);
  // An object file that exists already, loaded on first lookup.
  ErrorValue addObjectFile(TrackerRef tracker, std::unique_ptr<ObjectBuffer> object);
  ErrorValue addObjectFile(JitLibrary &library, std::unique_ptr<ObjectBuffer> object);

  // Blocking lookups for the Ready stage in one library.
  ValueOrError<ResolvedSymbol> lookupMangled(JitLibrary &library, const PooledName &name);
  ValueOrError<ResolvedSymbol> lookupMangled(JitLibrary &library, std::string_view name);
  ValueOrError<ResolvedSymbol> lookup(JitLibrary &library, std::string_view name);
  ValueOrError<ResolvedSymbol> lookup(std::string_view name) {
    return lookup(mainLibrary(), name);
  }

  // Run the library's (and its search order's) static initializers, or its
  // at-exit handlers and destructors, through the platform support.
  ErrorValue initialize(JitLibrary &library);
  ErrorValue deinitialize(JitLibrary &library);

  void setPlatformSupport(std::unique_ptr<PlatformSupport> support);
  PlatformSupport *platformSupport() const { return platformSupport_.get(); }

  ObjectLayer &objectLayer() const { return *objectLayer_; }
  ObjectTransformLayer &objectTransformLayer() const { return *objectTransformLayer_; }
  ModuleCompileLayer &compileLayer() const { return *compileLayer_; }
  TransformLayer &transformLayer() const { return *transformLayer_; }
  TransformLayer &initHelperTransformLayer() const { return *initHelperLayer_; }
  // Null without compile threads.
  TaskPool *compilePool() const { return compilePool_.get(); }

private:
  friend class JitBuilder;
  JitInstance() = default;
  ErrorValue construct(JitBuilder &builder);

  // Destroyed in reverse: layers first, the session last.
  std::unique_ptr<JitSession> session_;
  std::unique_ptr<PlatformSupport> platformSupport_;
  LibraryRef mainLibrary_;
  DataLayout dataLayout_;
  Triple triple_;
  std::unique_ptr<TaskPool> compilePool_;
  std::unique_ptr<ObjectLayer> objectLayer_;
  std::unique_ptr<ObjectTransformLayer> objectTransformLayer_;
  std::unique_ptr<ModuleCompileLayer> compileLayer_;
  std::unique_ptr<TransformLayer> transformLayer_;
  std::unique_ptr<TransformLayer> initHelperLayer_;
};

// The object layer of the ready-made JIT for a host: the in-process object
// loader with a fresh section memory manager per object (for COFF with
// override-object-flags and auto-claim-object-symbols on).
ValueOrError<std::unique_ptr<ObjectLayer>> createDefaultObjectLayer(JitSession &session,
                                                                    const Triple &triple);

} // namespace vexa::dud
