// Failures as values.
//
// Every recoverable failure in the library travels as an ErrorValue (empty on
// success) or a ValueOrError<T> (a result or a failure); nothing throws. A
// failure owns exactly one ErrorPayload, which can print itself, describe
// itself and convert itself to an ErrorCode. Payload classes identify
// themselves by a ClassId, the address of a byte private to the class, so
// isA works without run-time type information.
//
// The propagation idiom used everywhere:
//
//   VEXA_TRY(doSomething());                 // return the failure, if any
//   VEXA_TRY_ASSIGN(auto view, openView());  // bind the value or return
//
// Both work in functions returning ErrorValue or any ValueOrError<T>.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// The C interface's opaque error handle (vexa-c/Error.h).
struct VexaOpaqueError;

namespace vexa {

class OutputStream;

using ClassId = const void *;

// --- Error codes -----------------------------------------------------------

class ErrorCategory {
public:
  virtual ~ErrorCategory();
  virtual const char *name() const = 0;
  virtual std::string message(int value) const = 0;
};

// The platform's portable condition numbers (no such file, ...).
const ErrorCategory &genericCategory();
// The operating system's own error numbers (Windows error numbers on Windows,
// errno values on Unix).
const ErrorCategory &systemCategory();
// "Error": the library's own codes below. A LazyGlobal.
const ErrorCategory &errorValueCategory();

enum class ErrorValueCode : int {
  MultipleFailures = 1,
  FileFailure = 2,
  NotConvertible = 3,
};

class ErrorCode {
public:
  ErrorCode() : value_(0), category_(&systemCategory()) {}
  ErrorCode(int value, const ErrorCategory &category)
      : value_(value), category_(&category) {}

  int value() const { return value_; }
  const ErrorCategory &category() const { return *category_; }
  std::string message() const { return category_->message(value_); }
  explicit operator bool() const { return value_ != 0; }

  friend bool operator==(const ErrorCode &a, const ErrorCode &b) {
    return a.value_ == b.value_ && a.category_ == b.category_;
  }

private:
  int value_;
  const ErrorCategory *category_;
};

ErrorCode makeErrorCode(ErrorValueCode code);
// (NotConvertible, "Error"): the code of message failures with no natural code.
ErrorCode notConvertibleCode();
// A code in the generic category, e.g. genericCode(ENOENT).
ErrorCode genericCode(int condition);

// --- Payloads --------------------------------------------------------------

class ErrorPayload {
public:
  virtual ~ErrorPayload();
  // Writes a description of the failure; no trailing newline.
  virtual void log(OutputStream &os) const = 0;
  // The description as a string (log into a string).
  virtual std::string message() const;
  virtual ErrorCode toErrorCode() const = 0;
  virtual ClassId classId() const = 0;
  // True for the payload's own class and every payload class it derives from.
  virtual bool isA(ClassId id) const { return id == staticClassId(); }

