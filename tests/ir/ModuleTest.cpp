// Modules, functions, global variables and blocks: creation, naming, address
// spaces, lazy arguments, linkage bits, removal and destruction order.
#include "ir/Block.h"
#include "ir/Context.h"
#include "ir/ContextStateInternal.h"
#include "ir/DataLayout.h"
#include "ir/Function.h"
#include "ir/GlobalVariable.h"
#include "ir/Instruction.h"
#include "ir/Linkage.h"
#include "ir/Module.h"
#include "ir/Type.h"
#include "ir/ValueName.h"
#include "tests/support/DeathTests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vexa;

namespace {

// Builds modules, functions, variables and blocks in a context and checks how they are named,
// ordered, linked, moved and destroyed. The fixture holds the context and two function types, and
// its helpers turn a module's or function's list into names, so one comparison covers both
// membership and order. Most tests make their modules as locals, which therefore die before the
// fixture's context. The two tests about destruction put theirs on the heap to control that
// moment. Names go through a table for each module or function, so an expected suffix depends on
// what was created earlier in the same test.
class ModuleTest : public ::testing::Test {
protected:
  IrContext context;
  IntTy *i32 = context.int32Type();
  FnTy *binary = functionType(i32, {i32, i32}, false);
  FnTy *nullary = functionType(i32, {}, false);

