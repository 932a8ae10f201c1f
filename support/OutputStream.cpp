#include "support/OutputStream.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

namespace vexa {

OutputStream::~OutputStream() { releaseBuffer(); }

void OutputStream::releaseBuffer() {
  if (mode_ == BufferMode::Internal)
    delete[] start_;
  start_ = end_ = current_ = nullptr;
}

void OutputStream::setBufferSize(std::size_t size) {
  flush();
  releaseBuffer();
  if (size == 0) {
    mode_ = BufferMode::Unbuffered;
    return;
  }
  start_ = new char[size];
  end_ = start_ + size;
  current_ = start_;
  mode_ = BufferMode::Internal;
}

void OutputStream::setUnbuffered() { setBufferSize(0); }

void OutputStream::setExternalBuffer(char *start, std::size_t size) {
  flush();
  releaseBuffer();
  if (!start || size == 0) {
    // An empty buffer could never hold a byte; write straight through.
    mode_ = BufferMode::Unbuffered;
    return;
  }
  start_ = current_ = start;
  end_ = start + size;
  mode_ = BufferMode::External;
}

void OutputStream::createBuffer() {
  std::size_t size = preferredBufferSize();
  if (size == 0) {
    setUnbuffered();
    return;
  }
  setBufferSize(size);
}

void OutputStream::flushBuffer() {
  std::size_t pending = bufferedCount();
  current_ = start_;
  if (pending != 0)
    writeImpl(start_, pending);
}

OutputStream &OutputStream::writeBytesSlow(const char *bytes, std::size_t count) {
  for (;;) {
    std::size_t room = std::size_t(end_ - current_);
    if (count <= room) {
      if (count != 0)
        std::memcpy(current_, bytes, count);
      current_ += count;
      return *this;
    }
    if (!start_) {
      if (mode_ == BufferMode::Unbuffered) {
        writeImpl(bytes, count);
        return *this;
      }
      createBuffer();
      continue;
    }
    if (current_ == start_) {
      // Larger than the whole buffer: pass whole buffers straight through and
      // keep only the remainder. An external buffer is the destination's own
      // storage, so there all of the text goes through at once: the kind
      // then sees it whole, even when the text lies in that storage.
      std::size_t size = bufferSize();
      std::size_t direct =
          mode_ == BufferMode::External ? count : count - count % size;
      writeImpl(bytes, direct);
      bytes += direct;
      count -= direct;
      continue;
    }
    std::memcpy(current_, bytes, room);
    current_ += room;
    bytes += room;
    count -= room;
    flushBuffer();
  }
}

OutputStream &OutputStream::writeSlow(char c) {
  if (start_)
    flushBuffer();
  else if (mode_ != BufferMode::Unbuffered)
    createBuffer();
  // A flush may leave no buffer (a kind can give up an external one).
  if (current_ < end_) {
    *current_++ = c;
    return *this;
  }
  writeImpl(&c, 1);
  return *this;
}

// --- Integers ----------------------------------------------------------------

namespace {

constexpr char digitPairs[] = "00010203040506070809"
                              "10111213141516171819"
                              "20212223242526272829"
                              "30313233343536373839"
                              "40414243444546474849"
                              "50515253545556575859"
                              "60616263646566676869"
                              "70717273747576777879"
                              "80818283848586878889"
                              "90919293949596979899";

// Writes exactly four digits of `value` (below 10000) at `p`.
inline void writeFourDigits(char *p, std::uint32_t value) {
  std::uint32_t high = value / 100;
  std::uint32_t low = value % 100;
  std::memcpy(p, digitPairs + 2 * high, 2);
  std::memcpy(p + 2, digitPairs + 2 * low, 2);
}

// Writes exactly eight digits of `value` (below 10^8) ending at `end`. The
// two halves do not depend on each other, so the processor works on both at
// once instead of waiting on one long chain of divisions.
inline void writeEightDigits(char *end, std::uint32_t value) {
  writeFourDigits(end - 8, value / 10000);
  writeFourDigits(end - 4, value % 10000);
}

// Up to eight digits, no leading zeros.
inline char *writeShortDigits(char *end, std::uint32_t value) {
  char *p = end;
  while (value >= 100) {
    std::uint32_t pair = (value % 100) * 2;
    value /= 100;
    p -= 2;
    std::memcpy(p, digitPairs + pair, 2);
  }
  if (value >= 10) {
    p -= 2;
    std::memcpy(p, digitPairs + value * 2, 2);
  } else {
    *--p = char('0' + value);
  }
  return p;
}

// Writes the decimal digits of a `value` of at least 10^8 so that they end at
// `end`; returns where they start. Eight-digit blocks are split off from the
// right first. Kept out of line, so that the common short numbers take a
// small inlined path (measured faster than inlining all of it).
[[gnu::noinline]] char *formatLongDigits(char *end, std::uint64_t value) {
  constexpr std::uint64_t block = 100000000;
  std::uint64_t rest = value / block;
  writeEightDigits(end, std::uint32_t(value - rest * block));
  end -= 8;
  if (rest < block)
    return writeShortDigits(end, std::uint32_t(rest));
  std::uint64_t top = rest / block; // at most 1844
  writeEightDigits(end, std::uint32_t(rest - top * block));
  return writeShortDigits(end - 8, std::uint32_t(top));
}

// Writes the decimal digits of `value` so that they end at `end`; returns
// where they start.
inline char *formatDigits(char *end, std::uint64_t value) {
  if (value < 100000000)
    return writeShortDigits(end, std::uint32_t(value));
  return formatLongDigits(end, value);
}

// Longest decimal text: 20 digits, 6 commas, a sign.
constexpr std::size_t decimalBufferSize = 32;
// The minimum digit counts and widths that callers give are capped, so that
// a stray huge number cannot make a write run away.
constexpr std::size_t maximumPadding = 128;

struct HexChoice {
  bool upper;
  bool prefix;
};
inline HexChoice hexChoice(HexStyle style) {
  return {style == HexStyle::Upper || style == HexStyle::PrefixUpper,
          style == HexStyle::PrefixUpper || style == HexStyle::PrefixLower};
}

constexpr std::uint64_t powersOfTen[20] = {
    1ull,
    10ull,
    100ull,
    1000ull,
    10000ull,
    100000ull,
    1000000ull,
    10000000ull,
    100000000ull,
    1000000000ull,
    10000000000ull,
    100000000000ull,
    1000000000000ull,
    10000000000000ull,
    100000000000000ull,
    1000000000000000ull,
    10000000000000000ull,
    100000000000000000ull,
    1000000000000000000ull,
    10000000000000000000ull,
};

// Decimal digits of `value` (1 for 0), without a loop: the bit length gives
// the count or one more, and one comparison settles it. Or-ing in the low
// bit changes no count (no power of ten above 1 is odd) and makes 0 count
// as 1.
inline unsigned decimalDigitCount(std::uint64_t value) {
  value |= 1;
  unsigned bits = 64 - unsigned(__builtin_clzll(value));
  unsigned guess = (bits * 1233) >> 12; // bits * log10(2), rounded down
  return guess + 1 - unsigned(value < powersOfTen[guess]);
}

// Spare room a vector stream asks for when it grows its vector.
constexpr std::size_t minimumRoom = 64;

} // namespace

OutputStream &OutputStream::writeDecimal(std::uint64_t magnitude,
                                         bool negative,
                                         std::size_t minimumDigits,
                                         bool grouped) {
  char buffer[decimalBufferSize];
  char *end = buffer + sizeof(buffer);
  char *p;
  if (grouped) {
    p = end;
    unsigned inGroup = 0;
    do {
      if (inGroup == 3) {
        *--p = ',';
        inGroup = 0;
      }
      *--p = char('0' + magnitude % 10);
      magnitude /= 10;
      ++inGroup;
    } while (magnitude != 0);
  } else {
    p = formatDigits(end, magnitude);
  }
  std::size_t digits = std::size_t(end - p);
  if (grouped || minimumDigits <= digits) {
    if (negative)
      *--p = '-';
    return writeBytes(p, std::size_t(end - p));
  }
  if (negative)
    *this << '-';
  if (minimumDigits > maximumPadding)
    minimumDigits = maximumPadding;
  for (std::size_t have = digits; have < minimumDigits; ++have)
    *this << '0';
  return writeBytes(p, digits);
}

// With room in the buffer the digits are written in place, right to left
// from the end that the digit count gives; otherwise they are formatted in a
// local array first.
OutputStream &OutputStream::writeUnsignedDecimal(std::uint64_t magnitude,
                                                 bool negative) {
  if (char *at = roomFor(decimalBufferSize)) {
    unsigned digits = decimalDigitCount(magnitude);
    at[0] = '-';
    std::size_t length = digits + unsigned(negative);
    formatDigits(at + length, magnitude);
    commit(length);
    return *this;
  }
  char buffer[decimalBufferSize];
  char *end = buffer + decimalBufferSize;
  char *p = formatDigits(end, magnitude);
  if (negative)
    *--p = '-';
  return writeShort(p, std::size_t(end - p));
}

OutputStream &OutputStream::operator<<(unsigned long long value) {
  return writeUnsignedDecimal(value, false);
}

OutputStream &OutputStream::operator<<(long long value) {
  bool negative = value < 0;
  std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(value) : std::uint64_t(value);
  return writeUnsignedDecimal(magnitude, negative);
}

OutputStream &OutputStream::writePaddedHex(std::uint64_t value, HexStyle style,
                                           std::size_t width) {
  std::size_t wanted = width > maximumPadding ? maximumPadding : width;
  // The text goes together in a local buffer: the prefix, zeros up to the
  // width, then the digits.
  char buffer[2 + maximumPadding + stream_detail::hexTextRoom];
  auto [upper, prefix] = hexChoice(style);
  unsigned digits = stream_detail::hexDigitCount(value);
  std::size_t used = digits + (prefix ? 2 : 0);
  std::size_t zeros = wanted > used ? wanted - used : 0;
  char *p = buffer;
  if (prefix) {
    *p++ = '0';
    *p++ = 'x';
  }
  for (std::size_t i = 0; i < zeros; ++i)
    *p++ = '0';
  stream_detail::formatHexText(p, value, upper ? HexStyle::Upper : HexStyle::Lower);
  return writeShort(buffer, used + zeros);
}

OutputStream &OutputStream::operator<<(const void *pointer) {
  return writeHex(reinterpret_cast<std::uintptr_t>(pointer),
                  HexStyle::PrefixLower);
}

OutputStream &OutputStream::indent(unsigned count) {
  static const char spaces[] = "                                ";
  while (count > 0) {
    unsigned piece = count < 32 ? count : 32;
    writeBytes(spaces, piece);
    count -= piece;
  }
  return *this;
}

OutputStream &operator<<(OutputStream &os, const FormattedNumber &number) {
  if (number.hexadecimal) {
    HexStyle style = number.upper
                         ? (number.prefix ? HexStyle::PrefixUpper
                                          : HexStyle::Upper)
                         : (number.prefix ? HexStyle::PrefixLower
                                          : HexStyle::Lower);
    return os.writeHex(number.magnitude, style, std::size_t(number.width));
  }
  char buffer[decimalBufferSize];
  char *end = buffer + sizeof(buffer);
  char *p = formatDigits(end, number.magnitude);
  if (number.negative)
    *--p = '-';
  std::size_t length = std::size_t(end - p);
  if (length < number.width)
    os.indent(unsigned(number.width - length));
  return os.writeBytes(p, length);
}

// --- Doubles -----------------------------------------------------------------

OutputStream &OutputStream::operator<<(double value) {
  return writeDouble(value, FloatStyle::Exponent);
}

OutputStream &OutputStream::writeDouble(double value, FloatStyle style,
                                        std::optional<std::size_t> precision) {
  if (std::isnan(value))
    return *this << "nan";
  if (std::isinf(value))
    return *this << (value < 0 ? "-INF" : "INF");

  bool exponent =
      style == FloatStyle::Exponent || style == FloatStyle::ExponentUpper;
  std::size_t digits = precision ? *precision : (exponent ? 6 : 2);
  // More digits than a double holds only add zeros; the cap keeps the
  // formatted text bounded.
  if (digits > 500)
    digits = 500;

  if (exponent && value == 0 && std::signbit(value)) {
    // Some C runtimes drop the sign of negative zero.
    *this << "-0";
    if (digits > 0) {
      *this << '.';
      for (std::size_t i = 0; i < digits; ++i)
        *this << '0';
    }
    return *this << (style == FloatStyle::ExponentUpper ? "E+00" : "e+00");
  }

  const char *format = style == FloatStyle::Exponent        ? "%.*e"
                       : style == FloatStyle::ExponentUpper ? "%.*E"
                                                            : "%.*f";
  if (style == FloatStyle::Percent)
    value *= 100;

  char small[64];
  SmallVector<char, 1> large;
  char *text = small;
  int length = std::snprintf(small, sizeof(small), format, int(digits), value);
  if (length < 0)
    return *this;
  if (std::size_t(length) >= sizeof(small)) {
    large.resize(std::size_t(length) + 1);
    std::snprintf(large.data(), large.size(), format, int(digits), value);
    text = large.data();
  }

  std::size_t size = std::size_t(length);
  if (exponent && size >= 5) {
    // Runtimes that print three exponent digits ("1.5e+010"): drop a leading
    // zero so every platform prints two ("1.5e+10").
    char *e = text + size - 5;
    if ((e[0] == 'e' || e[0] == 'E') && (e[1] == '+' || e[1] == '-') &&
        e[2] == '0') {
      e[2] = e[3];
      e[3] = e[4];
      --size;
    }
  }
  writeBytes(text, size);
  if (style == FloatStyle::Percent)
    *this << '%';
  return *this;
}

// --- String, vector and null streams -----------------------------------------

StringOutputStream::~StringOutputStream() { flush(); }

void StringOutputStream::writeImpl(const char *bytes, std::size_t count) {
  target_.append(bytes, count);
}

void StringOutputStream::reserveExtraSpace(std::uint64_t extra) {
  target_.reserve(target_.size() + extra);
}

StringOutputStream &StringOutputStream::appendDecimal(std::uint64_t magnitude,
                                                      bool negative) {
  if (bufferSize() != 0) {
    OutputStream::writeDecimal(magnitude, negative, 0, false);
    return *this;
  }
  char buffer[decimalBufferSize];
  char *end = buffer + decimalBufferSize;
  char *p = formatDigits(end, magnitude);
  if (negative)
    *--p = '-';
  target_.append(p, std::size_t(end - p));
  return *this;
}

VectorOutputStream::VectorOutputStream(SmallVectorCore<char> &target)
    : OutputStream(true), target_(target) {
  if (target_.capacity() != target_.size())
    attach(0);
}

VectorOutputStream::~VectorOutputStream() { flush(); }

SmallVectorCore<char> &VectorOutputStream::vector() {
  flush();
  if (bufferMode() == BufferMode::External)
    detach();
  return target_;
}

void VectorOutputStream::attach(std::size_t room) {
  std::size_t size = target_.size();
  if (target_.capacity() - size < room)
    target_.reserve(size + room);
  std::size_t spare = target_.capacity() - size;
  if (spare == 0) {
    detach();
    return;
  }
  setExternalBuffer(target_.data() + size, spare);
  detached_ = false;
}

void VectorOutputStream::detach() {
  setExternalBuffer(nullptr, 0);
  detached_ = true;
}

void VectorOutputStream::writeImpl(const char *bytes, std::size_t count) {
  std::size_t size = target_.size();
  char *data = target_.data();
  std::size_t capacity = target_.capacity();
  if (bytes == data + size && count <= capacity - size) {
    // Buffered bytes, already in place at the vector's end. The vector is
    // not grown here: the writer may still be reading the rest of its text
    // from the vector itself. With no room left the buffer is given up, and
    // the rest then comes here whole (below).
    target_.setSizeUnchecked(size + count);
    if (bufferMode() == BufferMode::External)
      attach(0);
    return;
  }
  if (std::less_equal<>()(data, bytes) &&
      std::less<>()(bytes, data + capacity)) {
    // Bytes from inside the vector's own storage move when it grows.
    std::string copy(bytes, count);
    target_.appendCopy(copy.data(), copy.size());
  } else {
    target_.appendCopy(bytes, count);
  }
  // A buffer the caller chose (setBufferSize, setUnbuffered) stays as it is.
  if (bufferMode() == BufferMode::External ||
      (detached_ && bufferMode() == BufferMode::Unbuffered))
    attach(minimumRoom);
}

void VectorOutputStream::reserveExtraSpace(std::uint64_t extra) {
  flush();
  target_.reserve(target_.size() + std::size_t(extra));
  if (bufferMode() == BufferMode::External ||
      (detached_ && bufferMode() == BufferMode::Unbuffered))
    attach(0);
}

NullOutputStream::~NullOutputStream() { flush(); }

OutputStream &nullOutput() {
  static NullOutputStream stream;
  return stream;
}

} // namespace vexa
