// The Tessara syntax tree. Every node is owned by exactly one parent or by
// the caller holding it; destroying a node destroys its whole subtree.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tessara {

class ExprNode;
using ExprPtr = std::unique_ptr<ExprNode>;

// Base of all expression nodes.
//
// Trees can be far deeper than the stack: a chain such as 1+1+...+1 with a
// million terms is parsed by a loop but is a million levels deep. Nodes with
// children therefore never destroy them by recursion. Their destructors take
// the subtrees apart by rotations instead, which needs neither stack nor
// heap in proportion to the depth, so it cannot fail even when memory has
// run out.
class ExprNode {
public:
  ExprNode() = default;
  ExprNode(const ExprNode &) = delete;
  ExprNode &operator=(const ExprNode &) = delete;
  virtual ~ExprNode() = default;

protected:
  // Destroys everything below `node`, leaving it childless.
  static void dismantle(ExprNode &node);

private:
  static void destroyTree(ExprPtr tree);

  // The node's children as slots: the first and the last occupied one (the
  // same slot when there is one child), or null when there is none.
  virtual ExprPtr *firstSlot() { return nullptr; }
  virtual ExprPtr *lastSlot() { return nullptr; }
  // Forgets the last slot after its child was moved out.
  virtual void dropLastSlot() {}
};

class NumberNode final : public ExprNode {
public:
  explicit NumberNode(double value) : value(value) {}

  double value;
};

class VariableNode final : public ExprNode {
public:
  explicit VariableNode(std::string name) : name(std::move(name)) {}

  std::string name;
};

class BinaryNode final : public ExprNode {
public:
  BinaryNode(char op, ExprPtr left, ExprPtr right)
      : op(op), left(std::move(left)), right(std::move(right)) {}
  ~BinaryNode() override;

  char op; // the operator character
  ExprPtr left;
  ExprPtr right;

private:
  ExprPtr *firstSlot() override;
  ExprPtr *lastSlot() override;
};

class CallNode final : public ExprNode {
public:
  CallNode(std::string callee, std::vector<ExprPtr> arguments)
      : callee(std::move(callee)), arguments(std::move(arguments)) {}
  ~CallNode() override;

  std::string callee;
  std::vector<ExprPtr> arguments;

private:
  ExprPtr *firstSlot() override;
  ExprPtr *lastSlot() override;
  void dropLastSlot() override;
};

// A function's name and parameter names.
struct SignatureNode {
  std::string name;
  std::vector<std::string> parameterNames;
};

struct DefinitionNode {
  std::unique_ptr<SignatureNode> signature;
  ExprPtr body;
};

} // namespace tessara
