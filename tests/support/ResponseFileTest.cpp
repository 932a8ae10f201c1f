// Response files: the two tokenizers, and expansion of real files (nesting,
// self-reference, missing files, byte-order marks, the depth bound).
#include "support/CommandLine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace vexa;
namespace fs = std::filesystem;

namespace {

using Words = std::vector<std::string>;

struct TokenCase {
  std::string text;
  Words expected;
};

// Before a double quote, each pair of backslashes yields one, and an odd one left over makes the
// quote literal: two and a quote give one backslash and open a quoted part, three give a backslash
// and a plain quote. A doubled quote inside quotes stands for one quote. A word whose quote is
// never closed is dropped, while words before it are kept. The case with a zero byte passes its
// length, as the literal would otherwise end there.
TEST(ResponseFileTokenizer, WindowsRules) {
  const TokenCase cases[] = {
      {"a \"b c\" d\\\"e", {"a", "b c", "d\"e"}},
      {"", {}},
      {" \t\r\n", {}},
      {std::string("a\0b", 3), {"a", "b"}},
      {"a\tb\nc\rd", {"a", "b", "c", "d"}},
      {"a\\b c\\\\d", {"a\\b", "c\\\\d"}},
      // Backslashes count only before a double quote.
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"a\\\\\\\"b", {"a\\\"b"}},
      {"\\\\\\\\\"x\"", {"\\\\x"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"\"\"", {""}},
      {"\"\" x", {"", "x"}},
      {"x\"y z\"w", {"xy zw"}},
      {"\"unterminated", {}},
      {"x \"unterminated text", {"x"}},
      {"trailing\\", {"trailing\\"}},
  };
  for (const TokenCase &c : cases) {
    SCOPED_TRACE(c.text);
    Words words;
    cl::tokenizeWindowsCommandLine(c.text, words);
    EXPECT_EQ(words, c.expected);
  }
}

// A backslash escapes the next character outside quotes and escapes a double quote inside double
// quotes, but is ordinary inside single quotes. Touching pieces join into one word, so a'b'"c"d
// gives abcd, and an empty pair of quotes still makes an empty word. Unlike under the Windows
// rules, a word with an unclosed quote is kept.
TEST(ResponseFileTokenizer, UnixRules) {
  const TokenCase cases[] = {
      {"a 'b c' \"d e\"", {"a", "b c", "d e"}},
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"a\\ b", {"a b"}},
      {"\\'x \\\"y", {"'x", "\"y"}},
      {"\"it's\"", {"it's"}},
      {"'say \"hi\"'", {"say \"hi\""}},
      {"\"a\\\"b\"", {"a\"b"}},
      {"'a\\b'", {"a\\b"}},
      {"\\\\", {"\\"}},
      {"''", {""}},
      {"'' \"\"", {"", ""}},
      {"a'b'\"c\"d", {"abcd"}},
      {"trailing\\", {"trailing\\"}},
      {"\"unterminated text", {"unterminated text"}},
      {"'open", {"open"}},
      {"line1\nline2", {"line1", "line2"}},
  };
  for (const TokenCase &c : cases) {
    SCOPED_TRACE(c.text);
    Words words;
    cl::tokenizeUnixCommandLine(c.text, words);
    EXPECT_EQ(words, c.expected);
  }
}

