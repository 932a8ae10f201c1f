/*
 * Checks how errors are created, combined, handled, printed and turned into error codes. An
 * ErrorValue holds either success or one payload, and combining two failures yields a flat group
 * that keeps their order. Describing, printing, handling or converting an error takes it over by
 * move, so the tests inspect a payload before passing its error on. Small helpers build errors
 * from lists of texts, and a pair of related payload classes shows how class tests and handlers
 * treat a derived class. The last tests cover error categories and the mapping of system error
 * numbers.
 */
#include "support/Error.h"
#include "support/OutputStream.h"

#include <gtest/gtest.h>

using namespace vexa;

namespace {

ErrorValue failIf(bool fail) {
  if (fail)
    return createMessageError("boom");
  return ErrorValue::success();
}

// On failure VEXA_TRY returns the error from this function at once, so 42 is reached only after
// success. The int and the error both convert to the return type.
ValueOrError<int> twice(bool fail) {
  VEXA_TRY(failIf(fail));
  return 42;
}

// Declares value and assigns it when twice succeeds; otherwise the same error passes on to the
// caller. The two outcomes are 43 and the text boom.
ValueOrError<int> chained(bool fail) {
  VEXA_TRY_ASSIGN(int value, twice(fail));
  return value + 1;
}

struct Combine {
  std::vector<std::vector<std::string>> parts; // each inner list: one value
  std::string described;
};

// Folds the texts from left to right, starting at success. An empty list therefore stays success,
// one text gives a plain error, and two or more give a group. Each step moves the old result in
// and assigns the combined one back.
ErrorValue build(const std::vector<std::string> &texts) {
  ErrorValue result;
  for (const auto &t : texts)
    result = combineErrors(std::move(result), createMessageError(t));
  return result;
}

} // namespace

TEST(ErrorValue, PropagationIdiom) {
  auto ok = chained(false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 43);
  auto bad = chained(true);
  ASSERT_FALSE(bad);
  // takeError hands the failure over with its text unchanged, although it passed through two
  // functions.
  EXPECT_EQ(describeError(bad.takeError()), "boom");
}

TEST(ErrorValue, CombineOrderAndGrouping) {
  struct Case {
    std::vector<std::vector<std::string>> operands;
    std::string described;
    bool group;
  };
  // Success on either side vanishes and leaves the other operand as it was, without a group around
  // it. The last three rows add to a group from the right, from the left, and from both sides; the
  // result stays one level deep each time.
  const Case cases[] = {
      {{{}, {}}, "", false},
      {{{"a"}, {}}, "a", false},
      {{{}, {"b"}}, "b", false},
      {{{"a"}, {"b"}}, "a\nb", true},
      {{{"a", "b"}, {"c"}}, "a\nb\nc", true},
      {{{"a"}, {"b", "c"}}, "a\nb\nc", true},
      {{{"a", "b"}, {"c", "d"}}, "a\nb\nc\nd", true},
  };
  for (const auto &c : cases) {
    ErrorValue e = combineErrors(build(c.operands[0]), build(c.operands[1]));
    EXPECT_EQ(e.isA<ErrorGroup>(), c.group) << c.described;
    // Two groups combined must merge their members. A group inside a group would still print the
    // same text, so the structure is checked separately.
    if (e.isA<ErrorGroup>()) {
      for (const auto &m : static_cast<const ErrorGroup *>(e.payload())->members())
        EXPECT_FALSE(m->isA<ErrorGroup>());
    }
    // Comes last because it consumes the error.
    EXPECT_EQ(describeError(std::move(e)), c.described);
  }
}

TEST(ErrorValue, PrintAllFailures) {
  std::string out;
  StringOutputStream os(out);
  printAllFailures(ErrorValue::success(), os, "banner: ");
  // Success prints nothing at all, not even the banner.
  EXPECT_EQ(out, "");
  printAllFailures(build({"x", "y"}), os, "banner: ");
  // The banner appears once, before the first member, and each member ends with a newline.
  EXPECT_EQ(out, "banner: x\ny\n");
}