  // Copies the names in list order. An unnamed function gives an empty string, so it still takes
  // its place in the result.
  std::vector<std::string> functionNames(const IrModule &module) {
    std::vector<std::string> names;
    for (const IrFunction &function : module.functions())
      names.emplace_back(nameOf(function));
    return names;
  }
  std::vector<std::string> blockNames(const IrFunction &function) {
    std::vector<std::string> names;
    for (const IrBlock &block : function.blocks())
      names.emplace_back(nameOf(block));
    return names;
  }
};

TEST_F(ModuleTest, CreationTexts) {
  struct Case {
    const char *name;
    const char *expected;
  } cases[] = {{nullptr, ""}, {"", ""}, {"demo", "demo"}, {"a b\n", "a b\n"}};
  for (const Case &c : cases) {
    // A string_view must not be built from a null pointer, so the null case passes a default one.
    IrModule module(c.name ? std::string_view(c.name) : std::string_view(),
                    context);
    EXPECT_EQ(module.identifier(), c.expected);
    EXPECT_EQ(module.sourceFileName(), c.expected);
    EXPECT_EQ(module.targetTriple(), "");
    EXPECT_EQ(module.dataLayout(), DataLayout());
    EXPECT_EQ(module.dataLayout().stringRepresentation(), "");
    EXPECT_TRUE(module.functions().empty());
    EXPECT_TRUE(module.globals().empty());
    EXPECT_EQ(module.nameTable().maxNameSize(), -1);
    EXPECT_EQ(&module.context(), &context);
    EXPECT_TRUE(context.hasModule(&module));
  }
  // Each round's module went out of scope with its round and has to have left the context's list.
  EXPECT_EQ(context.moduleCount(), 0u);
}

TEST_F(ModuleTest, LayoutFromTextAndCopy) {
  IrModule module("m", context);
  module.setDataLayout("e-P1-G2");
  EXPECT_EQ(module.dataLayout().programAddressSpace(), 1u);
  EXPECT_EQ(module.dataLayout().defaultGlobalsAddressSpace(), 2u);
  // A new layout replaces the old one as a whole: "E" names no program address space, so it drops
  // back to 0 and does not keep the 1 set above.
  module.setDataLayout(DataLayout("E"));
  EXPECT_TRUE(module.dataLayout().isBigEndian());
  EXPECT_EQ(module.dataLayout().programAddressSpace(), 0u);
  // A malformed text ends the process with the parser's message.
  vexa::test::useReexecutedDeathTests();
  // The statement runs in a child process, so the end of that process does not stop this test.
  EXPECT_DEATH(module.setDataLayout("p:0:64"),
               "VEXA ERROR: Invalid pointer size of 0 bytes");
}

TEST_F(ModuleTest, FunctionsAreAppendedAndNamedUniquely) {
  IrModule module("m", context);
  IrFunction *add = IrFunction::create(binary, Linkage::External, "add", module);
  IrFunction *mul = IrFunction::create(binary, Linkage::External, "mul", module);
  IrFunction *mul1 = IrFunction::create(binary, Linkage::External, "mul", module);
  IrFunction *unnamed = IrFunction::create(binary, Linkage::External, "", module);
  // A clash between functions is solved with a dot and a number. Empty names never clash and stay
  // empty.
  EXPECT_EQ(functionNames(module),
            (std::vector<std::string>{"add", "mul", "mul.1", ""}));
  EXPECT_EQ(module.getFunction("mul"), mul);
  EXPECT_EQ(module.getFunction("mul.1"), mul1);
  EXPECT_EQ(module.getFunction("nothing"), nullptr);
  EXPECT_EQ(add->parent(), &module);
  EXPECT_EQ(unnamed->parent(), &module);
  // The neighbour links follow creation order, because each function is appended.
  EXPECT_EQ(add->nextFunction(), mul);
  EXPECT_EQ(mul1->prevFunction(), mul);
  EXPECT_EQ(module.functions().size(), 4u);
  EXPECT_TRUE(add->isDeclaration());
  EXPECT_EQ(add->valueType(), binary);
  EXPECT_EQ(add->functionType(), binary);
  // A function's own type is a pointer to its function type; valueType() gives the function type
  // itself.
  EXPECT_EQ(add->type(), pointerType(binary, 0));

  // Erasing frees the name for a new function.
  mul->eraseFromParent();
  EXPECT_EQ(module.getFunction("mul"), nullptr);
  // The new function gets the freed name as it is, but goes to the end of the list. "mul.1" keeps
  // its suffix even though "mul" was free for a while.
  IrFunction *again = IrFunction::create(binary, Linkage::External, "mul", module);
  EXPECT_EQ(nameOf(*again), "mul");
  EXPECT_EQ(functionNames(module),
            (std::vector<std::string>{"add", "mul.1", "", "mul"}));
}

TEST_F(ModuleTest, FunctionAddressSpace) {
  IrFunction *detached = IrFunction::create(binary, Linkage::External,
                                            ProgramAddressSpace, "f", nullptr);
  // ProgramAddressSpace asks for the space in the module's layout. Without a module there is no
  // layout to ask, and the result is 0.
  EXPECT_EQ(detached->addressSpace(), 0u);
  EXPECT_EQ(detached->parent(), nullptr);
  EXPECT_EQ(nameOf(*detached), "f");
  // No module owns this function, so the test must destroy it.
  IrFunction::destroy(detached);

  IrModule module("m", context);
  // The layout has to be set before the function is created, since create reads the address space
  // from it and builds it into the function's pointer type.
  module.setDataLayout("P1");
  IrFunction *inModule = IrFunction::create(binary, Linkage::External, "g", module);
  EXPECT_EQ(inModule->addressSpace(), 1u);
  EXPECT_EQ(inModule->type(), pointerType(binary, 1));
  IrFunction *explicitSpace =
      IrFunction::create(binary, Linkage::External, 3, "h", &module);
  // A space given by number wins over the layout, which says 1.
  EXPECT_EQ(explicitSpace->addressSpace(), 3u);
}

TEST_F(ModuleTest, ArgumentsAreBuiltOnFirstRequest) {
  IrModule module("m", context);
  IrFunction *f = IrFunction::create(binary, Linkage::External, "f", module);
  // A function with parameters starts without its argument objects, and a bit in kindData records
  // that they are still owed.
  EXPECT_TRUE(f->argumentsPending());
  EXPECT_EQ(f->kindData() & ArgumentsPendingBit, ArgumentsPendingBit);
  EXPECT_EQ(f->argumentCount(), 2u);
  IrArgument *second = f->argument(1);
  // Asking for one argument builds them all, so the flag is cleared for the whole function.
  EXPECT_FALSE(f->argumentsPending());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->number(), 1u);
  EXPECT_EQ(second->parent(), f);
  EXPECT_EQ(second->type(), i32);
  EXPECT_FALSE(second->hasName());
  // The arguments lie next to each other in one array, in parameter order.
  EXPECT_EQ(f->argument(0) + 1, second);
  EXPECT_EQ(f->arguments().size(), 2u);
  // An index past the parameters is refused instead of reading past the
  // array.
  EXPECT_EQ(f->argument(2), nullptr);
  // The largest index is tried too, because a bounds check that added one to it would wrap round
  // to 0 and let it through.
  EXPECT_EQ(f->argument(~0u), nullptr);

