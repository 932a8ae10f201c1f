#include "support/Error.h"

#include "support/LazyGlobal.h"
#include "support/OutputStream.h"
#include "support/SystemError.h"

#include <system_error>

namespace vexa {

const char ErrorPayload::id_ = 0;

ErrorCategory::~ErrorCategory() = default;
ErrorPayload::~ErrorPayload() = default;

namespace {

// Portable conditions (errno values): the C runtime's own texts.
class GenericCategoryImpl final : public ErrorCategory {
public:
  const char *name() const override { return "generic"; }
  std::string message(int value) const override {
    return std::generic_category().message(value);
  }
};

// The operating system's own numbers and texts.
class SystemCategoryImpl final : public ErrorCategory {
public:
  const char *name() const override { return sys::systemCategoryName(); }
  std::string message(int value) const override {
    return sys::systemCategoryMessage(value);
  }
};

class ErrorValueCategoryImpl final : public ErrorCategory {
public:
  const char *name() const override { return "Error"; }
  std::string message(int value) const override {
    switch (static_cast<ErrorValueCode>(value)) {
    case ErrorValueCode::MultipleFailures:
      return "Multiple errors";
    case ErrorValueCode::FileFailure:
      return "A file error occurred.";
    default:
      return "Inconvertible error value. An error has occurred that could not "
             "be converted to a known std::error_code. Please file a bug.";
    }
  }
};

// The generic and system categories hold no state and are constant
// initialised, so every ErrorCode (a default one refers to the system
// category) stays valid for the whole life of the process. The library's own
// category is a LazyGlobal: created with its first code, destroyed by
// shutdownLazyGlobals.
constinit const GenericCategoryImpl genericCategoryObject;
constinit const SystemCategoryImpl systemCategoryObject;
LazyGlobal<ErrorValueCategoryImpl> errorValueCategoryObject;

} // namespace

const ErrorCategory &genericCategory() { return genericCategoryObject; }

const ErrorCategory &systemCategory() { return systemCategoryObject; }

const ErrorCategory &errorValueCategory() {
  return errorValueCategoryObject.get();
}

ErrorCode makeErrorCode(ErrorValueCode code) {
  return ErrorCode(static_cast<int>(code), errorValueCategory());
}

ErrorCode notConvertibleCode() {
  return makeErrorCode(ErrorValueCode::NotConvertible);
}

ErrorCode genericCode(int condition) {
  return ErrorCode(condition, genericCategory());
}

std::string ErrorPayload::message() const {
  std::string text;
  StringOutputStream os(text);
  log(os);
  return text;
}

void MessageError::log(OutputStream &os) const { os << text_; }

void CodeError::log(OutputStream &os) const { os << code_.message(); }

void ErrorGroup::log(OutputStream &os) const {
  os << "Multiple errors:\n";
  for (const auto &member : members_) {
    member->log(os);
    os << '\n';
  }
}

ErrorCode ErrorGroup::toErrorCode() const {
  return makeErrorCode(ErrorValueCode::MultipleFailures);
}

ErrorValue createMessageError(ErrorCode code, std::string text) {
  return makeError<MessageError>(std::move(text), code);
}

ErrorValue createMessageError(std::string text) {
  return makeError<MessageError>(std::move(text), notConvertibleCode());
}

ErrorValue errorFromCode(ErrorCode code) {
  if (code.value() == 0)
    return ErrorValue::success();
  return makeError<CodeError>(code);
}

ErrorValue combineErrors(ErrorValue first, ErrorValue second) {
  if (!first)
    return second;
  if (!second)
    return first;
  if (first.isA<ErrorGroup>()) {
    auto firstPayload = first.takePayload();
    auto &group = static_cast<ErrorGroup &>(*firstPayload);
    if (second.isA<ErrorGroup>()) {
      auto secondPayload = second.takePayload();
      auto &other = static_cast<ErrorGroup &>(*secondPayload);
      for (auto &member : other.members())
        group.members().push_back(std::move(member));
    } else {
      group.members().push_back(second.takePayload());
    }
    return ErrorValue(std::move(firstPayload));
  }
  if (second.isA<ErrorGroup>()) {
    auto secondPayload = second.takePayload();
    auto &members = static_cast<ErrorGroup &>(*secondPayload).members();
    members.insert(members.begin(), first.takePayload());
    return ErrorValue(std::move(secondPayload));
  }
  auto group = std::make_unique<ErrorGroup>();
  group->members().push_back(first.takePayload());
  group->members().push_back(second.takePayload());
  return ErrorValue(std::move(group));
}

namespace detail {

static ErrorValue handleOne(std::unique_ptr<ErrorPayload> payload, ClassId id,
                            void (*call)(void *, ErrorPayload &),
                            void *handler) {
  if (!payload->isA(id))
    return ErrorValue(std::move(payload));
  call(handler, *payload);
  return ErrorValue::success();
}

ErrorValue handleEach(ErrorValue error, ClassId id,
                      void (*call)(void *, ErrorPayload &), void *handler) {
  if (!error)
    return ErrorValue::success();
  auto payload = error.takePayload();
  if (!payload->isA<ErrorGroup>())
    return handleOne(std::move(payload), id, call, handler);
  ErrorValue rest;
  for (auto &member : static_cast<ErrorGroup &>(*payload).members())
    rest = combineErrors(std::move(rest),
                         handleOne(std::move(member), id, call, handler));
  return rest;
}

static ErrorValue handleOneWithResult(std::unique_ptr<ErrorPayload> payload,
                                      ClassId id,
                                      ErrorValue (*call)(void *, ErrorPayload &),
                                      void *handler) {
  if (!payload->isA(id))
    return ErrorValue(std::move(payload));
  return call(handler, *payload);
}

ErrorValue handleEachWithResult(ErrorValue error, ClassId id,
                                ErrorValue (*call)(void *, ErrorPayload &),
                                void *handler) {
  if (!error)
    return ErrorValue::success();
  auto payload = error.takePayload();
  if (!payload->isA<ErrorGroup>())
    return handleOneWithResult(std::move(payload), id, call, handler);
  ErrorValue rest;
  for (auto &member : static_cast<ErrorGroup &>(*payload).members())
    rest = combineErrors(
        std::move(rest),
        handleOneWithResult(std::move(member), id, call, handler));
  return rest;
}

} // namespace detail

void printAllFailures(ErrorValue error, OutputStream &os,
                      std::string_view banner) {
  if (!error)
    return;
  os << banner;
  discardError(handleFailures(std::move(error), [&](const ErrorPayload &p) {
    p.log(os);
    os << '\n';
  }));
}

std::string describeError(ErrorValue error) {
  std::string text;
  bool first = true;
  discardError(handleFailures(std::move(error), [&](const ErrorPayload &p) {
    if (!first)
      text += '\n';
    first = false;
    text += p.message();
  }));
  return text;
}

ErrorCode errorToCode(ErrorValue error) {
  ErrorCode code;
  discardError(handleFailures(std::move(error), [&](const ErrorPayload &p) {
    code = p.toErrorCode();
  }));
  if (code == notConvertibleCode())
    fatalError(code.message());
  return code;
}

void discardError(ErrorValue error) { (void)error.takePayload(); }

} // namespace vexa
