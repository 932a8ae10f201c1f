#include "tools/tessparse/SyntaxTree.h"

namespace tessara {

namespace {

// How many levels of a tree are destroyed by plain recursion before the rest
// is handed to the work list. Shallow trees, the common case, then cost no
// allocation, and the stack used stays small and fixed however deep the tree.
constexpr int recursionBudget = 64;
thread_local int destroyDepth = 0;

// Counts one level of recursive destruction while it is alive.
class DestroyLevel {
public:
  DestroyLevel() { ++destroyDepth; }
  ~DestroyLevel() { --destroyDepth; }
  DestroyLevel(const DestroyLevel &) = delete;
  DestroyLevel &operator=(const DestroyLevel &) = delete;
};

} // namespace

void ExprNode::dismantle(ExprNode &node) {
  std::vector<ExprPtr> pending;
  node.releaseChildren(pending);
  while (!pending.empty()) {
    ExprPtr child = std::move(pending.back());
    pending.pop_back();
    child->releaseChildren(pending);
    // `child` is childless now, so destroying it here does not recurse.
  }
}

BinaryNode::~BinaryNode() {
  if (destroyDepth < recursionBudget) {
    DestroyLevel level;
    left.reset();
    right.reset();
  } else {
    dismantle(*this);
  }
}

void BinaryNode::releaseChildren(std::vector<ExprPtr> &into) {
  if (left)
    into.push_back(std::move(left));
  if (right)
    into.push_back(std::move(right));
}

CallNode::~CallNode() {
  if (destroyDepth < recursionBudget) {
    DestroyLevel level;
    arguments.clear();
  } else {
    dismantle(*this);
  }
}

void CallNode::releaseChildren(std::vector<ExprPtr> &into) {
  for (ExprPtr &argument : arguments)
    if (argument)
      into.push_back(std::move(argument));
  arguments.clear();
}

} // namespace tessara