  // Arguments name themselves in the function's table.
  assignName(*f->argument(0), "x");
  assignName(*f->argument(1), "x");
  // Names inside a function get the number without a dot, unlike "mul.1" among a module's
  // functions.
  EXPECT_EQ(nameOf(*f->argument(1)), "x1");
  EXPECT_EQ(f->nameTable()->lookup("x"), f->argument(0));

  IrFunction *none = IrFunction::create(nullary, Linkage::External, "n", module);
  // With no parameters there is nothing to build, so nothing is pending even before the first
  // request.
  EXPECT_FALSE(none->argumentsPending());
  EXPECT_EQ(none->argumentCount(), 0u);
  EXPECT_TRUE(none->arguments().empty());
  EXPECT_EQ(none->arguments().data(), nullptr);
  EXPECT_EQ(none->argument(0), nullptr);
}

TEST_F(ModuleTest, ReservedNamesAndIntrinsics) {
  IrModule module("m", context);
  // The prefix counts only with its dot: "vexa." alone is reserved, while "vexa" and "vexa_x" are
  // ordinary names.
  struct Case {
    const char *name;
    bool reserved;
  } cases[] = {
      {"vexa.nothing", true}, {"vexa.", true}, {"vexa", false},
      {"vexa_x", false},      {"mul", false},  {"", false},
  };
  for (const Case &c : cases) {
    IrFunction *f = IrFunction::create(binary, Linkage::External, c.name, module);
    EXPECT_EQ(f->hasReservedName(), c.reserved) << c.name;
    // A reserved prefix alone does not make an intrinsic; the number stays 0 for these names.
    EXPECT_EQ(f->intrinsicNumber(), 0u) << c.name;
    // Renaming recomputes the flag.
    assignName(*f, "plain");
    EXPECT_FALSE(f->hasReservedName()) << c.name;
    // Erasing frees "plain" for the next round, where the rename would otherwise meet a clash.
    f->eraseFromParent();
  }
}

TEST_F(ModuleTest, LinkageAndVisibilityBits) {
  IrModule module("m", context);
  // Local linkage makes a symbol dso-local, and so does hidden or protected visibility. The last
  // row is the exception: an extern_weak symbol stays non-local even when hidden.
  struct Case {
    Linkage linkage;
    Visibility visibility;
    Visibility expectedVisibility;
    bool dsoLocal;
  } cases[] = {
      {Linkage::External, Visibility::Default, Visibility::Default, false},
      {Linkage::Internal, Visibility::Default, Visibility::Default, true},
      {Linkage::Private, Visibility::Default, Visibility::Default, true},
      {Linkage::External, Visibility::Hidden, Visibility::Hidden, true},
      {Linkage::WeakOdr, Visibility::Protected, Visibility::Protected, true},
      {Linkage::ExternalWeak, Visibility::Hidden, Visibility::Hidden, false},
  };
  for (const Case &c : cases) {
    IrFunction *f = IrFunction::create(binary, c.linkage, "f", module);
    setVisibility(*f, c.visibility);
    EXPECT_EQ(linkageOf(*f), c.linkage);
    EXPECT_EQ(visibilityOf(*f), c.expectedVisibility);
    EXPECT_EQ(isDsoLocal(*f), c.dsoLocal) << linkageName(c.linkage);
    f->eraseFromParent();
  }

  // A local linkage set later resets a visibility.
  IrFunction *f = IrFunction::create(binary, Linkage::External, "f", module);
  setVisibility(*f, Visibility::Hidden);
  // A local symbol cannot keep a visibility, so Hidden goes back to Default, while the symbol
  // stays dso-local because of its new linkage.
  setLinkage(*f, Linkage::Internal);
  EXPECT_EQ(visibilityOf(*f), Visibility::Default);
  EXPECT_TRUE(isDsoLocal(*f));
  // The fields do not disturb one another.
  setThreadLocalMode(*f, ThreadLocalMode::LocalExec);
  setDllStorage(*f, DllStorageClass::Export);
  setUnnamedAddr(*f, UnnamedAddr::Local);
  EXPECT_EQ(linkageOf(*f), Linkage::Internal);
  EXPECT_EQ(threadLocalModeOf(*f), ThreadLocalMode::LocalExec);
  EXPECT_EQ(dllStorageOf(*f), DllStorageClass::Export);
  EXPECT_EQ(unnamedAddrOf(*f), UnnamedAddr::Local);
  // The linkage sits in the low four bits. Internal is number 7, matching its index in the name
  // list below.
  EXPECT_EQ(f->globalBits() & 0xf, 7u);
  EXPECT_EQ((f->globalBits() >> 10) & 7, 4u);
  EXPECT_TRUE(f->globalBits() & (1u << 14));

  // The index in this list is the linkage's number, so the loop fixes the order of the enum as
  // well as the texts: 0 is external and 10 is common.
  const char *names[] = {"external", "available_externally", "linkonce",
                         "linkonce_odr", "weak", "weak_odr", "appending",
                         "internal", "private", "extern_weak", "common"};
  for (unsigned i = 0; i < std::size(names); ++i)
    EXPECT_EQ(linkageName(Linkage(i)), names[i]);
}

