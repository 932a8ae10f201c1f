#include "tools/tessparse/Lexer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tessara {

namespace {

// Character classes of the "C" locale, written out so that bytes 128 to 255
// belong to none of them whatever the runtime's tables say, and so that the
// end-of-input value -1 is simply in no class.
enum CharacterClass : unsigned char {
  WhiteSpace = 1,
  Letter = 2,
  Digit = 4,
  Point = 8,
  LetterOrDigit = Letter | Digit,
  NumberCharacter = Digit | Point,
};

constexpr std::array<unsigned char, 256> makeCharacterClasses() {
  std::array<unsigned char, 256> classes{};
  for (int c : {' ', '\t', '\n', '\v', '\f', '\r'})
    classes[static_cast<std::size_t>(c)] = WhiteSpace;
  for (int c = 'A'; c <= 'Z'; ++c)
    classes[static_cast<std::size_t>(c)] = Letter;
  for (int c = 'a'; c <= 'z'; ++c)
    classes[static_cast<std::size_t>(c)] = Letter;
  for (int c = '0'; c <= '9'; ++c)
    classes[static_cast<std::size_t>(c)] = Digit;
  classes['.'] = Point;
  return classes;
}

constexpr std::array<unsigned char, 256> characterClasses = makeCharacterClasses();

unsigned char classOf(char c) { return characterClasses[static_cast<unsigned char>(c)]; }
unsigned char classOf(int c) { return c < 0 ? 0 : characterClasses[static_cast<std::size_t>(c)]; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }

// The powers of ten a double holds exactly.
constexpr std::array<double, 23> exactPowersOfTen = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Numbers as they usually come (a few digits, some after the point) without
// strtod: when the digits, read as one integer, stay within 2^53 and at most
// 22 of them follow the point, that integer and the power of ten are both
// exact doubles, so their quotient is the correctly rounded value, which is
// what strtod returns. Returns false for anything else.
bool convertShortNumber(const std::string &text, double &value) {
  std::uint64_t mantissa = 0;
  int digits = 0;
  int fractionDigits = 0;
  std::size_t i = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    if (++digits > 18)
      return false;
    mantissa = mantissa * 10 + static_cast<unsigned>(text[i] - '0');
  }
  // strtod stops at a second point.
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && isDigit(text[i]); ++i) {
      if (++digits > 18)
        return false;
      mantissa = mantissa * 10 + static_cast<unsigned>(text[i] - '0');
      ++fractionDigits;
    }
  }
  if (mantissa > (std::uint64_t{1} << 53) ||
      fractionDigits >= static_cast<int>(exactPowersOfTen.size()))
    return false;
  value = static_cast<double>(mantissa) / exactPowersOfTen[static_cast<std::size_t>(fractionDigits)];
  return true;
}

// Significant digits handed to strtod for a very long number. Every double,
// and every midpoint between two neighbouring doubles, is written exactly in
// at most 768 significant decimal digits; so cutting a number after more
// digits than that, and appending a nonzero digit when anything nonzero was
// cut, keeps it on the same side of every rounding boundary. The result is
// the one strtod gives for the whole text, without the time some runtimes
// need for huge digit strings (quadratic in their length).
constexpr std::size_t keptDigits = 800;
constexpr std::size_t shortNumber = 1000;

// The value strtod gives for `text`, which holds only digits and points and
// is beyond convertShortNumber. Kept out of line: the lexer's hot path needs
// none of its strings.
[[gnu::noinline]] double convertOtherNumber(const std::string &text) {
  if (text.size() <= shortNumber)
    return std::strtod(text.c_str(), nullptr);

  // strtod reads the longest valid prefix: digits, a point, digits.
  std::string digits;
  std::size_t i = 0;
  while (i < text.size() && isDigit(text[i]))
    digits.push_back(text[i++]);
  std::size_t pointPosition = digits.size();
  if (i < text.size() && text[i] == '.')
    for (++i; i < text.size() && isDigit(text[i]); ++i)
      digits.push_back(text[i]);

  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos)
    return 0.0;
  // The value is d.ddd... times ten to this power, d being the first
  // nonzero digit.
  long long exponent = static_cast<long long>(pointPosition) - static_cast<long long>(first) - 1;
  std::string shortened(1, digits[first]);
  shortened.push_back('.');
  std::size_t last = digits.size() < first + keptDigits ? digits.size() : first + keptDigits;
  shortened.append(digits, first + 1, last - first - 1);
  if (digits.find_first_not_of('0', last) != std::string::npos)
    shortened.push_back('1');
  shortened.push_back('e');
  shortened += std::to_string(exponent);
  return std::strtod(shortened.c_str(), nullptr);
}

} // namespace

void Lexer::readRun(std::string &text, unsigned char accepted) {
  for (;;) {
    const char *begin = source_.bufferedBegin();
    const char *end = source_.bufferedEnd();
    const char *position = begin;
    while (position != end && (classOf(*position) & accepted))
      ++position;
    text.append(begin, position);
    if (position != end) {
      lastChar_ = static_cast<unsigned char>(*position);
      source_.skipTo(position + 1);
      return;
    }
    // The span ran out inside the run: the next byte comes from a new one.
    source_.skipTo(end);
    readChar();
    if (!(classOf(lastChar_) & accepted))
      return;
    text.push_back(static_cast<char>(lastChar_));
  }
}

void Lexer::skipComment() {
  for (;;) {
    const char *position = source_.bufferedBegin();
    const char *end = source_.bufferedEnd();
    while (position != end && *position != '\n' && *position != '\r')
      ++position;
    if (position != end) {
      lastChar_ = static_cast<unsigned char>(*position);
      source_.skipTo(position + 1);
      return;
    }
    source_.skipTo(end);
    readChar();
    if (lastChar_ == -1 || lastChar_ == '\n' || lastChar_ == '\r')
      return;
  }
}

int Lexer::nextToken() {
  for (;;) {
    while (classOf(lastChar_) & WhiteSpace)
      readChar();

    unsigned char kind = classOf(lastChar_);
    if (kind & Letter) {
      identifierText_.assign(1, static_cast<char>(lastChar_));
      readRun(identifierText_, LetterOrDigit);
      std::string_view text = identifierText_;
      if (text == "def")
        return TokenDef;
      if (text == "extern")
        return TokenExtern;
      return TokenIdentifier;
    }

    if (kind & NumberCharacter) {
      numberText_.assign(1, static_cast<char>(lastChar_));
      readRun(numberText_, NumberCharacter);
      // strtod takes the longest valid prefix, so "1.2.3" is 1.2 and a lone
      // point is 0. The text holds only digits and points, which keeps hex,
      // exponents and "inf" out of reach.
      if (!convertShortNumber(numberText_, numberValue_))
        numberValue_ = convertOtherNumber(numberText_);
      return TokenNumber;
    }

    if (lastChar_ == '#') {
      skipComment();
      if (lastChar_ == -1)
        return TokenEof;
      continue;
    }

    if (lastChar_ == -1)
      return TokenEof;

    int character = lastChar_;
    readChar();
    return character;
  }
}

} // namespace tessara
