// Dominator trees of functions, and the "domtree" pass that builds them.
//
// Block A dominates block B when every path from the entry to B passes
// through A. The tree is computed by the iterative data-flow method over the
// blocks in reverse post-order: each block's immediate dominator is the
// nearest common ancestor of its already processed predecessors, repeated
// until nothing changes. That is quadratic only on pathological graphs and
// needs no more than the successor lists, so it stays small and easy to
// trust. Queries then use the entry and exit numbers of a walk over the
// tree: A dominates B exactly when B's interval lies inside A's.
//
// Blocks not reachable from the entry are outside the tree. By convention
// every block dominates an unreachable one (code there never runs, so no
// use in it can see an undefined value), and an unreachable block dominates
// nothing reachable.
#pragma once

#include "ir/Pass.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vexa {

class IrBlock;
class IrFunction;
class IrInstruction;
class OutputStream;
class PassRegistry;
class UseLink;

namespace dominators {

inline constexpr uint32_t Unreachable = UINT32_MAX;

// The immediate dominator of each node of a graph given by its successor
// lists: the root's is the root itself, a node not reachable from the root
// gets Unreachable. Successor indices must be below the node count.
std::vector<uint32_t>
immediateDominators(const std::vector<std::vector<uint32_t>> &successors,
                    uint32_t root);

} // namespace dominators

class DominatorTree {
public:
  DominatorTree() = default;
  explicit DominatorTree(IrFunction &function) { recalculate(function); }

  // Builds the tree of a function with blocks; a declaration gives an
  // empty tree.
  void recalculate(IrFunction &function);
  void clear();

  IrFunction *function() const { return function_; }
  IrBlock *root() const { return blocks_.empty() ? nullptr : blocks_.front(); }
  bool isReachable(const IrBlock *block) const;
  // Null for the entry block, for unreachable blocks and for blocks of
  // another function.
  IrBlock *immediateDominator(const IrBlock *block) const;

  // Every block dominates itself.
  bool dominates(const IrBlock *a, const IrBlock *b) const;
  bool properlyDominates(const IrBlock *a, const IrBlock *b) const;
  // Whether the value `definition` computes is available at `user`: it
  // comes earlier in the same block, or its block properly dominates the
  // user's. An instruction does not dominate itself.
  bool dominates(const IrInstruction *definition,
                 const IrInstruction *user) const;

  // One line per reachable block in tree order, indented by depth:
  // "[depth] %name".
  void print(OutputStream &os) const;

private:
  struct Node {
    uint32_t idom = dominators::Unreachable;
    uint32_t entry = 0;
    uint32_t exit = 0;
  };
  // Up to this many blocks a scan finds a block's index faster than a hash
  // map, and nothing needs to be built for it.
  static constexpr std::size_t LinearSearchLimit = 8;

  uint32_t indexOf(const IrBlock *block) const;
  const Node *nodeOf(const IrBlock *block) const;
  static bool dominates(const Node *a, const Node *b);

  IrFunction *function_ = nullptr;
  std::vector<IrBlock *> blocks_;
  std::vector<Node> nodes_;
  std::unordered_map<const IrBlock *, uint32_t> index_;
};

// The "domtree" pass ("Dominator Tree Construction"): an analysis that
// builds the tree of each function for the passes after it.
class DominatorTreePass final : public FunctionPass {
public:
  static const char ID;
  DominatorTreePass();

  // Also without a registry record (after a shutdown the registry is made
  // anew and the record is not registered again).
  std::string_view name() const override {
    return "Dominator Tree Construction";
  }

  void declareNeeds(AnalysisNeeds &needs) const override {
    needs.setPreservesAll();
  }
  bool runOnFunction(IrFunction &function) override;
  void releaseMemory() override { tree_.clear(); }

  DominatorTree &tree() { return tree_; }

private:
  DominatorTree tree_;
};

FunctionPass *createDominatorTreePass();
// Registers "domtree" once per process, into the registry of the first
// call.
void initializeDominatorTreePass(PassRegistry &registry);

} // namespace vexa
