// Tests that watch the heap: running out of memory while parsing gives a
// clear message and a failure status, and destroying trees of any shape and
// depth frees every node without allocating anything. This file is its own
// test binary because it replaces the global allocation functions.
#include "tools/tessparse/Lexer.h"
#include "tools/tessparse/Parser.h"
#include "tools/tessparse/SyntaxTree.h"
#include "tools/tessparse/TextSink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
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

ExprPtr leaf(int i) {
  if (i % 2)
    return std::make_unique<NumberNode>(i);
  return std::make_unique<VariableNode>("v");
}

ExprPtr call(std::vector<ExprPtr> arguments) {
  return std::make_unique<CallNode>("f", std::move(arguments));
}

ExprPtr binary(ExprPtr left, ExprPtr right) {
  return std::make_unique<BinaryNode>('+', std::move(left), std::move(right));
}

// Deep trees of every shape, built before the budget is armed.
std::vector<ExprPtr> deepTrees(int depth) {
  std::vector<ExprPtr> trees;
  ExprPtr left = leaf(0), right = leaf(1), calls = leaf(2), firstArgument = leaf(3), mixed = leaf(4);
  for (int i = 0; i < depth; ++i) {
    left = binary(std::move(left), leaf(i));
    right = binary(leaf(i), std::move(right));
    std::vector<ExprPtr> last;
    last.push_back(leaf(i));
    last.push_back(leaf(i + 1));
    last.push_back(std::move(calls));
    calls = call(std::move(last));
    std::vector<ExprPtr> first;
    first.push_back(std::move(firstArgument));
    first.push_back(leaf(i));
    firstArgument = call(std::move(first));
    if (i % 3 == 0) {
      std::vector<ExprPtr> only;
      only.push_back(std::move(mixed));
      mixed = call(std::move(only));
    } else {
      mixed = i % 3 == 1 ? binary(std::move(mixed), leaf(i)) : binary(leaf(i), std::move(mixed));
    }
  }
  trees.push_back(std::move(left));
  trees.push_back(std::move(right));
  trees.push_back(std::move(calls));
  trees.push_back(std::move(firstArgument));
  trees.push_back(std::move(mixed));
  return trees;
}

TEST(SyntaxTreeDestruction, DeepTreesNeedNoMemory) {
  std::size_t before = liveBytes;
  std::vector<ExprPtr> trees = deepTrees(300000);
  {
    // Any allocation now throws, which inside a destructor would end the
    // program.
    Budget budget(0);
    for (ExprPtr &tree : trees)
      tree.reset();
  }
  trees.clear();
  trees.shrink_to_fit();
  EXPECT_EQ(liveBytes, before);
}

// Random trees with random mixes of binary nodes, calls of any width
// (including none) and leaves.
ExprPtr randomTree(std::mt19937 &random, int budgetNodes, int &made) {
  ++made;
  unsigned kind = budgetNodes <= 1 ? 0 : random() % 3;
  if (kind == 0)
    return leaf(made);
  if (kind == 1) {
    int share = static_cast<int>(random() % static_cast<unsigned>(budgetNodes));
    ExprPtr left = randomTree(random, share, made);
    return binary(std::move(left), randomTree(random, budgetNodes - share, made));
  }
  std::vector<ExprPtr> arguments;
  int width = static_cast<int>(random() % 5);
  for (int i = 0; i < width; ++i)
    arguments.push_back(randomTree(random, budgetNodes / (width + 1), made));
  return call(std::move(arguments));
}

TEST(SyntaxTreeDestruction, EveryNodeOfRandomTreesIsFreed) {
  std::mt19937 random(99);
  for (int round = 0; round < 2000; ++round) {
    std::size_t before = liveBytes;
    int made = 0;
    ExprPtr tree = randomTree(random, 1 + static_cast<int>(random() % 60), made);
    {
      Budget budget(0);
      tree.reset();
    }
    ASSERT_EQ(liveBytes, before) << "round " << round << ", " << made << " nodes";
  }
}

TEST(SyntaxTreeDestruction, EmptiedSlotsAreSkipped) {
  // Children moved out elsewhere leave null slots behind.
  std::vector<ExprPtr> arguments;
  arguments.push_back(nullptr);
  arguments.push_back(binary(leaf(1), nullptr));
  arguments.push_back(nullptr);
  arguments.push_back(binary(nullptr, call({})));
  arguments.push_back(nullptr);
  ExprPtr tree = call(std::move(arguments));
  std::size_t treeBytes = liveBytes;
  {
    Budget budget(0);
    tree.reset();
  }
  EXPECT_LT(liveBytes, treeBytes);
  arguments.clear();
}

} // namespace
} // namespace tessara