namespace {

// A small payload family: Beta derives from Alpha.
class AlphaError : public PayloadInfo<AlphaError> {
public:
  explicit AlphaError(std::string name) : name_(std::move(name)) {}
  void log(OutputStream &os) const override { os << "alpha " << name_; }
  ErrorCode toErrorCode() const override { return genericCode(22); }
  const std::string &name() const { return name_; }

private:
  std::string name_;
};

// Naming AlphaError as the second argument makes it the parent in the identity chain, so
// isA<AlphaError> and handlers for AlphaError accept this class too. The constructor and the error
// code are inherited.
class BetaError : public PayloadInfo<BetaError, AlphaError> {
public:
  using PayloadInfo::PayloadInfo;
  void log(OutputStream &os) const override { os << "beta " << name(); }
};

ErrorValue alpha(std::string name) { return makeError<AlphaError>(name); }
ErrorValue beta(std::string name) { return makeError<BetaError>(name); }

} // namespace

TEST(ErrorValue, ClassIdentityWithoutRtti) {
  ErrorValue a = alpha("a");
  ErrorValue b = beta("b");
  ErrorValue m = createMessageError("m");
  EXPECT_TRUE(a.isA<AlphaError>());
  EXPECT_FALSE(a.isA<BetaError>());
  EXPECT_TRUE(b.isA<BetaError>());
  EXPECT_TRUE(b.isA<AlphaError>()); // intermediate base
  EXPECT_TRUE(b.isA<ErrorPayload>());
  EXPECT_TRUE(m.isA<ErrorPayload>());
  EXPECT_FALSE(m.isA<AlphaError>());
  // The payload reports its most derived class, even though isA also accepts the bases.
  EXPECT_EQ(b.payload()->classId(), BetaError::staticClassId());
  EXPECT_NE(AlphaError::staticClassId(), BetaError::staticClassId());
  // Asking does not consume.
  EXPECT_TRUE(a);
  // Success has no payload, so it does not match even the root class.
  EXPECT_FALSE(ErrorValue::success().isA<ErrorPayload>());
  discardError(std::move(a));
  discardError(std::move(b));
  discardError(std::move(m));
}

TEST(ErrorValue, MovingLeavesSuccess) {
  ErrorValue first = createMessageError("x");
  ErrorValue second = std::move(first);
  // A moved-from error is defined to read as success, so it can be tested afterwards and no longer
  // owns a failure.
  EXPECT_FALSE(first); // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(second);
  ValueOrError<std::string> text = std::string("kept");
  ValueOrError<std::string> moved = std::move(text);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, "kept");
  // Taking the error from an object that holds a value gives success.
  EXPECT_FALSE(moved.takeError());
  discardError(std::move(second));
}

TEST(ErrorValue, ValueOrErrorOfReference) {
  int target = 1;
  // Holds a reference and not a copy, so the write below reaches target.
  ValueOrError<int &> ref = target;
  ASSERT_TRUE(ref);
  *ref = 5;
  EXPECT_EQ(target, 5);
  ValueOrError<int &> failed = createMessageError("none");
  EXPECT_FALSE(failed);
  EXPECT_EQ(describeError(failed.takeError()), "none");
}

