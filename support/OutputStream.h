// Buffered byte output.
//
// All text the library produces goes through OutputStream: a small buffered
// stream with a few concrete kinds (a file descriptor, a string, a growable
// character array, nothing at all). Numbers, hexadecimal, doubles and
// replacement-field formats ("{0:x16}") are written here, without locale and
// without allocation on the common paths.
#pragma once

#include "support/Error.h"
#include "support/SmallVector.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vexa {

enum class HexStyle { Upper, Lower, PrefixUpper, PrefixLower };
enum class FloatStyle { Exponent, ExponentUpper, Fixed, Percent };

namespace stream_detail {

// Room that formatHexText needs: the prefix and sixteen digits.
constexpr std::size_t hexTextRoom = 18;

// The eight hexadecimal digits of a 32-bit value as eight characters in one
// word, the most significant digit first in memory, without a loop or a
// table: each step moves the upper half of every lane into a lane of its own
// until every byte holds one digit, then one addition turns all eight into
// characters (digits of 10 and more get the extra distance to the letters,
// found by adding 6 and looking at the carry into bit 4).
inline std::uint64_t hexCharacters(std::uint32_t value, bool upper) {
  std::uint64_t v = value;
  v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
  v = (v | (v << 8)) & 0x00FF00FF00FF00FFull;
  v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0Full;
  // Byte i now holds digit i, counted from the least significant one.
  std::uint64_t letters = ((v + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
  v += 0x3030303030303030ull + letters * (upper ? 'A' - '0' - 10 : 'a' - '0' - 10);
  if constexpr (std::endian::native == std::endian::little)
    v = __builtin_bswap64(v);
  return v;
}

// Hexadecimal digits of `value`, at least one.
inline unsigned hexDigitCount(std::uint64_t value) {
  return 16 - unsigned(std::countl_zero(value | 1)) / 4;
}

// Writes `value` in hexadecimal, in the case and with the "0x" of `style`,
// at `out`, which must have hexTextRoom bytes of room; returns the length.
// All sixteen digits are written at once, the value shifted up so that its
// first digit comes first; the zeros shifted in behind it land in the
// scratch room after the text.
inline std::size_t formatHexText(char *out, std::uint64_t value, HexStyle style) {
  bool upper = style == HexStyle::Upper || style == HexStyle::PrefixUpper;
  bool prefix = style == HexStyle::PrefixUpper || style == HexStyle::PrefixLower;
  unsigned digits = hexDigitCount(value);
  std::uint64_t first = value << (4 * (16 - digits));
  std::uint64_t high = hexCharacters(std::uint32_t(first >> 32), upper);
  std::uint64_t low = hexCharacters(std::uint32_t(first), upper);
  out[0] = '0';
  out[1] = 'x';
  char *p = out + (prefix ? 2 : 0);
  std::memcpy(p, &high, 8);
  std::memcpy(p + 8, &low, 8);
  return digits + (prefix ? 2 : 0);
}

} // namespace stream_detail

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

// The base of every stream. A kind provides writeImpl (the bytes leaving the
// buffer) and currentPosition, and may ask for a buffer size. A kind's own
// destructor must call flush(): by the time the base destructor runs the
// kind's writeImpl is gone, and buffered bytes would be lost.
class OutputStream {
public:
  enum class BufferMode { Internal, Unbuffered, External };

  OutputStream(bool unbuffered = false)
      : mode_(unbuffered ? BufferMode::Unbuffered : BufferMode::Internal) {}
  OutputStream(const OutputStream &) = delete;
  OutputStream &operator=(const OutputStream &) = delete;
  virtual ~OutputStream();

  // --- Bytes -------------------------------------------------------------
  OutputStream &writeBytes(const char *bytes, std::size_t count) {
    // Into the buffer when it has room: with a count known where this is
    // inlined (a literal), the copy is a move or two.
    if (count <= std::size_t(end_ - current_)) {
      if (count != 0)
        std::memcpy(current_, bytes, count);
      current_ += count;
      return *this;
    }
    return writeBytesSlow(bytes, count);
  }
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
  OutputStream &operator<<(const char *text) {
    return text ? writeBytes(text, std::strlen(text)) : *this;
  }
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

  // Digits are the minimum needed; a width pads with zeros between the
  // prefix and the digits.
  OutputStream &writeHex(std::uint64_t value, HexStyle style,
                         std::optional<std::size_t> width = std::nullopt) {
    if (width)
      return writePaddedHex(value, style, *width);
    if (char *at = roomFor(stream_detail::hexTextRoom)) {
      commit(stream_detail::formatHexText(at, value, style));
      return *this;
    }
    char text[stream_detail::hexTextRoom];
    return writeShort(text, stream_detail::formatHexText(text, value, style));
  }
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
  // writeBytes for the short texts of numbers: straight to writeImpl when
  // unbuffered, without the general loop.
  OutputStream &writeShort(const char *bytes, std::size_t count) {
    if (!start_ && mode_ == BufferMode::Unbuffered) {
      writeImpl(bytes, count);
      return *this;
    }
    return writeBytes(bytes, count);
  }
  // Free buffer space for `count` bytes written in place, or null.
  char *roomFor(std::size_t count) {
    return std::size_t(end_ - current_) >= count ? current_ : nullptr;
  }
  void commit(std::size_t count) { current_ += count; }

  OutputStream &writeUnsignedDecimal(std::uint64_t magnitude, bool negative);
  // writeHex with a width: zeros between the prefix and the digits.
  OutputStream &writePaddedHex(std::uint64_t value, HexStyle style, std::size_t width);
  OutputStream &writeSlow(char c);
  // writeBytes when the text does not fit in the buffer (or there is none).
  OutputStream &writeBytesSlow(const char *bytes, std::size_t count);
  void createBuffer();
  void releaseBuffer();

  char *start_ = nullptr;
  char *end_ = nullptr;
  char *current_ = nullptr;
  BufferMode mode_;
  bool coloursEnabled_ = false;
};

// Appends to a caller's string; unbuffered, so the string always holds
// everything written. Integers, characters and texts written through a
// StringOutputStream (rather than through an OutputStream reference) append
// straight to the string, without the virtual write; a buffer set with
// setBufferSize is still honoured.
class StringOutputStream : public OutputStream {
public:
  explicit StringOutputStream(std::string &target)
      : OutputStream(true), target_(target) {}
  ~StringOutputStream() override;
  std::string &str() {
    flush();
    return target_;
  }
  void reserveExtraSpace(std::uint64_t extra) override;

  using OutputStream::operator<<;
  StringOutputStream &operator<<(char c) {
    if (bufferSize() == 0)
      target_.push_back(c);
    else
      OutputStream::operator<<(c);
    return *this;
  }
  StringOutputStream &operator<<(std::string_view text) {
    if (bufferSize() == 0)
      target_.append(text.data(), text.size());
    else
      writeBytes(text.data(), text.size());
    return *this;
  }
  StringOutputStream &operator<<(const std::string &text) {
    return *this << std::string_view(text);
  }
  StringOutputStream &operator<<(const char *text) {
    if (text)
      *this << std::string_view(text);
    return *this;
  }
  StringOutputStream &operator<<(unsigned long long value) {
    return appendDecimal(value, false);
  }
  StringOutputStream &operator<<(long long value) {
    bool negative = value < 0;
    return appendDecimal(negative ? 0 - static_cast<std::uint64_t>(value)
                                  : static_cast<std::uint64_t>(value),
                         negative);
  }
  StringOutputStream &operator<<(unsigned long value) {
    return *this << static_cast<unsigned long long>(value);
  }
  StringOutputStream &operator<<(long value) {
    return *this << static_cast<long long>(value);
  }
  StringOutputStream &operator<<(unsigned value) {
    return *this << static_cast<unsigned long long>(value);
  }
  StringOutputStream &operator<<(int value) {
    return *this << static_cast<long long>(value);
  }
  StringOutputStream &operator<<(unsigned short value) {
    return *this << static_cast<unsigned long long>(value);
  }
  StringOutputStream &operator<<(short value) {
    return *this << static_cast<long long>(value);
  }
  StringOutputStream &writeHex(std::uint64_t value, HexStyle style,
                               std::optional<std::size_t> width = std::nullopt) {
    if (bufferSize() == 0 && !width) {
      char text[stream_detail::hexTextRoom];
      target_.append(text, stream_detail::formatHexText(text, value, style));
    } else {
      OutputStream::writeHex(value, style, width);
    }
    return *this;
  }

private:
  void writeImpl(const char *bytes, std::size_t count) override;
  std::uint64_t currentPosition() const override { return target_.size(); }
  StringOutputStream &appendDecimal(std::uint64_t magnitude, bool negative);

  std::string &target_;
};

// Writes into a caller's character SmallVector (any inline size): the
// vector's spare capacity is the stream's buffer, grown as needed, so bytes
// are written once, in place. The vector's size catches up when the stream
// flushes and when it is destroyed. Between writes the vector belongs to
// the stream: read it after flush() or through str(), and change it only
// through vector(), which flushes and hands it over until the next write.
class VectorOutputStream : public OutputStream {
public:
  explicit VectorOutputStream(SmallVectorCore<char> &target);
  ~VectorOutputStream() override;
  // Flushes and returns everything written so far.
  std::string_view str() {
    flush();
    return std::string_view(target_.data(), target_.size());
  }
  // Flushes and returns the vector, which the caller may then read and
  // change freely; the next write continues at the vector's end as it is
  // then.
  SmallVectorCore<char> &vector();
  void reserveExtraSpace(std::uint64_t extra) override;

private:
  void writeImpl(const char *bytes, std::size_t count) override;
  std::uint64_t currentPosition() const override { return target_.size(); }
  // Makes the vector's spare capacity (at least `room` bytes of it, growing
  // the vector when needed) the buffer.
  void attach(std::size_t room);
  void detach();

  SmallVectorCore<char> &target_;
  // The vector was handed to the caller (or had no spare capacity): the
  // next write appends and attaches again.
  bool detached_ = true;
};

// A stream on a file descriptor. Descriptors 0 to 2 are never closed. A
// console (a terminal on Unix, a character device on Windows) is written
// unbuffered, as UTF-16 through the console's wide write on Windows. Write
// failures are recorded; a failure still recorded when the stream is
// destroyed is fatal ("IO failure on output stream: ..."), so output is
// never lost silently. Check error() and call clearError() to handle it.
class FileOutputStream : public OutputStream {
public:
  FileOutputStream(int descriptor, bool shouldClose, bool unbuffered = false);
  ~FileOutputStream() override;

  // Creates or truncates (or appends to) the file at `path`, a UTF-8 name.
  static ValueOrError<std::unique_ptr<FileOutputStream>>
  open(std::string_view path, bool append = false);

  int descriptor() const { return descriptor_; }
  ErrorCode error() const { return error_; }
  bool hasError() const { return bool(error_); }
  void clearError() { error_ = ErrorCode(); }
  // Flushes and closes the descriptor (when owned); a failure is recorded.
  void close();
  // Flushes, then moves the write position; returns the new position, or
  // records the failure and returns std::nullopt.
  std::optional<std::uint64_t> seek(std::uint64_t offset);
  bool supportsSeeking() const { return supportsSeeking_; }
  bool isConsole() const { return isConsole_; }

  bool isDisplayed() const override { return isConsole_; }
  bool hasColours() const override;

protected:
  void writeImpl(const char *bytes, std::size_t count) override;
  std::uint64_t currentPosition() const override { return position_; }
  std::size_t preferredBufferSize() const override;

private:
  void recordError(ErrorCode code) { error_ = code; }

  int descriptor_;
  bool shouldClose_;
  bool supportsSeeking_ = false;
  bool isConsole_ = false;
  mutable signed char hasColours_ = -1; // -1: not asked yet
  std::uint64_t position_ = 0;
  ErrorCode error_;
};

// Accepts everything, writes nothing. The shared nullOutput() may be
// written from several threads at once without harm: the only state it
// changes is its byte count, which is atomic.
class NullOutputStream : public OutputStream {
public:
  NullOutputStream() : OutputStream(true) {}
  ~NullOutputStream() override;

private:
  void writeImpl(const char *, std::size_t count) override {
    position_.fetch_add(count, std::memory_order_relaxed);
  }
  std::uint64_t currentPosition() const override {
    return position_.load(std::memory_order_relaxed);
  }

  std::atomic<std::uint64_t> position_{0};
};

// Process-wide streams, created on first use (thread-safe) and destroyed at
// exit. standardOutput puts descriptor 1 in binary mode and is buffered
// unless it is a console; standardError is unbuffered.
OutputStream &standardOutput();
OutputStream &standardError();
OutputStream &nullOutput();

// Colour changes on displayed streams are console calls on Windows unless
// ANSI mode is on; terminals always get ANSI escape sequences.
void useAnsiColours(bool enable);
bool ansiColoursInUse();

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

// --- Replacement-field formatting -------------------------------------------
//
// formatReplacement(os, "{0} is {1:x8}\n", name, value) writes literal text
// and fields "{index[,alignment][:options]}". A doubled "{{" writes "{". The
// alignment is an optional fill character, then "-" (left), "=" (centre) or
// "+" (right), then a width. Options by argument type:
//   integers  "x"/"x+" 0x-prefixed lower hex, "X"/"X+" upper, "x-"/"X-"
//             without prefix, then a digit count; "N"/"n" grouped decimal;
//             "D"/"d" or nothing, then a minimum digit count;
//   doubles   "e", "E", "f", "p" (percent), then a precision; fixed by
//             default;
//   pointers  as integers, "0x" lower hex by default;
//   strings, characters, booleans and other types: no options.
// A field whose index has no argument, or that is not well formed, is
// written as it stands.

class FormatArgument {
public:
  enum class Kind { Signed, Unsigned, Double, String, Character, Boolean,
                    Pointer, Custom };

  template <class T> FormatArgument(const T &value) { set(value); }

  Kind kind() const { return kind_; }
  void write(OutputStream &os, std::string_view options) const;

private:
  template <class T> void set(const T &value) {
    if constexpr (std::is_same_v<T, bool>) {
      kind_ = Kind::Boolean;
      unsigned_ = value;
    } else if constexpr (std::is_same_v<T, char>) {
      kind_ = Kind::Character;
      unsigned_ = static_cast<unsigned char>(value);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      kind_ = Kind::Signed;
      signed_ = value;
      bits_ = sizeof(T) * 8;
    } else if constexpr (std::is_integral_v<T>) {
      kind_ = Kind::Unsigned;
      unsigned_ = value;
      bits_ = sizeof(T) * 8;
    } else if constexpr (std::is_enum_v<T>) {
      set(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      kind_ = Kind::Double;
      double_ = double(value);
    } else if constexpr (std::is_same_v<T, const char *> ||
                         std::is_same_v<T, char *>) {
      kind_ = Kind::String;
      text_ = value ? std::string_view(value) : std::string_view();
    } else if constexpr (std::is_convertible_v<const T &, std::string_view>) {
      kind_ = Kind::String;
      text_ = std::string_view(value);
    } else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
      kind_ = Kind::Pointer;
      pointer_ = static_cast<const void *>(value);
    } else {
      kind_ = Kind::Custom;
      pointer_ = &value;
      custom_ = [](OutputStream &os, const void *object) {
        os << *static_cast<const T *>(object);
      };
    }
  }

  Kind kind_ = Kind::Unsigned;
  unsigned bits_ = 64;
  union {
    std::int64_t signed_;
    std::uint64_t unsigned_ = 0;
    double double_;
    const void *pointer_;
  };
  std::string_view text_;
  void (*custom_)(OutputStream &, const void *) = nullptr;
};

OutputStream &formatReplacementList(OutputStream &os, std::string_view format,
                                    const FormatArgument *arguments,
                                    std::size_t count);

template <class... Args>
OutputStream &formatReplacement(OutputStream &os, std::string_view format,
                                const Args &...arguments) {
  const std::array<FormatArgument, sizeof...(Args)> list{
      FormatArgument(arguments)...};
  return formatReplacementList(os, format, list.data(), list.size());
}

// formatReplacement into a new string.
template <class... Args>
std::string formatToString(std::string_view format, const Args &...arguments) {
  std::string text;
  StringOutputStream os(text);
  formatReplacement(os, format, arguments...);
  return text;
}

} // namespace vexa