TEST_F(ModuleTest, GlobalVariables) {
  IrModule module("m", context);
  // Globals created without an explicit address space take this one.
  module.setDataLayout("G1");
  IrConstantInt *five = IrConstantInt::get(i32, 5);
  IrGlobalVariable *declared = IrGlobalVariable::create(
      module, i32, false, Linkage::External, nullptr, "declared");
  EXPECT_EQ(declared->addressSpace(), 1u);
  // The operand count follows the initializer: none while the variable is only declared, one after
  // setInitializer, and none again after a null, which also unlinks the use on the constant.
  EXPECT_EQ(declared->operandCount(), 0u);
  EXPECT_TRUE(declared->isDeclaration());
  EXPECT_EQ(declared->initializer(), nullptr);
  declared->setInitializer(five);
  EXPECT_EQ(declared->operandCount(), 1u);
  EXPECT_EQ(declared->initializer(), five);
  EXPECT_EQ(five->useCount(), 1u);
  declared->setInitializer(nullptr);
  EXPECT_EQ(declared->operandCount(), 0u);
  EXPECT_FALSE(five->hasUses());
  // Put back so that the constant has two users once the next variable exists; the last check of
  // this test depends on it.
  declared->setInitializer(five);

  IrGlobalVariable *defined = IrGlobalVariable::create(
      module, i32, true, Linkage::Internal, five, "defined", nullptr,
      ThreadLocalMode::InitialExec, 4u, true);
  // The explicit 4 overrides the layout's 1.
  EXPECT_EQ(defined->addressSpace(), 4u);
  EXPECT_TRUE(defined->isConstant());
  EXPECT_TRUE(defined->isExternallyInitialized());
  // The creation call asks for no such thing; it follows from the internal linkage.
  EXPECT_TRUE(isDsoLocal(*defined));
  EXPECT_EQ(threadLocalModeOf(*defined), ThreadLocalMode::InitialExec);

  // Inserted in front of another global; clashing names get the suffix.
  IrGlobalVariable *front = IrGlobalVariable::create(
      module, i32, false, Linkage::External, nullptr, "defined", declared);
  EXPECT_EQ(nameOf(*front), "defined.1");
  std::vector<IrGlobalVariable *> order;
  for (IrGlobalVariable &variable : module.globals())
    order.push_back(&variable);
  EXPECT_EQ(order, (std::vector<IrGlobalVariable *>{front, declared, defined}));

  EXPECT_EQ(module.getGlobalVariable("declared"), declared);
  // A plain lookup passes over a variable with internal linkage, and the extra argument lets it be
  // found.
  EXPECT_EQ(module.getGlobalVariable("defined"), nullptr);
  EXPECT_EQ(module.getGlobalVariable("defined", true), defined);
  // The name exists but belongs to a variable, so the lookup by kind gives null and not a wrongly
  // typed pointer.
  EXPECT_EQ(module.getFunction("declared"), nullptr);

  defined->eraseFromParent();
  EXPECT_EQ(module.getGlobalVariable("defined", true), nullptr);
  EXPECT_EQ(module.globals().size(), 2u);
  // The erased variable dropped its use; the one left is that of "declared".
  EXPECT_EQ(five->useCount(), 1u);
}

