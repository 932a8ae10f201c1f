#include "support/OutputStream.h"

#include <cstring>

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
  writeImpl(start_, pending);
}

OutputStream &OutputStream::writeBytes(const char *bytes, std::size_t count) {
  for (;;) {
    std::size_t room = std::size_t(end_ - current_);
    if (count <= room) {
      if (count > 4) {
        std::memcpy(current_, bytes, count);
      } else {
        for (std::size_t i = 0; i < count; ++i)
          current_[i] = bytes[i];
      }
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
      // keep only the remainder.
      std::size_t size = bufferSize();
      std::size_t direct = count - count % size;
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
  if (!start_) {
    if (mode_ == BufferMode::Unbuffered) {
      writeImpl(&c, 1);
      return *this;
    }
    createBuffer();
    return *this << c;
  }
  flushBuffer();
  return *this << c;
}

OutputStream &OutputStream::operator<<(const char *text) {
  return writeBytes(text, std::strlen(text));
}

OutputStream &OutputStream::writeDecimal(std::uint64_t magnitude,
                                         bool negative,
                                         std::size_t minimumDigits,
                                         bool grouped) {
  char digits[32];
  char *end = digits + sizeof(digits);
  char *p = end;
  unsigned inGroup = 0;
  do {
    if (grouped && inGroup == 3) {
      *--p = ',';
      inGroup = 0;
    }
    *--p = char('0' + magnitude % 10);
    magnitude /= 10;
    ++inGroup;
  } while (magnitude != 0);
  if (negative)
    *this << '-';
  if (!grouped) {
    for (std::size_t have = std::size_t(end - p); have < minimumDigits; ++have)
      *this << '0';
  }
  return writeBytes(p, std::size_t(end - p));
}

OutputStream &OutputStream::operator<<(unsigned long long value) {
  return writeDecimal(value, false, 0, false);
}

OutputStream &OutputStream::operator<<(long long value) {
  bool negative = value < 0;
  std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(value) : std::uint64_t(value);
  return writeDecimal(magnitude, negative, 0, false);
}

OutputStream &OutputStream::writeHex(std::uint64_t value, HexStyle style,
                                     std::optional<std::size_t> width) {
  bool upper = style == HexStyle::Upper || style == HexStyle::PrefixUpper;
  bool prefix =
      style == HexStyle::PrefixUpper || style == HexStyle::PrefixLower;
  const char *alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char digits[16];
  std::size_t count = 0;
  do {
    digits[15 - count++] = alphabet[value & 15];
    value >>= 4;
  } while (value != 0);
  std::size_t wanted = width ? (*width > 128 ? 128 : *width) : 0;
  std::size_t used = count + (prefix ? 2 : 0);
  if (prefix)
    writeBytes("0x", 2);
  for (; used < wanted; ++used)
    *this << '0';
  return writeBytes(digits + 16 - count, count);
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
  std::string text;
  {
    StringOutputStream s(text);
    s.writeDecimal(number.magnitude, number.negative, 0, false);
  }
  if (text.size() < number.width)
    os.indent(unsigned(number.width - text.size()));
  return os << text;
}

StringOutputStream::~StringOutputStream() = default;

void StringOutputStream::writeImpl(const char *bytes, std::size_t count) {
  target_.append(bytes, count);
}

void StringOutputStream::reserveExtraSpace(std::uint64_t extra) {
  target_.reserve(target_.size() + extra);
}

NullOutputStream::~NullOutputStream() = default;

} // namespace vexa
