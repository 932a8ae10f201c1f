// Names of values: which table a name lives in, unique suffixes, the size
// limit of function-local names, renaming and what destruction leaves.
#include "ir/Context.h"
#include "ir/ContextStateInternal.h"
#include "ir/Function.h"
#include "ir/Module.h"
#include "ir/Options.h"
#include "ir/Type.h"
#include "ir/Value.h"
#include "ir/ValueName.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace vexa;

namespace {

// The operand count of 0 fixed here has to match the 0 that instruction() passes to createFixed
// for the slots.
struct TestInstruction : IrInstruction {
  TestInstruction(IrType *type) : IrInstruction(type, 13, 0) {}
};

// A function in a module with one block, and instructions put into it.
class NameTest : public ::testing::Test {
protected:
  IrContext context;
  IrModule module{"names", context};
  IrFunction *function = nullptr;
  std::unique_ptr<IrBlock> block;
  std::vector<TestInstruction *> instructions;

  void SetUp() override { function = newFunction(context.int32Type()); }
  // Works from the inside out: instructions go before the block that is their parent, the block
  // before its function, and the functions while module and context still exist. A test that
  // destroys a value itself has to take it out of the lists first, or it would be destroyed twice.
  void TearDown() override {
    for (TestInstruction *instruction : instructions)
      IrUser::destroy(instruction);
    block.reset();
    for (IrFunction *f : functions)
      IrFunction::destroy(f);
  }

  IrFunction *newFunction(IrType *parameter) {
    IrType *parameters[] = {parameter};
    FnTy *type = functionType(context.int32Type(), parameters, false);
    IrFunction *f = IrFunction::create(type, 0);
    functions.push_back(f);
    return f;
  }
  // In a module, the way module code enters a function.
  IrFunction *globalFunction(std::string_view name) {
    IrFunction *f = newFunction(context.int32Type());
    // The parent is set before the name, so assignName finds the module's table and settles a
    // clash at once. A function named without a parent keeps its text unchecked until
    // reinsertName.
    f->setParent(&module);
    assignName(*f, name);
    return f;
  }
  TestInstruction *instruction(std::string_view name) {
    if (!block)
      block = std::make_unique<IrBlock>(context, function);
    auto *i = IrUser::createFixed<TestInstruction>(0, context.int32Type());
    // Set before the name as well: through this block assignName reaches the function's table,
    // where clashes are resolved.
    i->setParent(block.get());
    instructions.push_back(i);
    assignName(*i, name);
    return i;
  }

