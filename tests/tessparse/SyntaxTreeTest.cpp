// The node arena: every node, name and list it hands out is aligned and
// keeps its contents while blocks fill up and new ones follow.
#include "tools/tessparse/SyntaxTree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tessara {
namespace {

template <class T> bool aligned(const T *pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer) % alignof(T) == 0;
}

TEST(NodeArena, MixedAllocationsStayAlignedAndIntact) {
  NodeArena arena;
  std::mt19937 random(3);
  for (int round = 0; round < 3; ++round) {
    struct Made {
      NumberNode *number;
      VariableNode *variable;
      std::span<ExprNode *const> list;
      std::size_t size;
      char fill;
    };
    std::vector<Made> made;
    // Odd text sizes between the nodes knock every later offset out of
    // alignment; now and then a text larger than the block in use, or than
    // the largest block the arena grows to, needs a block of its own.
    for (int i = 0; i < 20000; ++i) {
      std::size_t size = random() % 23;
      if (i % 1000 == 999)
        size = 100000 + random() % 300000;
      if (i % 7000 == 6999)
        size = (std::size_t{5} << 20) + random() % 1000;
      char fill = static_cast<char>('a' + i % 26);
      std::string_view copy = arena.copyText(std::string(size, fill));
      NumberNode *number = arena.make<NumberNode>(i);
      std::vector<ExprNode *> items(random() % 5, number);
      std::span<ExprNode *const> list = arena.copyArray(std::span<ExprNode *const>(items));
      VariableNode *variable = arena.make<VariableNode>(copy);
      ASSERT_TRUE(aligned(number) && aligned(variable) && aligned(list.data()));
      made.push_back({number, variable, list, size, fill});
    }
    for (std::size_t i = 0; i < made.size(); ++i) {
      ASSERT_EQ(made[i].number->value, static_cast<double>(i));
      std::string_view name = made[i].variable->name;
      ASSERT_EQ(name.size(), made[i].size);
      ASSERT_EQ(name.find_first_not_of(made[i].fill), std::string_view::npos) << i;
      for (ExprNode *item : made[i].list)
        ASSERT_EQ(item, made[i].number);
    }
    arena.release();
  }
}

TEST(NodeArena, EmptyTextsAndListsTakeNoSpace) {
  NodeArena arena;
  EXPECT_TRUE(arena.copyText("").empty());
  EXPECT_TRUE(arena.copyArray(std::span<const std::string_view>()).empty());
  EXPECT_EQ(arena.reservedBytes(), 0u);
}

} // namespace
} // namespace tessara
