// Data-layout texts: what valid texts leave in the tables, the exact message
// of every malformed text, equality, and the layouts of the two hosts.
#include "ir/DataLayout.h"

#include "support/Error.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

using namespace vexa;

namespace {

// Puts the layout's single values and its two lists into one line, so a case can state its whole
// expected result as text. The mangling mode appears as its number; m:w gives m3.
std::string describeScalars(const DataLayout &layout) {
  std::string text = layout.isBigEndian() ? "E" : "e";
  text += " m" + std::to_string(int(layout.manglingMode()));
  text += " P" + std::to_string(layout.programAddressSpace());
  text += " A" + std::to_string(layout.allocaAddressSpace());
  text += " G" + std::to_string(layout.defaultGlobalsAddressSpace());
  // A missing value prints as "-", which keeps it apart from an alignment whose log2 is 0.
  auto optional = [](std::optional<std::uint8_t> value) {
    return value ? std::to_string(*value) : std::string("-");
  };
  text += " S" + optional(layout.stackNaturalAlignment());
  // The kind comes first and the alignment follows directly. "F12" is kind 1 with log2 2, not
  // twelve, and "F0-" is kind 0 without an alignment.
  text += " F" + std::to_string(int(layout.functionPtrAlignKind())) +
          optional(layout.functionPtrAlignment());
  text += " n[";
  // The separator goes in front of each entry but the first, so an empty list prints as "n[]".
  for (std::size_t i = 0; i < layout.nativeIntegerWidths().size(); ++i)
    text += (i ? "," : "") + std::to_string(layout.nativeIntegerWidths()[i]);
  text += "] ni[";
  for (std::size_t i = 0; i < layout.nonIntegralAddressSpaces().size(); ++i)
    text += (i ? "," : "") +
            std::to_string(layout.nonIntegralAddressSpaces()[i]);
  return text + "]";
}

// "<kind><width>:<abi log2>:<preferred log2>", table order.
std::string describeAlignments(const DataLayout &layout) {
  std::string text;
  for (const AlignSpec &entry : layout.alignSpecs()) {
    if (!text.empty())
      text += ' ';
    // The kind code is the letter used in layout texts, so a 32-bit integer entry starts with
    // "i32".
    text += char(entry.kindCode);
    text += std::to_string(entry.bitWidth) + ":" +
            std::to_string(entry.abiAlign) + ":" +
            std::to_string(entry.prefAlign);
  }
  return text;
}

// "<space>:<size>:<abi log2>:<preferred log2>:<index size>", table order.
std::string describePointers(const DataLayout &layout) {
  std::string text;
  for (const PointerSpec &entry : layout.pointerSpecs()) {
    if (!text.empty())
      text += ' ';
    // Sizes are in bytes, while layout texts give bits, and the alignments are log2 of bytes.
    // "p:32:32" becomes "0:4:2:2:4".
    text += std::to_string(entry.addressSpace) + ":" +
            std::to_string(entry.sizeInBytes) + ":" +
            std::to_string(entry.abiAlign) + ":" +
            std::to_string(entry.prefAlign) + ":" +
            std::to_string(entry.indexSizeInBytes);
  }
  return text;
}

// What a layout holds when its text sets nothing; the cases below write out only what differs.
const char *const defaultScalars = "e m0 P0 A0 G0 S- F0- n[] ni[]";
// Entries are ordered by kind and then by width. "i64:2:3" means 4 bytes required and 8 preferred,
// so a layout that wants 8 bytes required must say i64:64.
const char *const defaultAlignments =
    "a0:0:3 f16:1:1 f32:2:2 f64:3:3 f128:4:4 i1:0:0 i8:0:0 i16:1:1 i32:2:2 "
    "i64:2:3 v64:3:3 v128:4:4";
const char *const defaultPointers = "0:8:3:3:8";

// The two host texts differ only in the mangling part, m:w against m:e, so they share the expected
// tables below.
const char *const windowsHostLayout =
    "e-m:w-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128";
const char *const linuxHostLayout =
    "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128";
// Two entries differ from the defaults: i64 is now 3:3 because of i64:64, and f80 was added by
// f80:128, where 128 bits are 16 bytes and log2 is 4.
const char *const hostAlignments =
    "a0:0:3 f16:1:1 f32:2:2 f64:3:3 f80:4:4 f128:4:4 i1:0:0 i8:0:0 i16:1:1 "
    "i32:2:2 i64:3:3 v64:3:3 v128:4:4";
// The p270 to p272 parts add three address spaces after the default entry; 32 bits give 4 bytes
// and log2 2.
const char *const hostPointers =
    "0:8:3:3:8 270:4:2:2:4 271:4:2:2:4 272:8:3:3:8";

// Takes the error over and returns its message, checking on the way that it is a MessageError with
// the code for errors that have no other code. Callers compare the result with the exact text.
std::string failureText(ErrorValue error) {
  EXPECT_TRUE(error) << "expected a failure";
  // EXPECT_TRUE does not stop the function, so an unexpected success has to leave here, before the
  // payload is used.
  if (!error)
    return {};
  EXPECT_TRUE(error.isA<MessageError>());
  EXPECT_EQ(error.payload()->toErrorCode(), notConvertibleCode());
  return describeError(std::move(error));
}

// One layout text with the descriptions it must produce. A null table stands for the defaults and
// keeps the list readable.
struct ValidCase {
  const char *text;
  const char *scalars;
  const char *alignments; // null: the defaults
  const char *pointers;   // null: the default
};

// Bits become bytes and then log2: i16777215:262144 is 32768 bytes, so 15, and
// S9223372036854775808 is 2 to the 60 bytes, so 60. Later parts win over earlier ones, as E-e
// shows. In n32:8:256:264 the low bytes of 256 and 264 are 0 and 8. Fi8 is one byte and prints as
// F00, while Fn0 sets the kind and leaves the alignment missing.
const ValidCase validCases[] = {
    {"", defaultScalars, nullptr, nullptr},
    {"e", defaultScalars, nullptr, nullptr},
    {"E", "E m0 P0 A0 G0 S- F0- n[] ni[]", nullptr, nullptr},
    {"E-e", defaultScalars, nullptr, nullptr},
    {"s", defaultScalars, nullptr, nullptr},
    {"s:32:64", defaultScalars, nullptr, nullptr},
    {"e:anything", defaultScalars, nullptr, nullptr},
    {"e-m:w-p:64:64-i64:64-f80:128-n8:16:32:64-S128",
     "e m3 P0 A0 G0 S4 F0- n[8,16,32,64] ni[]",
     "a0:0:3 f16:1:1 f32:2:2 f64:3:3 f80:4:4 f128:4:4 i1:0:0 i8:0:0 i16:1:1 "
     "i32:2:2 i64:3:3 v64:3:3 v128:4:4",
     nullptr},
    {windowsHostLayout, "e m3 P0 A0 G0 S4 F0- n[8,16,32,64] ni[]",
     hostAlignments, hostPointers},
    {linuxHostLayout, "e m1 P0 A0 G0 S4 F0- n[8,16,32,64] ni[]",
     hostAlignments, hostPointers},
    {"m:e", "e m1 P0 A0 G0 S- F0- n[] ni[]", nullptr, nullptr},
    {"m:o", "e m2 P0 A0 G0 S- F0- n[] ni[]", nullptr, nullptr},
    {"m:w", "e m3 P0 A0 G0 S- F0- n[] ni[]", nullptr, nullptr},
    {"m:x", "e m4 P0 A0 G0 S- F0- n[] ni[]", nullptr, nullptr},
    {"m:l", "e m5 P0 A0 G0 S- F0- n[] ni[]", nullptr, nullptr},
    {"m:m", "e m6 P0 A0 G0 S- F0- n[] ni[]", nullptr, nullptr},
    {"m:a", "e m7 P0 A0 G0 S- F0- n[] ni[]", nullptr, nullptr},
    {"m:e-m:o", "e m2 P0 A0 G0 S- F0- n[] ni[]", nullptr, nullptr},
    // Pointers: size only, with preferred, with index size, other spaces.
    {"p:32:32", defaultScalars, nullptr, "0:4:2:2:4"},
    {"p:64:64:128", defaultScalars, nullptr, "0:8:3:4:8"},
    {"p:64:64:64:32", defaultScalars, nullptr, "0:8:3:3:4"},
    {"p0:16:8", defaultScalars, nullptr, "0:2:0:0:2"},
    {"p1:32:32-p3:16:16-p2:64:64", defaultScalars, nullptr,
     "0:8:3:3:8 1:4:2:2:4 2:8:3:3:8 3:2:1:1:2"},
    {"p1:32:32-p1:16:16", defaultScalars, nullptr, "0:8:3:3:8 1:2:1:1:2"},
    {"p16777215:8:8", defaultScalars, nullptr, "0:8:3:3:8 16777215:1:0:0:1"},
    {"p:64:64:64:64:ignored", defaultScalars, nullptr, nullptr},
    // Alignment entries: overwrite, insert in order, zero alignments.
    {"i64:64", defaultScalars,
     "a0:0:3 f16:1:1 f32:2:2 f64:3:3 f128:4:4 i1:0:0 i8:0:0 i16:1:1 i32:2:2 "
     "i64:3:3 v64:3:3 v128:4:4",
     nullptr},
    {"i24:32:64-v256:256-f8:8-i0:8", defaultScalars,
     "a0:0:3 f8:0:0 f16:1:1 f32:2:2 f64:3:3 f128:4:4 i0:0:0 i1:0:0 i8:0:0 "
     "i16:1:1 i24:2:3 i32:2:2 i64:2:3 v64:3:3 v128:4:4 v256:5:5",
     nullptr},
    {"a:0:0", defaultScalars,
     "a0:0:0 f16:1:1 f32:2:2 f64:3:3 f128:4:4 i1:0:0 i8:0:0 i16:1:1 i32:2:2 "
     "i64:2:3 v64:3:3 v128:4:4",
     nullptr},
    {"a0:64", defaultScalars,
     "a0:3:3 f16:1:1 f32:2:2 f64:3:3 f128:4:4 i1:0:0 i8:0:0 i16:1:1 i32:2:2 "
     "i64:2:3 v64:3:3 v128:4:4",
     nullptr},
    {"i16777215:262144", defaultScalars,
     "a0:0:3 f16:1:1 f32:2:2 f64:3:3 f128:4:4 i1:0:0 i8:0:0 i16:1:1 i32:2:2 "
     "i64:2:3 i16777215:15:15 v64:3:3 v128:4:4",
     nullptr},
    {"i128:128:128:ignored", defaultScalars,
     "a0:0:3 f16:1:1 f32:2:2 f64:3:3 f128:4:4 i1:0:0 i8:0:0 i16:1:1 i32:2:2 "
     "i64:2:3 i128:4:4 v64:3:3 v128:4:4",
     nullptr},
    // Native widths keep their order and only the low byte.
    {"n32:8:256:264", "e m0 P0 A0 G0 S- F0- n[32,8,0,8] ni[]", nullptr,
     nullptr},
    // Stack and function-pointer alignments; 0 means absent.
    {"S0", defaultScalars, nullptr, nullptr},
    {"S128-S0", defaultScalars, nullptr, nullptr},
    {"S9223372036854775808", "e m0 P0 A0 G0 S60 F0- n[] ni[]", nullptr,
     nullptr},
    {"Fi8", "e m0 P0 A0 G0 S- F00 n[] ni[]", nullptr, nullptr},
    {"Fn32", "e m0 P0 A0 G0 S- F12 n[] ni[]", nullptr, nullptr},
    {"Fn0", "e m0 P0 A0 G0 S- F1- n[] ni[]", nullptr, nullptr},
    // Address spaces.
    {"P1-A5-G3", "e m0 P1 A5 G3 S- F0- n[] ni[]", nullptr, nullptr},
    {"P16777215", "e m0 P16777215 A0 G0 S- F0- n[] ni[]", nullptr, nullptr},
    {"ni:1:2", "e m0 P0 A0 G0 S- F0- n[] ni[1,2]", nullptr, nullptr},
    {"ni:7-ni:3", "e m0 P0 A0 G0 S- F0- n[] ni[7,3]", nullptr, nullptr},
    {"ni:4294967295", "e m0 P0 A0 G0 S- F0- n[] ni[4294967295]", nullptr,
     nullptr},
};

TEST(DataLayoutParse, ValidTextsFillTheTables) {
  for (const ValidCase &c : validCases) {
    // Adds the layout text to the messages of failures in this round, since the checks below are
    // the same lines for every case.
    SCOPED_TRACE(c.text);
    DataLayout layout(c.text);
    EXPECT_EQ(layout.stringRepresentation(), c.text);
    EXPECT_EQ(describeScalars(layout), c.scalars);
    EXPECT_EQ(describeAlignments(layout),
              c.alignments ? c.alignments : defaultAlignments);
    EXPECT_EQ(describePointers(layout),
              c.pointers ? c.pointers : defaultPointers);

    // create reports errors as a value, while the constructor ends the process. On a valid text
    // both must give the same tables.
    auto created = DataLayout::create(c.text);
    ASSERT_TRUE(created);
    EXPECT_TRUE(layoutsEqual(*created, layout));
  }
}

// A malformed text and the exact message it must give.
struct ErrorCase {
  const char *text;
  const char *message;
};

// Which message appears depends on the order of the checks. In ni:-1 the dash splits the text
// first, so "ni:" is left with a trailing separator. In i32:524288 the value is 65536 bytes, one
// more than 16 bits hold. S18446744073709551616 does not fit in 64 bits, the number one below it
// is no multiple of 8, and S18446744073709551608 is a multiple of 8 but no power of 2.
const ErrorCase errorCases[] = {
    // Splitting.
    {"e-", "Trailing separator in datalayout string"},
    {"-", "Trailing separator in datalayout string"},
    {"m:", "Trailing separator in datalayout string"},
    {"p:64:", "Trailing separator in datalayout string"},
    {"-e", "Expected token before separator in datalayout string"},
    {"e--e", "Expected token before separator in datalayout string"},
    {":e", "Expected token before separator in datalayout string"},
    {"p::64", "Expected token before separator in datalayout string"},
    // Numbers.
    {"px:64:64", "not a number, or does not fit in an unsigned int"},
    {"p:6x:64", "not a number, or does not fit in an unsigned int"},
    {"p:+64:64", "not a number, or does not fit in an unsigned int"},
    {"i4294967296:8", "not a number, or does not fit in an unsigned int"},
    {"i99999999999999999999999:8",
     "not a number, or does not fit in an unsigned int"},
    {"p:4294967296:64", "not a number, or does not fit in an unsigned int"},
    {"i32:4294967296", "not a number, or does not fit in an unsigned int"},
    {"n", "not a number, or does not fit in an unsigned int"},
    {"n8:x", "not a number, or does not fit in an unsigned int"},
    {"nix", "not a number, or does not fit in an unsigned int"},
    {"ni", "not a number, or does not fit in an unsigned int"},
    {"ni:-1", "Trailing separator in datalayout string"},
    {"ni:x", "not a number, or does not fit in an unsigned int"},
    {"S", "not a number, or does not fit in an unsigned int"},
    {"S18446744073709551616",
     "not a number, or does not fit in an unsigned int"},
    {"Fi", "not a number, or does not fit in an unsigned int"},
    {"P", "not a number, or does not fit in an unsigned int"},
    {"A4294967296", "not a number, or does not fit in an unsigned int"},
    {"p:63:64", "number of bits must be a byte width multiple"},
    {"p:64:12", "number of bits must be a byte width multiple"},
    {"i32:33", "number of bits must be a byte width multiple"},
    {"S18446744073709551615", "number of bits must be a byte width multiple"},
    // Address spaces: two messages that differ in one dash.
    {"P16777216", "Invalid address space, must be a 24-bit integer"},
    {"A16777216", "Invalid address space, must be a 24-bit integer"},
    {"G4294967295", "Invalid address space, must be a 24-bit integer"},
    {"p16777216:64:64", "Invalid address space, must be a 24bit integer"},
    {"p4294967295:64:64", "Invalid address space, must be a 24bit integer"},
    {"ni:0", "Address space 0 can never be non-integral"},
    {"ni:1:0", "Address space 0 can never be non-integral"},
    // Pointers.
    {"p", "Missing size specification for pointer in datalayout string"},
    {"p1", "Missing size specification for pointer in datalayout string"},
    {"p:0:64", "Invalid pointer size of 0 bytes"},
    {"p:64", "Missing alignment specification for pointer in datalayout string"},
    {"p:64:48", "Pointer ABI alignment must be a power of 2"},
    {"p:64:0", "Pointer ABI alignment must be a power of 2"},
    {"p:64:64:24", "Pointer preferred alignment must be a power of 2"},
    {"p:64:64:0", "Pointer preferred alignment must be a power of 2"},
    {"p:64:64:64:0", "Invalid index size of 0 bytes"},
    {"p:64:64:32", "Preferred alignment cannot be less than the ABI alignment"},
    // Alignment entries.
    {"a8:0", "Sized aggregate specification in datalayout string"},
    {"i32", "Missing alignment specification in datalayout string"},
    {"a", "Missing alignment specification in datalayout string"},
    {"i32:0",
     "ABI alignment specification must be >0 for non-aggregate types"},
    {"f64:0:64",
     "ABI alignment specification must be >0 for non-aggregate types"},
    {"i32:524288", "Invalid ABI alignment, must be a 16bit integer"},
    {"v128:4294967288", "Invalid ABI alignment, must be a 16bit integer"},
    {"i32:24", "Invalid ABI alignment, must be a power of 2"},
    {"a:24", "Invalid ABI alignment, must be a power of 2"},
    {"i32:32:524288", "Invalid preferred alignment, must be a 16bit integer"},
    {"i32:32:48", "Invalid preferred alignment, must be a power of 2"},
    {"i32:64:32", "Preferred alignment cannot be less than the ABI alignment"},
    {"a:64:0", "Preferred alignment cannot be less than the ABI alignment"},
    {"i16777216:8", "Invalid bit width, must be a 24bit integer"},
    {"v4294967295:8", "Invalid bit width, must be a 24bit integer"},
    // Native widths, stack and function-pointer alignment.
    {"n0", "Zero width native integer type in datalayout string"},
    {"n8:16:0", "Zero width native integer type in datalayout string"},
    {"S24", "Alignment is neither 0 nor a power of 2"},
    {"S18446744073709551608", "Alignment is neither 0 nor a power of 2"},
    {"Fi24", "Alignment is neither 0 nor a power of 2"},
    {"F8", "Unknown function pointer alignment type in datalayout string"},
    {"F", "Unknown function pointer alignment type in datalayout string"},
    {"Fx8", "Unknown function pointer alignment type in datalayout string"},
    // Mangling.
    {"m", "Expected mangling specifier in datalayout string"},
    {"mx:e",
     "Unexpected trailing characters after mangling specifier in datalayout "
     "string"},
    {"m:ee", "Unknown mangling specifier in datalayout string"},
    {"m:q", "Unknown mangling in datalayout string"},
    {"m:E", "Unknown mangling in datalayout string"},
    // Unknown specifiers.
    {"z", "Unknown specifier in datalayout string"},
    {"e-x86", "Unknown specifier in datalayout string"},
    {"\xff", "Unknown specifier in datalayout string"},
};

TEST(DataLayoutParse, MalformedTextsFailWithTheirMessage) {
  for (const ErrorCase &c : errorCases) {
    SCOPED_TRACE(c.text);
    // New for each case, because parsing adds to the tables already there and a failed text can
    // leave some of its parts behind.
    DataLayout layout;
    EXPECT_EQ(failureText(layout.parseLayout(c.text)), c.message);
    // The text is kept even when it does not parse.
    EXPECT_EQ(layout.stringRepresentation(), c.text);

    // The same text through the other entry point. Here the caller gets no layout at all, only the
    // error with the same message.
    auto created = DataLayout::create(c.text);
    ASSERT_FALSE(created);
    EXPECT_EQ(failureText(created.takeError()), c.message);
  }
}

// Seeded mutations of real layout texts: every result is either a layout or
// one of the known messages, never a crash or an out-of-bounds read.
TEST(DataLayoutParse, MutatedTextsFailCleanly) {
  // The messages of the table above, each stored once. A mutated text that fails must give one of
  // them, so a new message in the parser needs a case in that table.
  std::set<std::string> known;
  for (const ErrorCase &c : errorCases)
    known.insert(c.message);
  // The third text uses parts that the hosts lack: big-endian order, an index size, an aggregate
  // entry, function-pointer alignment, address spaces and non-integral spaces.
  const std::string seeds[] = {
      windowsHostLayout, linuxHostLayout,
      "E-m:o-p:32:32:32:16-i1:8:8-a:0:64-v128:128:128-n32-S64-Fn32-P1-A2-G3-"
      "ni:4:5"};
  // Mostly characters that mean something in a layout text, so that many mutations get past the
  // first checks, with a few that do not belong there.
  const char alphabet[] = "0123456789:-peEimnSFPAGvfas xo9";
  // The fixed seed makes the sequence the same in each run, so a failing text comes up again.
  std::mt19937 random(20261231);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[random() % std::size(seeds)];
    int edits = 1 + int(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // An empty text gets position 0, because a remainder by its size would divide by zero.
      // Otherwise the position is that of an existing character.
      std::size_t at = text.empty() ? 0 : random() % text.size();
      // The size of the array includes the closing null character, and the minus 1 keeps that one
      // out of the choice.
      char c = alphabet[random() % (sizeof alphabet - 1)];
      switch (random() % 4) {
      case 0:
        // An edit may have emptied the text, and then there is no character to replace.
        if (!text.empty())
          text[at] = c;
        break;
      case 1:
        text.insert(text.begin() + std::ptrdiff_t(at), c);
        break;
      case 2:
        // Takes out one to three characters; erase stops at the end of the string when fewer are
        // left.
        if (!text.empty())
          text.erase(at, 1 + random() % 3);
        break;
      default:
        // Long digit runs: widths and alignments far beyond every limit.
        text.insert(at, std::string(1 + random() % 24, '9'));
        break;
      }
    }
    SCOPED_TRACE(text);
    // create has to come first: the constructor below would end the process on a malformed text.
    auto created = DataLayout::create(text);
    if (!created) {
      std::string message = describeError(created.takeError());
      // ASSERT stops at the first unknown message, with the text in the trace, instead of going on
      // through the remaining rounds.
      ASSERT_TRUE(known.count(message)) << message;
      continue;
    }
    // Reached only for texts that parsed. Parsing the same text twice must give equal tables.
    DataLayout again(text);
    ASSERT_TRUE(layoutsEqual(*created, again));
  }
}

