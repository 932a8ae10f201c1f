// Dominator trees: the algorithm on plain graphs (a table of shapes with
// their immediate dominators), the tree of a function's blocks, instruction
// dominance, and the "domtree" pass under the pass manager.
#include "ir/Dominators.h"

#include "ir/Block.h"
#include "ir/Context.h"
#include "ir/Function.h"
#include "ir/Instruction.h"
#include "ir/Module.h"
#include "ir/PassManager.h"
#include "ir/PassRegistry.h"
#include "ir/Type.h"
#include "support/OutputStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace vexa;
using dominators::Unreachable;

namespace {

// Tests dominance from the bare algorithm up to the pass that wraps it. The first tests hand
// successor lists to immediateDominators and compare the resulting array, in which U marks a node
// the root does not reach. The fixture tests build a real function, join its blocks with
// TestBranch, and then construct a DominatorTree and query it about blocks and instructions. The
// edges must be in place before the tree is constructed. The last test lets a PassManager build
// the trees and has TreeReader record what it was given.
constexpr uint32_t U = Unreachable;

TEST(ImmediateDominators, Shapes) {
  // Nodes are indices: successors[i] lists where node i leads, and idom[i] is its expected
  // immediate dominator. The root, node 0, is listed as its own.
  struct Case {
    const char *title;
    std::vector<std::vector<uint32_t>> successors;
    std::vector<uint32_t> idom;
  };
  // In the diamond, node 3 is reached through 1 and through 2, so neither dominates it and its
  // entry is 0, while node 4 can be entered only from 3 and gets 3. In the unreachable case the
  // edge from 2 to 1 must not count, or node 1 would lose its dominator 0.
  const Case cases[] = {
      {"single node", {{}}, {0}},
      {"chain", {{1}, {2}, {}}, {0, 0, 1}},
      {"diamond then tail", {{1, 2}, {3}, {3}, {4}, {}}, {0, 0, 0, 0, 3}},
      {"loop with exit", {{1}, {2}, {1, 3}, {}}, {0, 0, 1, 2}},
      {"unreachable nodes and their edges", {{1}, {}, {1}, {}}, {0, 0, U, U}},
      {"self loops", {{0, 1}, {1}}, {0, 0}},
      {"edge back to the root", {{1}, {0, 2}, {}}, {0, 0, 1}},
      {"successor out of range is no edge", {{7, 1}, {}}, {0, 0}},
      {"two-entry loop (irreducible)", {{1, 2}, {2}, {1}}, {0, 0, 0}},
      // A graph on which the first pass over it guesses wrong: everything
      // ends up dominated by the root only.
      {"irreducible, needs several rounds",
       {{1, 2}, {3}, {4, 5}, {4}, {3, 5}, {4}},
       {0, 0, 0, 0, 0, 0}},
      {"nested loops",
       {{1}, {2}, {3}, {2, 4}, {1, 5}, {}},
       {0, 0, 1, 2, 3, 4}},
      {"branches joining late",
       {{1, 4}, {2, 3}, {5}, {5}, {5}, {}},
       {0, 0, 1, 1, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.title);
    // Comparing whole vectors also checks the length: one entry per node, unreachable ones
    // included.
    EXPECT_EQ(dominators::immediateDominators(c.successors, 0), c.idom);
  }
}

TEST(ImmediateDominators, LongChainNeedsNoDeepRecursion) {
  // A walk that called itself once per node would need 200000 nested frames on this chain.
  const uint32_t count = 200000;
  std::vector<std::vector<uint32_t>> successors(count);
  // The bound leaves the last node without a successor, which ends the chain.
  for (uint32_t i = 0; i + 1 < count; ++i)
    successors[i].push_back(i + 1);
  std::vector<uint32_t> idom = dominators::immediateDominators(successors, 0);
  // Must stop the test on failure, because the next checks index into the result.
  ASSERT_EQ(idom.size(), count);
  EXPECT_EQ(idom[0], 0u);
  EXPECT_EQ(idom[count - 1], count - 2);
}

// With root 5 and two nodes there is no place to start, yet the result still has an entry for
// both. An empty graph gives an empty result, even though root 0 is out of range there too.
TEST(ImmediateDominators, RootOutOfRangeLeavesEverythingUnreachable) {
  std::vector<uint32_t> expected = {U, U};
  EXPECT_EQ(dominators::immediateDominators({{1}, {}}, 5), expected);
  EXPECT_TRUE(dominators::immediateDominators({}, 0).empty());
}

// A terminator that leads to the blocks given as its operands: the library
// builds only calls and returns, and the tree needs edges.
class TestBranch : public IrInstruction {
public:
  TestBranch(IrContext &context, uint32_t count)
      : IrInstruction(context.voidType(), Opcode::Br, count) {}

  // Puts the branch at the end of the block, so call it after the block's other instructions have
  // been added.
  static TestBranch *append(IrBlock &from, std::vector<IrBlock *> targets) {
    auto count = uint32_t(targets.size());
    // The first count goes to createFixed itself, the second to the constructor. Both must equal
    // the number of targets, since the loop below fills that many operands.
    auto *branch =
        IrUser::createFixed<TestBranch>(count, from.context(), count);
    for (uint32_t i = 0; i < count; ++i)
      branch->setOperand(i, targets[i]);
    branch->insertInto(from, nullptr);
    return branch;
  }
};

class DominatorTreeTest : public ::testing::Test {
protected:
  // Two functions of the same type: callee never gets a block and so stays a declaration, while
  // function is the one the tests fill.
  void SetUp() override {
    module = std::make_unique<IrModule>("test", context);
    i32 = context.int32Type();
    FnTy *type = functionType(i32, {}, false);
    callee = IrFunction::create(type, Linkage::External, "value", *module);
    function = IrFunction::create(type, Linkage::External, "f", *module);
  }

  // The tests create the entry block first, because the tree takes its root from there.
  IrBlock *block(const char *name) {
    return IrBlock::create(context, name, function);
  }
  // Appends a call without arguments, which gives the dominance queries a named instruction to ask
  // about. A null position means the end of the block, so calls stand in the order they are made.
  CallInstr *call(IrBlock *in, const char *name) {
    auto *instruction =
        CallInstr::create(callee->functionType(), callee, {}, {}, name);
    instruction->insertInto(*in, nullptr);
    return instruction;
  }
  void ret(IrBlock *in) {
    ReturnInstr::create(context, nullptr)->insertInto(*in, nullptr);
  }

  // Declared before the module, which refers to it: members are destroyed in reverse order, so the
  // module goes first.
  IrContext context;
  std::unique_ptr<IrModule> module;
  IntTy *i32 = nullptr;
  IrFunction *callee = nullptr;
  IrFunction *function = nullptr;
};

TEST_F(DominatorTreeTest, BlocksOfADiamond) {
  IrBlock *entry = block("entry");
  IrBlock *left = block("left");
  IrBlock *right = block("right");
  IrBlock *join = block("join");
  IrBlock *dead = block("dead");
  TestBranch::append(*entry, {left, right});
  TestBranch::append(*left, {join});
  TestBranch::append(*right, {join});
  ret(join);
  // An edge from unreachable code changes nothing.
  TestBranch::append(*dead, {join});

  DominatorTree tree(*function);
  EXPECT_EQ(tree.root(), entry);
  // The tree answers null for the root, unlike the array form, where the root is its own
  // dominator. Unreachable blocks also give null, so isReachable is needed to tell the two apart.
  EXPECT_EQ(tree.immediateDominator(entry), nullptr);
  EXPECT_EQ(tree.immediateDominator(left), entry);
  EXPECT_EQ(tree.immediateDominator(join), entry);
  EXPECT_EQ(tree.immediateDominator(dead), nullptr);
  EXPECT_TRUE(tree.isReachable(join));
  EXPECT_FALSE(tree.isReachable(dead));

  // Asks whether a dominates b. A block dominates itself here; properlyDominates excludes that
  // case.
  struct Query {
    IrBlock *a;
    IrBlock *b;
    bool dominates;
  };
  const Query queries[] = {
      {entry, join, true},  {entry, entry, true}, {left, join, false},
      {left, left, true},   {join, left, false},  {right, left, false},
      // Everything dominates unreachable code; it dominates nothing.
      {join, dead, true},   {dead, join, false},  {dead, dead, true},
  };
  for (const Query &q : queries) {
    SCOPED_TRACE(std::string(nameOf(*q.a)) + " over " + std::string(nameOf(*q.b)));
    EXPECT_EQ(tree.dominates(q.a, q.b), q.dominates);
  }
  EXPECT_FALSE(tree.properlyDominates(entry, entry));
  EXPECT_TRUE(tree.properlyDominates(entry, left));

  std::string text;
  {
    // The inner scope ends the stream's life before the text is compared.
    StringOutputStream os(text);
    tree.print(os);
  }
  // The number is the depth in the tree, with two spaces of indent per level. The join block sits
  // beside left and right, not below them, and the unreachable block is not printed.
  EXPECT_EQ(text, "[0] %entry\n"
                  "  [1] %left\n"
                  "  [1] %right\n"
                  "  [1] %join\n");
}

TEST_F(DominatorTreeTest, InstructionsInOrderAndAcrossBlocks) {
  IrBlock *entry = block("entry");
  IrBlock *next = block("next");
  IrBlock *dead = block("dead");
  CallInstr *first = call(entry, "first");
  CallInstr *second = call(entry, "second");
  TestBranch::append(*entry, {next});
  CallInstr *later = call(next, "later");
  ret(next);
  CallInstr *unreachable = call(dead, "unreachable");
  ret(dead);

  DominatorTree tree(*function);
  EXPECT_TRUE(tree.dominates(first, second));
  EXPECT_FALSE(tree.dominates(second, first));
  // Unlike a block, an instruction does not dominate itself.
  EXPECT_FALSE(tree.dominates(first, first));
  // In different blocks the dominance of the blocks decides, and position inside them does not
  // matter.
  EXPECT_TRUE(tree.dominates(second, later));
  EXPECT_FALSE(tree.dominates(later, second));
  EXPECT_TRUE(tree.dominates(later, unreachable));
  EXPECT_FALSE(tree.dominates(unreachable, later));

  // Inserting in front invalidates the block's order numbers; the tree
  // renumbers before it compares.
  auto *front = CallInstr::create(callee->functionType(), callee, {}, {}, "front");
  // Done after the tree was built. No edge changes, so the tree still fits the function and only
  // the order within the block is new.
  front->insertBefore(*first);
  EXPECT_TRUE(tree.dominates(front, first));
  EXPECT_FALSE(tree.dominates(second, front));
}

TEST_F(DominatorTreeTest, ManyBlocks) {
  // Past a handful of blocks the tree finds blocks through a hash map; the
  // answers must be the same. A ladder: block i leads to i + 1 and, for
  // even i, also to i + 2, so odd blocks are skipped over and dominate
  // nothing but themselves.
  const int count = 24;
  std::vector<IrBlock *> blocks;
  for (int i = 0; i < count; ++i)
    blocks.push_back(block(("b" + std::to_string(i)).c_str()));
  IrBlock *dead = block("dead");
  std::vector<CallInstr *> values;
  // The call goes in before the branch so that the terminator stays last. With 24 blocks, b20
  // leads to b21 and b22, b22 leads to b23 alone because b24 does not exist, and b23 returns.
  for (int i = 0; i < count; ++i) {
    values.push_back(call(blocks[i], ("v" + std::to_string(i)).c_str()));
    if (i + 2 < count && i % 2 == 0)
      TestBranch::append(*blocks[i], {blocks[i + 1], blocks[i + 2]});
    else if (i + 1 < count)
      TestBranch::append(*blocks[i], {blocks[i + 1]});
    else
      ret(blocks[i]);
  }
  // Gives b5 a second predecessor, but an unreachable one, so its immediate dominator must remain
  // b4.
  TestBranch::append(*dead, {blocks[5]});

  DominatorTree tree(*function);
  for (int i = 1; i < count; ++i) {
    SCOPED_TRACE(i);
    // Even blocks are reached around the odd one before them.
    IrBlock *expected = i % 2 == 0 ? blocks[i - 2] : blocks[i - 1];
    // For i = 4 the predecessors are b3 and b2, and b2 also leads to b3, so b2 is expected. For i
    // = 5 the sole reachable predecessor is b4.
    EXPECT_EQ(tree.immediateDominator(blocks[i]), expected);
    EXPECT_EQ(tree.dominates(blocks[i - 1], blocks[i]), i % 2 == 1);
    EXPECT_TRUE(tree.dominates(blocks[0], blocks[i]));
    // Every block holds one call, so the values must give the same answers as their blocks.
    EXPECT_EQ(tree.dominates(values[i - 1], values[i]), i % 2 == 1);
  }
  EXPECT_FALSE(tree.isReachable(dead));
  EXPECT_TRUE(tree.dominates(blocks[7], dead));
  EXPECT_FALSE(tree.dominates(dead, blocks[5]));
  // The dominators of b23 run b22, b20 and on down through the even blocks, which includes b4. The
  // edge from b4 to b6 goes around b5.
  EXPECT_TRUE(tree.dominates(blocks[4], blocks[count - 1]));
  EXPECT_FALSE(tree.dominates(blocks[5], blocks[count - 1]));
}

TEST_F(DominatorTreeTest, OtherFunctionsAndDeclarations) {
  IrBlock *entry = block("entry");
  CallInstr *here = call(entry, "here");
  ret(entry);

  FnTy *type = functionType(i32, {}, false);
  IrFunction *other = IrFunction::create(type, Linkage::External, "g", *module);
  // Created directly, since the block helper adds to the fixture's own function.
  IrBlock *otherEntry = IrBlock::create(context, "entry", other);
  auto *there = CallInstr::create(type, callee, {}, {}, "there");
  there->insertInto(*otherEntry, nullptr);
  ReturnInstr::create(context, nullptr)->insertInto(*otherEntry, nullptr);

  DominatorTree tree(*function);
  // Blocks of another function are not treated like unreachable code, which everything dominates:
  // the answer is false in both directions.
  EXPECT_FALSE(tree.dominates(there, here));
  EXPECT_FALSE(tree.dominates(here, there));
  EXPECT_FALSE(tree.dominates(otherEntry, entry));
  EXPECT_EQ(tree.immediateDominator(otherEntry), nullptr);

  // A declaration has no blocks, so its tree has no root and reaches nothing.
  DominatorTree empty(*callee);
  EXPECT_EQ(empty.root(), nullptr);
  EXPECT_FALSE(empty.isReachable(entry));
}

// Reads the tree the "domtree" pass left for it.
class TreeReader : public FunctionPass {
public:
  // The address identifies the pass, not the value, so it needs a single definition outside the
  // class.
  static const char ID;
  TreeReader() : FunctionPass(&ID) {}
  // The requirement makes the manager run DominatorTreePass first, which is why the test adds only
  // this reader. Preserving everything fits a pass that just looks.
  void declareNeeds(AnalysisNeeds &needs) const override {
    needs.addRequired<DominatorTreePass>();
    needs.setPreservesAll();
  }
  bool runOnFunction(IrFunction &function) override {
    DominatorTree &tree = analysis<DominatorTreePass>().tree();
    // True only if the tree was built for this very function and starts at its entry block, which
    // would catch a tree left over from the function before.
    seen.push_back(tree.function() == &function && tree.root() ==
                                                       function.entryBlock());
    return false;
  }
  // Static, so the test can read the results without keeping a pointer to the pass.
  static std::vector<bool> seen;
};
const char TreeReader::ID = 0;
std::vector<bool> TreeReader::seen;

TEST_F(DominatorTreeTest, PassIsRegisteredAndScheduledAsAnalysis) {
  initializeDominatorTreePass(GlobalPassRegistry.get());
  // Repeated on purpose: a second registration must do no harm, and the lookups by argument and by
  // ID must still find one and the same record.
  initializeDominatorTreePass(GlobalPassRegistry.get());
  const PassRecord *record =
      GlobalPassRegistry->findPassRecordByArgument("domtree");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record, GlobalPassRegistry->findPassRecord(&DominatorTreePass::ID));
  EXPECT_EQ(record->passName(), "Dominator Tree Construction");
  EXPECT_TRUE(record->isCfgOnly());
  EXPECT_TRUE(record->isAnalysis());

  IrBlock *entry = block("entry");
  ret(entry);
  FnTy *type = functionType(i32, {}, false);
  IrFunction *second = IrFunction::create(type, Linkage::External, "g", *module);
  ret(IrBlock::create(context, "start", second));

  // The vector outlives a single run of the test, so old entries are dropped before the manager
  // starts.
  TreeReader::seen.clear();
  PassManager manager;
  manager.add(new TreeReader());
  // False means no pass reported a change, in line with the value runOnFunction returns.
  EXPECT_FALSE(manager.run(*module));
  // The module holds three functions but two results are expected, for f and g: the declaration is
  // not visited.
  EXPECT_EQ(TreeReader::seen, (std::vector<bool>{true, true}));
}

} // namespace
