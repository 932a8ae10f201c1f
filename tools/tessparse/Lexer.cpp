#include "tools/tessparse/Lexer.h"

#include <cstdio>
#include <cstdlib>

namespace tessara {

namespace {

// Character classes of the "C" locale, written out so that bytes 128 to 255
// belong to none of them whatever the runtime's tables say, and so that the
// end-of-input value -1 is simply in no class.
bool isWhiteSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isLetter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isLetterOrDigit(int c) { return isLetter(c) || isDigit(c); }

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
      if (identifierText_ == "def")
        return TokenDef;
      if (identifierText_ == "extern")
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
      numberValue_ = std::strtod(numberText_.c_str(), nullptr);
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
