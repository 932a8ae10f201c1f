// Conversion of option values from text: booleans, integers with an
// automatic base, floating point. Every failure is reported through
// reportOptionError with the option's name as typed.
#include "support/CommandLine.h"

#include <charconv>
#include <string>
#include <system_error>

namespace vexa::cl {

namespace {

unsigned digitValue(char c) {
  if (c >= '0' && c <= '9')
    return unsigned(c - '0');
  if (c >= 'a' && c <= 'z')
    return unsigned(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z')
    return unsigned(c - 'A') + 10;
  return 36;
}

// Strips a base prefix and returns the base it names.
unsigned automaticBase(std::string_view &text) {
  if (text.size() >= 2 && text[0] == '0') {
    char marker = text[1];
    if (marker == 'x' || marker == 'X') {
      text.remove_prefix(2);
      return 16;
    }
    if (marker == 'b' || marker == 'B') {
      text.remove_prefix(2);
      return 2;
    }
    if (marker == 'o') {
      text.remove_prefix(2);
      return 8;
    }
    if (marker >= '0' && marker <= '9') {
      text.remove_prefix(1);
      return 8;
    }
  }
  return 10;
}

} // namespace

bool parseUnsignedWithAutomaticBase(std::string_view text,
                                    unsigned long long &result) {
  unsigned base = automaticBase(text);
  if (text.empty())
    return false;
  unsigned long long value = 0;
  const unsigned long long limit = ~0ull;
  for (char c : text) {
    unsigned digit = digitValue(c);
    if (digit >= base)
      return false;
    if (value > (limit - digit) / base)
      return false;
    value = value * base + digit;
  }
  result = value;
  return true;
}

bool parseSignedWithAutomaticBase(std::string_view text, long long &result) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative)
    text.remove_prefix(1);
  unsigned long long magnitude = 0;
  if (!parseUnsignedWithAutomaticBase(text, magnitude))
    return false;
  const unsigned long long maximum = 0x7fffffffffffffffull;
  if (negative) {
    if (magnitude > maximum + 1)
      return false;
    result = magnitude == maximum + 1 ? -0x7fffffffffffffffll - 1
                                      : -static_cast<long long>(magnitude);
  } else {
    if (magnitude > maximum)
      return false;
    result = static_cast<long long>(magnitude);
  }
  return true;
}

bool parseFloatingPoint(std::string_view text, double &result) {
  // The grammar of the C library's decimal conversion (leading white space,
  // a sign, decimal or "0x" hexadecimal digits, "inf" and "nan"), read
  // without the locale: a command line means the same in every locale, and
  // the decimal point is always '.'. A value beyond the range of a double
  // is refused instead of becoming infinity or zero.
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' ||
                              text[at] == '\n' || text[at] == '\v' ||
                              text[at] == '\f' || text[at] == '\r'))
    ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-'))
    negative = text[at++] == '-';
  std::chars_format format = std::chars_format::general;
  if (text.size() - at > 2 && text[at] == '0' &&
      (text[at + 1] == 'x' || text[at + 1] == 'X')) {
    format = std::chars_format::hex;
    at += 2;
  }
  const char *first = text.data() + at;
  const char *last = text.data() + text.size();
  // A second sign is not part of the grammar (from_chars would take '-'),
  // and hexadecimal digits must follow "0x" (from_chars would take "inf").
  if (first == last || *first == '-' || *first == '+')
    return false;
  if (format == std::chars_format::hex && *first != '.' &&
      digitValue(*first) >= 16)
    return false;
  double value = 0;
  std::from_chars_result parsed = std::from_chars(first, last, value, format);
  if (parsed.ec != std::errc() || parsed.ptr != last)
    return false;
  result = negative ? -value : value;
  return true;
}

namespace detail {

std::string joinText(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces)
    size += piece.size();
  std::string text;
  text.reserve(size);
  for (std::string_view piece : pieces)
    text.append(piece.data(), piece.size());
  return text;
}

bool parseBool(const CommandOption &option, std::string_view nameTyped,
               std::string_view value, bool &result) {
  if (value.empty() || value == "true" || value == "TRUE" || value == "True" ||
      value == "1") {
    result = true;
    return false;
  }
  if (value == "false" || value == "FALSE" || value == "False" ||
      value == "0") {
    result = false;
    return false;
  }
  return reportOptionError(
      option,
      joinText({"'", value, "' is invalid value for boolean argument! Try 0 or 1"}),
      nameTyped);
}

bool parseTriState(const CommandOption &option, std::string_view nameTyped,
                   std::string_view value, TriState &result) {
  bool parsed = false;
  if (parseBool(option, nameTyped, value, parsed))
    return true;
  result = parsed ? TriState::True : TriState::False;
  return false;
}

bool parseInteger(const CommandOption &option, std::string_view nameTyped,
                  std::string_view value, long long minimum, long long maximum,
                  std::string_view kindName, long long &result) {
  long long parsed = 0;
  if (!parseSignedWithAutomaticBase(value, parsed) || parsed < minimum ||
      parsed > maximum)
    return reportOptionError(
        option,
        joinText({"'", value, "' value invalid for ", kindName, " argument!"}),
        nameTyped);
  result = parsed;
  return false;
}

bool parseUnsigned(const CommandOption &option, std::string_view nameTyped,
                   std::string_view value, unsigned long long maximum,
                   std::string_view kindName, unsigned long long &result) {
  unsigned long long parsed = 0;
  if (!parseUnsignedWithAutomaticBase(value, parsed) || parsed > maximum)
    return reportOptionError(
        option,
        joinText({"'", value, "' value invalid for ", kindName, " argument!"}),
        nameTyped);
  result = parsed;
  return false;
}

bool parseDouble(const CommandOption &option, std::string_view nameTyped,
                 std::string_view value, double &result) {
  if (!parseFloatingPoint(value, result))
    return reportOptionError(
        option,
        joinText({"'", value, "' value invalid for floating point argument!"}),
        nameTyped);
  return false;
}

} // namespace detail

} // namespace vexa::cl
