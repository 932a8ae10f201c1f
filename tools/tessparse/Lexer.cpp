#include "tools/tessparse/Lexer.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tessara {

namespace {

// Character classes of the "C" locale, written out so that bytes 128 to 255
// belong to none of them whatever the runtime's tables say, and so that the
// end-of-input value -1 is simply in no class.
bool isWhiteSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isLetter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isLetterOrDigit(int c) { return isLetter(c) || isDigit(c); }

// Significant digits handed to strtod for a very long number. Every double,
// and every midpoint between two neighbouring doubles, is written exactly in
// at most 768 significant decimal digits; so cutting a number after more
// digits than that, and appending a nonzero digit when anything nonzero was
// cut, keeps it on the same side of every rounding boundary. The result is
// the one strtod gives for the whole text, without the time some runtimes
// need for huge digit strings (quadratic in their length).
constexpr std::size_t keptDigits = 800;
constexpr std::size_t shortNumber = 1000;

// The value strtod gives for `text`, which holds only digits and points.
double convertNumber(const std::string &text) {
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

int StandardInput::underflow() {
  int c = std::getchar();
  return c == EOF ? -1 : c;
}

int Lexer::nextToken() {
  for (;;) {
    while (isWhiteSpace(lastChar_))
      readChar();

    if (isLetter(lastChar_)) {
      identifierText_.assign(1, static_cast<char>(lastChar_));
      for (readChar(); isLetterOrDigit(lastChar_); readChar())
        identifierText_.push_back(static_cast<char>(lastChar_));
      std::string_view text = identifierText_;
      if (text == "def")
        return TokenDef;
      if (text == "extern")
        return TokenExtern;
      return TokenIdentifier;
    }

    if (isDigit(lastChar_) || lastChar_ == '.') {
      numberText_.clear();
      do {
        numberText_.push_back(static_cast<char>(lastChar_));
        readChar();
      } while (isDigit(lastChar_) || lastChar_ == '.');
      // strtod takes the longest valid prefix, so "1.2.3" is 1.2 and a lone
      // point is 0. The text holds only digits and points, which keeps hex,
      // exponents and "inf" out of reach.
      numberValue_ = convertNumber(numberText_);
      return TokenNumber;
    }

    if (lastChar_ == '#') {
      do
        readChar();
      while (lastChar_ != -1 && lastChar_ != '\n' && lastChar_ != '\r');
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