TEST_F(ModuleTest, BlocksAppendAndInsertBefore) {
  IrModule module("m", context);
  IrFunction *f = IrFunction::create(binary, Linkage::External, "f", module);
  IrBlock *entry = IrBlock::create(context, "entry", f);
  IrBlock *exit = IrBlock::create(context, "exit", f);
  // The last argument names the block to go in front of; without it a block is appended.
  IrBlock *middle = IrBlock::create(context, "middle", f, exit);
  // The newcomer takes the suffix even though it is placed first, because position has no say in
  // who keeps a name.
  IrBlock *first = IrBlock::create(context, "entry", f, entry);
  EXPECT_EQ(blockNames(*f),
            (std::vector<std::string>{"entry1", "entry", "middle", "exit"}));
  // The entry block is whichever comes first in the list, not the one called "entry".
  EXPECT_EQ(f->entryBlock(), first);
  EXPECT_TRUE(first->isEntryBlock());
  EXPECT_FALSE(entry->isEntryBlock());
  EXPECT_EQ(middle->parent(), f);
  EXPECT_EQ(middle->type(), context.labelType());
  EXPECT_EQ(f->nameTable()->lookup("middle"), middle);
  // Owning a block is what turns a declaration into a definition.
  EXPECT_FALSE(f->isDeclaration());

  IrBlock *loose = IrBlock::create(context, "loose");
  EXPECT_EQ(loose->parent(), nullptr);
  EXPECT_EQ(nameOf(*loose), "loose");
  // A block made without a function has no owner to delete it.
  IrBlock::destroy(loose);

  middle->eraseFromParent();
  EXPECT_EQ(f->nameTable()->lookup("middle"), nullptr);
  EXPECT_EQ(blockNames(*f), (std::vector<std::string>{"entry1", "entry", "exit"}));
}

TEST_F(ModuleTest, MovingABlockMovesItsNames) {
  IrModule module("m", context);
  IrFunction *from = IrFunction::create(nullary, Linkage::External, "from", module);
  IrFunction *to = IrFunction::create(nullary, Linkage::External, "to", module);
  IrBlock *target = IrBlock::create(context, "b", to);
  IrBlock *block = IrBlock::create(context, "b", from);
  CallInstr *call = CallInstr::create(nullary, from, {});
  call->insertInto(*block, nullptr);
  assignName(*call, "v");
  // Blocks and instructions share one table for each function, so a block called "v" is enough to
  // clash with the call of that name.
  IrBlock *targetValue = IrBlock::create(context, "v", to);
  (void)targetValue;

  // Moving takes the names of the block and its instructions out of the old function's table and
  // enters them in the new one.
  block->moveTo(*to);
  EXPECT_EQ(block->parent(), to);
  EXPECT_EQ(from->nameTable()->lookup("b"), nullptr);
  EXPECT_EQ(from->nameTable()->lookup("v"), nullptr);
  // Both names clash in the new table and take its counter.
  EXPECT_EQ(nameOf(*block), "b1");
  // The counter belongs to the table, not to each name: "b" used 1, so "v" goes on with 2 although
  // no "v1" exists.
  EXPECT_EQ(nameOf(*call), "v2");
  EXPECT_EQ(to->nameTable()->lookup("b1"), block);
  EXPECT_EQ(to->nameTable()->lookup("v2"), call);
  EXPECT_EQ(to->nameTable()->lookup("b"), target);
  // Its only block is gone, so the function counts as a declaration again.
  EXPECT_TRUE(from->isDeclaration());
}

TEST_F(ModuleTest, DestructionWithReferencesBetweenElements) {
  // Made on the heap so that the test can look at the context after the module's end.
  auto *module = new IrModule("m", context);
  IrFunction *a = IrFunction::create(nullary, Linkage::External, "a", *module);
  IrFunction *b = IrFunction::create(nullary, Linkage::External, "b", *module);
  IrConstantInt *one = IrConstantInt::get(i32, 1);
  IrGlobalVariable::create(*module, i32, false, Linkage::External, one, "g");
  // a calls b and b calls a: neither can go first without dropping the
  // references.
  for (auto [caller, callee] : {std::pair{a, b}, std::pair{b, a}}) {
    IrBlock *entry = IrBlock::create(context, "entry", caller);
    CallInstr *call = CallInstr::create(nullary, callee, {}, {}, "c");
    call->insertInto(*entry, nullptr);
    // The return uses the call, so there are references inside each block as well as between the
    // functions.
    ReturnInstr::create(context, call)->insertInto(*entry, nullptr);
  }
  // The only user of a is the call in b.
  EXPECT_EQ(a->useCount(), 1u);
  EXPECT_EQ(one->useCount(), 1u);
  delete module;
  // The deleted module's pointer serves only as an address to look up and is not read through.
  EXPECT_FALSE(context.hasModule(module));
  // The constant outlives the module, so the variable's use must have been unlinked from it.
  EXPECT_FALSE(one->hasUses());
}

