// Modules that travel through the JIT together with the lock of their
// context.
//
// Nothing in an IrContext is thread-safe, and the JIT hands modules from the
// thread that adds them to whichever thread materializes them. A
// GuardedContext therefore owns the IrContext together with one recursive
// lock, and every use of the context or of anything in it (modules, types,
// constants) holds that lock. A GuardedModule is one module plus a share of
// its GuardedContext; the context lives as long as any module or handle
// still refers to it.
//
// Lock order: a context lock may be taken while the session lock is held
// (the session calls a source's discard under its lock, and discard edits
// the module), never the other way round. Code holding a context lock must
// therefore not call into the session: no define, no lookup and no
// operation of a MaterializationResponsibility.
#pragma once

#include "ir/Context.h"
#include "ir/Module.h"

#include <memory>
#include <mutex>
#include <utility>

namespace vexa::dud {

class GuardedContext {
public:
  using Hold = std::unique_lock<std::recursive_mutex>;

  // Refers to nothing.
  GuardedContext() = default;
  explicit GuardedContext(std::unique_ptr<IrContext> context);

  // The context, or null for an empty GuardedContext. Use it only while
  // holding lock().
  IrContext *context() const { return state_ ? state_->context.get() : nullptr; }
  // A scoped hold of the context lock; holds nothing for an empty one.
  Hold lock() const { return state_ ? Hold(state_->mutex) : Hold(); }

  explicit operator bool() const { return state_ != nullptr; }
  friend bool operator==(const GuardedContext &a, const GuardedContext &b) {
    return a.state_ == b.state_;
  }

private:
  struct State {
    std::recursive_mutex mutex;
    std::unique_ptr<IrContext> context;
  };
  std::shared_ptr<State> state_;
};

class GuardedModule {
public:
  GuardedModule() = default;
  // The module must belong to `context`'s IrContext (a module of another
  // context would be used under the wrong lock): a mismatch ends the
  // process.
  GuardedModule(std::unique_ptr<IrModule> module, GuardedContext context);
  GuardedModule(GuardedModule &&other) noexcept = default;
  GuardedModule &operator=(GuardedModule &&other) noexcept;
  GuardedModule(const GuardedModule &) = delete;
  GuardedModule &operator=(const GuardedModule &) = delete;
  // Destroys the module under the context lock, then drops the context.
  ~GuardedModule();

  // Calls `function` with the module (null when there is none) while
  // holding the context lock, and returns its result.
  template <class F> decltype(auto) withModule(F &&function) const {
    GuardedContext::Hold hold = context_.lock();
    return std::forward<F>(function)(module_.get());
  }

  // The module without taking the lock: for code that holds it already.
  IrModule *moduleUnlocked() const { return module_.get(); }
  const GuardedContext &context() const { return context_; }
  explicit operator bool() const { return module_ != nullptr; }

  // Destroys the module now (as the destructor does).
  void reset();

private:
  std::unique_ptr<IrModule> module_;
  GuardedContext context_;
};

// A deep copy of the module in a brand-new GuardedContext, made under the
// source's context lock. An empty module gives an empty result.
GuardedModule cloneIntoNewContext(const GuardedModule &module);

} // namespace vexa::dud
