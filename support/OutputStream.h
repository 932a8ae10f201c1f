// Buffered byte output.
//
// All text the library produces goes through OutputStream: a small buffered
// stream with a few concrete kinds (a file descriptor, a string, a growable
// character array, nothing at all). Numbers, hexadecimal, doubles and
// replacement-field formats ("{0:x16}") are written here, without locale and
// without allocation on the common paths.
#pragma once

#include "support/Error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vexa {

template <class T, unsigned N> class SmallVector;

enum class HexStyle { Upper, Lower, PrefixUpper, PrefixLower };
enum class FloatStyle { Exponent, ExponentUpper, Fixed, Percent };

enum class Colour {
  Black,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  White,
  SavedColour,
};

class OutputStream {
public:
  enum class BufferMode { Internal, Unbuffered, External };

  OutputStream(bool unbuffered = false)
      : mode_(unbuffered ? BufferMode::Unbuffered : BufferMode::Internal) {}
  OutputStream(const OutputStream &) = delete;
  OutputStream &operator=(const OutputStream &) = delete;
  virtual ~OutputStream();

  // --- Bytes -------------------------------------------------------------
  OutputStream &writeBytes(const char *bytes, std::size_t count);
  OutputStream &operator<<(char c) {
    if (current_ < end_) {
      *current_++ = c;
      return *this;
    }
    return writeSlow(c);
  }
  OutputStream &operator<<(unsigned char c) { return *this << char(c); }
  OutputStream &operator<<(signed char c) { return *this << char(c); }
  OutputStream &operator<<(std::string_view text) {
    return writeBytes(text.data(), text.size());
  }
  OutputStream &operator<<(const char *text);
  OutputStream &operator<<(const std::string &text) {
    return writeBytes(text.data(), text.size());
  }

  // --- Numbers -----------------------------------------------------------
  OutputStream &operator<<(unsigned long long value);
  OutputStream &operator<<(long long value);
  OutputStream &operator<<(unsigned long value) {
    return *this << static_cast<unsigned long long>(value);
  }
  OutputStream &operator<<(long value) {
    return *this << static_cast<long long>(value);
  }
  OutputStream &operator<<(unsigned value) {
    return *this << static_cast<unsigned long long>(value);
  }
  OutputStream &operator<<(int value) {
    return *this << static_cast<long long>(value);
  }
  OutputStream &operator<<(unsigned short value) {
    return *this << static_cast<unsigned long long>(value);
  }
  OutputStream &operator<<(short value) {
    return *this << static_cast<long long>(value);
  }
  OutputStream &operator<<(double value);
  OutputStream &operator<<(const void *pointer);

  OutputStream &writeHex(std::uint64_t value, HexStyle style,
                         std::optional<std::size_t> width = std::nullopt);
  OutputStream &writeDecimal(std::uint64_t magnitude, bool negative,
                             std::size_t minimumDigits, bool grouped);
  OutputStream &writeDouble(double value, FloatStyle style,
                            std::optional<std::size_t> precision = std::nullopt);
  OutputStream &indent(unsigned count);

  void flush() {
    if (current_ != start_)
      flushBuffer();
  }

  // --- Colours -----------------------------------------------------------
  virtual OutputStream &changeColour(Colour colour, bool bold = false,
                                     bool background = false);
  virtual OutputStream &resetColour();
  virtual OutputStream &reverseColour();
  virtual bool isDisplayed() const { return false; }
  virtual bool hasColours() const { return isDisplayed(); }
  virtual void enableColours(bool enable) { coloursEnabled_ = enable; }
  bool coloursEnabled() const { return coloursEnabled_; }

  // --- Buffer control ----------------------------------------------------
  // Total bytes written so far, buffered ones included.
  std::uint64_t tell() const { return currentPosition() + bufferedCount(); }
  std::size_t bufferedCount() const { return std::size_t(current_ - start_); }
  std::size_t bufferSize() const { return std::size_t(end_ - start_); }
  void setBufferSize(std::size_t size);
  void setUnbuffered();
  BufferMode bufferMode() const { return mode_; }
  // Makes room for `extra` more bytes in the final destination (a hint).
  virtual void reserveExtraSpace(std::uint64_t extra) { (void)extra; }

protected:
  // The bytes leaving the buffer; every kind provides it.
  virtual void writeImpl(const char *bytes, std::size_t count) = 0;
  // Bytes already passed to writeImpl (not counting the buffer).
  virtual std::uint64_t currentPosition() const = 0;
  virtual std::size_t preferredBufferSize() const { return 512; }

  // Uses someone else's storage as the buffer (External mode).
  void setExternalBuffer(char *start, std::size_t size);
  void flushBuffer();

private:
  OutputStream &writeSlow(char c);
  void createBuffer();
  void releaseBuffer();

  char *start_ = nullptr;
  char *end_ = nullptr;
  char *current_ = nullptr;
  BufferMode mode_;
  bool coloursEnabled_ = false;
};

// Appends to a caller's string; unbuffered.
class StringOutputStream : public OutputStream {
public:
  explicit StringOutputStream(std::string &target)
      : OutputStream(true), target_(target) {}
  ~StringOutputStream() override;
  std::string &str() { return target_; }
  void reserveExtraSpace(std::uint64_t extra) override;

private:
  void writeImpl(const char *bytes, std::size_t count) override;
  std::uint64_t currentPosition() const override { return target_.size(); }

  std::string &target_;
};

// Accepts everything, writes nothing.
class NullOutputStream : public OutputStream {
public:
  NullOutputStream() : OutputStream(true) {}
  ~NullOutputStream() override;

private:
  void writeImpl(const char *, std::size_t count) override {
    position_ += count;
  }
  std::uint64_t currentPosition() const override { return position_; }

  std::uint64_t position_ = 0;
};

// Process-wide streams, created on first use.
OutputStream &standardOutput();
OutputStream &standardError();
OutputStream &nullOutput();

// A number with a width, for `os << FormattedNumber::hex(v, 8)`.
struct FormattedNumber {
  std::uint64_t magnitude;
  bool negative;
  unsigned width;
  bool hexadecimal;
  bool upper;
  bool prefix;

  static FormattedNumber hex(std::uint64_t value, unsigned width = 0,
                             bool upper = false, bool prefix = true) {
    return {value, false, width, true, upper, prefix};
  }
  static FormattedNumber decimal(std::int64_t value, unsigned width = 0) {
    bool negative = value < 0;
    std::uint64_t magnitude = negative ? 0 - std::uint64_t(value)
                                       : std::uint64_t(value);
    return {magnitude, negative, width, false, false, false};
  }
};
OutputStream &operator<<(OutputStream &os, const FormattedNumber &number);

} // namespace vexa
