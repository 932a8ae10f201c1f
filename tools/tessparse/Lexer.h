// The Tessara lexer: turns a stream of bytes into tokens, one at a time, with
// a single character of look-ahead.
#pragma once

#include <string>
#include <string_view>

namespace tessara {

// A token is a signed integer: one of the negative codes below, or the value
// (0 to 255) of a single character that is no part of a longer token.
enum Token : int {
  TokenEof = -1,
  TokenDef = -2,
  TokenExtern = -3,
  TokenIdentifier = -4,
  TokenNumber = -5,
};

// Where the lexer's characters come from. get() yields the next byte as 0 to
// 255, or -1 at the end of input. Every source hands its text over in spans
// (all of it at once, or a block at a time), so the common path is a pointer
// bump; the virtual underflow() is only reached when the span runs out. The
// lexer also scans runs of bytes (names, digits, comments) straight in the
// span through bufferedBegin(), bufferedEnd() and skipTo().
class CharSource {
public:
  virtual ~CharSource() = default;

  int get() {
    if (cursor_ != end_)
      return static_cast<unsigned char>(*cursor_++);
    return underflow();
  }

  // The bytes of the current span not yet taken, possibly none.
  const char *bufferedBegin() const { return cursor_; }
  const char *bufferedEnd() const { return end_; }
  // Takes the buffered bytes up to `position` (inside the span) as read.
  void skipTo(const char *position) { cursor_ = position; }

protected:
  // Called when the current span is used up: either installs a new span with
  // setSpan() and returns its first byte, or returns the next byte directly,
  // or returns -1 at the end of input.
  virtual int underflow() = 0;

  void setSpan(const char *begin, const char *end) {
    cursor_ = begin;
    end_ = end;
  }

private:
  const char *cursor_ = nullptr;
  const char *end_ = nullptr;
};

// Text held in memory (tests, benchmarks). The text must outlive the source.
class MemorySource final : public CharSource {
public:
  explicit MemorySource(std::string_view text) { setSpan(text.data(), text.data() + text.size()); }

protected:
  int underflow() override { return -1; }
};

class Lexer {
public:
  explicit Lexer(CharSource &source) : source_(source) {}

  // Reads as many characters as it needs and returns the next token code.
  // Identifier and keyword tokens set identifierText, number tokens set
  // numberValue; other tokens leave both alone. It never fails: the end of
  // input is a token, returned again on every later call without reading.
  int nextToken();

  const std::string &identifierText() const { return identifierText_; }
  double numberValue() const { return numberValue_; }

private:
  void readChar() { lastChar_ = source_.get(); }
  // Appends to `text` the bytes that follow lastChar, for as long as they
  // belong to `accepted` (a set of character classes), and leaves the first
  // other one in lastChar.
  void readRun(std::string &text, unsigned char accepted);
  // Reads up to the next line break or the end of input, into lastChar.
  void skipComment();

  CharSource &source_;
  // The next unconsumed character, or -1 once the end of input was seen. It
  // starts as a space so that the first call reads at once.
  int lastChar_ = ' ';
  std::string identifierText_;
  double numberValue_ = 0.0;
  // Scratch text of the number being collected; kept to reuse its storage.
  std::string numberText_;
};

} // namespace tessara
