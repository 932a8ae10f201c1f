// The JIT session, its libraries and resource trackers.
//
// A JitSession is the root of the JIT core. It owns the libraries (named
// symbol tables that lookups search), the process-control object with the
// shared name pool, the hooks through which work is dispatched and failures
// are reported, and the list of resource holders (layers that keep memory per
// resource tracker). A ResourceTracker groups definitions of one library so
// that they can be removed together.
//
// Locking. One recursive session lock guards every library table, tracker
// and query; it is recursive because platform hooks and generators that run
// under it may define symbols again. The outstanding-work lock may be taken
// with the session lock held, and nothing is acquired while holding it. A
// library's generators lock may be held while the session lock is taken,
// never the reverse. Query callbacks, materializers and failure reports run
// with no lock of the core held.
#pragma once

#include "jit/MoveOnlyFunction.h"
#include "jit/SymbolName.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexa::dud {

class JitSession;
class JitLibrary;
class ResourceTracker;
class MaterializationSource;
class MaterializationResponsibility;
class DefinitionGenerator;
class SymbolQuery;

namespace detail {
struct SessionCore;
struct LookupState;
struct EmissionGroup;
} // namespace detail

void retainReference(ResourceTracker *tracker);
void releaseReference(ResourceTracker *tracker);
using TrackerRef = RefPtr<ResourceTracker>;

// Ordered stages of a symbol; a symbol meets a required stage when its stage
// is at least that one.
enum class SymbolStage : std::uint8_t {
  Invalid = 0,
  Unsearched = 1,
  Materializing = 2,
  Resolved = 3,
  Emitted = 4,
  Ready = 63,
};

// --- Tasks -----------------------------------------------------------------

class Task {
public:
  virtual ~Task();
  virtual void run() = 0;
  virtual void describe(OutputStream &os) const = 0;
  std::string description() const;
};

using TaskSubmitter = std::function<void(std::unique_ptr<Task>)>;
using FailureReporter = std::function<void(ErrorValue)>;

// Runs tasks of the process that executes JIT'd code. The default one starts
// a thread per task and, on shutdown, waits until all have ended.
class TaskDispatcher {
public:
  virtual ~TaskDispatcher();
  virtual void dispatch(std::unique_ptr<Task> task) = 0;
  virtual void shutdown() = 0;
};

class ThreadPerTaskDispatcher final : public TaskDispatcher {
public:
  ThreadPerTaskDispatcher();
  ~ThreadPerTaskDispatcher() override;
  ThreadPerTaskDispatcher(const ThreadPerTaskDispatcher &) = delete;
  ThreadPerTaskDispatcher &operator=(const ThreadPerTaskDispatcher &) = delete;

  // After shutdown, tasks run on the calling thread instead.
  void dispatch(std::unique_ptr<Task> task) override;
  // Waits for every thread started so far. Must not be called from a task.
  void shutdown() override;

private:
  struct TaskThread;
  // Joins and frees the threads whose task has finished. Caller holds mutex_.
  void reapFinished();

  // Guards running_ and threads_. The list of started, not yet joined
  // threads is the only record of outstanding work: a thread is listed
  // before it can run and is unlisted only by the join that waits for it,
  // so there is no count that a lost start or wake-up could leave wrong.
  // Task threads never touch the dispatcher itself, only their own record,
  // which the dispatcher frees after the join.
  std::mutex mutex_;
  bool running_ = true;
  std::vector<std::unique_ptr<TaskThread>> threads_;
  // Serializes shutdowns, so a second caller also waits for the threads the
  // first one is joining.
  std::mutex shutdownMutex_;
};

// The process that runs the JIT'd code: always the current one here.
class ProcessControl {
public:
  ProcessControl(std::shared_ptr<SymbolNamePool> pool, std::string triple,
                 std::uint64_t pageSize,
                 std::unique_ptr<TaskDispatcher> dispatcher);
  // A fresh pool and the default dispatcher.
  static std::unique_ptr<ProcessControl> create(std::string triple,
                                                std::uint64_t pageSize);
  virtual ~ProcessControl();

