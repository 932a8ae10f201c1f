// Strict UTF-8 to UTF-16 conversion, shared by both platforms so that the
// console path accepts exactly the same text everywhere.
#include "support/ConsoleInternal.h"

namespace vexa::sys {

bool convertUtf8ToUtf16(std::string_view text, std::u16string &result) {
  std::u16string out;
  out.reserve(text.size());
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    unsigned char lead = *p;
    if (lead < 0x80) {
      out.push_back(char16_t(lead));
      ++p;
      continue;
    }
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
      return false; // continuation byte or 0xF8..0xFF as a lead
    }
    if (std::size_t(end - p) < length)
      return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80)
        return false;
      value = (value << 6) | (p[i] & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF ||
        (value >= 0xD800 && value <= 0xDFFF))
      return false;
    if (value >= 0x10000) {
      value -= 0x10000;
      out.push_back(char16_t(0xD800 + (value >> 10)));
      out.push_back(char16_t(0xDC00 + (value & 0x3FF)));
    } else {
      out.push_back(char16_t(value));
    }
    p += length;
  }
  result = std::move(out);
  return true;
}

} // namespace vexa::sys
