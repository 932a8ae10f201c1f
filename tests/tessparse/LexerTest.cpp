// Tokens, their values, and how the lexer reads its input.
#include "tools/tessparse/Lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tessara {
namespace {

// One expected token: its code, plus the identifier text or number value it
// must leave behind.
struct Expected {
  int code;
  std::string text = {};
  double number = 0.0;
};

Expected identifier(std::string text) { return {TokenIdentifier, std::move(text)}; }
Expected number(double value) { return {TokenNumber, {}, value}; }
Expected character(int code) { return {code}; }
const Expected eof{TokenEof};

struct Case {
  const char *name;
  std::string input;
  std::vector<Expected> tokens; // the lexer must then report the end
};

TEST(Lexer, TokenSequences) {
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"only white space", " \t\n\v\f\r ", {}},
      {"keywords and look-alikes",
       "def extern define ext",
       {{TokenDef, "def"}, {TokenExtern, "extern"}, identifier("define"), identifier("ext")}},
      {"keywords are case-sensitive", "Def EXTERN", {identifier("Def"), identifier("EXTERN")}},
      {"letters then digits", "x1y2", {identifier("x1y2")}},
      {"digit ends no number before a letter", "1x", {number(1), identifier("x")}},
      {"no exponents", "1e5", {number(1), identifier("e5")}},
      {"several points", "3.14.15", {number(3.14)}},
      {"longest prefix", "1.2.3", {number(1.2)}},
      {"leading point", ".5", {number(0.5)}},
      {"lone point", ".", {number(0)}},
      {"points only", "...", {number(0)}},
      {"trailing point", "12.", {number(12)}},
      {"leading zeros", "007", {number(7)}},
      {"underscore is its own character", "a_b", {identifier("a"), character('_'), identifier("b")}},
      {"punctuation", "(),;+-*</", {character('('), character(')'), character(','), character(';'),
                                     character('+'), character('-'), character('*'), character('<'),
                                     character('/')}},
      {"comment then number", "# a comment\n4", {number(4)}},
      {"comment to the end", "1 # no line break", {number(1)}},
      {"carriage return ends a comment", "#text\r5", {number(5)}},
      {"comment right after a token", "x#y\nz", {identifier("x"), identifier("z")}},
      {"empty comment", "#\n#\n", {}},
      {"NUL byte", std::string("a\0b", 3), {identifier("a"), character(0), identifier("b")}},
      {"control character is no white space", "\x1a", {character(26)}},
      {"delete", "\x7f", {character(127)}},
      {"high bytes", "\x80\xff\xe9t", {character(128), character(255), character(233), identifier("t")}},
      {"high byte ends an identifier", "ab\xc3\xa9", {identifier("ab"), character(0xc3), character(0xa9)}},
      {"construct", "def f(x y) x+y*2",
       {{TokenDef, "def"}, identifier("f"), character('('), identifier("x"), identifier("y"),
        character(')'), identifier("x"), character('+'), identifier("y"), character('*'), number(2)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(c.input);
    Lexer lexer(source);
    std::vector<Expected> expected = c.tokens;
    expected.push_back(eof);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE("token " + std::to_string(i));
      int code = lexer.nextToken();
      ASSERT_EQ(code, expected[i].code);
      if (code == TokenIdentifier || code == TokenDef || code == TokenExtern) {
        EXPECT_EQ(lexer.identifierText(), expected[i].text);
      }
      if (code == TokenNumber) {
        EXPECT_EQ(lexer.numberValue(), expected[i].number);
      }
    }
  }
}

TEST(Lexer, ValuesSurviveOtherTokens) {
  MemorySource source("abc ( 2.5 ) ; def");
  Lexer lexer(source);
  ASSERT_EQ(lexer.nextToken(), TokenIdentifier);
  ASSERT_EQ(lexer.nextToken(), '(');
  EXPECT_EQ(lexer.identifierText(), "abc");
  ASSERT_EQ(lexer.nextToken(), TokenNumber);
  ASSERT_EQ(lexer.nextToken(), ')');
  ASSERT_EQ(lexer.nextToken(), ';');
  EXPECT_EQ(lexer.identifierText(), "abc");
  EXPECT_EQ(lexer.numberValue(), 2.5);
  ASSERT_EQ(lexer.nextToken(), TokenDef);
  EXPECT_EQ(lexer.identifierText(), "def");
  EXPECT_EQ(lexer.numberValue(), 2.5);
}

