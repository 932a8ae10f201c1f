// How the IR's text forms write names and strings that are not plain: shared
// by the module writer and the attribute and type texts so all of them quote
// the same way.
#pragma once

#include "support/OutputStream.h"

#include <string_view>

namespace vexa::detail {

// Letters, digits, '-', '.' and '_' need no quotes in a name.
inline bool isPlainNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Backslashes doubled; quotes and bytes outside printable ASCII as a
// backslash and two upper-case hexadecimal digits.
inline void writeEscaped(OutputStream &os, std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\')
      os << "\\\\";
    else if (byte < 0x20 || byte > 0x7e || c == '"')
      os << '\\' << digits[byte >> 4] << digits[byte & 0xf];
    else
      os << c;
  }
}

} // namespace vexa::detail