// A fresh directory per test, removed afterwards.
class ResponseFileExpansion : public testing::Test {
protected:
  // The test's name is part of the directory name, so tests do not share files. Removing the
  // directory first clears what an interrupted run may have left.
  void SetUp() override {
    const testing::TestInfo *info =
        testing::UnitTest::GetInstance()->current_test_info();
    directory_ = fs::temp_directory_path() /
                 (std::string("vexa-rsp-") + info->name());
    fs::remove_all(directory_);
    fs::create_directories(directory_);
  }
  void TearDown() override {
    // The error code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  fs::path path(const std::string &name) const { return directory_ / name; }

  // "@" + the file's absolute path, as a command line would give it.
  std::string at(const std::string &name) const {
    // The generic form uses forward slashes, which matters because these paths are also written
    // into response files, where the Unix tokenizer would take a backslash as an escape. The
    // characters are copied one by one because a u8string does not convert to a string.
    std::u8string text = path(name).generic_u8string();
    return "@" + std::string(text.begin(), text.end());
  }

  // Binary mode and the explicit size keep line ends, byte-order marks and zero bytes exactly as
  // given. The stream closes on return, so the expansion sees the full contents.
  void write(const std::string &name, const std::string &bytes) const {
    std::ofstream out(path(name), std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }

  // Works on its own copy of the arguments and returns it even after a failure, so tests can check
  // what was left. Without an error pointer the expansion must succeed; with one, the caller
  // receives the message, which is empty on success.
  Words expand(Words arguments, cl::Tokenizer tokenizer,
               std::string *error = nullptr) const {
    ErrorValue failure = cl::expandResponseFiles(arguments, tokenizer);
    std::string text = describeError(std::move(failure));
    if (error)
      *error = text;
    else
      EXPECT_EQ(text, "");
    return arguments;
  }

  fs::path directory_;
};

TEST_F(ResponseFileExpansion, WindowsExample) {
  write("example.rsp", "a \"b c\" d\\\"e");
  EXPECT_EQ(expand({"first", at("example.rsp"), "last"},
                   &cl::tokenizeWindowsCommandLine),
            (Words{"first", "a", "b c", "d\"e", "last"}));
}

// Each file's words take the place of its argument, at every level: outer gives x, then p, deep, q
// from inner, then y. An empty file leaves no word behind.
TEST_F(ResponseFileExpansion, NestedFiles) {
  write("outer.rsp", "x " + at("inner.rsp") + " y");
  write("inner.rsp", "p " + at("innermost.rsp") + " q");
  write("innermost.rsp", "deep");
  write("empty.rsp", "");
  EXPECT_EQ(expand({at("outer.rsp"), at("empty.rsp"), "z"},
                   &cl::tokenizeUnixCommandLine),
            (Words{"x", "p", "deep", "q", "y", "z"}));
}

TEST_F(ResponseFileExpansion, SelfReferenceStaysLiteral) {
  write("self.rsp", "a " + at("self.rsp") + " b");
  EXPECT_EQ(expand({at("self.rsp")}, &cl::tokenizeUnixCommandLine),
            (Words{"a", at("self.rsp"), "b"}));

  write("ping.rsp", at("pong.rsp") + " ping");
  write("pong.rsp", at("ping.rsp") + " pong");
  // ping expands pong, whose first word names ping again while ping is still being expanded. That
  // word stays literal, followed by "pong" and then the rest of ping.
  EXPECT_EQ(expand({at("ping.rsp")}, &cl::tokenizeUnixCommandLine),
            (Words{at("ping.rsp"), "pong", "ping"}));

  // The same file by another spelling of its path is still itself.
  std::string other = at("dir") + "/../alias.rsp";
  // The directory must exist for "dir/.." to resolve to the file. Both spellings come back as they
  // were written, not in a normalized form.
  fs::create_directories(path("dir"));
  write("alias.rsp", "x " + other + " " + at(".") + "/alias.rsp");
  EXPECT_EQ(expand({at("alias.rsp")}, &cl::tokenizeUnixCommandLine),
            (Words{"x", other, at(".") + "/alias.rsp"}));

  // A file named twice in a row (not nested) is expanded both times.
  write("twice.rsp", "t");
  EXPECT_EQ(expand({at("twice.rsp"), at("twice.rsp")},
                   &cl::tokenizeUnixCommandLine),
            (Words{"t", "t"}));
}

// A missing file, a directory and a bare "@" pass through unchanged, and expand also checks that
// no error is reported.
TEST_F(ResponseFileExpansion, UnreadableFilesStayLiteral) {
  fs::create_directories(path("a-directory"));
  Words arguments{at("missing.rsp"), at("a-directory"), "@"};
  EXPECT_EQ(expand(arguments, &cl::tokenizeUnixCommandLine), arguments);
}

TEST_F(ResponseFileExpansion, ByteOrderMarks) {
  // The UTF-16 cases pass their length because they contain zero bytes. The literal is split
  // before "a" since that letter is a hex digit and would be read as part of the escape. The pair
  // D83D DE00 decodes as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  struct Case {
    std::string name;
    std::string bytes;
    Words expected;
  } cases[] = {
      {"utf8.rsp", "\xEF\xBB\xBF" "one two", {"one", "two"}},
      // "a é" in UTF-16 little-endian, then big-endian.
      {"utf16le.rsp", std::string("\xFF\xFE" "a\0 \0\xE9\0", 8),
       {"a", "\xC3\xA9"}},
      {"utf16be.rsp", std::string("\xFE\xFF\0a\0 \0\xE9", 8),
       {"a", "\xC3\xA9"}},
      // A surrogate pair: U+1F600.
      {"pair.rsp", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6),
       {"\xF0\x9F\x98\x80"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write(c.name, c.bytes);
    EXPECT_EQ(expand({at(c.name)}, &cl::tokenizeWindowsCommandLine),
              c.expected);
  }
}

// A conversion failure is an error, unlike an unreadable file, yet the argument still stays in
// place. In the odd-length case the last byte is half of a 16-bit unit.
TEST_F(ResponseFileExpansion, BadUtf16IsReported) {
  const std::string broken[] = {
      std::string("\xFF\xFE\x00\xD8", 4),     // lone high surrogate
      std::string("\xFF\xFE\x00\xDC", 4),     // lone low surrogate
      std::string("\xFF\xFE" "a\0b", 5),      // odd length
  };
  for (const std::string &bytes : broken) {
    write("broken.rsp", bytes);
    std::string error;
    Words result =
        expand({"x", at("broken.rsp")}, &cl::tokenizeWindowsCommandLine,
               &error);
    EXPECT_EQ(error, "Could not convert UTF16 to UTF8");
    EXPECT_EQ(result, (Words{"x", at("broken.rsp")}));
  }
}

// A chain of distinct files deeper than the bound stops with an error
// instead of growing without end.
TEST_F(ResponseFileExpansion, NestingDepthIsBounded) {
  // More files than the bound, so the file at which expansion stops does exist; a missing one
  // would stay literal without an error. Distinct names keep the self-reference rule out of play.
  const unsigned files = cl::maxResponseFileDepth + 6;
  for (unsigned i = 0; i < files; ++i) {
    std::string words = "w";
    words += std::to_string(i);
    words += ' ';
    words += at("level" + std::to_string(i + 1) + ".rsp");
    write("level" + std::to_string(i) + ".rsp", words);
  }
  std::string error;
  Words result =
      expand({at("level0.rsp")}, &cl::tokenizeUnixCommandLine, &error);
  std::string stopped = at("level" +
                           std::to_string(cl::maxResponseFileDepth) + ".rsp");
  EXPECT_EQ(error, "Response files nested more than " +
                       std::to_string(cl::maxResponseFileDepth) +
                       " deep at '" + stopped + "'");
  // With a bound of N, level0 to level N-1 are expanded and give N words, w0 onwards; the
  // unexpanded argument for level N is the one extra.
  ASSERT_EQ(result.size(), cl::maxResponseFileDepth + 1);
  EXPECT_EQ(result.front(), "w0");
  EXPECT_EQ(result.back(), stopped);
}

TEST_F(ResponseFileExpansion, ParserReportsExpansionFailures) {
  write("broken.rsp", std::string("\xFF\xFE\x00\xD8", 4));
  // A positional list could take the argument literally, so the parse has to fail because of the
  // expansion itself.
  cl::ListOption<std::string> inputs(cl::PositionalForm, cl::desc("inputs"));
  std::string arg = at("broken.rsp");
  const char *argv[] = {"prog", arg.c_str()};
  std::string errors;
  StringOutputStream stream(errors);
  EXPECT_FALSE(cl::parseCommandLine(2, argv, "", &stream));
  EXPECT_EQ(errors, "prog: Could not convert UTF16 to UTF8\n");
}

// More arguments than a 16-bit count holds, from one file: counts and
// positions stay exact and "at most once" still holds.
TEST_F(ResponseFileExpansion, ManyArgumentsFromOneFile) {
  // The file holds 70002 arguments. With the program name at position 0, the first -rsp-once is at
  // 1 and the -rsp-many run covers 2 to 70001, so its last position is 70001. Kept in 16 bits, the
  // count of 70000 would wrap to 4464.
  std::string text = "-rsp-once";
  for (unsigned i = 0; i < 70000; ++i)
    text += " -rsp-many";
  text += " -rsp-once";
  write("many.rsp", text);
  cl::ValueOption<bool> many("rsp-many", cl::AnyNumber);
  cl::ValueOption<bool> once("rsp-once");
  std::string arg = at("many.rsp");
  const char *argv[] = {"prog", arg.c_str()};
  std::string errors;
  StringOutputStream stream(errors);
  // Flushing before the capture keeps earlier buffered output out of it, and flushing again after
  // the parse gets the message into it. This message goes to standard error, not to the stream
  // passed to the parser, which stays empty.
  standardError().flush();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(cl::parseCommandLine(2, argv, "", &stream));
  standardError().flush();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "prog: for the --rsp-once option: may only occur zero or one "
            "times!\n");
  EXPECT_EQ(many.occurrences(), 70000u);
  EXPECT_EQ(many.position(), 70001u);
  EXPECT_EQ(errors, "");
}

TEST(ResponseFileTokenizer, ProcessTokenizerFollowsTheTriple) {
  cl::Tokenizer tokenizer = cl::processTokenizer();
  Words words;
  // The two tokenizers split this text differently, so the words show which rules ran, and the
  // pointer comparison must agree.
  tokenizer("'a b'", words);
  // Windows keeps single quotes as ordinary characters.
  if (tokenizer == &cl::tokenizeWindowsCommandLine) {
    EXPECT_EQ(words, (Words{"'a", "b'"}));
  } else {
    EXPECT_EQ(tokenizer, &cl::tokenizeUnixCommandLine);
    EXPECT_EQ(words, Words{"a b"});
  }
}

} // namespace
