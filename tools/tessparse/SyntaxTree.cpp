#include "tools/tessparse/SyntaxTree.h"

namespace tessara {

// Takes a tree apart from the top, destroying nodes only once they are
// childless, so no destructor ever recurses. With N the current root and L
// its last child:
//  - a childless N is destroyed, and the tree is gone;
//  - a childless L is destroyed on the spot;
//  - when L is N's only child, N is destroyed and L becomes the root;
//  - otherwise the tree is rotated: L's first child takes L's place under N,
//    N takes that place under L, and L becomes the root.
// Each step destroys a node or moves one toward the first side where it will
// be destroyed, so the work is linear in the number of nodes, and the only
// memory used is a few local pointers.
void ExprNode::destroyTree(ExprPtr tree) {
  while (tree) {
    ExprPtr *last = tree->lastSlot();
    if (!last) {
      tree.reset();
      return;
    }
    if (!(*last)->lastSlot()) {
      last->reset();
      tree->dropLastSlot();
      continue;
    }
    bool onlyChild = tree->firstSlot() == last;
    ExprPtr child = std::move(*last);
    if (onlyChild) {
      tree->dropLastSlot();
      tree = std::move(child); // the old root is childless now
      continue;
    }
    ExprPtr *grandchild = child->firstSlot();
    *last = std::move(*grandchild);
    *grandchild = std::move(tree);
    tree = std::move(child);
  }
}

void ExprNode::dismantle(ExprNode &node) {
  while (ExprPtr *slot = node.lastSlot()) {
    ExprPtr child = std::move(*slot);
    node.dropLastSlot();
    destroyTree(std::move(child));
  }
}

BinaryNode::~BinaryNode() { dismantle(*this); }

ExprPtr *BinaryNode::firstSlot() { return left ? &left : right ? &right : nullptr; }

ExprPtr *BinaryNode::lastSlot() { return right ? &right : left ? &left : nullptr; }

CallNode::~CallNode() { dismantle(*this); }

ExprPtr *CallNode::firstSlot() {
  for (ExprPtr &argument : arguments)
    if (argument)
      return &argument;
  return nullptr;
}

ExprPtr *CallNode::lastSlot() {
  // Arguments that were moved out elsewhere leave empty slots behind.
  while (!arguments.empty() && !arguments.back())
    arguments.pop_back();
  return arguments.empty() ? nullptr : &arguments.back();
}

void CallNode::dropLastSlot() {
  if (!arguments.empty() && !arguments.back())
    arguments.pop_back();
}

} // namespace tessara