// Hands out its text and counts every request made after it reported the
// end, which an interactive input would turn into another wait for the user.
class CountingSource final : public CharSource {
public:
  explicit CountingSource(std::string text) : text_(std::move(text)) {}
  int readsAfterEnd = 0;

protected:
  int underflow() override {
    if (position_ < text_.size())
      return static_cast<unsigned char>(text_[position_++]);
    if (endSeen_)
      ++readsAfterEnd;
    endSeen_ = true;
    return -1;
  }

private:
  std::string text_;
  std::size_t position_ = 0;
  bool endSeen_ = false;
};

TEST(Lexer, EndOfInputIsStickyAndReadsNothingMore) {
  for (const char *input : {"", "x", "12", "#comment", "(", "a b ", "1.2.", "\n\n"}) {
    SCOPED_TRACE(input);
    CountingSource source(input);
    Lexer lexer(source);
    int code;
    int guard = 0;
    while ((code = lexer.nextToken()) != TokenEof)
      ASSERT_LT(++guard, 100);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(lexer.nextToken(), TokenEof);
    EXPECT_EQ(source.readsAfterEnd, 0);
  }
}

TEST(Lexer, FirstCallReadsAtOnce) {
  // Nothing is read before the first token is asked for, and the first token
  // needs no leading white space.
  CountingSource source("q");
  Lexer lexer(source);
  EXPECT_EQ(lexer.nextToken(), TokenIdentifier);
  EXPECT_EQ(lexer.identifierText(), "q");
}

TEST(Lexer, VeryLongIdentifiersAndNumbers) {
  const std::size_t length = 1 << 20;
  std::string name(length, 'a');
  name[length / 2] = '7';
  std::string input = name + " " + std::string(length, '9') + " 0." + std::string(length, '0') +
                      "1 " + std::string(length, '0') + "42.5 ";
  MemorySource source(input);
  Lexer lexer(source);
  ASSERT_EQ(lexer.nextToken(), TokenIdentifier);
  EXPECT_EQ(lexer.identifierText(), name);
  ASSERT_EQ(lexer.nextToken(), TokenNumber);
  EXPECT_TRUE(std::isinf(lexer.numberValue())) << lexer.numberValue(); // beyond the range of double
  ASSERT_EQ(lexer.nextToken(), TokenNumber);
  EXPECT_EQ(lexer.numberValue(), 0.0); // below the smallest double
  ASSERT_EQ(lexer.nextToken(), TokenNumber);
  EXPECT_EQ(lexer.numberValue(), 42.5);
  EXPECT_EQ(lexer.nextToken(), TokenEof);
}

TEST(Lexer, NumbersRoundLikeTheRuntime) {
  // Digits far beyond what a double holds still decide the rounding.
  struct NumberCase {
    std::string text;
    double value;
  };
  const std::vector<NumberCase> cases = {
      {"0.1", 0.1},
      {"9007199254740993", 9007199254740992.0},
      {"9007199254740993." + std::string(400, '0') + "1", 9007199254740994.0},
      {"1" + std::string(308, '0'), 1e308},
      {"4.9406564584124654e-324", 4.9406564584124654}, // the "e" ends the number
  };
  for (const NumberCase &c : cases) {
    SCOPED_TRACE(c.text);
    MemorySource source(c.text);
    Lexer lexer(source);
    ASSERT_EQ(lexer.nextToken(), TokenNumber);
    EXPECT_EQ(lexer.numberValue(), c.value);
  }
}

double lexOneNumber(const std::string &text) {
  MemorySource source(text);
  Lexer lexer(source);
  EXPECT_EQ(lexer.nextToken(), TokenNumber);
  return lexer.numberValue();
}

