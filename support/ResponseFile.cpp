// Response files: an argument "@path" stands for the words of that file.
//
// Files may name further response files. A file that is already being
// expanded further up the chain (by the same path, or by another path to the
// same file) is left as the literal "@path", so a file that names itself
// cannot loop; the nesting depth is bounded as well, because a chain of
// distinct paths can still grow without end (directory links).
//
// The words of a file are split by the rules of the platform's shell:
//
// Windows (tokenizeWindowsCommandLine), as the C runtime splits a command
// line:
//   - NUL, tab, line feed, carriage return and space separate arguments
//     outside double quotes;
//   - a double quote toggles quoted mode; inside quotes, "" is one literal
//     double quote;
//   - n backslashes followed by a double quote give n/2 backslashes; when n
//     is odd the quote is literal, when even it toggles quoting; backslashes
//     before anything else are copied unchanged;
//   - an argument still inside quotes at the end of the text is dropped.
//
// Unix (tokenizeUnixCommandLine), shell-like:
//   - space, tab, line feed, carriage return, vertical tab, form feed and
//     NUL separate arguments outside quotes;
//   - a backslash outside single quotes takes the next character literally
//     (also a quote, a space or another backslash); a backslash at the very
//     end is kept;
//   - single quotes group everything up to the next single quote literally;
//   - double quotes group up to the next unescaped double quote;
//   - quotes join with adjacent text ('a'"b"c is one argument abc), and an
//     empty pair of quotes is an empty argument;
//   - an argument still inside quotes at the end of the text is kept as
//     read so far.
#include "support/CommandLine.h"

#include "support/Host.h"
#include "support/Triple.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vexa::cl {

namespace {

bool isWindowsSpace(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

bool isUnixSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f' || c == '\0';
}

} // namespace

void tokenizeWindowsCommandLine(std::string_view text,
                                std::vector<std::string> &arguments) {
  std::string token;
  bool inToken = false;
  bool quoted = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (!quoted && isWindowsSpace(c)) {
      if (inToken) {
        arguments.push_back(std::move(token));
        token.clear();
        inToken = false;
      }
      ++i;
      continue;
    }
    inToken = true;
    if (c == '\\') {
      std::size_t run = 0;
      while (i < text.size() && text[i] == '\\') {
        ++run;
        ++i;
      }
      if (i < text.size() && text[i] == '"') {
        token.append(run / 2, '\\');
        if (run % 2 == 1) {
          token.push_back('"');
          ++i;
        }
        // With an even count the quote is handled by the next round.
      } else {
        token.append(run, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        token.push_back('"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    token.push_back(c);
    ++i;
  }
  if (inToken && !quoted)
    arguments.push_back(std::move(token));
}

void tokenizeUnixCommandLine(std::string_view text,
                             std::vector<std::string> &arguments) {
  std::string token;
  bool inToken = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (isUnixSpace(c)) {
      if (inToken) {
        arguments.push_back(std::move(token));
        token.clear();
        inToken = false;
      }
      ++i;
      continue;
    }
    inToken = true;
    if (c == '\\') {
      if (i + 1 < text.size()) {
        token.push_back(text[i + 1]);
        i += 2;
      } else {
        token.push_back('\\');
        ++i;
      }
      continue;
    }
    if (c == '\'') {
      ++i;
      while (i < text.size() && text[i] != '\'')
        token.push_back(text[i++]);
      if (i < text.size())
        ++i;
      continue;
    }
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) {
          token.push_back(text[i + 1]);
          i += 2;
          continue;
        }
        token.push_back(text[i++]);
      }
      if (i < text.size())
        ++i;
      continue;
    }
    token.push_back(c);
    ++i;
  }
  if (inToken)
    arguments.push_back(std::move(token));
}

Tokenizer processTokenizer() {
  static const Tokenizer chosen = Triple(processTriple()).isOSWindows()
                                      ? &tokenizeWindowsCommandLine
                                      : &tokenizeUnixCommandLine;
  return chosen;
}

