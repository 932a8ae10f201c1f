// Where tessparse writes its prompts, confirmations and error lines.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tessara {

class TextSink {
public:
  virtual ~TextSink() = default;
  virtual void write(std::string_view text) = 0;
};

// A C runtime stream such as stderr: each write goes out at once, so a
// prompt is visible before the program waits for the next line.
class FileSink final : public TextSink {
public:
  explicit FileSink(std::FILE *file) : file_(file) {}
  void write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
  }

private:
  std::FILE *file_;
};

// Collects everything written, for tests.
class StringSink final : public TextSink {
public:
  void write(std::string_view text) override { text_.append(text); }
  const std::string &text() const { return text_; }
  void clear() { text_.clear(); }

private:
  std::string text_;
};

} // namespace tessara