// Handling walks the members in order; a handler for one class takes only
// those, and the rest come back combined in their original order.
TEST(ErrorValue, HandlingOrderAndLeftovers) {
  struct Case {
    const char *name;
    std::vector<std::string> members; // "a:x" alpha, "b:x" beta, "m:x" message
    std::string handled;              // what the Alpha handler saw, in order
    std::string left;                 // describeError of the result
    bool leftIsGroup;
  };
  // In the mixed row the handler sees 2 and 4, the second being a derived class, and 1, 3 and 5
  // remain as a group. With a single leftover the result is that error itself, no longer a group.
  const Case cases[] = {
      {"success", {}, "", "", false},
      {"single taken", {"a:1"}, "1,", "", false},
      {"single left", {"m:1"}, "", "1", false},
      {"derived class taken", {"b:1"}, "1,", "", false},
      {"mixed", {"m:1", "a:2", "m:3", "b:4", "m:5"}, "2,4,", "1\n3\n5", true},
      {"one left of a group", {"a:1", "m:2", "a:3"}, "1,3,", "2", false},
      {"all taken", {"a:1", "b:2"}, "1,2,", "", false},
  };
  for (const auto &c : cases) {
    ErrorValue error;
    for (const auto &member : c.members) {
      // The first character selects the payload class, and the text starts after the colon, so
      // "b:4" becomes a beta named 4.
      std::string name = member.substr(2);
      ErrorValue one = member[0] == 'a'   ? alpha(name)
                       : member[0] == 'b' ? beta(name)
                                          : createMessageError(name);
      error = combineErrors(std::move(error), std::move(one));
    }
    std::string handled;
    // The parameter type of the handler decides which members it gets. A handler that returns
    // nothing counts as having dealt with them.
    ErrorValue left = handleFailures(
        std::move(error),
        [&](const AlphaError &e) { handled += e.name() + ","; });
    EXPECT_EQ(handled, c.handled) << c.name;
    EXPECT_EQ(left.isA<ErrorGroup>(), c.leftIsGroup) << c.name;
    EXPECT_EQ(describeError(std::move(left)), c.left) << c.name;
  }
}

TEST(ErrorValue, TextsOfGroupsAndBanners) {
  ErrorValue three = combineErrors(
      combineErrors(createMessageError("first"), alpha("second")),
      errorFromCode(makeErrorCode(ErrorValueCode::FileFailure)));
  std::string logged;
  {
    StringOutputStream os(logged);
    // Logging a group writes a heading and then each member on its own line, including a final
    // newline. describeError gives neither the heading nor that last newline.
    three.payload()->log(os);
  }
  EXPECT_EQ(logged, "Multiple errors:\nfirst\nalpha second\nA file error "
                    "occurred.\n");
  EXPECT_EQ(three.payload()->message(), logged);
  // The group payload reports its own code; errorToCode on a group gives the last member's code
  // instead.
  EXPECT_EQ(three.payload()->toErrorCode(),
            makeErrorCode(ErrorValueCode::MultipleFailures));

  // Each member by itself: no heading, joined by single newlines.
  std::string printed;
  StringOutputStream os(printed);
  printAllFailures(combineErrors(createMessageError("x"), alpha("y")), os,
                   "Failures:\n");
  EXPECT_EQ(printed, "Failures:\nx\nalpha y\n");
  // Must follow every use of three.payload(), since it takes the error over.
  EXPECT_EQ(describeError(std::move(three)),
            "first\nalpha second\nA file error occurred.");
  EXPECT_EQ(describeError(ErrorValue::success()), "");
}