  template <class T> bool isA() const { return isA(T::staticClassId()); }
  static ClassId staticClassId() { return &id_; }

private:
  static const char id_;
};

// Base for every concrete payload class: gives it a ClassId of its own and an
// isA that also answers for Base and Base's bases.
//
//   class MyError : public PayloadInfo<MyError> { ... };
//   class MySubError : public PayloadInfo<MySubError, MyError> { ... };
template <class Derived, class Base = ErrorPayload>
class PayloadInfo : public Base {
public:
  using Base::Base;
  static ClassId staticClassId() { return &id_; }
  ClassId classId() const override { return staticClassId(); }
  bool isA(ClassId id) const override {
    return id == staticClassId() || Base::isA(id);
  }

private:
  static inline const char id_ = 0;
};

class MessageError : public PayloadInfo<MessageError> {
public:
  MessageError(std::string text, ErrorCode code)
      : text_(std::move(text)), code_(code) {}
  void log(OutputStream &os) const override;
  ErrorCode toErrorCode() const override { return code_; }
  const std::string &text() const { return text_; }

private:
  std::string text_;
  ErrorCode code_;
};

class CodeError : public PayloadInfo<CodeError> {
public:
  explicit CodeError(ErrorCode code) : code_(code) {}
  void log(OutputStream &os) const override;
  ErrorCode toErrorCode() const override { return code_; }
  ErrorCode code() const { return code_; }

private:
  ErrorCode code_;
};

class ErrorGroup : public PayloadInfo<ErrorGroup> {
public:
  void log(OutputStream &os) const override;
  ErrorCode toErrorCode() const override;
  std::vector<std::unique_ptr<ErrorPayload>> &members() { return members_; }
  const std::vector<std::unique_ptr<ErrorPayload>> &members() const {
    return members_;
  }

private:
  std::vector<std::unique_ptr<ErrorPayload>> members_;
};

// --- ErrorValue ------------------------------------------------------------

// Move-only owner of at most one payload; empty means success. Destroying a
// failure drops it silently.
class [[nodiscard]] ErrorValue {
public:
  ErrorValue() = default;
  explicit ErrorValue(std::unique_ptr<ErrorPayload> payload)
      : payload_(std::move(payload)) {}
  ErrorValue(ErrorValue &&other) noexcept = default;
  ErrorValue &operator=(ErrorValue &&other) noexcept = default;
  ErrorValue(const ErrorValue &) = delete;
  ErrorValue &operator=(const ErrorValue &) = delete;

  static ErrorValue success() { return ErrorValue(); }

  // True for a failure.
  explicit operator bool() const { return payload_ != nullptr; }

  bool isA(ClassId id) const { return payload_ && payload_->isA(id); }
  template <class T> bool isA() const { return isA(T::staticClassId()); }

