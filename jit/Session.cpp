#include "jit/Session.h"

#include "jit/SessionInternal.h"
#include "support/OutputStream.h"
#include "support/Threads.h"

#include <algorithm>

namespace vexa::dud {

using detail::SessionCore;

// --- Tasks and dispatchers ---------------------------------------------------

Task::~Task() = default;

std::string Task::description() const {
  std::string text;
  {
    StringOutputStream os(text);
    describe(os);
  }
  return text;
}

TaskDispatcher::~TaskDispatcher() = default;

struct ThreadPerTaskDispatcher::TaskThread {
  std::unique_ptr<Task> task;
  sys::ThreadHandle handle;
  std::atomic<bool> finished{false};

  static void main(void *context) {
    auto *self = static_cast<TaskThread *>(context);
    self->task->run();
    self->task.reset();
    self->finished.store(true, std::memory_order_release);
  }
};

ThreadPerTaskDispatcher::ThreadPerTaskDispatcher() = default;

ThreadPerTaskDispatcher::~ThreadPerTaskDispatcher() { shutdown(); }

void ThreadPerTaskDispatcher::reapFinished() {
  auto done = [](const std::unique_ptr<TaskThread> &thread) {
    return thread->finished.load(std::memory_order_acquire);
  };
  auto first = std::stable_partition(
      threads_.begin(), threads_.end(),
      [&](const std::unique_ptr<TaskThread> &thread) { return !done(thread); });
  // A finished thread is past its last touch of the record; the join only
  // collects its exit.
  for (auto it = first; it != threads_.end(); ++it)
    sys::joinThread((*it)->handle);
  threads_.erase(first, threads_.end());
}

void ThreadPerTaskDispatcher::dispatch(std::unique_ptr<Task> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!running_) {
    // Shut down: nobody would join a new thread any more.
    lock.unlock();
    task->run();
    return;
  }
  reapFinished();
  auto thread = std::make_unique<TaskThread>();
  thread->task = std::move(task);
  TaskThread *record = thread.get();
  threads_.push_back(std::move(thread));
  // Starting the thread under the lock keeps shutdown from taking the list
  // before the handle is in it; the thread itself never takes this lock.
  record->handle = sys::startThread(&TaskThread::main, record);
}

void ThreadPerTaskDispatcher::shutdown() {
  std::lock_guard<std::mutex> serial(shutdownMutex_);
  std::vector<std::unique_ptr<TaskThread>> threads;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    running_ = false;
    // No thread can be added from here on: dispatch now runs tasks in place.
    threads.swap(threads_);
  }
  for (auto &thread : threads)
    sys::joinThread(thread->handle);
}

ProcessControl::ProcessControl(std::shared_ptr<SymbolNamePool> pool,
                               std::string triple, std::uint64_t pageSize,
                               std::unique_ptr<TaskDispatcher> dispatcher)
    : pool_(std::move(pool)), triple_(std::move(triple)), pageSize_(pageSize),
      dispatcher_(std::move(dispatcher)) {}

std::unique_ptr<ProcessControl> ProcessControl::create(std::string triple,
                                                       std::uint64_t pageSize) {
  return std::make_unique<ProcessControl>(
      std::make_shared<SymbolNamePool>(), std::move(triple), pageSize,
      std::make_unique<ThreadPerTaskDispatcher>());
}

ProcessControl::~ProcessControl() = default;

ErrorValue ProcessControl::disconnect() {
  dispatcher_->shutdown();
  return ErrorValue::success();
}

PlatformHook::~PlatformHook() = default;
ResourceHolder::~ResourceHolder() = default;

void HandoverLock::lock() {
  bool expected = false;
  if (held_.compare_exchange_strong(expected, true))
    return;
  std::unique_lock<std::mutex> lock(mutex_);
  ++waiters_;
  released_.wait(lock, [&] {
    bool free = false;
    return held_.compare_exchange_strong(free, true);
  });
  --waiters_;
}

void HandoverLock::unlock() {
  held_.store(false);
  // A waiter registers before it tests the flag (both sequentially
  // consistent), so either it sees the flag clear or this sees the waiter.
  if (waiters_.load() != 0) {
    std::lock_guard<std::mutex> guard(mutex_);
    released_.notify_one();
  }
}

// --- Reference counts --------------------------------------------------------

