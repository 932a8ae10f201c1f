// The Tessara syntax tree.
//
// The trees of one construct live in a NodeArena: nodes are carved from
// large blocks, hold their names and argument lists in the same blocks, and
// are given up all at once when the construct is done. Nodes have no
// destructors to run, so freeing a tree costs nothing per node and cannot
// recurse, however deep the tree (a chain such as 1+1+...+1 with a million
// terms is a million levels deep).
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tessara {

enum class NodeKind : unsigned char { Number, Variable, Binary, Call };

// Base of all expression nodes; `kind` says which one it is.
class ExprNode {
public:
  ExprNode(const ExprNode &) = delete;
  ExprNode &operator=(const ExprNode &) = delete;

  const NodeKind kind;

protected:
  explicit ExprNode(NodeKind kind) : kind(kind) {}
  ~ExprNode() = default;
};

class NumberNode final : public ExprNode {
public:
  static constexpr NodeKind nodeKind = NodeKind::Number;
  explicit NumberNode(double value) : ExprNode(nodeKind), value(value) {}

  double value;
};

class VariableNode final : public ExprNode {
public:
  static constexpr NodeKind nodeKind = NodeKind::Variable;
  explicit VariableNode(std::string_view name) : ExprNode(nodeKind), name(name) {}

  std::string_view name;
};

class BinaryNode final : public ExprNode {
public:
  static constexpr NodeKind nodeKind = NodeKind::Binary;
  BinaryNode(char op, ExprNode *left, ExprNode *right)
      : ExprNode(nodeKind), op(op), left(left), right(right) {}

  char op; // the operator character
  ExprNode *left;
  ExprNode *right;
};

class CallNode final : public ExprNode {
public:
  static constexpr NodeKind nodeKind = NodeKind::Call;
  CallNode(std::string_view callee, std::span<ExprNode *const> arguments)
      : ExprNode(nodeKind), callee(callee), arguments(arguments) {}

  std::string_view callee;
  std::span<ExprNode *const> arguments; // possibly empty
};

// The node as a `Node`, or null when it is another kind.
template <class Node> const Node *nodeAs(const ExprNode &node) {
  return node.kind == Node::nodeKind ? static_cast<const Node *>(&node) : nullptr;
}

// A function's name and parameter names.
struct SignatureNode {
  std::string_view name;
  std::span<const std::string_view> parameterNames; // possibly empty
};

struct DefinitionNode {
  SignatureNode *signature;
  ExprNode *body;
};

// Bump allocation in blocks that double in size up to a limit. release()
// gives up every node at once and keeps only the first block, so memory
// stays flat from one construct to the next whatever the largest one took.
// Running out of memory throws std::bad_alloc and leaves the arena usable.
class NodeArena {
public:
  NodeArena() = default;
  NodeArena(const NodeArena &) = delete;
  NodeArena &operator=(const NodeArena &) = delete;
  ~NodeArena();

  template <class Node, class... Arguments> Node *make(Arguments &&...arguments) {
    static_assert(std::is_trivially_destructible_v<Node>, "arena nodes are never destroyed");
    return new (allocate(sizeof(Node), alignof(Node))) Node(std::forward<Arguments>(arguments)...);
  }

  std::string_view copyText(std::string_view text) {
    if (text.empty())
      return {};
    char *copy = static_cast<char *>(allocate(text.size(), 1));
    std::memcpy(copy, text.data(), text.size());
    return {copy, text.size()};
  }

  template <class T> std::span<const T> copyArray(std::span<const T> items) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (items.empty())
      return {};
    T *copy = static_cast<T *>(allocate(items.size_bytes(), alignof(T)));
    std::memcpy(copy, items.data(), items.size_bytes());
    return {copy, items.size()};
  }

  void release();

  // Bytes held in blocks, used or not.
  std::size_t reservedBytes() const { return reserved_; }

private:
  struct Block {
    Block *previous;
    std::size_t size; // including this header
  };
  static constexpr std::size_t firstBlockSize = std::size_t{1} << 16;
  static constexpr std::size_t largestGrowth = std::size_t{1} << 22;

  void *allocate(std::size_t size, std::size_t alignment) {
    std::size_t offset = (used_ + alignment - 1) & ~(alignment - 1);
    if (current_ && offset <= current_->size && size <= current_->size - offset) {
      used_ = offset + size;
      return reinterpret_cast<char *>(current_) + offset;
    }
    return allocateInNewBlock(size, alignment);
  }
  void *allocateInNewBlock(std::size_t size, std::size_t alignment);

  Block *current_ = nullptr; // the newest block; older ones follow `previous`
  std::size_t used_ = 0;     // bytes of the newest block in use, header included
  std::size_t reserved_ = 0;
};

} // namespace tessara
