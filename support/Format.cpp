// Replacement-field formatting: "{index[,alignment][:options]}".
#include "support/OutputStream.h"

namespace vexa {

namespace {

// Counts in format texts saturate here: widths and digit counts that large
// are mistakes, and must not turn into gigabytes of padding.
constexpr std::size_t largestCount = 4096;

// Strips spaces and tabs only, at both ends. The result is a view into the caller's characters, so
// nothing is copied.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes a decimal count at the front of `text`; nullopt when there is none.
std::optional<std::size_t> consumeCount(std::string_view &text) {
  if (text.empty() || !isDigit(text.front()))
    return std::nullopt;
  std::size_t value = 0;
  // The clamp sits inside the loop, so the value cannot overflow however many digits follow, and
  // the whole run is still consumed. "99999" goes 9, 99, 999, then 4096 and again 4096.
  while (!text.empty() && isDigit(text.front())) {
    value = value * 10 + std::size_t(text.front() - '0');
    if (value > largestCount)
      value = largestCount;
    text.remove_prefix(1);
  }
  return value;
}

// Decimal forms use `magnitude` and `negative`, hexadecimal uses only `bits`; the caller prepares
// both views of the same number. Option text left over after the count is ignored.
void writeInteger(OutputStream &os, std::uint64_t magnitude, bool negative,
                  std::uint64_t bits, std::string_view options) {
  options = trim(options);
  if (!options.empty() && (options[0] == 'x' || options[0] == 'X')) {
    bool upper = options[0] == 'X';
    options.remove_prefix(1);
    // "x" and "x+" both print the prefix; only "x-" drops it.
    bool prefix = true;
    if (!options.empty() && (options[0] == '-' || options[0] == '+')) {
      prefix = options[0] == '+';
      options.remove_prefix(1);
    }
    std::size_t digits = consumeCount(options).value_or(0);
    HexStyle style = upper ? (prefix ? HexStyle::PrefixUpper : HexStyle::Upper)
                           : (prefix ? HexStyle::PrefixLower : HexStyle::Lower);
    // The requested count covers digits alone, so the two prefix characters are added to the
    // width: "x4" asks for 6, "x-4" for 4.
    os.writeHex(bits, style, prefix ? digits + 2 : digits);
    return;
  }
  if (!options.empty() && (options[0] == 'N' || options[0] == 'n')) {
    os.writeDecimal(magnitude, negative, 0, true);
    return;
  }
  // The letter is optional: "D5" and "5" mean the same.
  if (!options.empty() && (options[0] == 'D' || options[0] == 'd'))
    options.remove_prefix(1);
  std::size_t digits = consumeCount(options).value_or(0);
  os.writeDecimal(magnitude, negative, digits, false);
}

void writeFloating(OutputStream &os, double value, std::string_view options) {
  options = trim(options);
  FloatStyle style = FloatStyle::Fixed;
  if (!options.empty()) {
    switch (options[0]) {
    case 'e':
      style = FloatStyle::Exponent;
      options.remove_prefix(1);
      break;
    case 'E':
      style = FloatStyle::ExponentUpper;
      options.remove_prefix(1);
      break;
    case 'f':
    case 'F':
      options.remove_prefix(1);
      break;
    case 'p':
    case 'P':
      style = FloatStyle::Percent;
      options.remove_prefix(1);
      break;
    // An unknown letter stays in place, so no count is found after it and the value prints as
    // Fixed without a precision. A bare "3" also lands here and gives Fixed with 3.
    default:
      break;
    }
  }
  // The count is passed on as an optional, which keeps a missing precision distinct from an
  // explicit 0.
  os.writeDouble(value, style, consumeCount(options));
}

// The defaults pad with spaces on the left; a width of 0 means no padding at all.
struct Alignment {
  char fill = ' ';
  char where = '+';
  std::size_t width = 0;
};

bool isAlignmentSign(char c) { return c == '-' || c == '=' || c == '+'; }

bool parseAlignment(std::string_view text, Alignment &alignment) {
  text = trim(text);
  // The second character is tested first so that a sign can itself be the fill: "*=10" centres
  // with '*', and "--8" aligns left with '-'.
  if (text.size() >= 2 && isAlignmentSign(text[1])) {
    alignment.fill = text[0];
    alignment.where = text[1];
    text.remove_prefix(2);
  } else if (!text.empty() && isAlignmentSign(text[0])) {
    alignment.where = text[0];
    text.remove_prefix(1);
  }
  text = trim(text);
  auto width = consumeCount(text);
  // A width is required and nothing may follow it; otherwise the whole field is rejected.
  if (!width || !trim(text).empty())
    return false;
  alignment.width = *width;
  return true;
}

void writeFill(OutputStream &os, char fill, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    os << fill;
}

// Writes one field's text (between the braces); false when it is not a
// usable field, which the caller then writes unchanged.
bool writeField(OutputStream &os, std::string_view field,
                const FormatArgument *arguments, std::size_t count) {
  std::string_view options;
  // Splitting at the colon before looking for a comma leaves commas in the options alone. It also
  // means that a colon cannot be the fill character.
  std::size_t colon = field.find(':');
  if (colon != std::string_view::npos) {
    options = field.substr(colon + 1);
    field = field.substr(0, colon);
  }
  std::string_view alignmentText;
  bool hasAlignment = false;
  std::size_t comma = field.find(',');
  if (comma != std::string_view::npos) {
    alignmentText = field.substr(comma + 1);
    field = field.substr(0, comma);
    hasAlignment = true;
  }
  std::string_view indexText = trim(field);
  auto index = consumeCount(indexText);
  // Every rejection happens before anything is written, so the caller can still output the field
  // verbatim.
  if (!index || !indexText.empty() || *index >= count)
    return false;
  Alignment alignment;
  if (hasAlignment && !parseAlignment(alignmentText, alignment))
    return false;

  const FormatArgument &argument = arguments[*index];
  if (alignment.width == 0) {
    argument.write(os, options);
    return true;
  }
  // The padding depends on the length of the text, so it is first written to a buffer, whose
  // stream ends with the inner block before the text is measured.
  SmallVector<char, 64> text;
  {
    VectorOutputStream buffer(text);
    argument.write(buffer, options);
  }
  // Text wider than the field is never cut, and the test keeps the unsigned subtraction from
  // wrapping.
  std::size_t padding =
      text.size() < alignment.width ? alignment.width - text.size() : 0;
  // With 3 characters in a width of 8 the padding is 5: '-' puts 0 before and 5 after, '=' 2 and
  // 3, '+' 5 and 0.
  std::size_t before = alignment.where == '-'   ? 0
                       : alignment.where == '=' ? padding / 2
                                                : padding;
  writeFill(os, alignment.fill, before);
  os.writeBytes(text.data(), text.size());
  writeFill(os, alignment.fill, padding - before);
  return true;
}

} // namespace

// Only numbers and pointers look at `options`; the other kinds ignore them.
void FormatArgument::write(OutputStream &os, std::string_view options) const {
  switch (kind_) {
  case Kind::Signed: {
    bool negative = signed_ < 0;
    // Negating after the conversion to unsigned also works for the smallest 64-bit value, whose
    // signed negation would overflow.
    std::uint64_t magnitude =
        negative ? 0 - std::uint64_t(signed_) : std::uint64_t(signed_);
    // Hexadecimal shows the two's complement at the argument's own width.
    std::uint64_t bits = std::uint64_t(signed_);
    // A shift by 64 would be undefined, so full-width values skip the mask. A 32-bit -1 becomes
    // 0xffffffff.
    if (bits_ < 64)
      bits &= (std::uint64_t(1) << bits_) - 1;
    writeInteger(os, magnitude, negative, bits, options);
    return;
  }
  case Kind::Unsigned:
    writeInteger(os, unsigned_, false, unsigned_, options);
    return;
  case Kind::Double:
    writeFloating(os, double_, options);
    return;
  case Kind::String:
    os << text_;
    return;
  case Kind::Character:
    os << char(unsigned_);
    return;
  case Kind::Boolean:
    os << (unsigned_ ? "true" : "false");
    return;
  case Kind::Pointer: {
    std::uint64_t address = reinterpret_cast<std::uintptr_t>(pointer_);
    if (trim(options).empty())
      os.writeHex(address, HexStyle::PrefixLower);
    else
      writeInteger(os, address, false, address, options);
    return;
  }
  case Kind::Custom:
    custom_(os, pointer_);
    return;
  }
}

OutputStream &formatReplacementList(OutputStream &os, std::string_view format,
                                    const FormatArgument *arguments,
                                    std::size_t count) {
  while (!format.empty()) {
    std::size_t brace = format.find('{');
    if (brace == std::string_view::npos) {
      os << format;
      break;
    }
    os << format.substr(0, brace);
    format.remove_prefix(brace);
    // "{{" stands for one literal brace. A '}' outside a field is ordinary text, so "}}" prints
    // both characters.
    if (format.size() >= 2 && format[1] == '{') {
      os << '{';
      format.remove_prefix(2);
      continue;
    }
    // The first '}' ends the field, so neither options nor fill can contain one.
    std::size_t close = format.find('}');
    if (close == std::string_view::npos) {
      // An unterminated field is plain text.
      os << format;
      break;
    }
    // `whole` keeps its braces for the fallback: "{7}" with two arguments comes out as "{7}".
    std::string_view whole = format.substr(0, close + 1);
    if (!writeField(os, whole.substr(1, whole.size() - 2), arguments, count))
      os << whole;
    format.remove_prefix(close + 1);
  }
  return os;
}

} // namespace vexa