void retainReference(JitLibrary *library) {
  library->references_.fetch_add(1, std::memory_order_relaxed);
}

void releaseReference(JitLibrary *library) {
  if (library->references_.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete library;
}

void retainReference(ResourceTracker *tracker) {
  tracker->references_.fetch_add(1, std::memory_order_relaxed);
}

void releaseReference(ResourceTracker *tracker) {
  if (tracker->references_.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete tracker;
}

// --- JitLibrary --------------------------------------------------------------

JitLibrary::JitLibrary(JitSession &session, std::string name)
    : session_(session), pool_(session.pool()), name_(std::move(name)) {
  searchOrder_.emplace_back(LibraryRef(), LibraryMatch::AllSymbols);
}

JitLibrary::~JitLibrary() = default;

void JitLibrary::attachGenerator(
    std::shared_ptr<DefinitionGenerator> generator) {
  std::lock_guard<std::mutex> guard(generatorListMutex_);
  generators_.push_back(std::move(generator));
  generatorCount_.store(generators_.size(), std::memory_order_release);
}

bool JitLibrary::removeGenerator(const DefinitionGenerator &generator) {
  std::shared_ptr<DefinitionGenerator> removed; // released after the mutex
  std::lock_guard<std::mutex> guard(generatorListMutex_);
  auto at = std::find_if(generators_.begin(), generators_.end(),
                         [&](const auto &g) { return g.get() == &generator; });
  if (at == generators_.end())
    return false;
  removed = std::move(*at);
  generators_.erase(at);
  generatorCount_.store(generators_.size(), std::memory_order_release);
  return true;
}

SearchOrder JitLibrary::searchOrder() const {
  std::lock_guard<std::recursive_mutex> guard(session_.sessionLock_);
  SearchOrder order = searchOrder_;
  for (auto &entry : order)
    if (!entry.first)
      entry.first = LibraryRef(const_cast<JitLibrary *>(this));
  return order;
}

void JitLibrary::setSearchOrder(SearchOrder order) {
  for (auto &entry : order)
    if (entry.first.get() == this)
      entry.first = LibraryRef();
  std::lock_guard<std::recursive_mutex> guard(session_.sessionLock_);
  searchOrder_.swap(order);
}

std::optional<JitLibrary::SymbolInfo>
JitLibrary::symbolInfo(const PooledName &name) const {
  std::lock_guard<std::recursive_mutex> guard(session_.sessionLock_);
  const SymbolEntry *entry = symbols_.find(name);
  if (!entry)
    return std::nullopt;
  return SymbolInfo{*entry, materializing_.contains(name)};
}

std::size_t JitLibrary::symbolCount() const {
  std::lock_guard<std::recursive_mutex> guard(session_.sessionLock_);
  return symbols_.size();
}

TrackerRef JitLibrary::defaultTracker() {
  std::lock_guard<std::recursive_mutex> guard(session_.sessionLock_);
  if (!session_.open_ || !open_) {
    // A closed library keeps no trackers: this one is defunct from birth,
    // so nothing can be filed under it.
    TrackerRef tracker(new ResourceTracker(*this));
    tracker->markDefunct();
    return tracker;
  }
  if (!defaultTracker_)
    defaultTracker_ = TrackerRef(new ResourceTracker(*this));
  return defaultTracker_;
}

TrackerRef JitLibrary::createResourceTracker() {
  std::lock_guard<std::recursive_mutex> guard(session_.sessionLock_);
  TrackerRef tracker(new ResourceTracker(*this));
  if (!session_.open_ || !open_)
    tracker->markDefunct();
  return tracker;
}

namespace {
// The duplicate rule of define: a strong definition replaces an unsearched
// weak one and clashes with anything else; a weak or common one yields to
// whatever is there.
ErrorValue checkDuplicates(const PointerMap<PooledName, SymbolEntry> &table,
                           const MaterializationSource &source,
                           NameList *ownOverridden,
                           NameList *existingOverridden) {
  NameSet duplicates;
  for (const auto &slot : source.symbols()) {
    const SymbolEntry *existing = table.find(slot.first);
    if (!existing)
      continue;
    if (slot.second.isStrong()) {
      if (existing->flags.isStrong() ||
          existing->stage() > SymbolStage::Unsearched)
        duplicates.insert(slot.first);
      else if (existingOverridden)
        existingOverridden->push_back(slot.first);
    } else if (ownOverridden) {
      ownOverridden->push_back(slot.first);
    }
  }
  if (!duplicates.empty())
    return SessionCore::duplicateError(*duplicates.begin());
  return ErrorValue::success();
}

void eraseFromList(NameList &list, const PooledName &name) {
  auto at = std::find(list.begin(), list.end(), name);
  if (at != list.end())
    list.erase(at);
}
} // namespace

ErrorValue JitLibrary::define(std::unique_ptr<MaterializationSource> source,
                              TrackerRef tracker) {
  if (!source || source->symbols().empty())
    return ErrorValue::success();
  // Sources that lose all their symbols are destroyed after the lock.
  std::vector<std::shared_ptr<PendingSource>> dropped;
  std::lock_guard<std::recursive_mutex> guard(session_.sessionLock_);
  if (!session_.open_ || !open_)
    return SessionCore::closedError();
  if (tracker) {
    if (&tracker->library() != this)
      return createMessageError("Resource tracker of library '" +
                                tracker->library().name() +
                                "' used to define symbols in library '" +
                                name_ + "'");
    if (tracker->isDefunct())
      return SessionCore::defunctError(*tracker);
  } else {
    if (!defaultTracker_)
      defaultTracker_ = TrackerRef(new ResourceTracker(*this));
    tracker = defaultTracker_;
  }

  // The platform hook sees the source before anything changes, so a failing
  // hook leaves the library exactly as it was. It may define symbols itself
  // (the lock is recursive), so the duplicate check that counts is the one
  // after it.
  if (PlatformHook *hook = session_.platformHook_.get()) {
    VEXA_TRY(checkDuplicates(symbols_, *source, nullptr, nullptr));
    VEXA_TRY(hook->beforeAdding(*tracker, *source));
    if (!session_.open_ || !open_)
      return SessionCore::closedError();
    if (tracker->isDefunct())
      return SessionCore::defunctError(*tracker);
  }

  NameList ownOverridden, existingOverridden;
  VEXA_TRY(checkDuplicates(symbols_, *source, &ownOverridden,
                           &existingOverridden));
  for (const PooledName &name : ownOverridden)
    source->discardSymbol(*this, name);
  for (const PooledName &name : existingOverridden) {
    std::shared_ptr<PendingSource> *mapped = pendingSources_.find(name);
    if (!mapped)
      continue;
    std::shared_ptr<PendingSource> old = *mapped;
    pendingSources_.erase(name);
    old->source->discardSymbol(*this, name);
    // The name now belongs to the new source: removing the old source's
    // tracker must not erase it.
    if (old->tracker != defaultTracker_)
      if (NameList *list = trackerSymbols_.find(old->tracker))
        eraseFromList(*list, name);
    dropped.push_back(std::move(old));
  }
  if (source->symbols().empty())
    return ErrorValue::success();

  auto record = std::make_shared<PendingSource>();
  NameList *trackerList =
      tracker == defaultTracker_ ? nullptr : &trackerSymbols_[tracker];
  for (const auto &slot : source->symbols()) {
    SymbolEntry &entry = symbols_[slot.first];
    entry.address = 0;
    entry.flags = slot.second;
    entry.state = 0;
    entry.group = 0;
    entry.setStage(SymbolStage::Unsearched);
    entry.setPendingSource(true);
    pendingSources_[slot.first] = record;
    if (trackerList)
      trackerList->push_back(slot.first);
  }
  record->source = std::move(source);
  record->tracker = std::move(tracker);
  return ErrorValue::success();
}

ErrorValue JitLibrary::defineAbsolute(ResolvedMap symbols, TrackerRef tracker) {
  return define(std::make_unique<AbsoluteSymbolsSource>(std::move(symbols)),
                std::move(tracker));
}

ErrorValue JitLibrary::clearAll() {
  std::vector<TrackerRef> trackers;
  {
    std::lock_guard<std::recursive_mutex> guard(session_.sessionLock_);
    for (const auto &slot : trackerSymbols_)
      trackers.push_back(slot.first);
    if (defaultTracker_)
      trackers.push_back(defaultTracker_);
  }
  ErrorValue result;
  for (TrackerRef &tracker : trackers)
    result = combineErrors(std::move(result), tracker->remove());
  return result;
}

// --- ResourceTracker ---------------------------------------------------------

ResourceTracker::ResourceTracker(JitLibrary &library)
    : word_(reinterpret_cast<std::uintptr_t>(&library)) {
  retainReference(&library);
}

ResourceTracker::~ResourceTracker() { releaseReference(&library()); }

ErrorValue ResourceTracker::remove() {
  TrackerRef self(this); // the library may hold the last other reference
  JitLibrary &library = this->library();
  LibraryRef libraryRef(&library);
  JitSession &session = library.session_;

  ErrorValue result;
  if (PlatformHook *hook = session.platformHook())
    result = hook->beforeRemoving(*this);

  std::vector<ResourceHolder *> holders;
  detail::FailureSet failures;
  std::vector<std::shared_ptr<JitLibrary::PendingSource>> dropped;
  TrackerRef forgotten;
  {
    std::lock_guard<std::recursive_mutex> guard(session.sessionLock_);
    if (isDefunct())
      return result; // already removed
    holders = session.resourceHolders_;
    markDefunct();

    NameList names;
    if (library.defaultTracker_ == self) {
      NameSet claimed;
      for (const auto &slot : library.trackerSymbols_)
        for (const PooledName &name : slot.second)
          claimed.insert(name);
      for (const auto &slot : library.symbols_)
        if (!claimed.contains(slot.first))
          names.push_back(slot.first);
      forgotten = std::move(library.defaultTracker_);
    } else if (NameList *list = library.trackerSymbols_.find(self)) {
      names = std::move(*list);
      library.trackerSymbols_.erase(self);
    }

    std::vector<std::pair<LibraryRef, PooledName>> work;
    for (const PooledName &name : names) {
      const SymbolEntry *entry = library.symbols_.find(name);
      if ((entry && entry->group != 0) || library.materializing_.contains(name))
        work.emplace_back(libraryRef, name);
    }
    SessionCore::propagateFailure(std::move(work), failures);
    for (const PooledName &name : names) {
      library.symbols_.erase(name);
      library.materializing_.erase(name);
      if (auto *mapped = library.pendingSources_.find(name)) {
        dropped.push_back(std::move(*mapped));
        library.pendingSources_.erase(name);
      }
    }
  }
  dropped.clear();

  for (auto at = holders.rbegin(); at != holders.rend(); ++at)
    result = combineErrors(std::move(result), (*at)->releaseResources(key()));
  failures.notify(library.pool_);
  return result;
}

// --- JitSession --------------------------------------------------------------

void printSessionFailure(ErrorValue failure) {
  OutputStream &os = standardError();
  printAllFailures(std::move(failure), os, "JIT session error: ");
  os.flush();
}

JitSession::JitSession(std::unique_ptr<ProcessControl> control)
    : processControl_(std::move(control)),
      failureReporter_(std::make_shared<FailureReporter>(printSessionFailure)),
      taskSubmitter_(std::make_shared<TaskSubmitter>(
          [](std::unique_ptr<Task> task) {
            task->run();
            task.reset();
          })) {
  processControl_->session_ = this;
}

JitSession::~JitSession() {
  if (isOpen())
    if (ErrorValue failure = closeSession())
      reportFailure(std::move(failure));
}

bool JitSession::isOpen() const {
  std::lock_guard<std::recursive_mutex> guard(sessionLock_);
  return open_;
}

ValueOrError<LibraryRef> JitSession::createLibrary(std::string name) {
  LibraryRef library;
  PlatformHook *hook;
  {
    std::lock_guard<std::recursive_mutex> guard(sessionLock_);
    if (!open_)
      return SessionCore::closedError();
    library = LibraryRef(new JitLibrary(*this, std::move(name)));
    libraries_.push_back(library);
    hook = platformHook_.get();
  }
  if (hook)
    VEXA_TRY(hook->prepareLibrary(*library));
  return library;
}

std::vector<LibraryRef> JitSession::libraries() const {
  std::lock_guard<std::recursive_mutex> guard(sessionLock_);
  return libraries_;
}

void JitSession::setFailureReporter(FailureReporter reporter) {
  if (!reporter)
    reporter = printSessionFailure; // the reporter is never empty
  auto shared = std::make_shared<FailureReporter>(std::move(reporter));
  std::lock_guard<std::mutex> guard(hookMutex_);
  failureReporter_.swap(shared);
}

void JitSession::reportFailure(ErrorValue failure) {
  std::shared_ptr<FailureReporter> reporter;
  {
    std::lock_guard<std::mutex> guard(hookMutex_);
    reporter = failureReporter_;
  }
  (*reporter)(std::move(failure));
}

void JitSession::setTaskSubmitter(TaskSubmitter submitter) {
  bool custom = bool(submitter);
  if (!submitter)
    submitter = [](std::unique_ptr<Task> task) { task->run(); };
  auto shared = std::make_shared<TaskSubmitter>(std::move(submitter));
  std::lock_guard<std::mutex> guard(hookMutex_);
  taskSubmitter_.swap(shared);
  customSubmitter_.store(custom, std::memory_order_release);
}

void JitSession::submitTask(std::unique_ptr<Task> task) {
  if (!customSubmitter_.load(std::memory_order_acquire)) {
    task->run();
    return;
  }
  std::shared_ptr<TaskSubmitter> submitter;
  {
    std::lock_guard<std::mutex> guard(hookMutex_);
    submitter = taskSubmitter_;
  }
  (*submitter)(std::move(task));
}

void JitSession::setPlatformHook(std::unique_ptr<PlatformHook> hook) {
  std::unique_ptr<PlatformHook> old;
  std::lock_guard<std::recursive_mutex> guard(sessionLock_);
  old = std::move(platformHook_);
  platformHook_ = std::move(hook);
}

PlatformHook *JitSession::platformHook() const {
  std::lock_guard<std::recursive_mutex> guard(sessionLock_);
  return platformHook_.get();
}

void JitSession::addResourceHolder(ResourceHolder *holder) {
  std::lock_guard<std::recursive_mutex> guard(sessionLock_);
  resourceHolders_.push_back(holder);
}

ErrorValue JitSession::closeSession() {
  std::vector<LibraryRef> libraries;
  {
    std::lock_guard<std::recursive_mutex> guard(sessionLock_);
    if (!open_)
      return ErrorValue::success();
    open_ = false;
    libraries.swap(libraries_);
  }
  ErrorValue result;
  for (LibraryRef &library : libraries) {
    result = combineErrors(std::move(result), library->clearAll());
    // Break the reference cycles a library can be part of (search orders
    // naming each other, generators holding libraries).
    SearchOrder order;
    std::vector<std::shared_ptr<DefinitionGenerator>> generators;
    {
      std::lock_guard<std::recursive_mutex> guard(sessionLock_);
      library->open_ = false;
      order.swap(library->searchOrder_);
    }
    {
      std::lock_guard<std::mutex> guard(library->generatorListMutex_);
      generators.swap(library->generators_);
      library->generatorCount_.store(0, std::memory_order_release);
    }
  }
  {
    // Groups that nothing can finish any more (a materializer that never
    // reported) may name groups of other libraries: let go of them all
    // while every library is still alive.
    std::lock_guard<std::recursive_mutex> guard(sessionLock_);
    SessionCore::dropGroups(libraries);
  }
  result = combineErrors(std::move(result), processControl_->disconnect());
  return result;
}

void JitSession::registerWrapperHandler(
    TargetAddress tag, std::shared_ptr<WrapperHandler> handler) {
  std::lock_guard<std::mutex> guard(wrapperLock_);
  wrapperHandlers_[tag] = std::move(handler);
}

ValueOrError<std::string>
JitSession::runWrapperHandler(TargetAddress tag, std::string_view argument) {
  std::shared_ptr<WrapperHandler> handler;
  {
    std::lock_guard<std::mutex> guard(wrapperLock_);
    auto at = wrapperHandlers_.find(tag);
    if (at != wrapperHandlers_.end())
      handler = at->second;
  }
  if (!handler) {
    std::string text = "No function registered for tag ";
    {
      StringOutputStream os(text);
      os.writeHex(tag, HexStyle::PrefixLower);
    }
    return createMessageError(std::move(text));
  }
  return (*handler)(argument);
}

// --- Printing ----------------------------------------------------------------

OutputStream &operator<<(OutputStream &os, const DependencyMap &map) {
  os << '{';
  bool first = true;
  for (const auto &slot : map) {
    if (!first)
      os << ',';
    first = false;
    os << " (" << slot.first->name() << ", " << slot.second << ')';
  }
  return os << " }";
}

} // namespace vexa::dud
