/*
 * Checks the growth rule, inline storage and element handling of the small vector. The first two
 * tests call the capacity function and the size type directly; the others build vectors with a few
 * inline slots and push them past that limit, comparing contents and capacity afterwards. Several
 * cases pass a vector its own elements, where growth could invalidate the source during the
 * operation.
 */
#include "support/SmallVector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace vexa;

TEST(SmallVector, GrowthRule) {
  struct Case {
    std::uint64_t minimum;
    std::uint64_t capacity;
    std::uint64_t expected;
  };
  // The rule is the larger of minimum and 2 * capacity + 1, capped at the size type's maximum. In
  // the last row doubling gives 5000000001, which a 32-bit size can't hold.
  const Case cases[] = {
      {5, 4, 9},        // 2 * 4 + 1
      {20, 4, 20},      // the minimum is larger
      {1, 0, 1},
      {10, 9, 19},
      {4294967295u, 4, 4294967295u},
      {3000000000u, 2500000000u, 4294967295u}, // clamped to the size type
  };
  for (const auto &c : cases)
    EXPECT_EQ(detail::smallVectorNewCapacity<std::uint32_t>(c.minimum, c.capacity),
              c.expected)
        << c.minimum << " from " << c.capacity;
  // 64-bit sizes: doubling is clamped too.
  const std::uint64_t largest = ~std::uint64_t(0);
  // In 64 bits, 2 * (largest / 2 + 7) + 1 would wrap to 13, which still exceeds the minimum of 5,
  // so the overflow must be caught before the comparison.
  EXPECT_EQ(detail::smallVectorNewCapacity<std::uint64_t>(5, largest / 2 + 7),
            largest);
  EXPECT_EQ(detail::smallVectorNewCapacity<std::uint64_t>(5000000000ull, 4),
            5000000000ull);
}

TEST(SmallVector, SizeTypeFollowsElementSize) {
  static_assert(sizeof(SmallVectorCore<char>::SizeType) == 8);
  static_assert(sizeof(SmallVectorCore<char16_t>::SizeType) == 8);
  static_assert(sizeof(SmallVectorCore<int>::SizeType) == 4);
  static_assert(sizeof(SmallVectorCore<std::string>::SizeType) == 4);
}

TEST(SmallVector, InlineThenHeap) {
  SmallVector<int, 4> values;
  EXPECT_EQ(values.capacity(), 4u);
  for (int i = 0; i < 4; ++i)
    values.push_back(i);
  EXPECT_TRUE(values.isSmall());
  // The fifth element finds four slots full: the larger of 5 and 2 * 4 + 1 gives 9.
  values.push_back(4);
  EXPECT_FALSE(values.isSmall());
  EXPECT_EQ(values.capacity(), 9u);
  for (int i = 5; i < 20; ++i)
    values.push_back(i);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(values[std::size_t(i)], i);
  SmallVector<int, 4> reserved;
  reserved.reserve(20);
  EXPECT_EQ(reserved.capacity(), 20u);
}

TEST(SmallVector, OwningElementsSurviveGrowthCopyAndMove) {
  SmallVector<std::unique_ptr<std::string>, 2> owners;
  for (int i = 0; i < 10; ++i)
    owners.push_back(std::make_unique<std::string>(std::to_string(i)));
  // unique_ptr can't be copied, so both growth and this move must transfer ownership.
  SmallVector<std::unique_ptr<std::string>, 2> moved(std::move(owners));
  EXPECT_TRUE(owners.empty());
  ASSERT_EQ(moved.size(), 10u);
  EXPECT_EQ(*moved[9], "9");

  SmallVector<std::string, 4> words{"alpha", "beta"};
  words.push_back(words[0]); // an element of the vector itself
  words.push_back(words[0]);
  words.push_back(words[1]); // grows here
  SmallVector<std::string, 4> copy = words;
  EXPECT_EQ(copy.size(), 5u);
  EXPECT_EQ(copy[4], "beta");
  EXPECT_TRUE(copy == words);
  // From here words goes from alpha, beta, alpha, alpha, beta to beta, alpha, alpha, beta; each
  // later step builds on that.
  words.erase(words.begin());
  EXPECT_EQ(words[0], "beta");
  words.insert(words.begin() + 1, "gamma");
  EXPECT_EQ(words[1], "gamma");
  words.resize(2);
  EXPECT_EQ(words.size(), 2u);
  words.resize(4, "delta");
  EXPECT_EQ(words[3], "delta");

  // Moving a small vector moves its elements, not its buffer.
  SmallVector<std::string, 4> small{"x"};
  SmallVector<std::string, 4> target;
  target = std::move(small);
  EXPECT_TRUE(target.isSmall());
  EXPECT_EQ(target[0], "x");
}

TEST(SmallVector, CharactersAppend) {
  SmallVector<char, 8> text;
  const std::string part = "0123456789";
  for (int i = 0; i < 100; ++i)
    text.appendCopy(part.data(), part.size());
  EXPECT_EQ(text.size(), 1000u);
  EXPECT_EQ(toStringView(text).substr(990), part);
  // Appending the vector's own elements while it grows.
  SmallVector<char, 4> self{'a', 'b', 'c', 'd'};
  // The source range lies in the full buffer being replaced. Eight characters need capacity 9, so
  // the next two force growth again, once more from the vector's own data.
  self.append(self.begin(), self.end());
  self.appendCopy(self.data() + 1, 2);
  EXPECT_EQ(toStringView(self), "abcdabcdbc");
  SmallVector<std::string, 2> words{"x", "y"};
  words.append(words.begin(), words.end());
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[3], "y");
  SmallVector<char, 0> none;
  EXPECT_EQ(none.capacity(), 0u);
  none.push_back('q');
  EXPECT_EQ(toStringView(none), "q");
}