  // The payload without consuming the failure (null for success).
  const ErrorPayload *payload() const { return payload_.get(); }
  // Moves the payload out; the value becomes success.
  std::unique_ptr<ErrorPayload> takePayload() { return std::move(payload_); }

private:
  std::unique_ptr<ErrorPayload> payload_;
};

// A failure holding a new payload of type T.
template <class T, class... Args> ErrorValue makeError(Args &&...args) {
  return ErrorValue(std::make_unique<T>(std::forward<Args>(args)...));
}

ErrorValue createMessageError(ErrorCode code, std::string text);
// The common case: a message failure with notConvertibleCode().
ErrorValue createMessageError(std::string text);
ErrorValue errorFromCode(ErrorCode code);
ErrorValue combineErrors(ErrorValue first, ErrorValue second);

// --- ValueOrError ----------------------------------------------------------

template <class T> class [[nodiscard]] ValueOrError {
  using Stored = std::conditional_t<std::is_reference_v<T>,
                                    std::remove_reference_t<T> *, T>;

public:
  using ValueType = std::remove_reference_t<T>;

  // A value (anything T can be made from).
  template <class U = T,
            class = std::enable_if_t<
                !std::is_same_v<std::decay_t<U>, ErrorValue> &&
                !std::is_same_v<std::decay_t<U>, ValueOrError> &&
                (std::is_reference_v<T>
                     ? std::is_convertible_v<U &, ValueType &>
                     : std::is_constructible_v<T, U &&>)>>
  ValueOrError(U &&value) : hasValue_(true) {
    if constexpr (std::is_reference_v<T>)
      new (&storage_.value) Stored(&value);
    else
      new (&storage_.value) Stored(std::forward<U>(value));
  }

  // A failure. Passing success here is a caller error.
  ValueOrError(ErrorValue error) : hasValue_(false) {
    new (&storage_.error) ErrorValue(std::move(error));
  }

  ValueOrError(ValueOrError &&other) noexcept : hasValue_(other.hasValue_) {
    if (hasValue_)
      new (&storage_.value) Stored(std::move(other.storage_.value));
    else
      new (&storage_.error) ErrorValue(std::move(other.storage_.error));
  }

  ValueOrError &operator=(ValueOrError &&other) noexcept {
    if (this != &other) {
      destroy();
      hasValue_ = other.hasValue_;
      if (hasValue_)
        new (&storage_.value) Stored(std::move(other.storage_.value));
      else
        new (&storage_.error) ErrorValue(std::move(other.storage_.error));
    }
    return *this;
  }

  ValueOrError(const ValueOrError &) = delete;
  ValueOrError &operator=(const ValueOrError &) = delete;

  ~ValueOrError() { destroy(); }

  // True when it holds a value.
  explicit operator bool() const { return hasValue_; }
  bool hasValue() const { return hasValue_; }

  // Moves the failure out (success when it holds a value).
  ErrorValue takeError() {
    if (hasValue_)
      return ErrorValue::success();
    return std::move(storage_.error);
  }
  const ErrorValue &error() const { return storage_.error; }

  ValueType &get() {
    if constexpr (std::is_reference_v<T>)
      return *storage_.value;
    else
      return storage_.value;
  }
  const ValueType &get() const {
    if constexpr (std::is_reference_v<T>)
      return *storage_.value;
    else
      return storage_.value;
  }
  ValueType &operator*() { return get(); }
  const ValueType &operator*() const { return get(); }
  ValueType *operator->() { return &get(); }
  const ValueType *operator->() const { return &get(); }

private:
  void destroy() {
    if (hasValue_)
      storage_.value.~Stored();
    else
      storage_.error.~ErrorValue();
  }

  union Storage {
    Storage() {}
    ~Storage() {}
    Stored value;
    ErrorValue error;
  } storage_;
  bool hasValue_;
};

// --- Consuming failures ----------------------------------------------------

namespace detail {
template <class F> struct HandlerArg;
template <class C, class R, class A> struct HandlerArg<R (C::*)(A) const> {
  using type = std::remove_cv_t<std::remove_reference_t<A>>;
};
template <class C, class R, class A> struct HandlerArg<R (C::*)(A)> {
  using type = std::remove_cv_t<std::remove_reference_t<A>>;
};
template <class R, class A> struct HandlerArg<R (*)(A)> {
  using type = std::remove_cv_t<std::remove_reference_t<A>>;
};
template <class F> struct HandlerOf : HandlerArg<decltype(&F::operator())> {};
template <class R, class A> struct HandlerOf<R (*)(A)> : HandlerArg<R (*)(A)> {};

// Applies `handle` to every payload (each group member in order) for which
// `accepts` is true; returns the others, combined in order.
ErrorValue handleEach(ErrorValue error, ClassId id,
                      void (*call)(void *handler, ErrorPayload &payload),
                      void *handler);
// The same for handlers that answer with a failure of their own, which takes
// the handled payload's place in the result.
ErrorValue handleEachWithResult(ErrorValue error, ClassId id,
                                ErrorValue (*call)(void *handler,
                                                   ErrorPayload &payload),
                                void *handler);
} // namespace detail

// Calls the handler on each payload of the class its parameter names
// (`[](const MessageError &e) {...}`); returns what no handler took. A
// handler may return an ErrorValue: a failure it returns stays in the
// result, in the handled payload's place.
template <class Handler>
ErrorValue handleFailures(ErrorValue error, Handler &&handler) {
  using H = std::remove_reference_t<Handler>;
  using Payload = typename detail::HandlerOf<std::decay_t<H>>::type;
  void *context = const_cast<void *>(static_cast<const void *>(&handler));
  using Result = decltype((*static_cast<H *>(nullptr))(
      std::declval<Payload &>()));
  if constexpr (std::is_same_v<std::decay_t<Result>, ErrorValue>) {
    return detail::handleEachWithResult(
        std::move(error), Payload::staticClassId(),
        [](void *h, ErrorPayload &payload) -> ErrorValue {
          return (*static_cast<H *>(h))(static_cast<Payload &>(payload));
        },
        context);
  } else {
    return detail::handleEach(
        std::move(error), Payload::staticClassId(),
        [](void *h, ErrorPayload &payload) {
          (void)(*static_cast<H *>(h))(static_cast<Payload &>(payload));
        },
        context);
  }
}

// Writes the banner, then each payload's log followed by "\n"; for success
// nothing at all.
void printAllFailures(ErrorValue error, OutputStream &os,
                      std::string_view banner = {});
// Each payload's message, joined with "\n"; "" for success.
std::string describeError(ErrorValue error);
// The code of the failure (the last member's for a group); fatal when that is
// notConvertibleCode(). (0, system) for success.
ErrorCode errorToCode(ErrorValue error);
void discardError(ErrorValue error);

// Hands a failure to C code: the payload itself becomes the opaque handle.
inline ErrorPayload *releaseToHandle(ErrorValue error) {
  return error.takePayload().release();
}
inline ErrorValue takeFromHandle(ErrorPayload *handle) {
  return ErrorValue(std::unique_ptr<ErrorPayload>(handle));
}

// The same, typed as the C interface's VexaErrorRef (vexa-c/Error.h).
inline ::VexaOpaqueError *wrapError(ErrorValue error) {
  return reinterpret_cast<::VexaOpaqueError *>(releaseToHandle(std::move(error)));
}
inline ErrorValue unwrapError(::VexaOpaqueError *handle) {
  return takeFromHandle(reinterpret_cast<ErrorPayload *>(handle));
}

// --- Fatal errors ----------------------------------------------------------

using FatalErrorHandler = void (*)(void *context, const char *message,
                                   bool crashDiagnostics);

// Writes "VEXA ERROR: " + text + "\n" to file descriptor 2 (or calls the
// installed handler), runs the interrupt clean-up and aborts.
[[noreturn]] void fatalError(std::string_view text,
                             bool crashDiagnostics = true);
[[noreturn]] void fatalError(const char *text, bool crashDiagnostics = true);
[[noreturn]] void fatalError(const std::string &text,
                             bool crashDiagnostics = true);
[[noreturn]] void fatalError(ErrorValue error, bool crashDiagnostics = true);
// Allocates nothing: three raw writes, then abort.
[[noreturn]] void fatalOutOfMemory(const char *reason,
                                   bool crashDiagnostics = true);
[[noreturn]] void fatalLastSystemError(std::string_view prefix);

struct SystemErrorText {
  std::string text;
  bool systemHadText;
};
// prefix + ": " + system text (or "Unknown error") + " (0x" + hex + ")".
SystemErrorText formatLastSystemError(std::string_view prefix);
// Maps an operating-system error number to a code (generic where one fits).
ErrorCode mapSystemErrorCode(unsigned number);

void installFatalErrorHandler(FatalErrorHandler handler, void *context);
void removeFatalErrorHandler();
void installOutOfMemoryHandler(FatalErrorHandler handler, void *context);
void removeOutOfMemoryHandler();

// Runs at most once per process: removes registered files, calls the crash
// callbacks.
void runInterruptCleanup();

// --- Allocation that never returns null -----------------------------------

void *allocateOrAbort(std::size_t size);
void *allocateZeroedOrAbort(std::size_t count, std::size_t size);
void *reallocateOrAbort(void *pointer, std::size_t size);

} // namespace vexa

#define VEXA_CONCAT_IMPL(a, b) a##b
#define VEXA_CONCAT(a, b) VEXA_CONCAT_IMPL(a, b)

// Returns the failure from the enclosing function, if there is one.
#define VEXA_TRY(expr)                                                         \
  do {                                                                         \
    if (::vexa::ErrorValue vexaTryError_ = (expr))                             \
      return vexaTryError_;                                                    \
  } while (false)

// Declares or assigns `lhs` from a ValueOrError, or returns its failure.
#define VEXA_TRY_ASSIGN(lhs, expr)                                             \
  VEXA_TRY_ASSIGN_IMPL(VEXA_CONCAT(vexaTryResult_, __LINE__), lhs, expr)
#define VEXA_TRY_ASSIGN_IMPL(tmp, lhs, expr)                                   \
  auto tmp = (expr);                                                           \
  if (!tmp)                                                                    \
    return tmp.takeError();                                                    \
  lhs = std::move(*tmp)
