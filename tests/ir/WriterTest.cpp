// The IR text writer: the module header, function headers, blocks with their
// predecessor comments, calls and returns, name quoting and numbering of
// unnamed values.
#include "ir/AsmWriter.h"
#include "ir/Attributes.h"
#include "ir/Block.h"
#include "ir/Constants.h"
#include "ir/Context.h"
#include "ir/Function.h"
#include "ir/GlobalVariable.h"
#include "ir/InstrBuilder.h"
#include "ir/Instruction.h"
#include "ir/Module.h"
#include "ir/Type.h"
#include "ir/ValueName.h"
#include "support/OutputStream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace vexa;

namespace {

// Collects what writeName sends to the stream. The inner scope destroys the stream before text is
// returned, so the result can't depend on output the stream still holds.
std::string nameText(char prefix, std::string_view name) {
  std::string text;
  {
    StringOutputStream os(text);
    writeName(os, prefix, name);
  }
  return text;
}

// Same scoping as nameText, but for whatever callable takes an OutputStream. The tests use it for
// single instructions, operands and values, where no ready-made text function is called.
template <class Write> std::string textOf(Write write) {
  std::string text;
  {
    StringOutputStream os(text);
    write(os);
  }
  return text;
}

// The rows together show the rule: letters, digits, dot, dash and underscore stay bare unless the
// name starts with a digit. Any other byte in the table forces quotes. Inside them a backslash is
// doubled, while quotes, control bytes and bytes from 0x7f up become a backslash and two uppercase
// hex digits. A space or dollar sign needs the quotes but no escape.
TEST(WriterNames, QuotingAndEscapes) {
  struct Case {
    // A view rather than a C string, because the last row holds a zero byte: its explicit length
    // of 5 covers n, u, l, the zero and x. A plain literal would end at the zero.
    std::string_view name;
    const char *expected;
  } cases[] = {
      {"plain", "%plain"},
      {"with.dots-and_under9", "%with.dots-and_under9"},
      {"x1", "%x1"},
      {"1x", "%\"1x\""},
      {"9", "%\"9\""},
      {"a b", "%\"a b\""},
      {"quote\"d", "%\"quote\\22d\""},
      {"back\\slash", "%\"back\\\\slash\""},
      {"tab\there", "%\"tab\\09here\""},
      {"del\x7f", "%\"del\\7F\""},
      {"utf\xc3\xa9", "%\"utf\\C3\\A9\""},
      {"dollar$", "%\"dollar$\""},
      {std::string_view("nul\0x", 5), "%\"nul\\00x\""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(nameText('%', c.name), c.expected) << c.name;
  // A zero prefix writes no sigil at all, which is the form used for labels. Quoting doesn't
  // depend on the prefix, so the label 2 is still quoted.
  EXPECT_EQ(nameText('@', "g"), "@g");
  EXPECT_EQ(nameText(0, "label"), "label");
  EXPECT_EQ(nameText(0, "2"), "\"2\"");
}

// Reads a written name back: the inverse of the quoting, or a mismatch
// marker when the text is not well formed.
std::string readNameBack(std::string_view text) {
  // Text without an opening quote is taken as the name itself. This is unambiguous because a name
  // that starts with a quote must be written in quoted form.
  if (text.empty() || text.front() != '"')
    return std::string(text);
  // The size check rejects a lone quote, which would otherwise count as both the opening and the
  // closing one.
  if (text.size() < 2 || text.back() != '"')
    return "<unterminated>";
  std::string result;
  // Gives -1 for anything but a digit or an uppercase A to F, so a writer that switched to
  // lowercase escapes would fail the round trip.
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  // Runs from just after the opening quote to just before the closing one; the bounds below keep
  // escapes from reaching into that closing quote.
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (c == '"')
      return "<bare quote>";
    if (c != '\\') {
      result += c;
      continue;
    }
    // The doubled backslash is tried before the hex form. The extra increment steps over the
    // second backslash, which would otherwise be read as the start of another escape.
    if (i + 2 < text.size() && text[i + 1] == '\\') {
      result += '\\';
      ++i;
      continue;
    }
    // Both hex digits must lie before the closing quote. For a quoted \22 the text has 5
    // characters and i is 1, so i + 3 is 4 and the escape just fits.
    if (i + 3 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0)
      return "<bad escape>";
    // For \22 this is 2 * 16 + 2 = 34, the double quote. Adding 2 to i then leaves it on the last
    // digit, and the loop increment moves past it.
    result += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
    i += 2;
  }
  return result;
}

TEST(WriterNames, RandomNamesReadBackUnchanged) {
  // The fixed seed makes each run test the same names, so a failure can be repeated.
  std::mt19937 random(20261231);
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 1 to 12. A name is never empty, so there is always a first written
    // character to look at below. The printable choice covers 0x20 to 0x7e, since 0x5f is 95
    // values, and the other covers all 256 byte values.
    std::string name(1 + random() % 12, '\0');
    // Mostly printable, sometimes anything.
    for (char &c : name)
      c = char(random() % 4 == 0 ? random() % 256 : 0x20 + random() % 0x5f);
    // The round trip alone would also pass if raw bytes were copied out, so the loop after it
    // checks separately that everything written is printable ASCII.
    std::string written = nameText(0, name);
    EXPECT_EQ(readNameBack(written), name) << written;
    bool quoted = written.front() == '"';
    // Skips the outer quotes when there are any, leaving just the name's own characters and
    // escapes.
    for (size_t i = quoted ? 1 : 0; i < written.size() - (quoted ? 1 : 0); ++i) {
      auto byte = static_cast<unsigned char>(written[i]);
      EXPECT_TRUE(byte >= 0x20 && byte <= 0x7e) << written;
    }
  }
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty module and
// fresh numbering. The context is declared first because the types, module and builder are made
// from it; it is therefore also destroyed last.
class WriterTest : public ::testing::Test {
protected:
  IrContext context;
  IntTy *i32 = context.int32Type();
  // The last argument of functionType says whether the function is variadic.
  FnTy *binary = functionType(i32, {i32, i32}, false);
  FnTy *voidNullary = functionType(context.voidType(), {}, false);
  IrModule module{"w", context};
  InstrBuilder builder{context};

  IrFunction *add(FnTy *type, std::string_view name,
                  Linkage linkage = Linkage::External) {
    return IrFunction::create(type, linkage, name, module);
  }
};

TEST_F(WriterTest, ModuleHeaderLines) {
  // A new module takes its source file name from its identifier. The layout and triple lines are
  // left out until they are set.
  EXPECT_EQ(moduleText(module), "; ModuleID = 'w'\nsource_filename = \"w\"\n");
  // The file name is escaped like a quoted name: the backslash is doubled and each quote becomes
  // \22.
  module.setSourceFileName("dir\\file \"x\".c");
  module.setDataLayout("e-m:w-p:64:64-i64:64-f80:128-n8:16:32:64-S128");
  module.setTargetTriple("x86_64-pc-windows-msvc");
  EXPECT_EQ(moduleText(module),
            "; ModuleID = 'w'\n"
            "source_filename = \"dir\\\\file \\22x\\22.c\"\n"
            "target datalayout = \"e-m:w-p:64:64-i64:64-f80:128-n8:16:32:64-S128\"\n"
            "target triple = \"x86_64-pc-windows-msvc\"\n");

  // An identifier with a line break is not written; an empty source file
  // name neither.
  IrModule odd("two\nlines", context);
  odd.setSourceFileName("");
  // Inline assembly is split at line breaks, one module asm line for each piece. With no header
  // lines written, the blank line before it comes first in the text.
  odd.setInlineAsm("nop\n.text");
  EXPECT_EQ(moduleText(odd),
            "\nmodule asm \"nop\"\nmodule asm \".text\"\n");
}

// Arguments, blocks and instructions without names share one counter, in the order they appear in
// the function. Argument 0 takes 0, the named argument takes nothing, the entry block takes 1, the
// first call 2, the second block 3 and its call 4.
TEST_F(WriterTest, UnnamedValuesAreNumbered) {
  IrFunction *callee = add(binary, "callee");
  IrFunction *f = add(binary, "f");
  assignName(*f->argument(1), "named");
  // The unnamed entry block uses up number 1 although no label is printed for it, which is why the
  // first call is %2.
  IrBlock *entry = IrBlock::create(context, "", f);
  IrBlock *second = IrBlock::create(context, "", f);
  IrBlock *third = IrBlock::create(context, "third", f);
  builder.positionAtEnd(*entry);
  IrValue *args[] = {f->argument(0), f->argument(1)};
  CallInstr *c = builder.createCall(binary, callee, args);
  builder.createRet(c);
  builder.positionAtEnd(*second);
  // Uses the result from another block, to show that numbers belong to the whole function and
  // don't restart in each block.
  IrValue *again[] = {c, c};
  builder.createCall(binary, callee, again);
  // The printed return type comes from the function type given to the call, not from the callee,
  // so this is a void call. It has no result and takes no number.
  builder.createCall(voidNullary, callee, {});
  builder.createRet(nullptr);
  builder.positionAtEnd(*third);
  builder.createRet(nullptr);

  // The predecessor comment starts after 50 characters: "3:" is 2 long and gets 48 spaces,
  // "third:" is 6 long and gets 44.
  std::string pad2(48, ' ');
  std::string pad6(44, ' ');
  EXPECT_EQ(functionText(*f),
            "define i32 @f(i32 %0, i32 %named) {\n"
            "  %2 = call i32 @callee(i32 %0, i32 %named)\n"
            "  ret i32 %2\n"
            "\n3:" + pad2 + "; No predecessors!\n"
            "  %4 = call i32 @callee(i32 %2, i32 %2)\n"
            "  call void @callee()\n"
            "  ret void\n"
            "\nthird:" + pad6 + "; No predecessors!\n"
            "  ret void\n"
            "}\n");
}

TEST_F(WriterTest, LongLabelStillGetsABlankBeforeTheComment) {
  IrFunction *f = add(voidNullary, "f");
  IrBlock::create(context, "entry", f);
  // With its colon this label is 61 characters long, already past the 50 where comments are
  // aligned, so the padding shrinks to a single space.
  std::string longName(60, 'b');
  IrBlock *block = IrBlock::create(context, longName, f);
  builder.positionAtEnd(*block);
  builder.createRet(nullptr);
  std::string text = functionText(*f);
  // Searches for the block anywhere in the text, while the rfind below with position 0 matches
  // only at the very start.
  EXPECT_NE(text.find("\n" + longName + ": ; No predecessors!\n  ret void\n"),
            std::string::npos)
      << text;
  // The entry block is written with its label and no comment, even when it
  // is empty.
  EXPECT_EQ(text.rfind("define void @f() {\nentry:\n\n", 0), 0u) << text;
}

// The writer must still give readable text for broken IR, since that is when a dump is needed. A
// value without a number gives a badref marker and keeps its type; a null operand has no type to
// print, so the marker stands alone.
TEST_F(WriterTest, BadReferencesAndNullOperands) {
  IrFunction *callee = add(binary, "callee");
  IrFunction *g = add(binary, "g");
  IrFunction *f = add(binary, "f");
  IrBlock *entry = IrBlock::create(context, "entry", f);
  builder.positionAtEnd(*entry);
  // Arguments of another function have no number in f.
  IrValue *foreign[] = {g->argument(0), g->argument(1)};
  CallInstr *call = builder.createCall(binary, callee, foreign);
  ReturnInstr *ret = builder.createRet(call);
  // Operands are cleared after the call and return are built, so the builder itself only sees real
  // values.
  call->setOperand(1, nullptr);
  // A return whose operand is null differs from one without an operand, which prints as ret void.
  ret->setOperand(0, nullptr);
  EXPECT_EQ(functionText(*f),
            "define i32 @f(i32 %0, i32 %1) {\n"
            "entry:\n"
            "  %2 = call i32 @callee(i32 <badref>, <null operand!>)\n"
            "  ret <null operand!>\n"
            "}\n");

  // A detached instruction has no number either.
  CallInstr *loose = CallInstr::create(binary, callee, {});
  EXPECT_EQ(textOf([&](OutputStream &os) { writeInstruction(os, *loose); }),
            "  <badref> = call i32 @callee()");
  // The instruction was never put into a block, so the test has to destroy it itself.
  IrInstruction::destroy(loose);
  EXPECT_EQ(textOf([&](OutputStream &os) { writeOperand(os, nullptr, true); }),
            "<null operand!>");
}

TEST_F(WriterTest, FunctionHeaders) {
  // The expected order is linkage, dso_local, visibility. In these rows dso_local is dropped for
  // internal linkage and for a hidden external function, but kept for a protected extern_weak one.
  struct Case {
    Linkage linkage;
    Visibility visibility;
    bool dsoLocal;
    const char *expected;
  } cases[] = {
      {Linkage::External, Visibility::Default, false, "declare i32 @h(i32, i32)\n"},
      {Linkage::External, Visibility::Default, true, "declare dso_local i32 @h(i32, i32)\n"},
      {Linkage::ExternalWeak, Visibility::Default, false, "declare extern_weak i32 @h(i32, i32)\n"},
      {Linkage::Internal, Visibility::Default, true, "declare internal i32 @h(i32, i32)\n"},
      {Linkage::External, Visibility::Hidden, true, "declare hidden i32 @h(i32, i32)\n"},
      {Linkage::ExternalWeak, Visibility::Protected, true,
       "declare extern_weak dso_local protected i32 @h(i32, i32)\n"},
  };
  for (const Case &c : cases) {
    IrFunction *h = add(binary, "h", c.linkage);
    setVisibility(*h, c.visibility);
    // Set only when asked for, so a false row shows the state left by creation and setVisibility.
    if (c.dsoLocal)
      setDsoLocal(*h, true);
    EXPECT_EQ(functionText(*h), c.expected);
    // Removes h before the next row creates its own function with the same name.
    h->eraseFromParent();
  }

  // The dots follow the fixed parameters after a comma, or stand alone when there are none.
  FnTy *variadic = functionType(i32, {i32}, true);
  FnTy *onlyDots = functionType(context.voidType(), {}, true);
  IrFunction *printer = add(variadic, "printf");
  EXPECT_EQ(functionText(*printer), "declare i32 @printf(i32, ...)\n");
  IrFunction *dots = add(onlyDots, "dots");
  EXPECT_EQ(functionText(*dots), "declare void @dots(...)\n");

  // A function outside a module, or in a non-zero program address space,
  // says its address space.
  IrFunction *detached = IrFunction::create(binary, Linkage::External,
                                            ProgramAddressSpace, "d", nullptr);
  EXPECT_EQ(functionText(*detached), "declare i32 @d(i32, i32) addrspace(0)\n");
  // No module owns this function, so it is destroyed by hand.
  IrFunction::destroy(detached);
  IrModule spaced("s", context);
  // P2 in the layout sets program address space 2. The create call below names no space and takes
  // it from the module.
  spaced.setDataLayout("P2");
  IrFunction *inSpace = IrFunction::create(binary, Linkage::External, "p", spaced);
  EXPECT_EQ(functionText(*inSpace), "declare i32 @p(i32, i32) addrspace(2)\n");

  // Quoted names and unnamed functions.
  IrFunction *quoted = add(binary, "has space");
  EXPECT_EQ(functionText(*quoted), "declare i32 @\"has space\"(i32, i32)\n");
}

// Return attributes go before the return type and parameter attributes after the parameter type,
// while function attributes move to numbered groups at the end of the module.
TEST_F(WriterTest, AttributesAndGroups) {
  IrFunction *callee = add(binary, "callee");
  AttributeList list;
  // add returns a new list, so its result has to be assigned back. NoUnwind is added before Cold,
  // yet the text lists cold first: the output doesn't follow the order of adding.
  list = list.add(context, AttributeList::FunctionIndex, AttrKind::NoUnwind);
  list = list.add(context, AttributeList::FunctionIndex, AttrKind::Cold);
  list = list.add(context, AttributeList::ReturnIndex, AttrKind::NoUndef);
  list = list.add(context, AttributeList::FirstArgIndex + 1, AttrKind::ZeroExt);
  callee->setAttributes(list);

  IrFunction *f = add(binary, "f");
  IrBlock *entry = IrBlock::create(context, "entry", f);
  builder.positionAtEnd(*entry);
  // Must come before createCall: calls made in this mode get strictfp, which puts the call in a
  // group of its own, #1. The call prints only its own attributes and doesn't repeat the callee's
  // noundef or zeroext.
  builder.setConstrainedFp(true);
  IrValue *args[] = {f->argument(0), f->argument(1)};
  CallInstr *call = builder.createCall(binary, callee, args, "r");
  builder.createRet(call);

  EXPECT_EQ(moduleText(module),
            "; ModuleID = 'w'\n"
            "source_filename = \"w\"\n"
            "\n"
            "; Function Attrs: cold nounwind\n"
            "declare noundef i32 @callee(i32, i32 zeroext) #0\n"
            "\n"
            "define i32 @f(i32 %0, i32 %1) {\n"
            "entry:\n"
            "  %r = call i32 @callee(i32 %0, i32 %1) #1\n"
            "  ret i32 %r\n"
            "}\n"
            "\n"
            "attributes #0 = { cold nounwind }\n"
            "attributes #1 = { strictfp }\n");
}

TEST_F(WriterTest, CallForms) {
  FnTy *variadic = functionType(i32, {i32}, true);
  IrFunction *printer = add(variadic, "printf");
  FnTy *floating = functionType(context.floatType(), {}, false);
  IrFunction *fp = add(floating, "fp");
  IrFunction *f = add(binary, "f");
  IrBlock *entry = IrBlock::create(context, "entry", f);
  builder.positionAtEnd(*entry);

  // Used both for the variadic printf, where two of the three go through the dots, and for a call
  // to f, which takes two. The writer prints the arguments as given without checking their count.
  IrValue *three[] = {f->argument(0), f->argument(1), f->argument(0)};
  // A variadic call spells out the whole function type, i32 (i32, ...), where other calls give
  // only the return type.
  builder.createCall(variadic, printer, three, "v");
  builder.createCall(floating, fp, {}, "plain");
  FastMathFlags some;
  // A partial set is written flag by flag, while the full set below shortens to the single word
  // fast.
  some.bits = FastMathFlags::NoNaNs | FastMathFlags::AllowContract;
  builder.setFastMathFlags(some);
  builder.createCall(floating, fp, {}, "some");
  FastMathFlags all;
  all.bits = FastMathFlags::All;
  builder.setFastMathFlags(all);
  builder.createCall(floating, fp, {}, "fast");
  // Fast-math flags are written for floating-point calls only.
  builder.createCall(binary, f, three, "int");

  IrValue *inputs[] = {f->argument(1)};
  OperandBundle bundles[] = {{BundleDeopt, inputs}, {BundleFunclet, {}}};
  IrValue *one[] = {f->argument(0)};
  // Built directly to pass operand bundles, then inserted at the builder's position under the name
  // b. A bundle without inputs still prints its tag and empty parentheses.
  CallInstr *tail = CallInstr::create(variadic, printer, one, bundles);
  tail->setTailCallKind(TailCallKind::Tail);
  builder.insert(tail, "b");
  CallInstr *must = builder.createCall(binary, f, {}, "m");
  // The tail call marker comes before the word call, whereas fast-math flags come after it.
  must->setTailCallKind(TailCallKind::MustTail);
  CallInstr *no = builder.createCall(binary, f, {}, "n");
  no->setTailCallKind(TailCallKind::NoTail);
  builder.createRet(nullptr);

  EXPECT_EQ(functionText(*f),
            "define i32 @f(i32 %0, i32 %1) {\n"
            "entry:\n"
            "  %v = call i32 (i32, ...) @printf(i32 %0, i32 %1, i32 %0)\n"
            "  %plain = call float @fp()\n"
            "  %some = call nnan contract float @fp()\n"
            "  %fast = call fast float @fp()\n"
            "  %int = call i32 @f(i32 %0, i32 %1, i32 %0)\n"
            "  %b = tail call i32 (i32, ...) @printf(i32 %0) [ \"deopt\"(i32 %1), \"funclet\"() ]\n"
            "  %m = musttail call i32 @f()\n"
            "  %n = notail call i32 @f()\n"
            "  ret void\n"
            "}\n");
}

// Unnamed variables and functions share one module-wide counter, variables first: the variable
// here becomes @0 and the function @1, in its declaration as well as in the call.
TEST_F(WriterTest, GlobalVariablesAndUnnamedGlobals) {
  IrConstantInt *five = IrConstantInt::get(i32, 5);
  // The value is passed as 64 bits with the signed flag, and prints as signed -3 rather than as a
  // large unsigned number.
  IrConstantInt *minus = IrConstantInt::get(i32, uint64_t(-3), true);
  // Constants of type i1 print as true or false, not as a number.
  IrConstantInt *yes = IrConstantInt::get(context.int1Type(), 1);
  IrGlobalVariable::create(module, i32, false, Linkage::External, five, "g");
  IrGlobalVariable::create(module, i32, true, Linkage::Internal, minus, "c");
  // Without an initializer this is a declaration, and only then is the external linkage spelled
  // out.
  IrGlobalVariable::create(module, i32, false, Linkage::External, nullptr, "d");
  // Turns on several optional parts at once to fix their order: thread-local mode, address space,
  // then externally_initialized.
  IrGlobalVariable::create(module, context.int1Type(), false, Linkage::External,
                           yes, "", nullptr, ThreadLocalMode::LocalDynamic, 3u,
                           true);
  IrFunction *unnamed = add(voidNullary, "");
  IrFunction *f = add(voidNullary, "f");
  IrBlock *entry = IrBlock::create(context, "entry", f);
  builder.positionAtEnd(*entry);
  builder.createCall(voidNullary, unnamed, {});
  builder.createRet(nullptr);

  EXPECT_EQ(moduleText(module),
            "; ModuleID = 'w'\n"
            "source_filename = \"w\"\n"
            "\n"
            "@g = global i32 5\n"
            "@c = internal constant i32 -3\n"
            "@d = external global i32\n"
            "@0 = thread_local(localdynamic) addrspace(3) externally_initialized global i1 true\n"
            "\n"
            "declare void @1()\n"
            "\n"
            "define void @f() {\n"
            "entry:\n"
            "  call void @1()\n"
            "  ret void\n"
            "}\n");
}

// Constant arrays and structures print their elements, global values among
// them by name or number; a packed structure, empty aggregates and an
// element emptied by the destruction of its global all have their forms.
TEST_F(WriterTest, ConstantAggregates) {
  IntTy *i8 = context.int8Type();
  PtrTy *i8p = pointerType(i8, 0);
  IrFunction *ctor = add(voidNullary, "ctor");
  IrFunction *unnamed = add(voidNullary, "");
  IrFunction *doomed = add(voidNullary, "doomed");
  // As a value a function has pointer type, void ()* here, which is the type the structure field
  // needs to hold it.
  PtrTy *fnPointer = static_cast<PtrTy *>(ctor->type());
  StructTy *entryType = literalStructType(context, {i32, fnPointer, i8p});
  IrConstant *first[] = {IrConstantInt::get(i32, 65535), ctor,
                         IrConstantNull::get(i8p)};
  IrConstant *second[] = {IrConstantInt::get(i32, 100), unnamed,
                          IrConstantNull::get(i8p)};
  // Each element prints its own type before its value, so the structure type shows up again in
  // front of every entry of the array.
  IrConstant *entries[] = {IrConstantAggregate::getStruct(entryType, first),
                           IrConstantAggregate::getStruct(entryType, second)};
  IrGlobalVariable::create(module, arrayType(entryType, 2), false, Linkage::Appending,
                           IrConstantAggregate::getArray(arrayType(entryType, 2), entries),
                           "vexa.global_ctors");

  // The last argument makes the structure packed, which adds angle brackets around the braces in
  // both the type and the value.
  StructTy *packed = literalStructType(context, {i8, i32}, true);
  IrConstant *packedFields[] = {IrConstantInt::get(i8, uint64_t(-1), true),
                                IrConstantInt::get(i32, 7)};
  IrGlobalVariable::create(module, packed, true, Linkage::Internal,
                           IrConstantAggregate::getStruct(packed, packedFields), "p");
  StructTy *empty = literalStructType(context, {});
  IrGlobalVariable::create(module, empty, true, Linkage::Internal,
                           IrConstantAggregate::getStruct(empty, {}), "e");
  IrGlobalVariable::create(module, arrayType(i32, 0), true, Linkage::Internal,
                           IrConstantAggregate::getArray(arrayType(i32, 0), {}), "a");
  ArrayTy *row = arrayType(i8, 2);
  IrConstant *cells[] = {IrConstantInt::get(i8, 1), IrConstantInt::get(i8, 2)};
  IrConstant *rows[] = {IrConstantAggregate::getArray(row, cells),
                        IrConstantAggregate::getArray(row, cells)};
  IrGlobalVariable::create(module, arrayType(row, 2), true, Linkage::Internal,
                           IrConstantAggregate::getArray(arrayType(row, 2), rows), "m");
  StructTy *holder = literalStructType(context, {fnPointer});
  IrConstant *held[] = {doomed};
  IrGlobalVariable::create(module, holder, false, Linkage::Internal,
                           IrConstantAggregate::getStruct(holder, held), "h");
  // Done while h still refers to the function. The field in the initializer is emptied rather than
  // left pointing at the erased function, and it prints as a null operand without a type.
  doomed->eraseFromParent();

  EXPECT_EQ(moduleText(module),
            "; ModuleID = 'w'\n"
            "source_filename = \"w\"\n"
            "\n"
            "@vexa.global_ctors = appending global [2 x { i32, void ()*, i8* }] "
            "[{ i32, void ()*, i8* } { i32 65535, void ()* @ctor, i8* null }, "
            "{ i32, void ()*, i8* } { i32 100, void ()* @0, i8* null }]\n"
            "@p = internal constant <{ i8, i32 }> <{ i8 -1, i32 7 }>\n"
            "@e = internal constant {} {}\n"
            "@a = internal constant [0 x i32] []\n"
            "@m = internal constant [2 x [2 x i8]] "
            "[[2 x i8] [i8 1, i8 2], [2 x i8] [i8 1, i8 2]]\n"
            "@h = internal global { void ()* } { <null operand!> }\n"
            "\n"
            "declare void @ctor()\n"
            "\n"
            "declare void @0()\n");
}

TEST_F(WriterTest, ComdatsAndNamedMetadata) {
  // This comdat has the same name as the function that uses it, so the function prints a bare
  // comdat. The variable's comdat has another name and must be given in parentheses.
  Comdat *own = module.getOrInsertComdat("f");
  Comdat *shared = module.getOrInsertComdat("shared group");
  // Only this one is changed; the other shows that any is the default selection.
  shared->setSelection(ComdatSelection::Largest);
  IrFunction *f = add(voidNullary, "f");
  f->setComdat(own);
  IrGlobalVariable *g = IrGlobalVariable::create(
      module, i32, false, Linkage::External, IrConstantInt::get(i32, 0), "g");
  g->setComdat(shared);
  module.getOrInsertNamedMetadata("empty");
  // Only the address is used, as an opaque node pointer, so nothing may read through it. It is
  // static because the module in the fixture outlives the test body.
  alignas(8) static char node;
  NamedMetadata *two = module.getOrInsertNamedMetadata("two");
  two->addOperand(reinterpret_cast<MetadataNode *>(&node));
  // Adding the same node again gives a second entry; operands are not merged.
  two->addOperand(reinterpret_cast<MetadataNode *>(&node));
  EXPECT_EQ(moduleText(module),
            "; ModuleID = 'w'\n"
            "source_filename = \"w\"\n"
            "\n"
            "$f = comdat any\n"
            "$\"shared group\" = comdat largest\n"
            "\n"
            "@g = global i32 0, comdat($\"shared group\")\n"
            "\n"
            "declare void @f() comdat\n"
            "\n"
            "!empty = !{}\n"
            "!two = !{<metadata>, <metadata>}\n");
}

// The structure is reached only through the return type of a function, so the writer has to look
// inside pointer and function types to list it. Having no body, it prints as opaque.
TEST_F(WriterTest, NamedStructuresAreListed) {
  StructTy *opaque = namedStructType(context, "opaque.thing");
  FnTy *type = functionType(pointerType(opaque, 0), {}, false);
  add(type, "make");
  EXPECT_EQ(moduleText(module),
            "; ModuleID = 'w'\n"
            "source_filename = \"w\"\n"
            "\n"
            "%opaque.thing = type opaque\n"
            "\n"
            "declare %opaque.thing* @make()\n");
}

// writeValue gives an instruction as its full indented line, and other values as a type followed
// by a reference. The unnamed argument still prints as %1, so its number is worked out from its
// function even when it is written alone.
TEST_F(WriterTest, ValuesForReports) {
  IrFunction *f = add(binary, "f");
  IrBlock *entry = IrBlock::create(context, "entry", f);
  builder.positionAtEnd(*entry);
  IrValue *args[] = {f->argument(0), f->argument(1)};
  CallInstr *call = builder.createCall(binary, f, args, "t");
  ReturnInstr *ret = builder.createRet(call);
  auto value = [](const IrValue &v) {
    return textOf([&](OutputStream &os) { writeValue(os, v); });
  };
  EXPECT_EQ(value(*call), "  %t = call i32 @f(i32 %0, i32 %1)");
  EXPECT_EQ(value(*ret), "  ret i32 %t");
  EXPECT_EQ(value(*entry), "label %entry");
  EXPECT_EQ(value(*f->argument(1)), "i32 %1");
  EXPECT_EQ(value(*f), "i32 (i32, i32)* @f");
  EXPECT_EQ(value(*IrConstantInt::get(i32, 7)), "i32 7");
}

} // namespace