// Parts are applied one by one from the left and are not taken back. When "z" fails, E, m:o and
// p:32:32 stay in force, and i64:64 was not reached.
TEST(DataLayoutParse, FailureKeepsWhatWasSetBefore) {
  DataLayout layout;
  EXPECT_EQ(failureText(layout.parseLayout("E-m:o-p:32:32-z-i64:64")),
            "Unknown specifier in datalayout string");
  EXPECT_EQ(describeScalars(layout), "E m2 P0 A0 G0 S- F0- n[] ni[]");
  EXPECT_EQ(describePointers(layout), "0:4:2:2:4");
  // Nothing after the failing specification was applied.
  EXPECT_EQ(describeAlignments(layout), defaultAlignments);
}

TEST(DataLayoutParse, ParseAddsToTheCurrentTables) {
  DataLayout layout("m:o-i64:64");
  // An error value is true when it holds a failure, so ASSERT_FALSE means that the parse
  // succeeded.
  ASSERT_FALSE(layout.parseLayout("p1:32:32"));
  // The stored text is only the last one parsed, although the tables still hold what the first one
  // set. The text alone therefore does not describe this layout.
  EXPECT_EQ(layout.stringRepresentation(), "p1:32:32");
  EXPECT_EQ(layout.manglingMode(), ManglingMode::MachO);
  // Still from the first text: 64 bits are 8 bytes, log2 3, where the default would be 2.
  EXPECT_EQ(layout.integerAlignment(64, true), 3);
  EXPECT_EQ(describePointers(layout), "0:8:3:3:8 1:4:2:2:4");

  // A reset starts again from the defaults.
  layout.resetLayout("E");
  // E comes from the new text; the mangling, the i64 alignment and the pointer entry for space 1
  // are gone.
  EXPECT_EQ(describeScalars(layout), "E m0 P0 A0 G0 S- F0- n[] ni[]");
  EXPECT_EQ(describeAlignments(layout), defaultAlignments);
  EXPECT_EQ(describePointers(layout), defaultPointers);
}