  const std::shared_ptr<SymbolNamePool> &pool() const { return pool_; }
  const std::string &triple() const { return triple_; }
  std::uint64_t pageSize() const { return pageSize_; }
  TaskDispatcher &dispatcher() { return *dispatcher_; }
  JitSession *session() const { return session_; }

  // Ends the connection: shuts the dispatcher down, waiting for its tasks.
  virtual ErrorValue disconnect();

private:
  friend class JitSession;
  std::shared_ptr<SymbolNamePool> pool_;
  std::string triple_;
  std::uint64_t pageSize_;
  std::unique_ptr<TaskDispatcher> dispatcher_;
  JitSession *session_ = nullptr;
};

// Installed by platform support to see libraries and definitions come and go.
class PlatformHook {
public:
  virtual ~PlatformHook();
  virtual ErrorValue prepareLibrary(JitLibrary &library) = 0;
  virtual ErrorValue beforeAdding(ResourceTracker &tracker,
                                  const MaterializationSource &source) = 0;
  virtual ErrorValue beforeRemoving(ResourceTracker &tracker) = 0;
};

// A layer that files resources under tracker keys (a tracker's address as an
// unsigned integer).
class ResourceHolder {
public:
  virtual ~ResourceHolder();
  virtual ErrorValue releaseResources(std::uint64_t trackerKey) = 0;
  virtual void transferResources(std::uint64_t destinationKey,
                                 std::uint64_t sourceKey) = 0;
};

// --- Libraries -------------------------------------------------------------

// A lock that one thread takes and another may release: a lookup holds its
// current library's generators lock across a generator that pauses it, and
// the thread that resumes the lookup releases it.
class HandoverLock {
public:
  void lock();
  void unlock();

private:
  // Uncontended, taking and releasing is one atomic operation each; the
  // mutex and condition only serve waiters.
  std::atomic<bool> held_{false};
  std::atomic<std::uint32_t> waiters_{0};
  std::mutex mutex_;
  std::condition_variable released_;
};

// One symbol table entry: the address (0 until resolved), the flags, a byte
// holding the stage in its low six bits plus two markers, and, while the
// symbol materializes, the number of its emission group in the library.
struct SymbolEntry {
  static constexpr std::uint8_t StageMask = 0x3f;
  static constexpr std::uint8_t HasPendingSource = 0x40;
  static constexpr std::uint8_t PendingRemoval = 0x80;

  TargetAddress address = 0;
  SymbolFlags flags;
  std::uint8_t state = 0;
  std::uint32_t group = 0; // 0: none

  SymbolStage stage() const { return SymbolStage(state & StageMask); }
  void setStage(SymbolStage stage) {
    state = std::uint8_t((state & ~StageMask) | std::uint8_t(stage));
  }
  bool hasPendingSource() const { return (state & HasPendingSource) != 0; }
  void setPendingSource(bool pending) {
    state = pending ? std::uint8_t(state | HasPendingSource)
                    : std::uint8_t(state & ~HasPendingSource);
  }
};

class JitLibrary {
public:
  JitLibrary(const JitLibrary &) = delete;
  JitLibrary &operator=(const JitLibrary &) = delete;

  const std::string &name() const { return name_; }
  JitSession &session() const { return session_; }

  // Generators are tried in the order attached. Attaching and removing take
  // only the list's own mutex, never the generators lock, so a generator may
  // attach or remove generators while a lookup runs it; a running lookup
  // keeps the list it saw when it reached the library.
  void attachGenerator(std::shared_ptr<DefinitionGenerator> generator);
  // Drops the library's reference; a lookup that still has the generator
  // queued fails when it reaches it. True if it was attached.
  bool removeGenerator(const DefinitionGenerator &generator);

  // Adds the source's symbols as pending definitions under the tracker (the
  // default tracker when none is given).
  ErrorValue define(std::unique_ptr<MaterializationSource> source,
                    TrackerRef tracker = TrackerRef());
  // Defines fixed addresses (an AbsoluteSymbolsSource).
  ErrorValue defineAbsolute(ResolvedMap symbols,
                            TrackerRef tracker = TrackerRef());

  TrackerRef defaultTracker();
  TrackerRef createResourceTracker();
  // Removes every tracker's definitions.
  ErrorValue clearAll();