// The digits after the point of the exact decimal form of m * 2^-k (below
// one): m * 2^-k is m * 5^k / 10^k.
std::string binaryFraction(unsigned long long m, int k) {
  std::vector<int> digits; // m * 5^k, least significant digit first
  for (; m; m /= 10)
    digits.push_back(static_cast<int>(m % 10));
  for (int i = 0; i < k; ++i) {
    int carry = 0;
    for (int &digit : digits) {
      int product = digit * 5 + carry;
      digit = product % 10;
      carry = product / 10;
    }
    if (carry)
      digits.push_back(carry);
  }
  std::string text(static_cast<std::size_t>(k) - digits.size(), '0');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it)
    text += static_cast<char>('0' + *it);
  return text;
}

TEST(Lexer, LongNumbersConvertExactlyAsTheirWholeText) {
  // Long digit strings are shortened before conversion; the value must be
  // the one the runtime gives for the whole text, including the rounding
  // decided by digits far to the right.
  const std::string tie = "9007199254740993."; // halfway between two doubles
  struct LongCase {
    const char *name;
    std::string text;
    double value;
  };
  const std::vector<LongCase> cases = {
      {"exact tie rounds to even", tie + std::string(1500, '0'), 9007199254740992.0},
      {"far digit breaks the tie", tie + std::string(1500, '0') + "1", 9007199254740994.0},
      {"far digit after a second point is ignored", tie + std::string(1500, '0') + ".1",
       9007199254740992.0},
      {"leading zeros do not count", std::string(3000, '0') + "2.5", 2.5},
      {"beyond the range", "1" + std::string(2000, '0'), HUGE_VAL},
      {"below the range", "0." + std::string(1500, '0') + "123", 0.0},
      {"all zeros", std::string(1200, '0') + "." + std::string(1200, '0'), 0.0},
      {"points only", std::string(1200, '.'), 0.0},
      // Midpoints whose own digits run long: just above 1, and half of the
      // smallest subnormal (751 significant digits).
      {"long tie above one", "1." + binaryFraction(1, 53) + std::string(1000, '0'), 1.0},
      {"long tie above one, broken", "1." + binaryFraction(1, 53) + std::string(1000, '0') + "1",
       std::nextafter(1.0, 2.0)},
      {"half the smallest subnormal", "0." + binaryFraction(1, 1075) + std::string(1000, '0'), 0.0},
      {"just above half the smallest subnormal",
       "0." + binaryFraction(1, 1075) + std::string(1000, '0') + "1",
       std::numeric_limits<double>::denorm_min()},
      // The longest midpoints of all (768 significant digits) lie between the
      // largest subnormals.
      {"longest tie", "0." + binaryFraction((1ull << 53) - 3, 1075) + std::string(1000, '0'),
       std::ldexp(static_cast<double>((1ull << 52) - 2), -1074)},
      {"longest tie, broken", "0." + binaryFraction((1ull << 53) - 3, 1075) + std::string(1000, '0') + "1",
       std::ldexp(static_cast<double>((1ull << 52) - 1), -1074)},
  };
  for (const LongCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lexOneNumber(c.text), c.value);
    EXPECT_EQ(lexOneNumber(c.text), std::strtod(c.text.c_str(), nullptr));
  }

  // Random long numbers of every magnitude, against the runtime's own
  // conversion of the full text.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::size_t length = 1000 + random() % 2000;
    std::string text;
    std::size_t zeros = random() % 2 ? random() % 700 : 0;
    // Half of the cases keep the value within the range of double.
    std::size_t point = random() % 2 ? random() % (length + 1) : zeros + random() % 300;
    for (std::size_t i = 0; i < length; ++i) {
      if (i == point)
        text += '.';
      text += i < zeros ? '0' : static_cast<char>('0' + random() % 10);
    }
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(lexOneNumber(text), std::strtod(text.c_str(), nullptr));
  }
}

} // namespace
} // namespace tessara