#if GTEST_HAS_DEATH_TEST
TEST(DataLayoutParseDeathTest, ResetWithMalformedTextEndsTheProcess) {
  // The constructor has no way to return an error, so the message comes out on the error stream as
  // the process ends.
  EXPECT_DEATH(DataLayout("p:0:64"),
               "VEXA ERROR: Invalid pointer size of 0 bytes");
}
#endif

TEST(DataLayoutTables, SetAlignSpecChecksAndKeepsOrder) {
  DataLayout layout;
  // The arguments are kind, required log2, preferred log2 and width. 1 << 24 is 16777216, one more
  // than a 24-bit width can hold.
  EXPECT_EQ(failureText(layout.setAlignSpec(AlignKind::Integer, 0, 0, 1u << 24)),
            "Invalid bit width, must be a 24bit integer");
  // Required 4 against preferred 3 is 16 bytes against 8, which is refused.
  EXPECT_EQ(failureText(layout.setAlignSpec(AlignKind::Vector, 4, 3, 256)),
            "Preferred alignment cannot be less than the ABI alignment");
  // A refused entry leaves the table as it was.
  EXPECT_EQ(describeAlignments(layout), defaultAlignments);

  // Added out of order on purpose: the vector goes to the end, f80 between f64 and f128, and the
  // i16 entry replaces the one already there.
  ASSERT_FALSE(layout.setAlignSpec(AlignKind::Vector, 5, 6, 256));
  ASSERT_FALSE(layout.setAlignSpec(AlignKind::Float, 4, 4, 80));
  ASSERT_FALSE(layout.setAlignSpec(AlignKind::Integer, 1, 2, 16));
  EXPECT_EQ(describeAlignments(layout),
            "a0:0:3 f16:1:1 f32:2:2 f64:3:3 f80:4:4 f128:4:4 i1:0:0 i8:0:0 "
            "i16:1:2 i32:2:2 i64:2:3 v64:3:3 v128:4:4 v256:5:6");
}