  // The library's own search order; initially (this library, AllSymbols).
  SearchOrder searchOrder() const;
  void setSearchOrder(SearchOrder order);

  // A snapshot of one symbol's entry, for inspection.
  struct SymbolInfo {
    SymbolEntry entry;
    bool hasMaterializingRecord = false;
  };
  std::optional<SymbolInfo> symbolInfo(const PooledName &name) const;
  std::size_t symbolCount() const;

private:
  friend class JitSession;
  friend class ResourceTracker;
  friend class MaterializationResponsibility;
  friend class SymbolQuery;
  friend struct detail::SessionCore;
  friend void retainReference(JitLibrary *library);
  friend void releaseReference(JitLibrary *library);

  // A not-yet-started source; every symbol it defines maps to one record.
  struct PendingSource {
    std::unique_ptr<MaterializationSource> source;
    TrackerRef tracker;
  };
  // The queries waiting for a symbol between the start of its
  // materialization and the moment it becomes Ready (or fails). What the
  // symbol waits for is kept by its emission group.
  struct MaterializingRecord {
    std::vector<std::pair<std::shared_ptr<SymbolQuery>, SymbolStage>>
        pendingQueries;
  };

  JitLibrary(JitSession &session, std::string name);
  ~JitLibrary();

  std::atomic<std::uint32_t> references_{0};
  JitSession &session_;
  std::shared_ptr<SymbolNamePool> pool_; // keeps the table's names valid
  std::string name_;
  HandoverLock generatorsLock_;
  std::mutex generatorListMutex_; // taken briefly, nothing inside it
  // Size of generators_, readable without the mutex: a lookup reaching a
  // library without generators has nothing to lock or run.
  std::atomic<std::size_t> generatorCount_{0};
  bool open_ = true;

  // Everything below is guarded by the session lock, except the generator
  // list (generatorListMutex_).
  PointerMap<PooledName, SymbolEntry> symbols_;
  PointerMap<PooledName, std::shared_ptr<PendingSource>> pendingSources_;
  PointerMap<PooledName, std::unique_ptr<MaterializingRecord>> materializing_;
  // Emission groups by number; slot 0 is never used, free slots are listed
  // for reuse.
  std::vector<std::unique_ptr<detail::EmissionGroup>> groups_;
  std::vector<std::uint32_t> freeGroups_;
  std::vector<std::shared_ptr<DefinitionGenerator>> generators_;
  // Entries naming this library itself are stored as null so that the
  // library does not keep itself alive.
  SearchOrder searchOrder_;
  TrackerRef defaultTracker_;
  PointerMap<TrackerRef, NameList> trackerSymbols_;
  PointerMap<MaterializationResponsibility *, TrackerRef>
      responsibilityTrackers_;
};

class ResourceTracker {
public:
  ResourceTracker(const ResourceTracker &) = delete;
  ResourceTracker &operator=(const ResourceTracker &) = delete;

  JitLibrary &library() const {
    return *reinterpret_cast<JitLibrary *>(word_.load(std::memory_order_acquire) &
                                           ~std::uintptr_t(1));
  }
  bool isDefunct() const {
    return (word_.load(std::memory_order_acquire) & 1) != 0;
  }
  std::uint64_t key() const {
    return std::uint64_t(reinterpret_cast<std::uintptr_t>(this));
  }

  // Removes every definition filed under this tracker and releases the
  // resource holders' resources; the tracker becomes defunct.
  ErrorValue remove();

private:
  friend class JitLibrary;
  friend struct detail::SessionCore;
  friend void retainReference(ResourceTracker *tracker);
  friend void releaseReference(ResourceTracker *tracker);

  explicit ResourceTracker(JitLibrary &library);
  ~ResourceTracker();
  void markDefunct() { word_.fetch_or(1, std::memory_order_acq_rel); }

  std::atomic<std::uint32_t> references_{0};
  std::atomic<std::uintptr_t> word_; // library pointer | defunct bit
};

// --- Session -----------------------------------------------------------------

// Called with the registrations of a query while the session lock is held.
using RegisterDependencies = std::function<void(const DependencyMap &)>;
using QueryCallback = MoveOnlyFunction<void(ValueOrError<ResolvedMap>)>;
using WrapperHandler =
    std::function<ValueOrError<std::string>(std::string_view argument)>;

