// Deferred definitions and the contract between the core and a materializer.
//
// A MaterializationSource stands for symbols whose definitions have not been
// produced yet. When a lookup first needs one of them, the core moves all of
// the source's symbols to Materializing and hands the source, together with
// a MaterializationResponsibility for those symbols, to the session's task
// submitter. The materializer answers only through the responsibility: it
// reports addresses (reportResolved), records what its symbols depend on,
// and then reports them emitted, or fails them all.
#pragma once

#include "jit/Session.h"
#include "support/SmallVector.h"

namespace vexa::dud {

class MaterializationSource {
public:
  MaterializationSource() = default;
  MaterializationSource(FlagsMap symbols, PooledName initSymbol = {})
      : symbols_(std::move(symbols)), initSymbol_(std::move(initSymbol)) {}
  virtual ~MaterializationSource();

  virtual std::string_view sourceName() const = 0;
  // Must end by calling reportEmitted or failAll on the responsibility,
  // directly or later from another thread.
  virtual void materialize(
      std::unique_ptr<MaterializationResponsibility> responsibility) = 0;

  const FlagsMap &symbols() const { return symbols_; }
  const PooledName &initSymbol() const { return initSymbol_; }

  // Forgets one symbol because a stronger definition replaced it.
  void discardSymbol(JitLibrary &library, const PooledName &name);

protected:
  virtual void discard(JitLibrary &library, const PooledName &name) = 0;

  FlagsMap symbols_;
  PooledName initSymbol_;

private:
  friend struct detail::SessionCore;
};

// Symbols at fixed addresses; materializing them only reports them.
class AbsoluteSymbolsSource final : public MaterializationSource {
public:
  explicit AbsoluteSymbolsSource(ResolvedMap symbols);
  std::string_view sourceName() const override;
  void materialize(
      std::unique_ptr<MaterializationResponsibility> responsibility) override;

private:
  void discard(JitLibrary &library, const PooledName &name) override;
  ResolvedMap addresses_;
};

class MaterializationResponsibility {
public:
  MaterializationResponsibility(const MaterializationResponsibility &) = delete;
  MaterializationResponsibility &
  operator=(const MaterializationResponsibility &) = delete;
  // Unregisters from the library. Symbols still held are not failed: a
  // materializer must end them with reportEmitted or failAll first.
  ~MaterializationResponsibility();

  JitLibrary &library() const { return *library_; }
  // The symbols this responsibility still answers for.
  const FlagsMap &symbols() const { return symbols_; }
  const PooledName &initSymbol() const { return initSymbol_; }

  ErrorValue reportResolved(const ResolvedMap &symbols);
  ErrorValue reportEmitted();
  ErrorValue addMaterializingSymbols(FlagsMap symbols);
  void failAll();
  ErrorValue recordDependencies(const PooledName &name,
                                const DependencyMap &dependencies);
  void recordDependenciesForAll(const DependencyMap &dependencies);
  // Calls `function` with the tracker key under the session lock, unless the
  // tracker became defunct.
  ErrorValue withTrackerKey(const std::function<void(std::uint64_t)> &function);

private:
  friend struct detail::SessionCore;
  MaterializationResponsibility(LibraryRef library, FlagsMap symbols,
                                PooledName initSymbol);

  LibraryRef library_;
  FlagsMap symbols_; // changed only under the session lock
  PooledName initSymbol_;
  // The emission groups of the symbols held, the shared one first; under
  // the session lock.
  SmallVector<detail::EmissionGroup *, 2> groups_;
};

// One lookup's bookkeeping, shared with every materializing record it waits
// on. Changed only under the session lock; its callback runs exactly once,
// after the lock is released.
class SymbolQuery {
public:
  SymbolQuery(JitSession &session, const LookupList &names,
              SymbolStage requiredStage, QueryCallback callback);

  void symbolMet(const PooledName &name, ResolvedSymbol symbol);
  void forgetSymbol(const PooledName &name);
  bool isComplete() const { return outstanding_ == 0; }
  SymbolStage requiredStage() const { return requiredStage_; }
  const DependencyMap &registrations() const { return registrations_; }
  void addRegistration(JitLibrary &library, const PooledName &name);
  void removeRegistration(JitLibrary &library, const PooledName &name);
  // Removes the query from every record that lists it.
  void detach();

  // Hands the results to the callback through the session's task submitter.
  void complete();
  // Calls the callback with the failure, on this thread.
  void fail(ErrorValue failure);

private:
  friend struct detail::SessionCore;
  JitSession *session_;
  QueryCallback callback_;
  std::atomic<bool> answered_{false};
  DependencyMap registrations_;
  ResolvedMap results_;
  std::size_t outstanding_;
  SymbolStage requiredStage_;
};

class MaterializationTask final : public Task {
public:
  MaterializationTask(
      std::unique_ptr<MaterializationSource> source,
      std::unique_ptr<MaterializationResponsibility> responsibility);
  void run() override;
  void describe(OutputStream &os) const override;

private:
  LibraryRef library_;
  std::unique_ptr<MaterializationSource> source_;
  std::unique_ptr<MaterializationResponsibility> responsibility_;
};

class QueryCompleteTask final : public Task {
public:
  QueryCompleteTask(ResolvedMap results, QueryCallback callback)
      : results_(std::move(results)), callback_(std::move(callback)) {}
  void run() override;
  void describe(OutputStream &os) const override;

private:
  ResolvedMap results_;
  QueryCallback callback_;
};

} // namespace vexa::dud
