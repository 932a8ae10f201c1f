// Static constructors, destructors and at-exit handlers for JIT'd code,
// without help from the object loader.
//
// Each module's "vexa.global_ctors" and "vexa.global_dtors" tables are
// rewritten, on their way to the compiler, into one init function
// ("__dud_init_func." + module) and one deinit function
// ("__dud_deinit_func." + module) that call the listed functions by
// priority. The support records them per library and runs them when asked
// (initialize / deinitialize), each once, in the order their modules were
// added (deinit functions in reverse).
//
// Every library gets a "__dso_handle" of its own and a function that runs
// the at-exit handlers registered for it; every library also gets the JIT's
// own "__cxa_atexit", so that code registering handlers reaches this
// registry and not the C library's, whichever library it was loaded into.
// JIT'd code reaches the support through these fixed names:
//   "__vxjit.platform_support_instance"  this object
//   "__vxjit.cxa_atexit_helper"          registerAtExit
//   "__vxjit.run_atexits_helper"         runAtExits
//   "__vxjit_run_atexits"                the library's run function (IR)
//
// Locks: the per-library records are changed under this object's mutex,
// which is taken inside the session lock (the platform hook runs under it)
// and never held while anything else is acquired. The at-exit registry has
// a mutex of its own and runs handlers without it, so a handler may
// register further handlers.
#pragma once

#include "engine/JitInstance.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexa::dud {

class GenericVXJITIRPlatformSupport final : public PlatformSupport {
public:
  // Installs the support into `jit` (platform hook, constructor scraping,
  // runtime symbols and modules); failures of the definitions it makes are
  // ignored, as creation of the JIT must go on without them.
  static std::unique_ptr<GenericVXJITIRPlatformSupport> create(JitInstance &jit);
  ~GenericVXJITIRPlatformSupport() override;

  ErrorValue initialize(JitLibrary &library) override;
  ErrorValue deinitialize(JitLibrary &library) override;

  // The helpers JIT'd code calls (plain functions with the C calling
  // convention of the host).
  static int registerAtExit(GenericVXJITIRPlatformSupport *support,
                            void (*function)(void *), void *context, void *dso);
  static void runAtExits(GenericVXJITIRPlatformSupport *support, void *dso);

  // Scraping of one module's tables (the init-helper transform); public for
  // tests.
  ValueOrError<GuardedModule> scrapeConstructors(GuardedModule module,
                                                 MaterializationResponsibility &r);

private:
  class Hook;
  explicit GenericVXJITIRPlatformSupport(JitInstance &jit);

  struct Ordered {
    std::uint64_t order;
    PooledName name;
  };
  // Guarded by mutex_.
  struct LibraryRecord {
    LibraryRef library;
    std::vector<PooledName> initSymbols;
    std::vector<Ordered> initFunctions;
    std::vector<Ordered> deinitFunctions;
    // The add order of each init symbol's module, for the functions its
    // materialization records later.
    PointerMap<PooledName, std::uint64_t> initSymbolOrder;
    std::uint64_t nextOrder = 0;
  };

  ErrorValue setUpLibrary(JitLibrary &library);
  void recordInitSymbols(ResourceTracker &tracker, const MaterializationSource &source);
  LibraryRecord &recordOf(JitLibrary &library); // mutex_ held
  GuardedModule runtimeModule(JitLibrary &library, bool withAtExit);
  // L, then the libraries of its search order depth-first, each once.
  std::vector<LibraryRef> dfsOrder(JitLibrary &library);
  // One Static lookup per library for the Ready stage, all at once; the
  // failures joined.
  ValueOrError<std::vector<ResolvedMap>>
  lookupAll(const std::vector<LibraryRef> &libraries,
            std::vector<LookupList> &names);

  JitInstance &jit_;
  PooledName initPrefix_;
  PooledName deinitPrefix_;
  std::string initPrefixText_;
  std::string deinitPrefixText_;
  PooledName runAtExitsName_;

  std::mutex mutex_;
  std::unordered_map<JitLibrary *, LibraryRecord> libraries_;

  std::mutex atExitMutex_;
  std::map<void *, std::vector<std::pair<void (*)(void *), void *>>> atExits_;
};

} // namespace vexa::dud