namespace {

std::filesystem::path pathFromUtf8(std::string_view text) {
  std::u8string converted(text.begin(), text.end());
  return std::filesystem::path(converted);
}

// Appends the UTF-8 form of a UTF-16 text (without its byte-order mark).
bool convertUtf16ToUtf8(std::string_view bytes, bool bigEndian,
                        std::string &out) {
  if (bytes.size() % 2 != 0)
    return false;
  auto unitAt = [&](std::size_t i) -> unsigned {
    unsigned char first = static_cast<unsigned char>(bytes[i]);
    unsigned char second = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (unsigned(first) << 8) | second
                     : (unsigned(second) << 8) | first;
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    unsigned code = unitAt(i);
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 3 >= bytes.size())
        return false;
      unsigned low = unitAt(i + 2);
      if (low < 0xDC00 || low > 0xDFFF)
        return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return false;
    }
    if (code < 0x80) {
      out.push_back(char(code));
    } else if (code < 0x800) {
      out.push_back(char(0xC0 | (code >> 6)));
      out.push_back(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(char(0xE0 | (code >> 12)));
      out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(char(0x80 | (code & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (code >> 18)));
      out.push_back(char(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(char(0x80 | (code & 0x3F)));
    }
  }
  return true;
}

bool readWholeFile(const std::filesystem::path &path, std::string &content) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error))
    return false;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  content.assign(std::istreambuf_iterator<char>(in),
                 std::istreambuf_iterator<char>());
  return !in.bad();
}

struct OpenFile {
  std::filesystem::path path;
  std::size_t end; // index one past the file's last inserted argument
};

bool alreadyExpanding(const std::vector<OpenFile> &chain,
                      const std::filesystem::path &path) {
  for (const OpenFile &open : chain) {
    if (open.path == path)
      return true;
    std::error_code error;
    if (std::filesystem::equivalent(open.path, path, error))
      return true;
  }
  return false;
}

} // namespace

ErrorValue expandResponseFiles(std::vector<std::string> &arguments,
                               Tokenizer tokenizer) {
  ErrorValue failures;
  std::vector<OpenFile> chain;
  std::size_t i = 0;
  while (i < arguments.size()) {
    while (!chain.empty() && i >= chain.back().end)
      chain.pop_back();
    const std::string &argument = arguments[i];
    if (argument.empty() || argument[0] != '@') {
      ++i;
      continue;
    }

    std::error_code error;
    std::filesystem::path path =
        std::filesystem::absolute(pathFromUtf8(argument.substr(1)), error);
    if (error) {
      ++i;
      continue;
    }
    path = path.lexically_normal();
    if (alreadyExpanding(chain, path)) {
      ++i;
      continue;
    }
    if (chain.size() >= maxResponseFileDepth) {
      failures = combineErrors(
          std::move(failures),
          createMessageError("Response files nested more than " +
                             std::to_string(maxResponseFileDepth) +
                             " deep at '" + argument + "'"));
      ++i;
      continue;
    }

    std::string content;
    if (!readWholeFile(path, content)) {
      ++i;
      continue;
    }
    std::string_view bytes(content);
    std::string converted;
    if (bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') ||
                              (bytes[0] == '\xFE' && bytes[1] == '\xFF'))) {
      bool bigEndian = bytes[0] == '\xFE';
      if (!convertUtf16ToUtf8(bytes.substr(2), bigEndian, converted)) {
        failures = combineErrors(
            std::move(failures),
            createMessageError("Could not convert UTF16 to UTF8"));
        ++i;
        continue;
      }
      bytes = converted;
    } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
      bytes.remove_prefix(3);
    }

    std::vector<std::string> words;
    tokenizer(bytes, words);
    std::size_t count = words.size();
    arguments.erase(arguments.begin() + std::ptrdiff_t(i));
    arguments.insert(arguments.begin() + std::ptrdiff_t(i),
                     std::make_move_iterator(words.begin()),
                     std::make_move_iterator(words.end()));
    // The files further up now end count - 1 arguments later.
    for (OpenFile &open : chain)
      open.end = open.end + count - 1;
    chain.push_back({path, i + count});
  }
  return failures;
}

} // namespace vexa::cl