TEST(DataLayoutTables, SetPointerSpecChecksAndKeepsOrder) {
  DataLayout layout;
  // The arguments are address space, required log2, preferred log2, size and index size in bytes.
  // Required 3 is above preferred 2.
  EXPECT_EQ(failureText(layout.setPointerSpec(2, 3, 2, 8, 8)),
            "Preferred alignment cannot be less than the ABI alignment");
  ASSERT_FALSE(layout.setPointerSpec(9, 2, 2, 4, 4));
  ASSERT_FALSE(layout.setPointerSpec(3, 1, 1, 2, 2));
  // Space 0 has an entry from the start, so this call replaces it, while 9 and 3 were inserted in
  // the order of their numbers.
  ASSERT_FALSE(layout.setPointerSpec(0, 2, 3, 4, 2));
  EXPECT_EQ(describePointers(layout), "0:4:2:3:2 3:2:1:1:2 9:4:2:2:4");
}

TEST(DataLayoutQueries, PointerFactsFallBackToAddressSpaceZero) {
  // Space 0 gets 4 bytes with log2 2 required and 3 preferred; space 5 gets 2 bytes with log2 1
  // for both. The values differ, so a wrong entry would show.
  DataLayout layout("p:32:32:64-p5:16:16:16:8");
  EXPECT_EQ(layout.pointerSize(), 4u);
  EXPECT_EQ(layout.pointerAbiAlignment(), 2);
  EXPECT_EQ(layout.pointerPrefAlignment(), 3);
  EXPECT_EQ(layout.pointerSize(5), 2u);
  EXPECT_EQ(layout.pointerAbiAlignment(5), 1);
  EXPECT_EQ(layout.pointerPrefAlignment(5), 1);
  // No entry of its own: the address-space-0 entry answers.
  EXPECT_EQ(layout.pointerSize(4), 4u);
  EXPECT_EQ(layout.pointerPrefAlignment(16777215), 3);
}

