// Copying a module into another context: the copy prints exactly like the
// original, shares nothing with the source context, and survives it.
#include "ir/AsmWriter.h"
#include "ir/Attributes.h"
#include "ir/Block.h"
#include "ir/CloneModule.h"
#include "ir/Constants.h"
#include "ir/Context.h"
#include "ir/Function.h"
#include "ir/GlobalVariable.h"
#include "ir/InstrBuilder.h"
#include "ir/Instruction.h"
#include "ir/Module.h"
#include "ir/Type.h"
#include "ir/ValueName.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace vexa;

namespace {

// A module that uses every construct the copy has to carry.
IrModule *buildRichModule(IrContext &context) {
  // The module is handed back as a plain pointer and is released together with its context; the
  // test does that by resetting the context, not by deleting the module.
  auto *module = new IrModule("rich", context);
  module->setSourceFileName("rich.src");
  module->setTargetTriple("x86_64-pc-windows-msvc");
  module->setDataLayout("e-m:w-p:64:64-i64:64-n8:16:32:64-S128");
  module->setInlineAsm(".globl marker");

  IntTy *i32 = context.int32Type();
  IrType *i8p = pointerType(context.int8Type());
  FnTy *binary = functionType(i32, {i32, i32}, false);
  FnTy *voidFn = functionType(context.voidType(), {}, false);

  // add gets no body and stays a declaration, so the copy has to carry both declarations and
  // definitions.
  IrFunction *add = IrFunction::create(binary, Linkage::External, "add", *module);
  IrFunction *helper = IrFunction::create(voidFn, Linkage::Internal, "helper", *module);
  IrFunction *ctor = IrFunction::create(voidFn, Linkage::External, "ctor", *module);
  setVisibility(*ctor, Visibility::Hidden);
  // The comdat must be inserted before getComdat can find it by name and change its selection.
  ctor->setComdat(module->getOrInsertComdat("ctor"));
  module->getComdat("ctor")->setSelection(ComdatSelection::Largest);
  // helper and ctor get the smallest possible body, a single block with a void return.
  for (IrFunction *body : {helper, ctor}) {
    IrBlock *entry = IrBlock::create(context, "entry", body);
    InstrBuilder b(context);
    b.positionAtEnd(*entry);
    b.createRet(nullptr);
  }

  // Attributes on the function, its return value and a parameter, with
  // enum, integer, string and type forms.
  IrFunction *mulAdd = IrFunction::create(functionType(i32, {i32, i32, i32}, false),
                                          Linkage::External, "mul_add", *module);
  // add returns a list instead of changing the one it is called on, so each result is assigned
  // back. Dropping an assignment would lose that attribute.
  AttributeList attributes =
      AttributeList().add(context, AttributeList::FunctionIndex, AttrKind::NoInline);
  AttributeStore &store = attributeStore(context);
  attributes = attributes.add(store, AttributeList::FunctionIndex,
                              getStringAttribute(context, "frame-pointer", "all"));
  // FirstArgIndex stands for parameter 0. The alignment goes to a, and the type attribute at
  // FirstArgIndex + 1 goes to b.
  attributes = attributes.add(store, AttributeList::FirstArgIndex,
                              getAttribute(context, AttrKind::Alignment, 8));
  attributes = attributes.add(store, AttributeList::FirstArgIndex + 1,
                              getTypeAttribute(context, AttrKind::ByVal, i32));
  mulAdd->setAttributes(attributes);
  assignName(*mulAdd->argument(0), "a");
  assignName(*mulAdd->argument(1), "b");
  // The third argument stays unnamed.

  IrBlock *entry = IrBlock::create(context, "entry", mulAdd);
  // Created second, so entry stays the function's first block, but filled first, so that its call
  // already exists when entry refers to it. The empty name makes the copy deal with an unnamed
  // block.
  IrBlock *later = IrBlock::create(context, "", mulAdd);
  InstrBuilder builder(context);
  builder.positionAtEnd(*later);
  IrValue *laterArgs[] = {mulAdd->argument(0), mulAdd->argument(2)};
  CallInstr *fromLater = builder.createCall(binary, add, laterArgs, "late");
  builder.createRet(fromLater);

  builder.positionAtEnd(*entry);
  // Uses a value of a block further on: copied through a fix-up.
  IrValue *forward[] = {fromLater, mulAdd->argument(1)};
  CallInstr *t = builder.createCall(binary, add, forward, "t");
  // The tail marker and the attributes belong to this one call, separate from those of the called
  // function.
  t->setTailCallKind(TailCallKind::Tail);
  t->setAttributes(AttributeList().add(context, AttributeList::FunctionIndex,
                                       AttrKind::NoUnwind));
  // One bundle has a tag registered by name in this context and one input. The other has a
  // predefined tag and no inputs, so the empty case is covered too.
  IrValue *bundleInputs[] = {IrConstantInt::get(i32, 5)};
  OperandBundle bundles[] = {{context.bundleTag("custom"), bundleInputs},
                             {BundleDeopt, {}}};
  IrValue *args[] = {t, mulAdd->argument(2)};
  // Made directly because the bundles have to be passed at creation. The builder then places it
  // and gives it its name, as createCall does for the others.
  CallInstr *r = CallInstr::create(binary, add, args, bundles);
  builder.insert(r, "r");
  builder.createCall(voidFn, helper, {});
  builder.createRet(r);

  // A thread-local global with an initializer. The one after it has a null initializer, which
  // makes it a declaration.
  IrGlobalVariable *counter = IrGlobalVariable::create(
      *module, i32, false, Linkage::Internal, IrConstantInt::get(i32, 42), "counter",
      nullptr, ThreadLocalMode::InitialExec);
  (void)counter;
  IrGlobalVariable::create(*module, context.int64Type(), true, Linkage::External,
                           nullptr, "imported");
  // The constructor table: { i32, void ()*, i8* } entries.
  StructTy *entryType =
      literalStructType(context, {i32, static_cast<PtrTy *>(ctor->type()), i8p});
  // The function is itself a constant and can stand in an initializer. A copy must replace it with
  // its own function of that name.
  IrConstant *fields[] = {IrConstantInt::get(i32, 65535), ctor,
                          IrConstantNull::get(static_cast<PtrTy *>(i8p))};
  IrConstant *entries[] = {IrConstantAggregate::getStruct(entryType, fields)};
  // The array length in the type must equal the number of entries given, here 1 in both places.
  IrGlobalVariable::create(*module, arrayType(entryType, 1), false, Linkage::Appending,
                           IrConstantAggregate::getArray(arrayType(entryType, 1), entries),
                           "vexa.global_ctors");
  // An opaque named structure used by a declaration.
  IrGlobalVariable::create(*module, namedStructType(context, "opaque.thing"), true,
                           Linkage::External, nullptr, "thing");
  return module;
}

TEST(CloneModule, CopyPrintsLikeTheOriginalAndOutlivesItsContext) {
  // Held by pointer so that the test can destroy it in the middle, while the copy is still in use.
  auto sourceContext = std::make_unique<IrContext>();
  IrModule *source = buildRichModule(*sourceContext);
  // Taken as a string before copying, so it remains for the last comparison after the source is
  // gone.
  std::string original = moduleText(*source);

  // Declared before copy, so it is destroyed after it; the copied module needs its context to the
  // end.
  IrContext destination;
  std::unique_ptr<IrModule> copy = cloneModule(*source, destination);
  EXPECT_EQ(&copy->context(), &destination);
  EXPECT_EQ(moduleText(*copy), original);
  EXPECT_EQ(copy->identifier(), "rich");
  EXPECT_EQ(copy->sourceFileName(), "rich.src");
  EXPECT_EQ(copy->inlineAsm(), ".globl marker");
  EXPECT_EQ(copy->dataLayout().stringRepresentation(),
            source->dataLayout().stringRepresentation());
  // ASSERT, since the next line reads through the pointer.
  ASSERT_NE(copy->getComdat("ctor"), nullptr);
  EXPECT_EQ(copy->getComdat("ctor")->selection(), ComdatSelection::Largest);

  // The constructor table refers to the copy's own function and types.
  IrGlobalVariable *table = copy->getGlobalVariable("vexa.global_ctors", true);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(linkageOf(*table), Linkage::Appending);
  auto *array = asConstantAggregate(table->initializer());
  ASSERT_NE(array, nullptr);
  auto *entry = asConstantAggregate(array->element(0));
  ASSERT_NE(entry, nullptr);
  // Compared by address: the table must point to the function in the copy, not to one with the
  // same name in the source.
  EXPECT_EQ(entry->element(1), copy->getFunction("ctor"));
  EXPECT_EQ(&entry->type()->context(), &destination);
  EXPECT_NE(asConstantNull(entry->element(2)), nullptr);

  // The bundle tag is the destination's number for the same name.
  IrFunction *mulAdd = copy->getFunction("mul_add");
  CallInstr *r = nullptr;
  // The call is looked up by name because the copy has new objects, and pointers from the source
  // say nothing about them.
  for (IrInstruction &instruction : mulAdd->entryBlock()->instructions())
    if (nameOf(instruction) == "r")
      r = asCall(&instruction);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->bundleCount(), 2u);
  // Tags are numbers given out by a context, so the expected value is asked from the destination
  // and not from the source.
  EXPECT_EQ(r->bundle(0).tag, destination.bundleTag("custom"));

  // Nothing of the copy depends on the source context.
  sourceContext.reset();
  // Printing visits types, constants, names and attributes again. A pointer left into the source
  // context would now lead to freed memory.
  EXPECT_EQ(moduleText(*copy), original);
}

TEST(CloneModule, EmptyModuleAndDeclarationsOnly) {
  IrContext from, to;
  // Both contexts are declared before the modules and the copy, so they outlive them when the test
  // ends.
  IrModule empty("empty", from);
  // The temporary copy lives until the end of the whole statement, long enough for its text to be
  // taken.
  EXPECT_EQ(moduleText(*cloneModule(empty, to)), moduleText(empty));

  IrModule declarations("decls", from);
  // The last argument makes the type take variable arguments, a property the copied function must
  // keep.
  FnTy *type = functionType(from.int32Type(), {from.int32Type()}, true);
  IrFunction::create(type, Linkage::ExternalWeak, "maybe", declarations);
  auto copy = cloneModule(declarations, to);
  EXPECT_EQ(moduleText(*copy), moduleText(declarations));
  EXPECT_TRUE(copy->getFunction("maybe")->isDeclaration());
  EXPECT_TRUE(copy->getFunction("maybe")->isVarArg());
}

} // namespace
