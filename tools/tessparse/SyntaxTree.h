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
// children destroy them recursively only for the first few levels; below
// that their destructors hand the subtree to dismantle(), which empties it
// from a work list, so every node there is destroyed after it has given up
// its own children.
class ExprNode {
public:
  ExprNode() = default;
  ExprNode(const ExprNode &) = delete;
  ExprNode &operator=(const ExprNode &) = delete;
  virtual ~ExprNode() = default;

protected:
  // Destroys everything below `node` without recursion, leaving it childless.
  static void dismantle(ExprNode &node);

private:
  // Moves this node's children to the end of `into`.
  virtual void releaseChildren(std::vector<ExprPtr> &into) = 0;
};

class NumberNode final : public ExprNode {
public:
  explicit NumberNode(double value) : value(value) {}

  double value;

private:
  void releaseChildren(std::vector<ExprPtr> &) override {}
};

class VariableNode final : public ExprNode {
public:
  explicit VariableNode(std::string name) : name(std::move(name)) {}

  std::string name;

private:
  void releaseChildren(std::vector<ExprPtr> &) override {}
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
  void releaseChildren(std::vector<ExprPtr> &into) override;
};

class CallNode final : public ExprNode {
public:
  CallNode(std::string callee, std::vector<ExprPtr> arguments)
      : callee(std::move(callee)), arguments(std::move(arguments)) {}
  ~CallNode() override;

  std::string callee;
  std::vector<ExprPtr> arguments;

private:
  void releaseChildren(std::vector<ExprPtr> &into) override;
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
