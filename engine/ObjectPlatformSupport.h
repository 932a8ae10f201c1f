// Start-up and shut-down of object files loaded into the ready-made JIT, the
// way the platform's C runtime runs a linked program.
//
// Objects come in through the object load layer. Those with constructor or
// destructor tables get an init symbol when they are added, which the
// platform hook records; as each object finishes loading, its table
// sections are recorded (a listener of the layer). The objects then start
// and stop as one program:
// - `initialize` looks up the recorded init symbols (loading those objects
//   and everything they need), then runs the constructors of every object
//   loaded and not yet started, merged across objects in link order
//   (InitializerTables.h).
// - At-exit handlers the code registers (`atexit`, `__cxa_atexit` with the
//   program's own `__dso_handle`, `_onexit`) go to this platform, not to the
//   C library, and `deinitialize` runs them newest first, interleaved with
//   the destructor tables where the C runtime puts them: ELF destructors
//   (".fini_array") after every handler registered since their objects
//   started, MinGW ".dtors" lists before the handlers registered by their
//   own constructors, the Microsoft ".CRT$XP/XT" terminators last.
// - The code's `exit` shuts the program down the same way and then leaves
//   through the exit handler (by default the C library's `exit`).
//
// Runtime names defined in every library (through the platform hook) and in
// the main library at creation:
//   atexit, __cxa_atexit, _onexit   register a handler with this platform
//   exit                            shut down, then the exit handler
//   __dso_handle                    the library's own handle
//   __main                          nothing: MinGW's main calls it to run
//                                   the constructors, which ran already
//
// The runtime functions are plain host functions, so a platform takes one
// of a few process-wide slots that tell them which platform they serve;
// creation fails when every slot is taken.
//
// Locks: the platform's mutex guards its records and the handler list; it
// is taken inside the session lock (the hook) and inside the layer's
// listener lock, and never held while code runs or a lookup is made, so a
// handler may register further handlers or call exit.
#pragma once

#include "engine/JitInstance.h"
#include "loader/InitializerTables.h"
#include "loader/ObjectLoadLayer.h"

#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vexa::dud {

class ObjectPlatformSupport final : public PlatformSupport, private ObjectLoadListener {
public:
  // What the program's `exit` ends with, after the shut-down; it must not
  // return (when it does, the C library's exit follows).
  using ExitHandler = std::function<void(int status)>;
  // The place of an object in the link (lower first), by the identifier
  // of its buffer; constructor tables of equal priority run in this order.
  using LinkOrder = std::function<std::uint64_t(std::string_view identifier)>;

  // Installs the platform into `jit`, whose object layer is `layer`: the
  // session's platform hook, the layer's init symbols and listener, and the
  // runtime names in the main library.
  static ValueOrError<std::unique_ptr<ObjectPlatformSupport>> create(JitInstance &jit,
                                                                     ObjectLoadLayer &layer);
  ~ObjectPlatformSupport() override;

  // Loads the objects whose init symbols were recorded for the library and
  // its search order, then runs the constructors of every object loaded and
  // not yet started.
  ErrorValue initialize(JitLibrary &library) override;
  // Only the loading part of initialize, for callers that want to know
  // when code starts to run.
  ErrorValue loadInitializers(JitLibrary &library);
  // Runs the shut-down of everything this platform started (the library
  // only names who asks).
  ErrorValue deinitialize(JitLibrary &library) override;

  // Set before code runs.
  void setExitHandler(ExitHandler handler) { exitHandler_ = std::move(handler); }
  // By default objects take the order in which they finished loading.
  void setLinkOrder(LinkOrder order) { linkOrder_ = std::move(order); }

  struct Counts {
    std::size_t objects = 0;     // loaded through the layer
    std::size_t started = 0;     // whose constructors ran
    std::size_t constructors = 0;
    std::size_t handlers = 0;    // at-exit handlers run
    std::size_t destructors = 0; // table entries run at shut-down
  };
  Counts counts() const;

  // The runtime names the platform defines (unmangled).
  static const std::vector<std::string_view> &runtimeNames();

  // The entry points of the runtime names (for slot `slot`); public for the
  // table that builds them.
  static int registerPlain(std::size_t slot, void (*function)());
  static int registerWithArgument(std::size_t slot, void (*function)(void *), void *argument,
                                  void *dso);
  static void *registerOnExit(std::size_t slot, void *function);
  [[noreturn]] static void exitProgram(std::size_t slot, int status);

private:
  class Hook;
  ObjectPlatformSupport(JitInstance &jit, ObjectLoadLayer &layer, std::size_t slot);

  // ObjectLoadListener.
  void objectLoaded(std::uint64_t key, const ObjectView &view,
                    const LoadedObjectRecord &record) override;
  void freeingObject(std::uint64_t key) override;

  ErrorValue setUpLibrary(JitLibrary &library);
  void recordInitSymbol(JitLibrary &library, const PooledName &name);
  ErrorValue runConstructors(std::vector<std::uint64_t> keys);
  // Runs the at-exit list and the terminators; safe to enter again from a
  // handler (it goes on with what is left).
  void shutDown();
  void runTable(InitializerTable table, const std::vector<std::uint64_t> &keys);
  // The initializer sections of these objects, in the order given (mutex_
  // held).
  std::vector<InitializerSection> sectionsOf(const std::vector<std::uint64_t> &keys) const;

  // One entry of the at-exit list: a handler of the code, or the
  // destructor tables of one start-up batch.
  struct AtExit {
    enum class Kind : std::uint8_t { Plain, WithArgument, OnExit, Finalizers, DtorLists };
    Kind kind = Kind::Plain;
    void *function = nullptr;
    void *argument = nullptr;
    std::size_t batch = 0;
  };
  void pushAtExit(AtExit entry);

  struct LoadedObject {
    std::vector<InitializerSection> sections;
    bool started = false;
  };

  JitInstance &jit_;
  ObjectLoadLayer &layer_;
  std::size_t slot_;
  ExitHandler exitHandler_;
  LinkOrder linkOrder_;

  mutable std::mutex mutex_; // guards everything below
  std::unordered_map<std::uint64_t, LoadedObject> objects_;
  std::uint64_t loadSequence_ = 0;
  std::unordered_map<JitLibrary *, std::vector<PooledName>> pendingInits_;
  // Each library's "__dso_handle": one of the slot's cells in the program's
  // own data while they last, then a cell of the heap.
  std::map<JitLibrary *, std::uint64_t *> dsoHandles_;
  std::size_t slotDsoCellsUsed_ = 0;
  std::vector<std::unique_ptr<std::uint64_t>> heapDsoCells_;
  std::vector<AtExit> atExits_;
  // The objects of each start-up, in the order they started.
  std::vector<std::vector<std::uint64_t>> batches_;
  bool terminated_ = false;
  std::uint64_t initCounter_ = 0;
  Counts counts_;
};

} // namespace vexa::dud