// A width without its own entry uses the next wider integer entry, and a width beyond the widest
// uses the widest one.
TEST(DataLayoutQueries, IntegerAlignmentTakesTheNextWiderEntry) {
  struct Case {
    const char *text;
    std::uint32_t width;
    int abi;
    int preferred;
  };
  // With the defaults, 9 takes the i16 entry and 33 the i64 entry, which also answers for 128 and
  // 16777215. With i128:128, a width of 100 goes up to the i128 entry and gives 4.
  const Case cases[] = {
      {"", 1, 0, 0},       {"", 2, 0, 0},          {"", 8, 0, 0},
      {"", 9, 1, 1},       {"", 24, 2, 2},         {"", 32, 2, 2},
      {"", 33, 2, 3},      {"", 64, 2, 3},         {"", 128, 2, 3},
      {"", 16777215, 2, 3}, {"i64:64", 128, 3, 3}, {"i128:128", 100, 4, 4},
      {"i0:16", 0, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " width " + std::to_string(c.width));
    DataLayout layout(c.text);
    // The flag true asks for the required alignment, false for the preferred one.
    EXPECT_EQ(layout.integerAlignment(c.width, true), c.abi);
    EXPECT_EQ(layout.integerAlignment(c.width, false), c.preferred);
  }
}