TEST_F(ModuleTest, ContextDestroysModulesLeftToIt) {
  // A context of its own, since the fixture's cannot be deleted in the middle of a test.
  auto *own = new IrContext();
  auto *module = new IrModule("left", *own);
  IrFunction *f = IrFunction::create(functionType(own->int32Type(), {}, false),
                                     Linkage::External, "f", *module);
  IrBlock *entry = IrBlock::create(*own, "entry", f);
  ReturnInstr::create(*own, nullptr)->insertInto(*entry, nullptr);
  EXPECT_EQ(own->moduleCount(), 1u);
  // The sanitizer builds see a leak or a use after free if the module is
  // not destroyed, or destroyed after the context's tables.
  delete own;
}

TEST_F(ModuleTest, ComdatsAndNamedMetadata) {
  IrModule module("m", context);
  EXPECT_EQ(module.getComdat("c"), nullptr);
  Comdat *c = module.getOrInsertComdat("c");
  // Asking again for the same name gives the same object, so pointers can be compared to tell
  // comdats apart.
  EXPECT_EQ(module.getOrInsertComdat("c"), c);
  EXPECT_EQ(module.getComdat("c"), c);
  EXPECT_EQ(c->name(), "c");
  EXPECT_EQ(c->selection(), ComdatSelection::Any);
  Comdat *d = module.getOrInsertComdat("d");
  ASSERT_EQ(module.comdats().size(), 2u);
  // Comdats are listed in the order they were first asked for.
  EXPECT_EQ(module.comdats()[1].get(), d);

  IrFunction *f = IrFunction::create(binary, Linkage::External, "f", module);
  EXPECT_EQ(f->comdat(), nullptr);
  f->setComdat(c);
  EXPECT_EQ(f->comdat(), c);

  // Only the address is used, as an operand to store, so no real node is needed.
  alignas(8) static char node;
  NamedMetadata *flags = module.getOrInsertNamedMetadata("vexa.module.flags");
  EXPECT_EQ(module.getOrInsertNamedMetadata("vexa.module.flags"), flags);
  flags->addOperand(reinterpret_cast<MetadataNode *>(&node));
  EXPECT_EQ(flags->operands().size(), 1u);
  NamedMetadata *other = module.getOrInsertNamedMetadata("other");
  module.eraseNamedMetadata(other);
  EXPECT_EQ(module.getNamedMetadata("other"), nullptr);
  // Erasing one entry must leave pointers to the others valid.
  EXPECT_EQ(module.getNamedMetadata("vexa.module.flags"), flags);
  EXPECT_EQ(module.namedMetadata().size(), 1u);
}

TEST_F(ModuleTest, DiscardedValueNames) {
  // Set before anything is created, because the functions, blocks and calls below are affected at
  // creation.
  context.state().discardValueNames = true;
  IrModule module("m", context);
  IrFunction *f = IrFunction::create(binary, Linkage::External, "kept", module);
  // The function gets no name table at all in this mode, so callers must expect null. Its own name
  // survives, being kept by the module.
  EXPECT_EQ(f->nameTable(), nullptr);
  EXPECT_EQ(nameOf(*f), "kept");
  IrBlock *block = IrBlock::create(context, "dropped", f);
  EXPECT_FALSE(block->hasName());
  CallInstr *call = CallInstr::create(binary, f, {}, {}, "dropped");
  call->insertInto(*block, nullptr);
  // The name is dropped for good: entering a named function's block does not bring it back.
  EXPECT_FALSE(call->hasName());
  context.state().discardValueNames = false;
}

} // namespace
