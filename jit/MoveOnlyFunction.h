// A type-erased callable that may own move-only state.
//
// Query callbacks and continuations often own the object they will finish
// (a loader, a buffer), so they cannot be std::function, which must be
// copyable.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace vexa::dud {

template <class Signature> class MoveOnlyFunction;

template <class R, class... Args> class MoveOnlyFunction<R(Args...)> {
  struct Callable {
    virtual ~Callable() = default;
    // Arguments pass by reference from operator() on, so each one is moved
    // once, not once per layer.
    virtual R call(Args &&...args) = 0;
  };
  template <class F> struct Holder final : Callable {
    explicit Holder(F f) : function(std::move(f)) {}
    R call(Args &&...args) override {
      return function(std::forward<Args>(args)...);
    }
    F function;
  };

public:
  MoveOnlyFunction() = default;
  MoveOnlyFunction(std::nullptr_t) {}
  template <class F,
            class = std::enable_if_t<
                !std::is_same_v<std::decay_t<F>, MoveOnlyFunction> &&
                std::is_invocable_r_v<R, std::decay_t<F> &, Args...>>>
  MoveOnlyFunction(F &&f)
      : callable_(std::make_unique<Holder<std::decay_t<F>>>(
            std::forward<F>(f))) {}

  MoveOnlyFunction(MoveOnlyFunction &&) noexcept = default;
  MoveOnlyFunction &operator=(MoveOnlyFunction &&) noexcept = default;

  explicit operator bool() const { return callable_ != nullptr; }
  R operator()(Args... args) const {
    return callable_->call(std::forward<Args>(args)...);
  }

private:
  std::unique_ptr<Callable> callable_;
};

} // namespace vexa::dud