TEST(DataLayoutQueries, GlobalPrefixFollowsTheManglingMode) {
  struct Case {
    const char *text;
    char prefix;
  };
  // Only m:o and m:x put an underscore before global names. The others give 0, which stands for no
  // prefix and is not the digit '0'.
  const Case cases[] = {
      {"", 0},      {"m:e", 0}, {"m:o", '_'}, {"m:w", 0}, {"m:x", '_'},
      {"m:l", 0},   {"m:m", 0}, {"m:a", 0},   {windowsHostLayout, 0},
      {linuxHostLayout, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DataLayout(c.text).globalPrefix(), c.prefix);
  }
}

// Two layouts are equal when they behave alike in the compared tables, however their texts were
// written.
TEST(DataLayoutEquality, ComparesTablesNotTexts) {
  struct Case {
    const char *a;
    const char *b;
    bool equal;
  };
  // Repeating a default changes nothing: i64:32:64 is the built-in entry, and a:8:64 is log2 0 and
  // 3. Non-integral address spaces take no part, so ni:1:2 equals ni:3. Native widths count with
  // their order, so n8:16 differs from n16:8. The kind of function-pointer alignment counts even
  // without a value, as Fi0 against Fn0 shows.
  const Case cases[] = {
      {"", "", true},
      {"", "e", true},
      {"", "s", true},
      {"", "i64:32:64", true},
      {"", "p:64:64:64:64", true},
      {"", "a:8:64", true},
      {"", "S0", true},
      {"", "ni:1", true},
      {"ni:1:2", "ni:3", true},
      {"e-m:w-i64:64", "i64:64-m:w-e", true},
      {"m:e-m:w", "m:w", true},
      {windowsHostLayout, windowsHostLayout, true},
      {"", "E", false},
      {"", "m:e", false},
      {"m:e", "m:w", false},
      {"", "i64:64", false},
      {"", "i64:32", false},
      {"", "f80:128", false},
      {"", "p:32:32", false},
      {"", "p:64:64:64:32", false},
      {"", "p1:64:64", false},
      {"", "a:0:0", false},
      {"", "n64", false},
      {"n8:16", "n16:8", false},
      {"n8", "n8:8", false},
      {"", "S128", false},
      {"S64", "S128", false},
      {"", "Fi8", false},
      {"Fi8", "Fn8", false},
      {"Fi0", "Fn0", false},
      {"", "P1", false},
      {"", "A1", false},
      {"", "G1", false},
      {windowsHostLayout, linuxHostLayout, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("'") + c.a + "' vs '" + c.b + "'");
    DataLayout a(c.a), b(c.b);
    EXPECT_EQ(layoutsEqual(a, b), c.equal);
    // Asked in both directions, so that an entry present in only one of the two layouts is noticed
    // from either side.
    EXPECT_EQ(layoutsEqual(b, a), c.equal);
    EXPECT_EQ(a == b, c.equal);
  }
}

