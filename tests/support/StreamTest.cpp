/*
 * Checks the output streams from their shared buffering up to the vector, string, file, null and
 * standard streams, plus colour sequences and the strict UTF-8 conversion. Buffering is observed
 * through a stream that stores each piece it is handed, or by reading the target before and after
 * a flush. Behaviour that ends the process runs in a child, whose exit status, standard error or
 * output file the parent inspects. The colour setting is process-wide, so the tests that change it
 * save the old value first and put it back at the end.
 */
#include "support/ConsoleInternal.h"
#include "support/OutputStream.h"
#include "support/SmallVector.h"
#include "tests/support/DeathTests.h"
#include "tests/support/TempFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace vexa;
using ::testing::Eq;

namespace {

// Records every piece that leaves the buffer.
class RecordingStream : public OutputStream {
public:
  // The preferred size decides when pieces leave: 4 gives four-byte pieces, and 0 makes the stream
  // unbuffered.
  explicit RecordingStream(std::size_t preferred = 512)
      : preferred_(preferred) {}
  // The flush has to happen here, because once the base destructor runs, a virtual call no longer
  // reaches this class's writeImpl and the pending bytes could not be recorded.
  ~RecordingStream() override { flush(); }
  std::vector<std::string> pieces;

private:
  void writeImpl(const char *bytes, std::size_t count) override {
    pieces.emplace_back(bytes, count);
    // Only bytes that have left the buffer are counted. tell() adds the buffered ones: after the
    // first large write below, 512 written and 488 held make 1000.
    written_ += count;
  }
  std::uint64_t currentPosition() const override { return written_; }
  std::size_t preferredBufferSize() const override { return preferred_; }