TEST(ErrorCodes, CategoriesAndConversions) {
  const ErrorCategory &library = errorValueCategory();
  EXPECT_STREQ(library.name(), "Error");
  const std::string notConvertible =
      "Inconvertible error value. An error has occurred that could not be "
      "converted to a known std::error_code. Please file a bug.";
  struct Case {
    int value;
    std::string message;
  };
  // Only 1 and 2 have texts of their own. Value 3 is the inconvertible code itself, and numbers
  // the category does not know, zero and negative ones included, share its text.
  const Case cases[] = {{1, "Multiple errors"},
                        {2, "A file error occurred."},
                        {3, notConvertible},
                        {7, notConvertible},
                        {0, notConvertible},
                        {-1, notConvertible}};
  for (const auto &c : cases)
    EXPECT_EQ(library.message(c.value), c.message) << c.value;

  EXPECT_EQ(notConvertibleCode(), ErrorCode(3, errorValueCategory()));
  ErrorCode none;
  EXPECT_EQ(none.value(), 0);
  // A default code belongs to the system category, which matters because codes compare by category
  // as well as by value.
  EXPECT_EQ(&none.category(), &systemCategory());
  EXPECT_FALSE(none);
  // Same value, different category: different codes.
  EXPECT_FALSE(ErrorCode(2, genericCategory()) == ErrorCode(2, systemCategory()));
  EXPECT_FALSE(ErrorCode(2, genericCategory()) ==
               makeErrorCode(ErrorValueCode::FileFailure));

  // Value 0 means success in both categories, so no error is created.
  EXPECT_FALSE(errorFromCode(ErrorCode(0, genericCategory())));
  EXPECT_FALSE(errorFromCode(ErrorCode(0, errorValueCategory())));
  ErrorValue code = errorFromCode(genericCode(2));
  ASSERT_TRUE(code.isA<CodeError>());
  // Uses a fresh error because describing consumes it, and code is still needed below.
  EXPECT_EQ(describeError(errorFromCode(genericCode(2))),
            genericCode(2).message());
  EXPECT_EQ(errorToCode(std::move(code)), genericCode(2));
  EXPECT_EQ(errorToCode(ErrorValue::success()), ErrorCode());
  // A message error created with a code keeps that code when converted.
  EXPECT_EQ(errorToCode(createMessageError(genericCode(13), "denied")),
            genericCode(13));
  // The last member's code wins.
  EXPECT_EQ(errorToCode(combineErrors(createMessageError("x"), alpha("y"))),
            genericCode(22));
  EXPECT_FALSE(genericCategory().message(2).empty());
  EXPECT_FALSE(systemCategory().message(2).empty());
}

TEST(ErrorCodes, MapSystemErrorNumbers) {
  struct Case {
    unsigned number;
    int condition; // -1: stays in the system category
  };
#ifdef _WIN32
  // Each pair is a Windows error number and the portable condition it must map to; 5, for example,
  // becomes 13 in the generic category. Rows with -1 have no portable counterpart and must come
  // back unchanged, 0 included.
  const Case cases[] = {
      {1, 40},     {2, 2},      {3, 2},      {53, 2},     {161, 2},
      {4, 24},     {10024, 24}, {5, 13},     {32, 13},    {998, 13},
      {10013, 13}, {6, 22},     {87, 22},    {4393, 22},  {8, 12},
      {14, 12},    {15, 19},    {55, 19},    {21, 11},    {1237, 11},
      {25, 5},     {1013, 5},   {33, 39},    {212, 39},   {39, 28},
      {112, 28},   {50, 129},   {80, 17},    {183, 17},   {109, 32},
      {111, 38},   {10063, 38}, {142, 16},   {2404, 16},  {145, 41},
      {10004, 4},  {10009, 9},  {10014, 14}, {0, -1},     {7, -1},
      {1000, -1},  {10061, -1},
  };
#else
  // errno values are already the portable conditions.
  const Case cases[] = {{2, 2}, {13, 13}, {22, 22}, {0, 0}, {1000, 1000}};
#endif
  for (const auto &c : cases) {
    ErrorCode code = mapSystemErrorCode(c.number);
    // Compared with the category included, because the same number in the wrong category is a
    // different code.
    if (c.condition < 0)
      EXPECT_EQ(code, ErrorCode(int(c.number), systemCategory())) << c.number;
    else
      EXPECT_EQ(code, ErrorCode(c.condition, genericCategory())) << c.number;
  }
}

TEST(ErrorValue, HandlerMayAnswerWithAFailure) {
  ErrorValue error = combineErrors(
      combineErrors(createMessageError("keep"), alpha("rewrap")),
      createMessageError("also kept"));
  // A failure returned by the handler takes the place of the member it handled, so the rewrapped
  // text stays between the two messages that were not handled.
  ErrorValue left = handleFailures(std::move(error), [](AlphaError &e) {
    if (e.name() == "rewrap")
      return createMessageError("rewrapped " + e.name());
    return ErrorValue::success();
  });
  EXPECT_EQ(describeError(std::move(left)), "keep\nrewrapped rewrap\nalso kept");
  ErrorValue none = handleFailures(alpha("x"), [](const AlphaError &) {
    return ErrorValue::success();
  });
  // When the handler answers success, its member is gone and nothing remains.
  EXPECT_FALSE(none);
}