TEST(DataLayoutValue, CopyKeepsTextAndTables) {
  DataLayout source(windowsHostLayout);
  // The stored text is now "ni:4" while the tables still describe the Windows host. A copy made by
  // parsing the text again would lose those tables, and the checks below would show it.
  ASSERT_FALSE(source.parseLayout("ni:4"));
  DataLayout copy(source);
  EXPECT_EQ(copy.stringRepresentation(), "ni:4");
  EXPECT_EQ(describeScalars(copy), describeScalars(source));
  EXPECT_EQ(describeAlignments(copy), hostAlignments);
  EXPECT_EQ(describePointers(copy), hostPointers);

  // Starts with values that differ from the source, so anything left over after the assignment is
  // visible.
  DataLayout assigned("E-p:16:16");
  assigned = source;
  EXPECT_TRUE(layoutsEqual(assigned, source));
  EXPECT_EQ(assigned.stringRepresentation(), "ni:4");
  // layoutsEqual leaves non-integral spaces out, so the description is needed to see that ni[4]
  // was taken over.
  EXPECT_EQ(describeScalars(assigned), describeScalars(source));

  // A move leaves a usable object behind: the source goes back to the default tables and an empty
  // text.
  DataLayout moved(std::move(assigned));
  EXPECT_TRUE(layoutsEqual(moved, source));
  EXPECT_EQ(moved.stringRepresentation(), "ni:4");
  // What is left behind is the default layout.
  EXPECT_TRUE(layoutsEqual(assigned, DataLayout()));
  EXPECT_EQ(assigned.stringRepresentation(), "");
}

