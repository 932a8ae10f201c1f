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

ValueOrError<int> twice(bool fail) {
  VEXA_TRY(failIf(fail));
  return 42;
}

ValueOrError<int> chained(bool fail) {
  VEXA_TRY_ASSIGN(int value, twice(fail));
  return value + 1;
}

struct Combine {
  std::vector<std::vector<std::string>> parts; // each inner list: one value
  std::string described;
};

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
  EXPECT_EQ(describeError(bad.takeError()), "boom");
}

TEST(ErrorValue, CombineOrderAndGrouping) {
  struct Case {
    std::vector<std::vector<std::string>> operands;
    std::string described;
    bool group;
  };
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
    if (e.isA<ErrorGroup>()) {
      for (const auto &m : static_cast<const ErrorGroup *>(e.payload())->members())
        EXPECT_FALSE(m->isA<ErrorGroup>());
    }
    EXPECT_EQ(describeError(std::move(e)), c.described);
  }
}

TEST(ErrorValue, PrintAllFailures) {
  std::string out;
  StringOutputStream os(out);
  printAllFailures(ErrorValue::success(), os, "banner: ");
  EXPECT_EQ(out, "");
  printAllFailures(build({"x", "y"}), os, "banner: ");
  EXPECT_EQ(out, "banner: x\ny\n");
}