class JitSession {
public:
  explicit JitSession(std::unique_ptr<ProcessControl> control);
  JitSession(const JitSession &) = delete;
  JitSession &operator=(const JitSession &) = delete;
  // Closes the session first if nobody did (reporting any failure).
  ~JitSession();

  const std::shared_ptr<SymbolNamePool> &pool() const {
    return processControl_->pool();
  }
  PooledName intern(std::string_view text) { return pool()->intern(text); }
  ProcessControl &processControl() { return *processControl_; }

  ValueOrError<LibraryRef> createLibrary(std::string name);
  std::vector<LibraryRef> libraries() const;
  bool isOpen() const;

  template <class F> decltype(auto) runLocked(F &&function) {
    std::lock_guard<std::recursive_mutex> guard(sessionLock_);
    return function();
  }

  void setFailureReporter(FailureReporter reporter);
  void reportFailure(ErrorValue failure);
  void setTaskSubmitter(TaskSubmitter submitter);
  void submitTask(std::unique_ptr<Task> task);
  // True while tasks run in place on the submitting thread.
  bool runsTasksInPlace() const {
    return !customSubmitter_.load(std::memory_order_acquire);
  }
  void setPlatformHook(std::unique_ptr<PlatformHook> hook);
  PlatformHook *platformHook() const;
  void addResourceHolder(ResourceHolder *holder);

  ErrorValue closeSession();

  // Wrapper calls from JIT'd code back into the host, by tag.
  void registerWrapperHandler(TargetAddress tag,
                              std::shared_ptr<WrapperHandler> handler);
  ValueOrError<std::string> runWrapperHandler(TargetAddress tag,
                                              std::string_view argument);

  // --- Lookups ---------------------------------------------------------
  void lookupAsync(LookupMode mode, SearchOrder order, LookupList names,
                   SymbolStage requiredStage, QueryCallback onComplete,
                   RegisterDependencies registerDependencies = {});
  // Blocking lookups. When every name already meets the stage, the search
  // order has no generators and tasks run in place, the answer is read
  // under one hold of the session lock without building a query.
  ValueOrError<ResolvedMap>
  lookup(const SearchOrder &order, LookupList names,
         LookupMode mode = LookupMode::Static,
         SymbolStage requiredStage = SymbolStage::Ready,
         RegisterDependencies registerDependencies = {});
  // One name, Required.
  ValueOrError<ResolvedSymbol>
  lookup(const SearchOrder &order, const PooledName &name,
         SymbolStage requiredStage = SymbolStage::Ready);

  // Hands every queued (source, responsibility) pair to submitTask, last
  // queued first.
  void dispatchOutstandingWork();

private:
  friend class JitLibrary;
  friend class ResourceTracker;
  friend class MaterializationResponsibility;
  friend class SymbolQuery;
  friend struct detail::SessionCore;

  // Destruction order matters: members are destroyed bottom up.
  mutable std::recursive_mutex sessionLock_;
  bool open_ = true;
  std::unique_ptr<ProcessControl> processControl_;
  mutable std::mutex hookMutex_; // guards the two callables below
  std::unique_ptr<PlatformHook> platformHook_;
  std::shared_ptr<FailureReporter> failureReporter_;
  std::shared_ptr<TaskSubmitter> taskSubmitter_;
  // False while tasks run in place: submitTask then needs no lock.
  std::atomic<bool> customSubmitter_{false};
  std::vector<ResourceHolder *> resourceHolders_;
  std::vector<LibraryRef> libraries_;
  std::recursive_mutex outstandingLock_;
  // Entries in outstanding_, so that dispatching nothing takes no lock.
  std::atomic<std::size_t> outstandingCount_{0};
  std::vector<std::pair<std::unique_ptr<MaterializationSource>,
                        std::unique_ptr<MaterializationResponsibility>>>
      outstanding_;
  std::mutex wrapperLock_;
  std::unordered_map<TargetAddress, std::shared_ptr<WrapperHandler>>
      wrapperHandlers_;
};

// The session's default failure reporter: prints to standard error under
// "JIT session error: ".
void printSessionFailure(ErrorValue failure);

} // namespace vexa::dud
