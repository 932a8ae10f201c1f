// Tests that watch the heap: running out of memory while parsing gives a
// clear message and a failure status, releasing trees of any shape and
// depth allocates nothing, and memory stays flat from construct to
// construct. This file is its own
// test binary because it replaces the global allocation functions.
#include "tools/tessparse/Lexer.h"
#include "tools/tessparse/Parser.h"
#include "tools/tessparse/SyntaxTree.h"
#include "tools/tessparse/TextSink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {
// Bytes currently allocated. While armed, an allocation fails once it would
// take more than `budget` bytes in all.
std::size_t liveBytes = 0;
bool armed = false;
std::size_t budget = 0;
constexpr std::size_t headerSize = 16; // keeps the payload 16-byte aligned

void *allocate(std::size_t size) {
  if (armed) {
    if (size > budget)
      throw std::bad_alloc();
    budget -= size;
  }
  auto *block = static_cast<unsigned char *>(std::malloc(size + headerSize));
  if (!block)
    throw std::bad_alloc();
  *reinterpret_cast<std::size_t *>(block) = size;
  liveBytes += size;
  return block + headerSize;
}

void release(void *pointer) {
  if (!pointer)
    return;
  auto *block = static_cast<unsigned char *>(pointer) - headerSize;
  liveBytes -= *reinterpret_cast<std::size_t *>(block);
  std::free(block);
}

// Allocations fail while one of these is alive.
class Budget {
public:
  explicit Budget(std::size_t bytes) {
    budget = bytes;
    armed = true;
  }
  ~Budget() { armed = false; }
  Budget(const Budget &) = delete;
  Budget &operator=(const Budget &) = delete;
};
} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void operator delete(void *pointer) noexcept { release(pointer); }
void operator delete[](void *pointer) noexcept { release(pointer); }
void operator delete(void *pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void *pointer, std::size_t) noexcept { release(pointer); }

namespace tessara {
namespace {

std::string repeat(const std::string &piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += piece;
  return text;
}

TEST(OutOfMemory, EndsTheRunWithAMessage) {
  struct Case {
    const char *name;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"deep parentheses", std::string(1 << 20, '(')},
      {"deep calls", repeat("f(1, ", 1 << 18)},
      {"long chain", "1" + repeat("+x", 1 << 18)},
      {"deep right-leaning sums", repeat("1*(x+", 1 << 18)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource source(c.input);
    StringSink output;
    output.write(std::string(64, ' ')); // room for the message itself
    output.clear();
    std::size_t before = liveBytes;
    int status;
    {
      Budget budget(1 << 20);
      status = runProgram(source, output);
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output.text(), "ready> ready> Error: out of memory\n");
    // Everything parsed before memory ran out was freed again.
    EXPECT_EQ(liveBytes, before);
  }
}

TEST(OutOfMemory, EnoughMemoryParsesNormally) {
  const std::string input = std::string(1 << 10, '(') + "1" + std::string(1 << 10, ')');
  MemorySource source(input);
  StringSink output;
  output.write(std::string(64, ' '));
  output.clear();
  int status;
  {
    Budget budget(1 << 20);
    status = runProgram(source, output);
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output.text(), "ready> ready> Parsed a top-level expr\nready> ");
}

// Records the heap in use whenever a construct is confirmed, while its
// trees are still held.
class HeapSampler final : public TextSink {
public:
  void write(std::string_view text) override {
    if (text.rfind("Parsed", 0) == 0)
      samples.push_back(liveBytes);
  }
  std::vector<std::size_t> samples;
};

TEST(NodeArena, MemoryIsFlatFromOneConstructToTheNext) {
  // One construct of some megabytes, then many small ones: once the large
  // one is done, every later construct runs in the same memory, which is
  // what the very first small construct needed.
  const std::string small = "def f(x y) g(x, y*2) + 1\n";
  const std::string input = small + "1" + repeat("+x", 200000) + "\n" + repeat(small, 2000);
  MemorySource source(input);
  HeapSampler output;
  output.samples.reserve(4096);
  std::size_t before = liveBytes;
  EXPECT_EQ(runProgram(source, output), 0);
  ASSERT_EQ(output.samples.size(), 2002u);
  std::size_t first = output.samples[0];
  std::size_t large = output.samples[1];
  EXPECT_GT(large, first + (std::size_t{4} << 20)); // 200,000 operators held at once
  for (std::size_t i = 2; i < output.samples.size(); ++i)
    ASSERT_EQ(output.samples[i], first) << "construct " << i;
  EXPECT_EQ(liveBytes, before);
}

TEST(NodeArena, ReleasingDeepTreesAllocatesNothing) {
  // Trees of every shape, far deeper than the stack, built by the parser
  // and then released together: nothing runs per node, nothing is
  // allocated, and only the arena's first block stays.
  const std::size_t depth = 300000;
  const std::vector<std::string> inputs = {
      "1" + repeat("+x", depth),                          // left spine
      repeat("x*(", depth) + "1" + repeat(")", depth),    // right spine
      repeat("f(1, ", depth) + "y" + repeat(")", depth),  // calls, last argument deep
      repeat("g(", depth) + "y" + repeat(", 2)", depth),  // calls, first argument deep
      repeat("h((", depth) + "z" + repeat(")<2)", depth), // alternating kinds
  };
  std::string all;
  for (const std::string &input : inputs)
    all += input + ";\n";
  all += "a + b";
  MemorySource text(all);
  Lexer lexer(text);
  StringSink output;
  Parser parser(lexer, output);
  parser.advance();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    ASSERT_TRUE(parser.parseExpression()) << output.text();
    ASSERT_EQ(parser.currentToken(), ';');
    parser.advance();
  }
  std::size_t held = parser.arena().reservedBytes();
  EXPECT_GT(held, depth * inputs.size() * sizeof(BinaryNode));
  std::size_t beforeRelease = liveBytes;
  {
    Budget budget(0);
    parser.releaseTrees();
  }
  std::size_t kept = parser.arena().reservedBytes();
  EXPECT_LT(kept, held / 100);
  EXPECT_EQ(liveBytes, beforeRelease - (held - kept));
  // The arena goes on serving after the release.
  ExprNode *sum = parser.parseExpression();
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->kind, NodeKind::Binary);
}

} // namespace
} // namespace tessara
