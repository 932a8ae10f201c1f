/*
 * Works out which blocks of a function must run before which others, and answers queries about it.
 * recalculate turns the block list into a graph of indexes with the entry block at 0, has
 * immediateDominators solve it, and then numbers the resulting tree. Queries turn a block pointer
 * into an index through indexOf and read blocks_ and nodes_, which run in parallel. The tree keeps
 * raw block pointers and a snapshot of the edges, so recalculate has to run again once blocks are
 * added, removed or rewired.
 */
#include "ir/Dominators.h"

#include "ir/AsmWriter.h"
#include "ir/Block.h"
#include "ir/Function.h"
#include "ir/Instruction.h"
#include "ir/PassRegistry.h"
#include "support/OutputStream.h"

#include <memory>
#include <mutex>
#include <utility>

namespace vexa {

using dominators::Unreachable;

std::vector<uint32_t> dominators::immediateDominators(
    const std::vector<std::vector<uint32_t>> &successors, uint32_t root) {
  auto count = uint32_t(successors.size());
  // Unreachable does double duty: during the passes below it also means that no dominator has been
  // found yet. A root out of range leaves the whole result at this value.
  std::vector<uint32_t> idom(count, Unreachable);
  if (root >= count)
    return idom;

  // Post-order numbers by an explicit-stack walk (no recursion: a long
  // chain of blocks must not exhaust the stack).
  std::vector<uint32_t> postNumber(count, Unreachable);
  std::vector<uint32_t> postOrder;
  std::vector<bool> visited(count, false);
  std::vector<std::pair<uint32_t, uint32_t>> stack; // node, next successor
  stack.emplace_back(root, 0);
  visited[root] = true;
  while (!stack.empty()) {
    // Both names refer into the vector, so the emplace_back below may leave them dangling. That is
    // why `next` is advanced and the successor copied first, and neither name is used after the
    // push.
    auto &[node, next] = stack.back();
    if (next < successors[node].size()) {
      uint32_t successor = successors[node][next++];
      if (successor < count && !visited[successor]) {
        visited[successor] = true;
        stack.emplace_back(successor, 0);
      }
      continue;
    }
    // A node is numbered once its successors are exhausted. The root therefore gets the highest
    // number, and a dominator's number is above those of the other nodes it dominates.
    postNumber[node] = uint32_t(postOrder.size());
    postOrder.push_back(node);
    stack.pop_back();
  }

  // Edges that leave unreachable nodes are left out, so dead code cannot affect the dominators of
  // live nodes.
  std::vector<std::vector<uint32_t>> predecessors(count);
  for (uint32_t node = 0; node < count; ++node)
    if (visited[node])
      for (uint32_t successor : successors[node])
        if (successor < count)
          predecessors[successor].push_back(node);

  // Nearest common ancestor in the tree built so far: the side with the lower post-order number
  // climbs until both meet. With edges 0->1, 0->2, 1->3 and 2->3 the numbers are 3 for node 0, 1
  // for node 1, 2 for node 2 and 0 for node 3. For node 3, intersect(2, 1) first lifts 1 to 0,
  // then 2 to 0, and returns 0.
  auto intersect = [&](uint32_t a, uint32_t b) {
    while (a != b) {
      while (postNumber[a] < postNumber[b])
        a = idom[a];
      while (postNumber[b] < postNumber[a])
        b = idom[b];
    }
    return a;
  };

  // The root being its own dominator gives every climb in intersect an end. It also makes the root
  // count as processed when its successors are first visited.
  idom[root] = root;
  bool changed = true;
  while (changed) {
    changed = false;
    // Reverse post-order, the root (last in post-order) excluded.
    for (auto it = postOrder.rbegin() + 1; it != postOrder.rend(); ++it) {
      uint32_t node = *it;
      uint32_t chosen = Unreachable;
      for (uint32_t predecessor : predecessors[node]) {
        // In the first pass the source of a loop's back edge has no dominator yet; a later pass
        // takes it in. One usable predecessor remains even so: the node from which the walk first
        // reached this one comes earlier in this order.
        if (idom[predecessor] == Unreachable)
          continue;
        chosen = chosen == Unreachable ? predecessor
                                       : intersect(predecessor, chosen);
      }
      if (chosen != idom[node]) {
        idom[node] = chosen;
        changed = true;
      }
    }
  }
  return idom;
}

void DominatorTree::clear() {
  function_ = nullptr;
  blocks_.clear();
  nodes_.clear();
  index_.clear();
}

void DominatorTree::recalculate(IrFunction &function) {
  clear();
  function_ = &function;
  for (IrBlock &block : function.blocks())
    blocks_.push_back(&block);
  // indexOf chooses between scan and map by the same size test, so the two conditions must change
  // together.
  if (blocks_.size() > LinearSearchLimit)
    for (uint32_t i = 0; i < blocks_.size(); ++i)
      index_.emplace(blocks_[i], i);
  if (blocks_.empty())
    return;
  if (blocks_.size() == 1) {
    // The common case of a single block needs no graph: whatever its
    // terminator names, the entry dominates only itself.
    nodes_.assign(1, Node{0, 1, 2});
    return;
  }

  std::vector<std::vector<uint32_t>> successors(blocks_.size());
  for (uint32_t i = 0; i < blocks_.size(); ++i)
    for (IrBlock *successor : blocks_[i]->successors()) {
      // A branch into another function is the verifier's to report; it is
      // no edge of this graph.
      uint32_t index = indexOf(successor);
      if (index != Unreachable)
        successors[i].push_back(index);
    }

  std::vector<uint32_t> idom = dominators::immediateDominators(successors, 0);
  nodes_.assign(blocks_.size(), Node());
  std::vector<std::vector<uint32_t>> children(blocks_.size());
  for (uint32_t i = 0; i < blocks_.size(); ++i) {
    nodes_[i].idom = idom[i];
    // The entry is its own immediate dominator. Listed as its own child, it would keep the walk
    // below from ending.
    if (i != 0 && idom[i] != Unreachable)
      children[idom[i]].push_back(i);
  }

  // Entry and exit numbers of a walk over the tree.
  uint32_t clock = 1;
  std::vector<std::pair<uint32_t, uint32_t>> stack; // node, next child
  stack.emplace_back(0, 0);
  // The clock starts at 1, so unreachable blocks are left with 0 and 0. If the entry has three
  // leaf children, it gets 1 and 8, and they get 2 and 3, 4 and 5, 6 and 7.
  nodes_[0].entry = clock++;
  while (!stack.empty()) {
    auto &[node, next] = stack.back();
    if (next < children[node].size()) {
      uint32_t child = children[node][next++];
      nodes_[child].entry = clock++;
      stack.emplace_back(child, 0);
      continue;
    }
    nodes_[node].exit = clock++;
    stack.pop_back();
  }
}

uint32_t DominatorTree::indexOf(const IrBlock *block) const {
  if (blocks_.size() <= LinearSearchLimit) {
    for (uint32_t i = 0; i < blocks_.size(); ++i)
      if (blocks_[i] == block)
        return i;
    return Unreachable;
  }
  auto found = index_.find(block);
  return found == index_.end() ? Unreachable : found->second;
}

const DominatorTree::Node *DominatorTree::nodeOf(const IrBlock *block) const {
  uint32_t index = indexOf(block);
  return index == Unreachable ? nullptr : &nodes_[index];
}

bool DominatorTree::isReachable(const IrBlock *block) const {
  const Node *node = nodeOf(block);
  // The entry passes this test because its stored dominator is itself, not Unreachable.
  return node && node->idom != Unreachable;
}

IrBlock *DominatorTree::immediateDominator(const IrBlock *block) const {
  uint32_t index = indexOf(block);
  if (index == Unreachable || index == 0)
    return nullptr;
  uint32_t idom = nodes_[index].idom;
  return idom == Unreachable ? nullptr : blocks_[idom];
}

bool DominatorTree::dominates(const Node *a, const Node *b) {
  if (!a || !b)
    return false;
  // The order of these two tests matters: with both blocks unreachable the answer is true, in
  // either direction. They also keep the unset numbers of unreachable blocks out of the comparison
  // below.
  if (b->idom == Unreachable)
    return true;
  if (a->idom == Unreachable)
    return false;
  return a->entry <= b->entry && b->exit <= a->exit;
}

bool DominatorTree::dominates(const IrBlock *a, const IrBlock *b) const {
  return dominates(nodeOf(a), nodeOf(b));
}

bool DominatorTree::properlyDominates(const IrBlock *a, const IrBlock *b) const {
  return a != b && dominates(a, b);
}

bool DominatorTree::dominates(const IrInstruction *definition,
                              const IrInstruction *user) const {
  IrBlock *defBlock = definition->parent();
  IrBlock *useBlock = user->parent();
  const Node *defNode = defBlock ? nodeOf(defBlock) : nullptr;
  const Node *useNode = useBlock ? nodeOf(useBlock) : nullptr;
  if (!defNode || !useNode)
    return false;
  if (defBlock != useBlock)
    return dominates(defNode, useNode);
  // Inside an unreachable block the order of the two instructions is not looked at.
  if (useNode->idom == Unreachable)
    return true;
  // Order numbers are refreshed on demand, so this const query can write to the block.
  if (!defBlock->orderValid())
    defBlock->renumberInstructions();
  return definition->orderNumber() < user->orderNumber();
}

void DominatorTree::print(OutputStream &os) const {
  if (blocks_.empty())
    return;
  std::vector<std::vector<uint32_t>> children(blocks_.size());
  for (uint32_t i = 1; i < blocks_.size(); ++i)
    if (nodes_[i].idom != Unreachable)
      children[nodes_[i].idom].push_back(i);
  std::vector<std::pair<uint32_t, uint32_t>> stack; // node, depth
  stack.emplace_back(0, 0);
  while (!stack.empty()) {
    // Copied rather than bound by reference, because the entry is popped before it is used.
    auto [node, depth] = stack.back();
    stack.pop_back();
    os.indent(depth * 2) << "[" << depth << "] ";
    writeOperand(os, blocks_[node], false);
    os << "\n";
    // Pushed in reverse, so that the child with the lowest index is popped and printed first.
    for (auto it = children[node].rbegin(); it != children[node].rend(); ++it)
      stack.emplace_back(*it, depth + 1);
  }
}

// --- The "domtree" pass -------------------------------------------------------

const char DominatorTreePass::ID = 0;

DominatorTreePass::DominatorTreePass() : FunctionPass(&ID) {}

// The pass holds a single tree, so each run replaces the result for the previous function.
// Returning false reports that the function was not changed.
bool DominatorTreePass::runOnFunction(IrFunction &function) {
  tree_.recalculate(function);
  return false;
}

FunctionPass *createDominatorTreePass() { return new DominatorTreePass(); }

namespace {
Pass *constructDominatorTreePass() { return new DominatorTreePass(); }
} // namespace

void initializeDominatorTreePass(PassRegistry &registry) {
  static std::once_flag once;
  std::call_once(once, [&registry] {
    registry.registerPass(std::make_unique<PassRecord>(
        "Dominator Tree Construction", "domtree", &DominatorTreePass::ID,
        &constructDominatorTreePass, true, true));
  });
}

} // namespace vexa
