// Number formatting and replacement fields. The same tables run natively and
// under Wine, so the C runtimes' differences (exponent digits, negative
// zero) are covered.
#include "support/OutputStream.h"
#include "support/SmallVector.h"

#include <gtest/gtest.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace vexa;

namespace {
// Runs `write` on an unbuffered stream and on buffered ones (a buffer too
// small for most numbers, and a roomy one), which take different paths; all
// must agree.
template <class F> std::string render(F &&write) {
  // The callable runs three times, here and once per buffer size, so it must give the same output
  // on each call.
  std::string text;
  {
    StringOutputStream os(text);
    write(os);
  }
  for (std::size_t bufferSize : {std::size_t(8), std::size_t(4096)}) {
    std::string buffered;
    {
      // The inner scope destroys the stream, which hands over what is still buffered. Comparing
      // before that could miss the tail.
      StringOutputStream os(buffered);
      os.setBufferSize(bufferSize);
      // Two bytes of the 8-byte buffer are taken up front, so a number longer than six characters
      // has to cross its end.
      os << "ab"; // start off the buffer boundary
      write(os);
    }
    EXPECT_EQ(buffered, "ab" + text) << "buffer of " << bufferSize;
  }
  return text;
}
} // namespace

TEST(Format, Integers) {
  struct Case {
    std::uint64_t magnitude;
    bool negative;
    std::size_t minimum;
    bool grouped;
    const char *expected;
  };
  // The minimum counts digits and not the sign, so -5 with minimum 3 is "-005", and it never cuts:
  // 123 with minimum 2 stays whole. The largest value gives the longest grouped text, 20 digits
  // and 6 commas.
  const Case cases[] = {
      {0, false, 0, false, "0"},
      {1234567, false, 0, true, "1,234,567"},
      {5, true, 3, false, "-005"},
      {123, false, 2, false, "123"},
      {999, false, 0, true, "999"},
      {1000, false, 0, true, "1,000"},
      {1234567, true, 10, true, "-1,234,567"}, // grouping ignores the minimum
      {18446744073709551615ull, false, 0, true, "18,446,744,073,709,551,615"},
      {18446744073709551615ull, false, 0, false, "18446744073709551615"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(render([&](OutputStream &os) {
                os.writeDecimal(c.magnitude, c.negative, c.minimum, c.grouped);
              }),
              c.expected);

  EXPECT_EQ(render([](OutputStream &os) {
              // The smallest long long has no positive counterpart in its own type, so its
              // magnitude must be formed as unsigned. A short prints as a number, while an
              // unsigned char prints as a character.
              os << 0 << ' ' << -1 << ' ' << 42u << ' '
                 << std::numeric_limits<long long>::min() << ' '
                 << std::numeric_limits<unsigned long long>::max() << ' '
                 << short(-7) << ' ' << (unsigned char)'c';
            }),
            "0 -1 42 -9223372036854775808 18446744073709551615 -7 c");
}

TEST(Format, Hexadecimal) {
  struct Case {
    std::uint64_t value;
    HexStyle style;
    std::optional<std::size_t> width;
    std::string expected;
  };
  // The width covers the whole text, prefix included: 255 at width 6 is "0x" plus four digits. The
  // upper-case styles change the digits but leave the "x" small. Padding stops at 128 characters,
  // so width 1000 gives 127 zeros and the "1".
  const Case cases[] = {
      {255, HexStyle::PrefixUpper, 6, "0x00FF"},
      {255, HexStyle::Lower, std::nullopt, "ff"},
      {0, HexStyle::Lower, std::nullopt, "0"},
      {0, HexStyle::PrefixLower, std::nullopt, "0x0"},
      {255, HexStyle::PrefixLower, 2, "0xff"},  // width not above the text
      {0xABC, HexStyle::Upper, 5, "00ABC"},
      {~std::uint64_t(0), HexStyle::PrefixUpper, std::nullopt,
       "0xFFFFFFFFFFFFFFFF"},
      {1, HexStyle::Lower, 1000, std::string(127, '0') + "1"}, // width cap
  };
  for (const auto &c : cases)
    EXPECT_EQ(render([&](OutputStream &os) {
                os.writeHex(c.value, c.style, c.width);
              }),
              c.expected);
  EXPECT_EQ(render([](OutputStream &os) {
              os << reinterpret_cast<const void *>(std::uintptr_t(0xbeef));
            }),
            "0xbeef");
  // The third argument of hex selects upper case and the fourth the prefix, which is on when
  // omitted. decimal pads with spaces on the left and counts the sign: -42 at width 6 gets three
  // spaces, while 12345 at width 2 is left whole.
  EXPECT_EQ(render([](OutputStream &os) {
              os << FormattedNumber::hex(255, 6, true) << '|'
                 << FormattedNumber::hex(255, 0, false, false) << '|'
                 << FormattedNumber::decimal(-42, 6) << '|'
                 << FormattedNumber::decimal(12345, 2);
            }),
            "0x00FF|ff|   -42|12345");
}

TEST(Format, Doubles) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    FloatStyle style;
    std::optional<std::size_t> precision;
    const char *expected;
  };
  // Without a precision, Exponent uses six decimals, Fixed and Percent two. Percent multiplies by
  // 100 first, so 0.125 with one decimal is "12.5%". The tie -2.5 rounds to the even -2. A NaN
  // loses its sign, and infinities are upper case with no percent sign.
  const Case cases[] = {
      {0.5, FloatStyle::Percent, std::nullopt, "50.00%"},
      {1e10, FloatStyle::Exponent, std::nullopt, "1.000000e+10"},
      {1.5e10, FloatStyle::ExponentUpper, 1, "1.5E+10"},
      {1.5e-10, FloatStyle::Exponent, 2, "1.50e-10"},
      {1e100, FloatStyle::Exponent, 0, "1e+100"},
      {-0.0, FloatStyle::Exponent, std::nullopt, "-0.000000e+00"},
      {-0.0, FloatStyle::ExponentUpper, std::nullopt, "-0.000000E+00"},
      {-0.0, FloatStyle::Exponent, 0, "-0e+00"},
      {0.0, FloatStyle::Exponent, std::nullopt, "0.000000e+00"},
      {3.14159, FloatStyle::Fixed, std::nullopt, "3.14"},
      {3.14159, FloatStyle::Fixed, 4, "3.1416"},
      {-2.5, FloatStyle::Fixed, 0, "-2"},
      {0.125, FloatStyle::Percent, 1, "12.5%"},
      {std::nan(""), FloatStyle::Fixed, std::nullopt, "nan"},
      {-std::nan(""), FloatStyle::Exponent, std::nullopt, "nan"},
      {inf, FloatStyle::Exponent, std::nullopt, "INF"},
      {-inf, FloatStyle::Fixed, std::nullopt, "-INF"},
      {-inf, FloatStyle::Percent, std::nullopt, "-INF"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(render([&](OutputStream &os) {
                os.writeDouble(c.value, c.style, c.precision);
              }),
              c.expected)
        << c.value;
  EXPECT_EQ(render([](OutputStream &os) { os << 2.0; }), "2.000000e+00");
  // Longer than any fixed-size buffer.
  std::string huge = render([](OutputStream &os) {
    // 1e300 has 301 digits before the point, so with the point and two decimals the text is 304
    // characters. Its double is not exactly a power of ten, so the checks cover the length and
    // both ends, not the digits between.
    os.writeDouble(1e300, FloatStyle::Fixed, 2);
  });
  EXPECT_EQ(huge.size(), 304u);
  EXPECT_EQ(huge.substr(0, 2), "10");
  EXPECT_EQ(huge.substr(huge.size() - 3), ".00");
}

TEST(Format, ReplacementFields) {
  struct Case {
    const char *format;
    std::string expected;
  };
  const std::string name = "ab";
  // After the comma come an optional fill character, an alignment and a width: "-" is left, "+"
  // right, "=" centred, and right is the default. Centring "ab" in 5 leaves three blanks, the odd
  // one going to the right. "{{" gives one brace, whereas a "}" outside a field is plain text.
  const Case cases[] = {
      {"{0,-5}|", "ab   |"},
      {"{0,+5}|", "   ab|"},
      {"{0,=6}|", "  ab  |"},
      {"{0,=5}|", " ab  |"},
      {"{0,*-5}|", "ab***|"},
      {"{0,5}|", "   ab|"},
      {"{0,1}|", "ab|"},
      {"{{0}", "{0}"},
      {"{{{0}}", "{ab}"},
      {"{ 0 , - 5 }|", "ab   |"},
      {"{1}", "{1}"},      // no such argument
      {"{x}", "{x}"},      // not an index
      {"{0", "{0"},        // unterminated: plain text
      {"a {0} b {", "a ab b {"},
      {"", ""},
      {"no fields", "no fields"},
      {"}", "}"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(formatToString(c.format, name), c.expected) << c.format;
}

TEST(Format, IntegerOptions) {
  struct Case {
    const char *format;
    std::string expected;
  };
  // The count in an option leaves out the prefix, unlike the width of writeHex: "x+4" gives
  // "0x00ff", six characters. A "-" drops the prefix; "+" or no sign keeps it. Options apply
  // before alignment, so "{0,0-8:D4}" first makes "0255" and then fills with zeros on the right.
  const Case cases[] = {
      {"{0:x16}", "0x00000000000000ff"},
      {"{0:x}", "0xff"},
      {"{0:X-4}", "00FF"},
      {"{0:x-}", "ff"},
      {"{0:X+}", "0xFF"},
      {"{0:X}", "0xFF"},
      {"{0:x+4}", "0x00ff"},
      {"{0:d}", "255"},
      {"{0}", "255"},
      {"{0:D5}", "00255"},
      {"{0:5}", "00255"},
      {"{0:N}", "255"},
      {"{0:d5junk}", "00255"}, // text after the count is ignored
      {"{0,8:x-4}|", "    00ff|"},
      {"{0,0-8:D4}|", "02550000|"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(formatToString(c.format, 255), c.expected) << c.format;

  EXPECT_EQ(formatToString("{0:N}", 1234567), "1,234,567");
  EXPECT_EQ(formatToString("{0:n}", -1234567ll), "-1,234,567");
  // As with writeDecimal, the sign is not counted among the three digits.
  EXPECT_EQ(formatToString("{0:d3}", -5), "-005");
  // Negative numbers in hexadecimal: two's complement at their own width.
  EXPECT_EQ(formatToString("{0:x-}", std::int8_t(-1)), "ff");
  EXPECT_EQ(formatToString("{0:x-}", -1), "ffffffff");
  EXPECT_EQ(formatToString("{0:x-}", -1ll), "ffffffffffffffff");
  EXPECT_EQ(formatToString("{0:x}", std::uint64_t(1) << 63),
            "0x8000000000000000");
}

namespace {
struct Point {
  int x, y;
};
// Formatting finds this operator through the argument's type, so a type with a stream operator can
// be used as an argument without further registration.
OutputStream &operator<<(OutputStream &os, const Point &p) {
  return os << '(' << p.x << ", " << p.y << ')';
}
// The underlying type is a character type, so the enumerator has to be widened to a number on the
// way out; streamed as it is, 7 would be a control character.
enum class Kind : std::uint8_t { A = 7 };
} // namespace

TEST(Format, ArgumentKinds) {
  const char *text = "c-string";
  const char *none = nullptr;
  std::string_view view = "view";
  EXPECT_EQ(formatToString("{0} {1} {2} {3} {4}", text, std::string("str"),
                           view, 'c', true),
            "c-string str view c true");
  // A null C string prints as nothing and does not end the formatting.
  EXPECT_EQ(formatToString("[{0}]", none), "[]");
  EXPECT_EQ(formatToString("{1}{0}", 1, 2), "21");
  EXPECT_EQ(formatToString("{0} {0:x}", Kind::A), "7 0x7");
  // Without options a double in a field gives "0.25", not the exponent form that streaming it
  // directly gives (2.0 becomes "2.000000e+00").
  EXPECT_EQ(formatToString("{0}|{0:e}|{0:E1}|{0:f3}|{0:p0}", 0.25),
            "0.25|2.500000e-01|2.5E-01|0.250|25%");
  EXPECT_EQ(formatToString("{0}", reinterpret_cast<const void *>(0x1234)),
            "0x1234");
  EXPECT_EQ(formatToString("{0:X-8}", reinterpret_cast<const void *>(0x1234)),
            "00001234");
  // The operator's output is aligned as one piece: "(1, 2)" is six characters, so four blanks
  // follow.
  EXPECT_EQ(formatToString("{0,-10}|", Point{1, 2}), "(1, 2)    |");
  EXPECT_EQ(formatToString("{0} {1}", "only one"), "only one {1}");

  std::string out;
  StringOutputStream os(out);
  // The call returns the stream, so more output can be chained after it. The value 10 with "x-2"
  // is "0a".
  formatReplacement(os, "{0}={1:x-2};", "key", 10) << "end";
  EXPECT_EQ(out, "key=0a;end");
}

TEST(Format, HugeCountsAreBounded) {
  // A width far too large is capped rather than writing gigabytes.
  std::string padded = formatToString("{0,99999999999999999999}", 1);
  // The width in the field is above the 64-bit maximum, so parsing it must not wrap to some small
  // number. The limit here is an upper bound and leaves the exact cap open.
  EXPECT_LE(padded.size(), 4096u);
  EXPECT_EQ(padded.back(), '1');
}

namespace {
// Values at every decimal and hexadecimal length boundary, and the extremes.
std::vector<std::uint64_t> boundaryValues() {
  std::vector<std::uint64_t> values = {0, 1, 0xF, 0x10, 0xFF, 0x100,
                                       0xABCDEF0123456789ull,
                                       std::numeric_limits<std::uint64_t>::max()};
  // Adds 0, 1, 2, then 9, 10, 11 and so on up to the neighbours of 10^19. The break has to come
  // before the multiplication, because 10^20 does not fit in 64 bits and would wrap.
  for (std::uint64_t power = 1;; power *= 10) {
    values.push_back(power - 1);
    values.push_back(power);
    values.push_back(power + 1);
    if (power > std::numeric_limits<std::uint64_t>::max() / 10)
      break;
  }
  // Covers the last value before each power of two and the power itself, including 2^63 - 1 and
  // 2^63, where the signed reading turns negative. The bit must stay below 64, since a wider shift
  // is undefined.
  for (unsigned bit = 1; bit < 64; ++bit) {
    values.push_back((std::uint64_t(1) << bit) - 1);
    values.push_back(std::uint64_t(1) << bit);
  }
  return values;
}

// Serves as the reference, independent of the streams under test. The buffer holds the 20 decimal
// or 16 hexadecimal digits of a 64-bit value; a base such as 2 would need up to 64.
std::string viaToChars(std::uint64_t value, int base) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, base);
  return std::string(buffer, result.ptr);
}
} // namespace

// A StringOutputStream appends integers straight to its string; through an
// OutputStream reference, into buffers of every kind, and into a vector
// stream the same numbers must come out the same.
TEST(Format, IntegerPathsAgree) {
  const std::vector<std::uint64_t> values = boundaryValues();
  for (std::uint64_t v : values) {
    std::string decimal = viaToChars(v, 10);
    std::string hex = viaToChars(v, 16);
    std::string upperHex = hex;
    for (char &c : upperHex)
      c = char(std::toupper(static_cast<unsigned char>(c)));
    std::int64_t asSigned = std::int64_t(v);
    // Subtracting from 0 in unsigned arithmetic gives the magnitude without signed overflow: for
    // 2^64 - 1, read as -1, it is 1, and for 2^63 it is 2^63 again.
    std::string signedText =
        asSigned < 0 ? "-" + viaToChars(0 - v, 10) : decimal;
    std::string expected = decimal + "|" + signedText + "|" + hex + "|" +
                           upperHex + "|0x" + hex + "|0x" + upperHex + "|" +
                           "0x" + std::string(hex.size() < 16 ? 16 - hex.size() : 0, '0') +
                           hex + "|";

    std::string direct;
    {
      StringOutputStream os(direct);
      os << v << '|' << asSigned << '|';
      os.writeHex(v, HexStyle::Lower) << '|';
      os.writeHex(v, HexStyle::Upper) << '|';
      os.writeHex(v, HexStyle::PrefixLower) << '|';
      // Width 2 never pads, since the prefix and one digit already make three characters. Width 18
      // on the next call is the prefix plus 16 digits, so 255 becomes "0x00000000000000ff".
      os.writeHex(v, HexStyle::PrefixUpper, 2) << '|';
      os.writeHex(v, HexStyle::PrefixLower, 18) << '|';
    }
    EXPECT_EQ(direct, expected) << v;

    // Repeats the calls above through the base reference, which selects the other overloads. The
    // two sequences and the expected text have to be changed together.
    auto general = [&](OutputStream &os) {
      os << v << '|' << asSigned << '|';
      os.writeHex(v, HexStyle::Lower) << '|';
      os.writeHex(v, HexStyle::Upper) << '|';
      os.writeHex(v, HexStyle::PrefixLower) << '|';
      os.writeHex(v, HexStyle::PrefixUpper, 2) << '|';
      os.writeHex(v, HexStyle::PrefixLower, 18) << '|';
    };
    EXPECT_EQ(render(general), expected) << v;

    // The inline room of 8 characters is shorter than the text for any value, so the vector has to
    // grow while the stream writes.
    SmallVector<char, 8> storage;
    {
      VectorOutputStream os(storage);
      general(os);
    }
    EXPECT_EQ(std::string(storage.data(), storage.size()), expected) << v;
  }

  // Every width around the text, where the direct path hands over to the
  // padding one.
  for (std::size_t width = 0; width < 22; ++width)
    for (HexStyle style : {HexStyle::Lower, HexStyle::PrefixUpper}) {
      // Without a prefix these values take 1, 3 and 16 characters, with it 3, 5 and 18. Widths 0
      // to 21 therefore fall below, on and above each length.
      for (std::uint64_t v : {std::uint64_t(0), std::uint64_t(0xabc),
                              std::uint64_t(0x123456789abcdef0ull)}) {
        std::string direct;
        StringOutputStream os(direct);
        os.writeHex(v, style, width);
        // The string is read while its stream is still alive, which works because no buffer was
        // set and the text is already there.
        EXPECT_EQ(direct, render([&](OutputStream &general) {
                    general.writeHex(v, style, width);
                  }))
            << v << " width " << width;
      }
    }

  // The narrower types, through the direct overloads.
  std::string narrow;
  StringOutputStream os(narrow);
  // The smallest int is written as a subtraction because 2147483648 does not fit in an int, so
  // negating that literal would select a wider overload. The null pointer at the end must add
  // nothing after "p".
  os << short(-32768) << ' ' << (unsigned short)65535 << ' ' << -2147483647 - 1
     << ' ' << 4294967295u << ' ' << -1L << ' ' << 1UL << ' ' << 'c' << ' '
     << std::string("s") << ' ' << std::string_view("v") << ' ' << "p"
     << static_cast<const char *>(nullptr);
  EXPECT_EQ(narrow, "-32768 65535 -2147483648 4294967295 -1 1 c s v p");
}
