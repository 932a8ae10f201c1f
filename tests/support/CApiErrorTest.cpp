/*
 * Checks the C error interface against the C++ error values. An ErrorValue is wrapped into a
 * handle, and that handle then goes to one of two ends: it is turned into text, or it is unwrapped
 * back into an ErrorValue, but not both. The last test creates lazily built globals, shuts the
 * library down, and checks that they are gone and that the error category is usable again.
 */
#include "vexa-c/Error.h"

#include "support/Error.h"
#include "support/LazyGlobal.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vexa;

TEST(CApiError, MessagesConsumeTheHandle) {
  struct Case {
    const char *name;
    ErrorValue (*make)();
    const char *expected;
  };
  const Case cases[] = {
      {"success", [] { return ErrorValue::success(); }, ""},
      {"message", [] { return createMessageError("Unable to find target"); },
       "Unable to find target"},
      {"group",
       [] {
         return combineErrors(
             combineErrors(createMessageError("a"), createMessageError("b")),
             createMessageError("c"));
       },
       "a\nb\nc"},
  };
  for (const auto &c : cases) {
    VexaErrorRef handle = wrapError(c.make());
    // Success wraps to a null handle, so null is right for that row and wrong for the others. The
    // check stands before VexaGetErrorMessage, which uses the handle up.
    EXPECT_EQ(handle == nullptr, std::strcmp(c.name, "success") == 0);
    char *text = VexaGetErrorMessage(handle);
    ASSERT_NE(text, nullptr) << c.name;
    EXPECT_STREQ(text, c.expected) << c.name;
    VexaDisposeErrorMessage(text);
  }
  char *empty = VexaGetErrorMessage(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], '\0');
  VexaDisposeErrorMessage(empty);
  VexaDisposeErrorMessage(nullptr);
}

TEST(CApiError, HandleRoundTrip) {
  VexaErrorRef handle = wrapError(createMessageError("round trip"));
  ErrorValue back = unwrapError(handle);
  ASSERT_TRUE(back.isA<MessageError>());
  EXPECT_EQ(describeError(std::move(back)), "round trip");
  EXPECT_FALSE(unwrapError(nullptr));
}

namespace {
struct Counted {
  static inline int alive = 0;
  Counted() { ++alive; }
  ~Counted() { --alive; }
};
LazyGlobal<Counted> counted;
} // namespace

TEST(CApiError, ShutdownDestroysProcessWideObjects) {
  (void)counted.get();
  (void)errorValueCategory();
  // Counted is constructed by get() above, so one live object shows there is something for the
  // shutdown to destroy.
  EXPECT_EQ(Counted::alive, 1);
  VexaShutdown();
  EXPECT_EQ(Counted::alive, 0);
  EXPECT_FALSE(counted.isConstructed());
  // The library's own category comes back on its next use.
  EXPECT_STREQ(errorValueCategory().name(), "Error");
  EXPECT_EQ(describeError(errorFromCode(makeErrorCode(ErrorValueCode::FileFailure))),
            "A file error occurred.");
}