TEST(DataLayoutHost, WindowsAndLinuxLayouts) {
  DataLayout windows(windowsHostLayout);
  DataLayout linux_(linuxHostLayout);
  // Both hosts must answer these questions alike; what differs is checked after the loop.
  for (const DataLayout *layout : {&windows, &linux_}) {
    EXPECT_TRUE(layout->isLittleEndian());
    EXPECT_EQ(layout->globalPrefix(), 0);
    EXPECT_EQ(layout->pointerSize(), 8u);
    EXPECT_EQ(layout->pointerAbiAlignment(), 3);
    EXPECT_EQ(layout->pointerSize(270), 4u);
    EXPECT_EQ(layout->pointerSize(271), 4u);
    EXPECT_EQ(layout->pointerSize(272), 8u);
    EXPECT_EQ(layout->integerAlignment(64, true), 3);
    // The texts have no i128 entry, so the widest one, i64, answers with 8 bytes.
    EXPECT_EQ(layout->integerAlignment(128, true), 3);
    // S128 is 16 bytes, so log2 is 4.
    EXPECT_EQ(layout->stackNaturalAlignment(), std::optional<std::uint8_t>(4));
    // Copied into a vector because it can be compared, and printed on failure, as a whole.
    EXPECT_EQ(std::vector<std::uint8_t>(layout->nativeIntegerWidths().begin(),
                                        layout->nativeIntegerWidths().end()),
              (std::vector<std::uint8_t>{8, 16, 32, 64}));
  }
  EXPECT_EQ(windows.manglingMode(), ManglingMode::WinCoff);
  EXPECT_EQ(linux_.manglingMode(), ManglingMode::Elf);
  // The mangling mode alone is enough to make the two layouts unequal.
  EXPECT_FALSE(layoutsEqual(windows, linux_));
}

} // namespace
