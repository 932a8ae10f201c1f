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
// 255, or -1 at the end of input. Sources that hold their text in memory hand
// it over as one span, so the common path is a pointer bump; the virtual
// underflow() is only reached when the span runs out.
class CharSource {
public:
  virtual ~CharSource() = default;

  int get() {
    if (cursor_ != end_)
      return static_cast<unsigned char>(*cursor_++);
    return underflow();
  }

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

// The process's standard input, read a character at a time through the C
// runtime so that an interactive user gets an answer after every line, and
// so that the runtime's text mode (where the platform has one) applies.
class StandardInput final : public CharSource {
protected:
  int underflow() override;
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
