// Where tessparse writes its prompts, confirmations and error lines.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace tessara {

class TextSink {
public:
  virtual ~TextSink() = default;
  virtual void write(std::string_view text) = 0;
  // Hands on everything written so far. Sinks that keep nothing back need
  // not do anything.
  virtual void flush() {}
};

// A C runtime stream such as stderr, written in large pieces. Text collects
// in a buffer that goes out when it is full and on flush(); the program
// flushes before every read of more input and when it ends, so a prompt is
// on the screen before the program waits for the next line, and the bytes
// that reach the stream are exactly those of writing each piece at once.
class FileSink final : public TextSink {
public:
  static constexpr std::size_t defaultCapacity = std::size_t{1} << 16;

  explicit FileSink(std::FILE *file, std::size_t capacity = defaultCapacity)
      : file_(file), buffer_(new char[capacity]), capacity_(capacity) {}
  FileSink(const FileSink &) = delete;
  FileSink &operator=(const FileSink &) = delete;
  ~FileSink() override { flush(); }

  void write(std::string_view text) override {
    if (text.size() <= capacity_ - used_) {
      std::memcpy(buffer_.get() + used_, text.data(), text.size());
      used_ += text.size();
      return;
    }
    writeLarge(text);
  }
  void flush() override;

private:
  void writeLarge(std::string_view text);

  std::FILE *file_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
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