  std::size_t preferred_;
  std::uint64_t written_ = 0;
};

// Binary mode keeps line ends as they are on disk, so sizes and contents can be compared byte for
// byte. A file that can't be opened reads as an empty string.
std::string readFile(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// abort() ends a Windows process with exit code 3, while on POSIX systems the process is killed by
// SIGABRT, so the status has to be judged differently.
bool abortedProcess(int status) {
#ifdef _WIN32
  return status == 3;
#else
  return ::testing::KilledBySignal(SIGABRT)(status);
#endif
}

class StreamDeath : public ::testing::Test {
protected:
  // Runs before each test body, so the setting is in place before the first EXPECT_EXIT starts a
  // child.
  void SetUp() override { test::useReexecutedDeathTests(); }
};

// A descriptor number that no test opens: every write to it fails.
constexpr int closedDescriptor = 1000;

} // namespace

TEST(Buffering, LargeWriteIntoEmptyBuffer) {
  RecordingStream os;
  const std::string text(1000, 'a');
  os << text;
  ASSERT_EQ(os.pieces.size(), 1u);
  EXPECT_EQ(os.pieces[0].size(), 512u);
  EXPECT_EQ(os.bufferedCount(), 488u);
  EXPECT_EQ(os.tell(), 1000u);
  // 24 bytes free: the next 30 fill them, flush 512 and keep 6.
  os << std::string(30, 'b');
  ASSERT_EQ(os.pieces.size(), 2u);
  EXPECT_EQ(os.pieces[1], std::string(488, 'a') + std::string(24, 'b'));
  EXPECT_EQ(os.bufferedCount(), 6u);
  os.flush();
  EXPECT_EQ(os.pieces.back(), "bbbbbb");
  EXPECT_EQ(os.bufferedCount(), 0u);
  // Three pieces have gone out: 512 + 512 + 6 = 1030.
  EXPECT_EQ(os.tell(), 1030u);
}

TEST(Buffering, CharactersAndSmallWrites) {
  RecordingStream os(4);
  // The first four characters fill the buffer exactly and leave as one piece, although they came
  // from three writes; 'e' stays behind.
  os << 'a' << 'b' << "cd" << 'e';
  ASSERT_EQ(os.pieces.size(), 1u);
  EXPECT_EQ(os.pieces[0], "abcd");
  EXPECT_EQ(os.bufferedCount(), 1u);

  RecordingStream unbuffered(0);
  unbuffered << 'x' << "yz";
  // Without a buffer each write becomes a piece of its own, so "yz" isn't split or joined with
  // "x".
  EXPECT_EQ(unbuffered.pieces, (std::vector<std::string>{"x", "yz"}));
  EXPECT_EQ(unbuffered.bufferMode(), OutputStream::BufferMode::Unbuffered);

  // A buffer set by hand is flushed, not lost, when the stream goes.
  std::string target;
  {
    StringOutputStream text(target);
    text.setBufferSize(64);
    text << "held";
    EXPECT_EQ(target, "");
  }
  EXPECT_EQ(target, "held");
}

TEST(Streams, VectorStreamGrowsTheCallersVector) {
  SmallVector<char, 16> storage;
  VectorOutputStream os(storage);
  os << "0123456789";
  EXPECT_EQ(os.tell(), 10u);
  os.flush();
  EXPECT_EQ(toStringView(storage), "0123456789"); // complete after a flush
  for (int i = 0; i < 100; ++i)
    os << i << ',';
  // The first 14 characters are the ten digits from before the loop followed by "0,1,". The call
  // also brings the vector's size up to date, which the comparison with storage.size() below
  // relies on.
  EXPECT_EQ(os.str().substr(0, 14), "01234567890,1,");
  EXPECT_FALSE(storage.isSmall());
  EXPECT_EQ(os.tell(), storage.size());
  SmallVector<char, 256> big;
  VectorOutputStream other(big);
  other << "x";
  EXPECT_TRUE(big.isSmall());
  EXPECT_EQ(other.str(), "x");
}

// The vector's spare capacity is the stream's buffer: its size catches up on
// flush, on str() and vector(), and when the stream goes; nothing is lost or
// written twice across growth, large writes and the caller's own changes.
TEST(Streams, VectorStreamWritesInPlace) {
  // Contents complete after destruction, appended after what was there.
  SmallVector<char, 4> kept;
  kept.push_back('>');
  {
    VectorOutputStream os(kept);
    os << "abc" << 12 << 'z';
  }
  EXPECT_EQ(toStringView(kept), ">abc12z");

  // Growth across many small writes, from an inline buffer that starts full.
  SmallVector<char, 2> grown;
  grown.push_back('a');
  grown.push_back('b');
  std::string expected = "ab";
  {
    VectorOutputStream os(grown);
    for (int i = 0; i < 5000; ++i) {
      os << i << ' ';
      // The expected text spells out "0x" in its format because "%#x" would drop the prefix for
      // zero, and the first round writes the value 0.
      os.writeHex(std::uint64_t(i) * 977, HexStyle::PrefixLower) << ';';
      char hex[24];
      std::snprintf(hex, sizeof(hex), "%d 0x%x;", i, unsigned(i * 977));
      expected += hex;
    }
    // Taken without a flush, and it includes the "ab" that was in the vector before the stream was
    // made.
    EXPECT_EQ(os.tell(), expected.size());
  }
  EXPECT_EQ(toStringView(grown), expected);

  // Large single writes: into an empty stream, with bytes pending, and one
  // that repeats the stream's own contents (which move as the vector grows).
  const std::string large(100000, 'L');
  SmallVector<char, 16> target;
  {
    VectorOutputStream os(target);
    os << large;
    EXPECT_EQ(os.str().size(), large.size());
    os << "pending" << large;
    // This view covers 200007 bytes inside the vector's own storage. Writing it back needs room
    // for as many again, so the source may be relocated in the middle of the write; the result
    // must still be both halves, 400014 bytes.
    std::string_view own = os.str();
    os << own;
  }
  std::string both = large + "pending" + large;
  EXPECT_EQ(toStringView(target), both + both);
  {
    // The same with bytes pending in the buffer, read without str().
    VectorOutputStream os(target);
    // Nothing is pending yet, so the view taken next covers the full 400014 bytes. The '+' then
    // goes in behind them, and the self-write has to keep it between the two copies: 800029 bytes
    // in total.
    os.flush();
    std::string_view own(target.data(), target.size());
    os << '+' << own;
  }
  EXPECT_EQ(toStringView(target), both + both + "+" + both + both);

  // Reading between writes, and changing the vector through vector().
  SmallVector<char, 8> shared;
  VectorOutputStream os(shared);
  os << "one ";
  EXPECT_EQ(os.str(), "one ");
  EXPECT_EQ(toStringView(shared), "one "); // read directly after a flush
  os << "two ";
  os.flush();
  EXPECT_EQ(toStringView(shared), "one two ");
  // The stream must notice that the vector shrank under it: "three" has to start at position 0,
  // not after the eight characters written before.
  os.vector().clear();
  os << "three";
  EXPECT_EQ(os.str(), "three");
  SmallVectorCore<char> &handed = os.vector();
  handed.push_back('!');
  handed.append({'?', '?'});
  os << 4 << std::string(300, '-');
  EXPECT_EQ(os.str(), "three!??4" + std::string(300, '-'));
  EXPECT_EQ(os.tell(), shared.size());

  // Making room ahead, and a buffer of the caller's own choosing.
  os.vector().clear();
  os.reserveExtraSpace(5000);
  EXPECT_GE(shared.capacity(), 5000u);
  os << "after reserve";
  EXPECT_EQ(os.str(), "after reserve");
  // From here the bytes are held outside the vector, so its size and contents stay unchanged until
  // the four-byte buffer overflows or is flushed. "xy" fits; "zzz" makes five.
  os.setBufferSize(4);
  os << "xy";
  EXPECT_EQ(toStringView(shared), "after reserve"); // held in that buffer
  os << "zzz";
  EXPECT_EQ(os.str(), "after reservexyzzz");
  os.setUnbuffered();
  // Read back with no flush or str() in between: an unbuffered write must show in the vector at
  // once.
  os << 'u';
  EXPECT_EQ(toStringView(shared), "after reservexyzzzu");
}

TEST(Streams, NullStreamCountsOnly) {
  NullOutputStream os;
  // Three characters and five digits make 8: the text is dropped but its formatted length still
  // counts.
  os << "abc" << 12345;
  EXPECT_EQ(os.tell(), 8u);
  EXPECT_EQ(&nullOutput(), &nullOutput());
  nullOutput() << "ignored";
}

TEST(FileStreams, WritesSeeksAndFlushesInPieces) {
  const std::string name = test::tempFileName("vexa-stream-file", ".txt");
  {
    auto opened = FileOutputStream::open(name);
    ASSERT_TRUE(opened) << describeError(opened.takeError());
    FileOutputStream &os = **opened;
    EXPECT_TRUE(os.supportsSeeking());
    EXPECT_FALSE(os.isDisplayed());
    EXPECT_FALSE(os.hasColours());
    // 512 of the 600 bytes go straight out and 88 wait for the flush, which the file size shows
    // while the stream is still open.
    os << std::string(600, 'x');
    EXPECT_EQ(readFile(name).size(), 512u); // one full buffer went out
    os.flush();
    EXPECT_EQ(readFile(name).size(), 600u);
    auto position = os.seek(2);
    ASSERT_TRUE(position);
    EXPECT_EQ(*position, 2u);
    os << "AB\n";
    // The position follows the seek: 2 plus the three new bytes, whether or not they have reached
    // the file.
    EXPECT_EQ(os.tell(), 5u);
    EXPECT_FALSE(os.hasError());
  }
  // The stream has been destroyed by now, so the bytes written after the seek are in the file.
  // They replaced three old ones, and the length stays at 600.
  std::string content = readFile(name);
  ASSERT_EQ(content.size(), 600u);
  EXPECT_EQ(content.substr(0, 6), "xxAB\nx"); // binary: no line-end change
  {
    // The second argument opens for appending: the 600 bytes are kept and "tail" makes 604.
    auto appended = FileOutputStream::open(name, true);
    ASSERT_TRUE(appended);
    **appended << "tail";
  }
  EXPECT_EQ(readFile(name).size(), 604u);
  std::remove(name.c_str());

  auto missing = FileOutputStream::open(::testing::TempDir() +
                                        "no-such-dir/vexa/file.txt");
  ASSERT_FALSE(missing);
  ErrorValue error = missing.takeError();
  // Combining with an empty error must hand back the other one unchanged, so ENOENT is still
  // found.
  EXPECT_EQ(errorToCode(combineErrors(ErrorValue(), std::move(error))),
            genericCode(ENOENT));
}

TEST(FileStreams, WriteFailureIsRecordedAndCanBeCleared) {
  FileOutputStream os(closedDescriptor, true);
  os << "lost";
  // The write itself only has to accept the text; the flush forces it to the descriptor, so the
  // failure is certain to be recorded by the checks that follow.
  os.flush();
  EXPECT_TRUE(os.hasError());
  EXPECT_EQ(os.error(), genericCode(EBADF));
  EXPECT_FALSE(os.seek(0));
  os.clearError();
  EXPECT_FALSE(os.hasError());
  // Closing an owned descriptor that fails is recorded too.
  os.close();
  EXPECT_EQ(os.error(), genericCode(EBADF));
  // The error must be cleared before the stream is destroyed, since an unhandled one ends the
  // process, as the next test shows. Clearing it also lets the second close() prove that it
  // doesn't try the descriptor again.
  os.clearError();
  os.close(); // already closed: nothing more happens
  EXPECT_FALSE(os.hasError());
}

TEST_F(StreamDeath, UnhandledWriteFailureEndsTheProcess) {
  const std::string expected = "VEXA ERROR: IO failure on output stream: " +
                               genericCode(EBADF).message() + "\n";
  // Nothing in the block clears the failure, so the process must abort when the stream goes out of
  // scope. The stream doesn't own the descriptor here, so the expected message concerns the write
  // and not a failed close.
  EXPECT_EXIT(
      {
        FileOutputStream os(closedDescriptor, false);
        os << "lost";
      },
      abortedProcess, test::ChildStderrIs(expected));
}

TEST_F(StreamDeath, StandardStreams) {
  // Standard error is unbuffered: the text is out before the abrupt end.
  EXPECT_EXIT(
      {
        standardError() << "now" << 42;
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), Eq("now42"));
  EXPECT_EQ(&standardError(), &standardError());

  // Standard output on a file goes out in 512-byte pieces.
  const std::string name = test::tempFileName("vexa-stdout", ".txt");
  // std::_Exit runs no destructors, so the 88 bytes still buffered are lost on purpose and the
  // file shows only what went out by itself. Exit code 2 means the redirection failed, 1 that the
  // buffered count was wrong.
  EXPECT_EXIT(
      {
        if (!std::freopen(name.c_str(), "w", stdout))
          std::_Exit(2);
        OutputStream &out = standardOutput();
        out << std::string(600, 'o');
        std::_Exit(out.bufferedCount() == 88 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), Eq(""));
  EXPECT_EQ(readFile(name), std::string(512, 'o'));
  // And the rest at exit.
  EXPECT_EXIT(
      {
        if (!std::freopen(name.c_str(), "w", stdout))
          std::_Exit(2);
        standardOutput() << "line\n" << std::string(600, 'p');
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), Eq(""));
  // Opening with "w" dropped the earlier contents. std::exit destroys static objects, so the bytes
  // beyond the first 512 of these 605 are written too.
  EXPECT_EQ(readFile(name), "line\n" + std::string(600, 'p'));
  std::remove(name.c_str());
}

TEST(Colours, AnsiSequences) {
  // The setting belongs to the process, and a value left behind would change what other tests see.
  bool previous = ansiColoursInUse();
  useAnsiColours(true);
  ASSERT_TRUE(ansiColoursInUse());
  std::string text;
  StringOutputStream os(text);
  os.changeColour(Colour::Red).resetColour();
  EXPECT_EQ(text, "") << "colours are off until enabled";
  os.enableColours(true);
  struct Case {
    Colour colour;
    bool bold;
    bool background;
    const char *expected;
  };
  // Foreground codes are 30 plus the colour's number and background codes 40 plus it: blue is 4,
  // so its background is 44. The leading 0 resets earlier attributes, which is why bold follows as
  // a separate sequence. SavedColour leaves the colour alone and emits at most the bold part.
  const Case cases[] = {
      {Colour::Black, false, false, "\x1b[0;30m"},
      {Colour::Red, false, false, "\x1b[0;31m"},
      {Colour::White, false, false, "\x1b[0;37m"},
      {Colour::Green, true, false, "\x1b[0;32m\x1b[1m"},
      {Colour::Blue, false, true, "\x1b[0;44m"},
      {Colour::SavedColour, true, false, "\x1b[1m"},
      {Colour::SavedColour, false, false, ""},
  };
  for (const auto &c : cases) {
    // The string stream appends, so without this each result would still carry the sequences of
    // the cases before it.
    text.clear();
    os.changeColour(c.colour, c.bold, c.background);
    EXPECT_EQ(text, c.expected) << int(c.colour);
  }
  text.clear();
  os.reverseColour() << "x";
  os.resetColour();
  EXPECT_EQ(text, "\x1b[7mx\x1b[0m");
  useAnsiColours(previous);
}

TEST(Colours, ConsoleCallsOnlyForDisplayedStreams) {
  bool previous = ansiColoursInUse();
  useAnsiColours(false);
  // Where escape sequences can't be switched off, the setting stays on after the call above, and
  // there is no console-call path to check.
  if (ansiColoursInUse())
    GTEST_SKIP() << "this platform's consoles always take escape sequences";
  std::string text;
  StringOutputStream os(text);
  os.enableColours(true);
  os.changeColour(Colour::Red, true).reverseColour().resetColour();
  // A string is no display, so even with colours enabled neither escape sequences nor console
  // calls apply to it.
  EXPECT_EQ(text, "");
  useAnsiColours(previous);
}

TEST(ConsoleText, StrictUtf8ToUtf16) {
  struct Case {
    std::string utf8;
    bool valid;
    std::u16string utf16;
  };
  // The rejected rows include sequences that would decode by plain bit arithmetic: C0 AF gives 2F,
  // a one-byte character in two bytes; ED A0 80 gives D800, a surrogate; F4 90 80 80 gives 110000,
  // one past the last code point. In the accepted rows, U+1F600 becomes the pair D83D DE00.
  const Case cases[] = {
      {"", true, u""},
      {"plain", true, u"plain"},
      {"gr\xc3\xbc\xc3\x9f", true, u"gr\u00fc\u00df"},
      {"\xe2\x82\xac", true, u"\u20ac"},
      {"\xf0\x9f\x98\x80", true, u"\U0001F600"},        // surrogate pair
      {"\xef\xbf\xbf", true, u"\uffff"},
      {"\xf4\x8f\xbf\xbf", true, u"\U0010FFFF"},
      {"\xc3", false, u""},                              // truncated
      {"\xe2\x82", false, u""},
      {"\x80", false, u""},                              // lone continuation
      {"\xc0\xaf", false, u""},                          // overlong
      {"\xe0\x80\xaf", false, u""},
      {"\xed\xa0\x80", false, u""},                      // surrogate
      {"\xf4\x90\x80\x80", false, u""},                  // above U+10FFFF
      {"\xff", false, u""},
      {"ok\xc3(", false, u""},                           // bad continuation
  };
  for (const auto &c : cases) {
    // The marker text shows both sides of the contract: success replaces the old contents, even
    // with an empty result, and failure leaves them alone, also when valid characters such as "ok"
    // came before the bad byte.
    std::u16string result = u"untouched";
    bool ok = sys::convertUtf8ToUtf16(c.utf8, result);
    EXPECT_EQ(ok, c.valid) << c.utf8;
    if (c.valid)
      EXPECT_EQ(result, c.utf16) << c.utf8;
    else
      EXPECT_EQ(result, u"untouched") << c.utf8;
  }
}

TEST(Streams, ProcessWideStreamsMadeOnceUnderConcurrentFirstUse) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates and each thread writes only
  // its own slot. That needs no lock, and the slots are read after the joins.
  std::vector<OutputStream *> seen(16, nullptr);
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] {
      // Eight threads ask for each stream, so several may race to be the first user; all of them
      // must get the same object.
      seen[i] = (i % 2) ? &nullOutput() : &standardError();
      if (i % 2)
        *seen[i] << "discarded " << i;
    });
  for (auto &thread : threads)
    thread.join();
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], (i % 2) ? &nullOutput() : &standardError());
}