  std::vector<IrFunction *> functions;
};

// A clash raises the table's counter and appends it, while a free name is taken as it stands. So
// t, t, t give t, t1 and t2 with the counter at 2, and the second r moves it to 3 and becomes r3.
TEST_F(NameTest, LocalCollisionsTakeTheTableCounter) {
  EXPECT_EQ(nameOf(*instruction("t")), "t");
  EXPECT_EQ(nameOf(*instruction("t")), "t1");
  EXPECT_EQ(nameOf(*instruction("t")), "t2");
  // The counter is shared by all names of the table.
  EXPECT_EQ(nameOf(*instruction("r")), "r");
  EXPECT_EQ(nameOf(*instruction("r")), "r3");
  EXPECT_EQ(function->nameTable()->lastUnique(), 3u);
  // A taken candidate is skipped.
  EXPECT_EQ(nameOf(*instruction("q5")), "q5");
  EXPECT_EQ(nameOf(*instruction("q")), "q");
  EXPECT_EQ(nameOf(*instruction("q")), "q4");
  // The counter stands at 4 after q4; 5 would give q5, which is taken, so it goes on to 6.
  EXPECT_EQ(nameOf(*instruction("q")), "q6");
  EXPECT_EQ(function->nameTable()->lookup("t1"), instructions[1]);
}

TEST_F(NameTest, GlobalCollisionsGetADot) {
  IrFunction *first = globalFunction("mul");
  IrFunction *second = globalFunction("mul");
  IrFunction *third = globalFunction("add");
  IrFunction *fourth = globalFunction("add");
  EXPECT_EQ(nameOf(*first), "mul");
  EXPECT_EQ(nameOf(*second), "mul.1");
  EXPECT_EQ(nameOf(*third), "add");
  // One counter serves the whole module table: the clash of mul used 1, so the first clash of add
  // gets 2.
  EXPECT_EQ(nameOf(*fourth), "add.2");
  EXPECT_EQ(module.nameTable().lookup("mul.1"), second);
}

// The form of the suffix follows the module's target: both nvptx triples give a bare number, while
// an empty or meaningless triple behaves like x86_64 and gives the dot.
TEST_F(NameTest, NvptxGlobalsGetNoDot) {
  struct Case {
    const char *triple;
    const char *expected;
  } cases[] = {
      {"nvptx64-nvidia-cuda", "mul1"},
      {"nvptx-nvidia-cuda", "mul1"},
      {"x86_64-pc-windows-msvc", "mul.1"},
      {"", "mul.1"},
      {"garbage", "mul.1"},
  };
  for (const Case &c : cases) {
    // A fresh module for each case starts its counter anew, so the number expected is 1 in each
    // row.
    IrModule m("m", context);
    m.setTargetTriple(c.triple);
    IrFunction *a = newFunction(context.int32Type());
    IrFunction *b = newFunction(context.int32Type());
    a->setParent(&m);
    b->setParent(&m);
    assignName(*a, "mul");
    assignName(*b, "mul");
    EXPECT_EQ(nameOf(*b), c.expected) << c.triple;
    // Names leave the module's table before the module goes.
    assignName(*a, "");
    assignName(*b, "");
    // Both functions live until TearDown but m ends with this iteration, so they must not keep it
    // as their parent.
    a->setParent(nullptr);
    b->setParent(nullptr);
  }
}

// Without a parent there is no table to check against, so two functions may both be called f until
// the second one enters the module.
TEST_F(NameTest, DetachedGlobalsTakeNameUnchangedAndDotOnReinsert) {
  IrFunction *inModule = globalFunction("f");
  IrFunction *detached = newFunction(context.int32Type());
  assignName(*detached, "f");
  EXPECT_EQ(nameOf(*detached), "f");
  // Entering the module resolves the clash; no size limit applies.
  detached->setParent(&module);
  module.nameTable().reinsertName(detached);
  EXPECT_EQ(nameOf(*detached), "f.1");
  EXPECT_EQ(module.nameTable().lookup("f"), inModule);
  EXPECT_EQ(module.nameTable().lookup("f.1"), detached);

  IrFunction *fresh = newFunction(context.int32Type());
  assignName(*fresh, "g");
  fresh->setParent(&module);
  module.nameTable().reinsertName(fresh);
  EXPECT_EQ(nameOf(*fresh), "g");
}

// The cut comes before the clash check and the suffix is added after it, so a name can end up
// longer than the limit: at 4, the second abcdefgh becomes abcd, clashes and turns into abcd1. A
// limit of 0 still leaves one character, giving a, x and a1.
TEST_F(NameTest, LocalNamesAreCutToTheLimit) {
  struct Case {
    unsigned limit;
    std::vector<std::string> names;
    std::vector<std::string> expected;
  } cases[] = {
      {4, {"abcdefgh", "abcdefgh", "ab"}, {"abcd", "abcd1", "ab"}},
      {0, {"abcdefgh", "xyz", "a"}, {"a", "x", "a1"}},
      {1, {"hello", "h"}, {"h", "h1"}},
      {8, {"abcdefgh", "abcdefghij"}, {"abcdefgh", "abcdefgh1"}},
  };
  for (const Case &c : cases) {
    // A function's table takes the limit when the function is created, so the option is changed
    // around newFunction alone and then put back to 1024 for the code that follows.
    ir::nonGlobalValueMaxNameSizeOption() = c.limit;
    IrFunction *f = newFunction(context.int8Type());
    ir::nonGlobalValueMaxNameSizeOption() = 1024u;
    ASSERT_EQ(f->nameTable()->maxNameSize(), int32_t(c.limit));
    IrBlock local(context, f);
    std::vector<TestInstruction *> made;
    for (size_t i = 0; i < c.names.size(); ++i) {
      auto *inst = IrUser::createFixed<TestInstruction>(0, context.int32Type());
      inst->setParent(&local);
      assignName(*inst, c.names[i]);
      EXPECT_EQ(nameOf(*inst), c.expected[i]) << "limit " << c.limit;
      made.push_back(inst);
    }
    for (TestInstruction *inst : made)
      IrUser::destroy(inst);
  }
}

// The limit of 2 is in force while the function and its 5000-byte name are made, yet the module's
// table ignores it; the suffix of the second function is even added on top.
TEST_F(NameTest, GlobalNamesAreNeverCut) {
  ir::nonGlobalValueMaxNameSizeOption() = 2u;
  std::string longName(5000, 'g');
  IrFunction *f = globalFunction(longName);
  ir::nonGlobalValueMaxNameSizeOption() = 1024u;
  EXPECT_EQ(nameOf(*f), longName);
  EXPECT_EQ(nameOf(*globalFunction(longName)), longName + ".1");
}

TEST_F(NameTest, DefaultLimitIs1024) {
  EXPECT_EQ(function->nameTable()->maxNameSize(), 1024);
  std::string name(2000, 'n');
  EXPECT_EQ(nameOf(*instruction(name)), std::string(1024, 'n'));
}

TEST_F(NameTest, EmptyNameRemovesAndRenamingFreesTheOldName) {
  TestInstruction *a = instruction("");
  EXPECT_FALSE(a->hasName());
  EXPECT_EQ(nameOf(*a), "");
  assignName(*a, "x");
  EXPECT_TRUE(a->hasName());
  assignName(*a, "x"); // same name: nothing changes, no suffix
  EXPECT_EQ(nameOf(*a), "x");
  assignName(*a, "y");
  EXPECT_EQ(nameOf(*a), "y");
  EXPECT_EQ(function->nameTable()->lookup("x"), nullptr);
  // Renaming a to y gave x back to the table, so the new instruction gets it without a suffix.
  EXPECT_EQ(nameOf(*instruction("x")), "x");
  assignName(*a, "");
  EXPECT_FALSE(a->hasName());
  EXPECT_EQ(function->nameTable()->lookup("y"), nullptr);
  // A name is recorded both in the function's table and in the context's valueNames, and removing
  // it has to clear both.
  EXPECT_EQ(context.state().valueNames.find(a), nullptr);
  // No assignment above met a clash; giving a its own name again did not count as one.
  EXPECT_EQ(function->nameTable()->lastUnique(), 0u);
}

TEST_F(NameTest, ValuesThatCannotBeNamed) {
  IrConstantInt *constant = IrConstantInt::get(context.int32Type(), 1);
  assignName(*constant, "c");
  EXPECT_FALSE(constant->hasName());
  EXPECT_EQ(nameOf(*constant), "");
  EXPECT_FALSE(canBeNamed(*constant));
  EXPECT_EQ(nameTableOf(*constant), nullptr);
}

// Argument, block and instruction share one table and one counter, so three values called x become
// x, x1 and x2.
TEST_F(NameTest, ArgumentsAndBlocksUseTheFunctionTable) {
  IrArgument argument(context.int32Type(), function, 0);
  IrBlock entry(context, function);
  assignName(argument, "x");
  assignName(entry, "x");
  EXPECT_EQ(nameOf(argument), "x");
  EXPECT_EQ(nameOf(entry), "x1");
  EXPECT_EQ(nameTableOf(entry), function->nameTable());
  EXPECT_EQ(nameOf(*instruction("x")), "x2");
  // Values without an owner keep their names unchecked.
  IrBlock loose(context);
  assignName(loose, "x");
  EXPECT_EQ(nameOf(loose), "x");
  EXPECT_EQ(nameTableOf(loose), nullptr);
  EXPECT_EQ(function->nameTable()->lookup("x"), &argument);
}

TEST_F(NameTest, DestroyingANamedValueRemovesItsEntry) {
  TestInstruction *doomed = instruction("gone");
  IrArgument *argument = new IrArgument(context.int32Type(), function, 0);
  assignName(*argument, "arg");
  NameTable *table = function->nameTable();
  EXPECT_EQ(table->size(), 2u);

  IrUser::destroy(doomed);
  instructions.erase(instructions.begin());
  delete argument;
  EXPECT_EQ(table->size(), 0u);
  EXPECT_EQ(table->lookup("gone"), nullptr);
  EXPECT_EQ(table->lookup("arg"), nullptr);
  EXPECT_EQ(context.state().valueNames.size(), 0u);
  // The names are free again, without a suffix.
  EXPECT_EQ(nameOf(*instruction("gone")), "gone");

  IrFunction *global = globalFunction("dies");
  functions.pop_back();
  IrFunction::destroy(global);
  EXPECT_EQ(module.nameTable().lookup("dies"), nullptr);
  EXPECT_EQ(nameOf(*globalFunction("dies")), "dies");
}

// Removal must not go by text alone: loose carries the same name without having entered the table,
// and destroying it has to leave the entry of owner in place.
TEST_F(NameTest, DestroyingADetachedValueLeavesTheOwnerOfTheName) {
  IrFunction *owner = globalFunction("same");
  // Same text, never entered into the table.
  IrFunction *loose = newFunction(context.int32Type());
  functions.pop_back();
  assignName(*loose, "same");
  IrFunction::destroy(loose);
  EXPECT_EQ(module.nameTable().lookup("same"), owner);
}

TEST_F(NameTest, ReservedPrefixMarksFunctions) {
  struct Case {
    const char *name;
    bool reserved;
  } cases[] = {{"vexa.memcpy.p0", true}, {"vexa.", true}, {"vexa", false},
               {"vex.a", false},         {"plain", false}, {"", false}};
  for (const Case &c : cases) {
    IrFunction *f = newFunction(context.int32Type());
    assignName(*f, "x");
    // The step from x to the tested name shows that the mark is worked out anew on renaming. The
    // prefix includes the dot: "vexa." alone counts, "vexa" does not.
    assignName(*f, c.name);
    EXPECT_EQ(f->hasReservedName(), c.reserved) << c.name;
    EXPECT_EQ(f->intrinsicNumber(), 0u);
  }
}

TEST_F(NameTest, FunctionShape) {
  EXPECT_EQ(function->valueKind(), ValueKind::Function);
  EXPECT_TRUE(function->hasHungOffOperands());
  EXPECT_EQ(function->operandCount(), 0u);
  EXPECT_TRUE(function->type()->isPointer());
  EXPECT_EQ(function->valueType(), function->functionType());
  // A function with a parameter starts with the bit set; one without parameters has nothing
  // pending and starts with it clear.
  EXPECT_EQ(function->kindData() & ArgumentsPendingBit, ArgumentsPendingBit);
  FnTy *noParameters = functionType(context.voidType(), {}, false);
  IrFunction *bare = IrFunction::create(noParameters, 0);
  EXPECT_EQ(bare->kindData() & ArgumentsPendingBit, 0);
  IrFunction::destroy(bare);
}

TEST_F(NameTest, NamesMayHoldAnyBytesButNul) {
  std::string odd = "with space\t\xc3\xa9\x01";
  EXPECT_EQ(nameOf(*instruction(odd)), odd);
  EXPECT_EQ(nameOf(*instruction(odd)), odd + "1");
}

TEST(DiscardedNames, OnlyGlobalsKeepTheirNames) {
  IrContext context;
  // Set before the function is created, which then gets no local name table. Names given to its
  // blocks and arguments are dropped, while the module's table goes on serving the function
  // itself.
  context.state().discardValueNames = true;
  IrModule module("m", context);
  FnTy *type = functionType(context.voidType(), {}, false);
  IrFunction *function = IrFunction::create(type, 0);
  EXPECT_EQ(function->nameTable(), nullptr);
  function->setParent(&module);
  assignName(*function, "kept");
  EXPECT_EQ(nameOf(*function), "kept");
  IrBlock block(context, function);
  assignName(block, "dropped");
  EXPECT_FALSE(block.hasName());
  IrArgument argument(context.int32Type(), function, 0);
  assignName(argument, "dropped");
  EXPECT_FALSE(argument.hasName());
  IrFunction::destroy(function);
  EXPECT_EQ(module.nameTable().size(), 0u);
}

TEST(NameTableDirect, UniquifyAndRemove) {
  IrContext context;
  IrBlock a(context);
  IrBlock b(context);
  NameTable table(-1);
  NameEntry *first = table.insertName("n", &a);
  NameEntry *second = table.insertName("n", &b);
  EXPECT_EQ(first->text(), "n");
  EXPECT_EQ(second->text(), "n1");
  EXPECT_EQ(second->value, &b);
  EXPECT_EQ(table.size(), 2u);
  // Takes the entry out of the table but does not free it; the test destroys it below.
  table.removeName(first);
  EXPECT_EQ(table.lookup("n"), nullptr);
  // The name n is free at this point, yet uniquifyName goes straight to a suffix: the counter
  // moves from 1 to 2 and gives n2.
  NameEntry *third = table.uniquifyName(&a, "n");
  EXPECT_EQ(third->text(), "n2");
  NameEntry::destroy(first);
  NameEntry::destroy(second);
  NameEntry::destroy(third);
}

} // namespace
