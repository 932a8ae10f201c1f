// The module verifier: the demo's module verifies clean; broken modules,
// one per rule, give their exact reports; the "verify" pass ends the process
// on a broken function or module.
#include "ir/Verifier.h"

#include "ir/Block.h"
#include "ir/Context.h"
#include "ir/Function.h"
#include "ir/GlobalVariable.h"
#include "ir/Instruction.h"
#include "ir/Linkage.h"
#include "ir/Module.h"
#include "ir/PassManager.h"
#include "ir/PassRegistry.h"
#include "ir/Type.h"
#include "ir/ValueName.h"
#include "support/OutputStream.h"
#include "vexa-c/Core.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace vexa;

namespace {

// A terminator leading to the blocks given as operands (the library builds
// no branches of its own).
class TestBranch : public IrInstruction {
public:
  TestBranch(IrContext &context, uint32_t count)
      : IrInstruction(context.voidType(), Opcode::Br, count) {}

  // The number of targets goes both to the allocation and to the constructor, and each target
  // fills one slot in the order given. A null position makes insertInto put the branch at the end
  // of the block, so other instructions have to be in place before.
  static TestBranch *append(IrBlock &from, std::vector<IrBlock *> targets) {
    auto count = uint32_t(targets.size());
    auto *branch = IrUser::createFixed<TestBranch>(count, from.context(), count);
    for (uint32_t i = 0; i < count; ++i)
      branch->setOperand(i, targets[i]);
    branch->insertInto(from, nullptr);
    return branch;
  }
};

// The pieces most broken modules are made of: `add` and `mul` declared as
// i32 (i32, i32), and helpers to build definitions.
class VerifierTest : public ::testing::Test {
public:
  // Public: the case tables build through a reference to the fixture.
  void SetUp() override {
    // Besides the framework's call before each test, BrokenModules calls this again for each case.
    // The assignment destroys the module before it with all that was built in it; the types belong
    // to the context, which stays.
    module = std::make_unique<IrModule>("test", context);
    i32 = context.int32Type();
    i64 = context.int64Type();
    binary = functionType(i32, {i32, i32}, false);
    // Neither function gets a block, so both are declarations that calls can name without a body
    // to verify.
    add = IrFunction::create(binary, Linkage::External, "add", *module);
    mul = IrFunction::create(binary, Linkage::External, "mul", *module);
  }

  // The entry block is left empty. The caller has to close it with a return or a branch, or the
  // missing terminator is what gets reported for the function.
  IrFunction *define(const char *name, FnTy *type,
                     Linkage linkage = Linkage::External) {
    IrFunction *function = IrFunction::create(type, linkage, name, *module);
    IrBlock::create(context, "entry", function);
    return function;
  }
  IrBlock *entry(IrFunction *function) { return function->entryBlock(); }
  // Appends the call at the end of the block, so the order of the helper calls is the order of the
  // instructions. Nothing here compares the arguments or the callee with the type, which lets the
  // cases build wrong calls.
  CallInstr *call(IrBlock *block, FnTy *type, IrValue *callee,
                  std::vector<IrValue *> arguments, const char *name = "") {
    auto *instruction = CallInstr::create(type, callee, arguments, {}, name);
    instruction->insertInto(*block, nullptr);
    return instruction;
  }
  // A null value builds a return without an operand, printed as "ret void".
  ReturnInstr *ret(IrBlock *block, IrValue *value) {
    ReturnInstr *instruction = ReturnInstr::create(context, value);
    instruction->insertInto(*block, nullptr);
    return instruction;
  }

  std::string reportOfModule() {
    std::string text;
    StringOutputStream os(text);
    // The result is true for a broken module, so it must go together with a report that is not
    // empty.
    bool broken = checkModule(*module, &os);
    // The stream may still hold text back, so it is flushed before the string is looked at.
    os.flush();
    EXPECT_EQ(broken, !text.empty());
    // Without a stream only the verdict is computed, and it is the same.
    EXPECT_EQ(checkModule(*module, nullptr), broken);
    return text;
  }

  IrContext context;
  // A second module for references across modules.
  std::unique_ptr<IrModule> other;
  // Declared after other and therefore destroyed before it: calls in this module may refer to
  // functions that live there.
  std::unique_ptr<IrModule> module;
  IntTy *i32 = nullptr;
  IntTy *i64 = nullptr;
  FnTy *binary = nullptr;
  IrFunction *add = nullptr;
  IrFunction *mul = nullptr;
};

TEST_F(VerifierTest, DemoModuleBuiltThroughTheCInterfaceVerifies) {
  // Hides the fixture's member of the same name: the demo has a context and a module of its own
  // and disposes of both.
  VexaContextRef context = VexaContextCreate();
  VexaModuleRef demo = VexaCreateModuleInContext("demo", context);
  VexaTypeRef int32 = VexaInt32TypeInContext(context);
  VexaTypeRef pair[] = {int32, int32};
  VexaTypeRef triple[] = {int32, int32, int32};
  VexaTypeRef binaryType = VexaFunctionType(int32, pair, 2, 0);
  VexaValueRef addFunction = VexaAddFunction(demo, "add", binaryType);
  VexaValueRef mulFunction = VexaAddFunction(demo, "mul", binaryType);
  VexaValueRef mulAdd =
      VexaAddFunction(demo, "mul_add", VexaFunctionType(int32, triple, 3, 0));
  VexaBasicBlockRef block = VexaAppendBlockInContext(context, mulAdd, "entry");
  VexaBuilderRef builder = VexaCreateBuilderInContext(context);
  VexaPositionBuilderAtEnd(builder, block);
  VexaValueRef first[] = {VexaGetParam(mulAdd, 0), VexaGetParam(mulAdd, 1)};
  // The body calls mul on parameters 0 and 1, then add on that result and parameter 2, so the
  // second call has an instruction as an operand and the dominance rule comes into play.
  VexaValueRef t = VexaBuildCall(builder, binaryType, mulFunction, first, 2, "t");
  VexaValueRef second[] = {t, VexaGetParam(mulAdd, 2)};
  VexaValueRef r = VexaBuildCall(builder, binaryType, addFunction, second, 2, "r");
  VexaBuildRet(builder, r);
  VexaDisposeBuilder(builder);

  // The C handles are the addresses of the objects, so they can be cast back to the classes.
  auto *built = reinterpret_cast<IrModule *>(demo);
  std::string text;
  StringOutputStream os(text);
  EXPECT_FALSE(checkModule(*built, &os));
  auto *function = reinterpret_cast<IrFunction *>(mulAdd);
  EXPECT_FALSE(checkFunction(*function, &os));
  os.flush();
  EXPECT_EQ(text, "");

  // The verify pass agrees and does not end the process.
  PassManager manager;
  // The argument asks for fatal errors, so a false alarm would end the test process here.
  manager.add(createVerifierPass(true));
  // False is not the verdict: the manager returns it for a broken module too, as
  // VerifyPassWithoutFatalErrorsOnlyRecords shows.
  EXPECT_FALSE(manager.run(*built));

  // The module goes first, as it was created in the context.
  VexaDisposeModule(demo);
  VexaContextDispose(context);
}

TEST_F(VerifierTest, BrokenModules) {
  // Each build function puts its violations into a fresh module of the fixture. The report is the
  // whole expected text, so an additional message or a changed order fails the case.
  struct Case {
    const char *title;
    std::function<void(VerifierTest &)> build;
    const char *report;
  };
  const Case cases[] = {
      {"block without terminator, nothing else reported for the function",
       [](VerifierTest &t) {
         IrFunction *f = t.define("f", t.binary);
         // A named void call would be a violation of its own.
         FnTy *voidType = functionType(t.context.voidType(), {}, false);
         IrFunction *sink =
             IrFunction::create(voidType, Linkage::External, "sink", *t.module);
         t.call(t.entry(f), voidType, sink, {}, "named");
       },
       "Basic Block in function 'f' does not have terminator!\n"
       "label %entry\n"},
      {"empty block after a good one",
       [](VerifierTest &t) {
         IrFunction *f = t.define("f", t.binary);
         t.ret(t.entry(f), f->argument(0));
         // The block has no name and prints as a number: the two arguments take %0 and %1 and the
         // named entry block takes none, which leaves %2.
         IrBlock::create(t.context, "", f);
       },
       "Basic Block in function 'f' does not have terminator!\n"
       "label %2\n"},
      {"call with too few arguments",
       [](VerifierTest &t) {
         IrFunction *f = t.define("f", t.binary);
         // One argument for two parameters. The call still has the type i32, so the return that
         // uses it breaks no rule.
         CallInstr *c = t.call(t.entry(f), t.binary, t.mul, {f->argument(0)}, "t");
         t.ret(t.entry(f), c);
       },
       "Incorrect number of arguments passed to called function!\n"
       "  %t = call i32 @mul(i32 %0)\n"},
      {"call with an argument of the wrong type",
       [](VerifierTest &t) {
         // The i64 parameter of f is handed to mul where an i32 belongs. The report gives the
         // argument, the type expected and the call, in this order.
         IrFunction *f = t.define("f", functionType(t.i32, {t.i64, t.i32}, false));
         CallInstr *c = t.call(t.entry(f), t.binary, t.mul,
                               {f->argument(0), f->argument(1)}, "t");
         t.ret(t.entry(f), c);
       },
       "Call parameter type does not match function signature!\n"
       "i64 %0\n"
       " i32\n"
       "  %t = call i32 @mul(i64 %0, i32 %1)\n"},
      {"vararg call with fewer arguments than parameters",
       [](VerifierTest &t) {
         FnTy *varType = functionType(t.i32, {t.i32, t.i32}, true);
         IrFunction *printer =
             IrFunction::create(varType, Linkage::External, "printer", *t.module);
         IrFunction *f = t.define("f", t.binary);
         // A vararg callee accepts more arguments than parameters but not fewer, and here one
         // stands for two. Such a call prints its full function type, not just the type it
         // returns.
         CallInstr *c = t.call(t.entry(f), varType, printer, {f->argument(0)}, "n");
         t.ret(t.entry(f), c);
       },
       "Called function requires more parameters than were provided!\n"
       "  %n = call i32 (i32, i32, ...) @printer(i32 %0)\n"},
      {"callee that is not a pointer",
       [](VerifierTest &t) {
         IrFunction *f = t.define("f", t.binary);
         // The i32 argument %1 stands where the callee goes. Number and types of the arguments
         // fit, so the callee alone is reported.
         CallInstr *c = t.call(t.entry(f), t.binary, f->argument(1),
                               {f->argument(0), f->argument(0)}, "t");
         t.ret(t.entry(f), c);
       },
       "Called function must be a pointer!\n"
       "  %t = call i32 %1(i32 %0, i32 %0)\n"},
      {"callee of another function type",
       [](VerifierTest &t) {
         FnTy *unary = functionType(t.i32, {t.i32}, false);
         IrFunction *f = t.define("f", unary);
         // The argument fits the type the call was built with; what differs is the type of mul
         // itself, which has two parameters.
         CallInstr *c = t.call(t.entry(f), unary, t.mul, {f->argument(0)}, "t");
         t.ret(t.entry(f), c);
       },
       "Called function is not the same type as the call!\n"
       "  %t = call i32 @mul(i32 %0)\n"},
      {"return of the wrong type",
       [](VerifierTest &t) {
         IrFunction *f = t.define("f", functionType(t.i32, {t.i64}, false));
         t.ret(t.entry(f), f->argument(0));
       },
       "Function return type does not match operand type of return inst!\n"
       "  ret i64 %0\n"
       " i32\n"},
      {"return without value from a function returning i32",
       [](VerifierTest &t) {
         IrFunction *f = t.define("f", t.binary);
         // A return without a value falls under the same rule and message as a value of the wrong
         // type.
         t.ret(t.entry(f), nullptr);
       },
       "Function return type does not match operand type of return inst!\n"
       "  ret void\n"
       " i32\n"},
      {"return of a value from a void function",
       [](VerifierTest &t) {
         IrFunction *f =
             t.define("f", functionType(t.context.voidType(), {t.i32}, false));
         t.ret(t.entry(f), f->argument(0));
       },
       "Found return instr that returns non-void in Function of void return "
       "type!\n"
       "  ret i32 %0\n"
       " void\n"},
      {"use before the definition in one block",
       [](VerifierTest &t) {
         IrFunction *f = t.define("f", t.binary);
         IrBlock *b = t.entry(f);
         CallInstr *early = t.call(b, t.binary, t.mul, {f->argument(0), f->argument(1)}, "early");
         CallInstr *late = t.call(b, t.binary, t.add, {f->argument(0), f->argument(1)}, "late");
         // The second call does not exist yet when the first is built, so the first starts with
         // valid operands and is redirected afterwards. The report gives the definition first and
         // then the use that comes too early.
         early->setOperand(1, late);
         t.ret(b, early);
       },
       "Instruction does not dominate all uses!\n"
       "  %late = call i32 @add(i32 %0, i32 %1)\n"
       "  %early = call i32 @mul(i32 %0, i32 %late)\n"},
      {"use of a value defined in unreachable code",
       [](VerifierTest &t) {
         IrFunction *f = t.define("f", t.binary);
         IrBlock *dead = IrBlock::create(t.context, "dead", f);
         CallInstr *value = t.call(dead, t.binary, t.add, {f->argument(0), f->argument(1)}, "value");
         // This use follows the definition in the same block and is not reported. The one in the
         // entry block is, since no path leads through dead to it.
         t.ret(dead, value);
         t.ret(t.entry(f), value);
       },
       "Instruction does not dominate all uses!\n"
       "  %value = call i32 @add(i32 %0, i32 %1)\n"
       "  ret i32 %value\n"},
      {"self reference",
       [](VerifierTest &t) {
         IrFunction *f = t.define("f", t.binary);
         CallInstr *c = t.call(t.entry(f), t.binary, t.mul, {f->argument(0), f->argument(1)}, "loop");
         // An instruction can name itself as an operand once it exists, hence the exchange after
         // creation. The report has one message for it and none about dominance.
         c->setOperand(0, c);
         t.ret(t.entry(f), c);
       },
       "Only PHI nodes may reference their own value!\n"
       "  %loop = call i32 @mul(i32 %loop, i32 %1)\n"},
      {"named call of a void function",
       [](VerifierTest &t) {
         FnTy *voidType = functionType(t.context.voidType(), {}, false);
         IrFunction *sink =
             IrFunction::create(voidType, Linkage::External, "sink", *t.module);
         // Returns void like sink, so that the name on the call is the one thing wrong.
         IrFunction *f = t.define("f", voidType);
         t.call(t.entry(f), voidType, sink, {}, "named");
         t.ret(t.entry(f), nullptr);
       },
       "Instruction has a name, but provides a void value!\n"
       "  %named = call void @sink()\n"},
      {"null operand",
       [](VerifierTest &t) {
         IrFunction *f = t.define("f", t.binary);
         CallInstr *c = t.call(t.entry(f), t.binary, t.mul, {f->argument(0), f->argument(1)}, "t");
         // Clears the second argument. The printer has to cope with the empty slot and marks it in
         // the text.
         c->setOperand(1, nullptr);
         t.ret(t.entry(f), c);
       },
       "Instruction has null operand!\n"
       "  %t = call i32 @mul(i32 %0, <null operand!>)\n"},
      {"terminator in the middle of a block",
       [](VerifierTest &t) {
         IrFunction *f = t.define("f", t.binary);
         // Two more instructions follow this return. The last of them is a return too, so the
         // block does end in a terminator and the early one alone is reported.
         t.ret(t.entry(f), f->argument(0));
         CallInstr *c = t.call(t.entry(f), t.binary, t.mul, {f->argument(0), f->argument(1)}, "t");
         t.ret(t.entry(f), c);
       },
       "Terminator found in the middle of a basic block!\n"
       "  ret i32 %0\n"},
      {"argument of another function",
       [](VerifierTest &t) {
         IrFunction *g = t.define("g", t.binary);
         t.ret(t.entry(g), g->argument(0));
         IrFunction *f = t.define("f", t.binary);
         // The first argument belongs to g, so it has no number while f is printed and shows as a
         // bad reference.
         CallInstr *c = t.call(t.entry(f), t.binary, t.mul, {g->argument(0), f->argument(1)}, "t");
         t.ret(t.entry(f), c);
       },
       "Referring to an argument in another function!\n"
       "  %t = call i32 @mul(i32 <badref>, i32 %1)\n"},
      {"entry block with a predecessor",
       [](VerifierTest &t) {
         IrFunction *f = t.define("f", t.binary);
         IrBlock *loop = IrBlock::create(t.context, "loop", f);
         TestBranch::append(*t.entry(f), {loop});
         // Closes the cycle back to the entry block. Both blocks end in a branch, so the
         // predecessor is all there is to report.
         TestBranch::append(*loop, {t.entry(f)});
       },
       "Entry block to function must not have predecessors!\n"
       "label %entry\n"},
      {"declaration with internal linkage",
       [](VerifierTest &t) {
         // Internal linkage keeps a symbol within its module, so without a body here no other
         // module could supply one.
         IrFunction::create(t.binary, Linkage::Internal, "hidden", *t.module);
       },
       "Global is external, but doesn't have external or weak linkage!\n"
       "i32 (i32, i32)* @hidden\n"},
      {"definition with common linkage",
       [](VerifierTest &t) {
         IrFunction *f = t.define("f", t.binary, Linkage::Common);
         t.ret(t.entry(f), f->argument(0));
       },
       "Functions may not have common linkage\n"
       "i32 (i32, i32)* @f\n"},
      {"definition with the reserved prefix",
       [](VerifierTest &t) {
         IrFunction *f = t.define("vexa.mine", t.binary);
         t.ret(t.entry(f), f->argument(0));
       },
       "vexa intrinsics cannot be defined!\n"
       "i32 (i32, i32)* @vexa.mine\n"},
      {"hidden function that is not dso-local",
       [](VerifierTest &t) {
         setVisibility(*t.mul, Visibility::Hidden);
         // Cleared after the visibility is set, so that the state checked is hidden and not
         // dso-local, whatever the first call did to the flag.
         setDsoLocal(*t.mul, false);
       },
       "GlobalValue with local linkage or non-default visibility must be "
       "dso_local!\n"
       "i32 (i32, i32)* @mul\n"},
      {"DLL import that is dso-local",
       [](VerifierTest &t) {
         setDllStorage(*t.add, DllStorageClass::Import);
         setDsoLocal(*t.add, true);
       },
       "GlobalValue with DLLImport Storage is dso_local!\n"
       "i32 (i32, i32)* @add\n"},
      {"function taking a token",
       [](VerifierTest &t) {
         IrFunction::create(functionType(t.i32, {t.context.tokenType()}, false),
                            Linkage::External, "takes", *t.module);
       },
       "Function takes token but isn't an intrinsic\n"
       "token <badref>\n"
       "i32 (token)* @takes\n"},
      {"function returning a token",
       [](VerifierTest &t) {
         IrFunction::create(functionType(t.context.tokenType(), {}, false),
                            Linkage::External, "gives", *t.module);
       },
       "Function returns a token but isn't an intrinsic\n"
       "token ()* @gives\n"},
      {"call of a function of another module",
       [](VerifierTest &t) {
         // Held by the fixture, as the foreign function must still exist when the report is made,
         // after this function has returned.
         t.other = std::make_unique<IrModule>("other", t.context);
         IrFunction *foreign = IrFunction::create(t.binary, Linkage::External,
                                                  "foreign", *t.other);
         IrFunction *f = t.define("f", t.binary);
         CallInstr *c = t.call(t.entry(f), t.binary, foreign, {f->argument(0), f->argument(1)}, "t");
         t.ret(t.entry(f), c);
       },
       "Referencing function in another module!\n"
       "  %t = call i32 @foreign(i32 %0, i32 %1)\n"
       "i32 (i32, i32)* @foreign\n"},
      {"appending linkage on a function",
       [](VerifierTest &t) {
         IrFunction *f = t.define("f", t.binary, Linkage::Appending);
         t.ret(t.entry(f), f->argument(0));
       },
       "Only global variables can have appending linkage!\n"
       "i32 (i32, i32)* @f\n"},
      {"global variables: appending non-array, wrong initializer, local "
       "declaration",
       [](VerifierTest &t) {
         // Three variables with one violation each, reported in the order of creation: appending
         // linkage on a type that is no array, an i64 value for an i32 variable, and a null
         // initializer, which makes the private one a declaration.
         IrGlobalVariable::create(*t.module, t.i32, false, Linkage::Appending,
                                  IrConstantInt::get(t.i32, 1), "list");
         IrGlobalVariable::create(*t.module, t.i32, false, Linkage::External,
                                  IrConstantInt::get(t.i64, 1), "wide");
         IrGlobalVariable::create(*t.module, t.i32, false, Linkage::Private,
                                  nullptr, "missing");
       },
       "Only global arrays can have appending linkage!\n"
       "i32* @list\n"
       "Global variable initializer type does not match global variable "
       "type!\n"
       "i32* @wide\n"
       "Global is external, but doesn't have external or weak linkage!\n"
       "i32* @missing\n"},
      {"value of a void call as an operand",
       [](VerifierTest &t) {
         FnTy *voidType = functionType(t.context.voidType(), {}, false);
         IrFunction *sink =
             IrFunction::create(voidType, Linkage::External, "sink", *t.module);
         IrFunction *f = t.define("f", t.binary);
         // A name here would add a message of its own, so the call has none. Its result prints as
         // a bad reference in the call that takes it.
         CallInstr *nothing = t.call(t.entry(f), voidType, sink, {});
         CallInstr *c = t.call(t.entry(f), t.binary, t.mul, {nothing, f->argument(1)}, "t");
         t.ret(t.entry(f), c);
       },
       "Instruction operands must be first-class values!\n"
       "  %t = call i32 @mul(void <badref>, i32 %1)\n"},
      {"branch into a block of another function",
       [](VerifierTest &t) {
         IrFunction *g = t.define("g", t.binary);
         t.ret(t.entry(g), g->argument(0));
         IrFunction *f = t.define("f", t.binary);
         // Both entry blocks carry the same name, so the printed branch does not show the
         // difference; what counts is that the target belongs to g.
         TestBranch::append(*t.entry(f), {t.entry(g)});
       },
       "Referring to a basic block in another function!\n"
       "  br label %entry\n"},
      {"parameter types a function cannot take",
       [](VerifierTest &t) {
         // Each type becomes the second parameter of its own declaration, beside a valid i32, and
         // types and names go by the same index. The reports follow the order of creation, with
         // the function that returns x86_amx last.
         IrType *kinds[] = {t.context.voidType(), t.context.metadataType(),
                            t.context.x86AmxType()};
         const char *names[] = {"takesvoid", "takesmetadata", "takesamx"};
         for (int i = 0; i < 3; ++i)
           IrFunction::create(functionType(t.i32, {t.i32, kinds[i]}, false),
                              Linkage::External, names[i], *t.module);
         IrFunction::create(functionType(t.context.x86AmxType(), {}, false),
                            Linkage::External, "givesamx", *t.module);
       },
       "Function arguments must have first-class types!\n"
       "void <badref>\n"
       "i32 (i32, void)* @takesvoid\n"
       "Function takes metadata but isn't an intrinsic\n"
       "metadata <badref>\n"
       "i32 (i32, metadata)* @takesmetadata\n"
       "Function takes x86_amx but isn't an intrinsic\n"
       "x86_amx <badref>\n"
       "i32 (i32, x86_amx)* @takesamx\n"
       "Function returns a x86_amx but isn't an intrinsic\n"
       "x86_amx ()* @givesamx\n"},
      {"fpmath on a call that returns an integer",
       [](VerifierTest &t) {
         IrFunction *f = t.define("f", t.binary);
         CallInstr *c = t.call(t.entry(f), t.binary, t.mul, {f->argument(0), f->argument(1)}, "t");
         // The i32 result of the call breaks the rule, so an address is enough as the node. It is
         // static because the report is made after this function has returned.
         static char node;
         c->setMetadata(MdFpMath, reinterpret_cast<MetadataNode *>(&node));
         t.ret(t.entry(f), c);
       },
       "fpmath requires a floating point result!\n"
       "  %t = call i32 @mul(i32 %0, i32 %1)\n"},
      {"declarations in a comdat group",
       [](VerifierTest &t) {
         Comdat *group = t.module->getOrInsertComdat("group");
         // A function without a body and a variable without an initializer both count as
         // declarations, so mul and shared are reported.
         t.mul->setComdat(group);
         IrGlobalVariable *variable = IrGlobalVariable::create(
             *t.module, t.i32, false, Linkage::External, nullptr, "shared");
         variable->setComdat(group);
         // A definition may be in one.
         IrFunction *f = t.define("f", t.binary);
         f->setComdat(group);
         t.ret(t.entry(f), f->argument(0));
       },
       "Declaration may not be in a Comdat!\n"
       "i32 (i32, i32)* @mul\n"
       "Declaration may not be in a Comdat!\n"
       "i32* @shared\n"},
      {"several broken functions are all reported",
       [](VerifierTest &t) {
         // The two functions break different rules, and the check goes on to g after f has failed.
         IrFunction *f = t.define("f", t.binary);
         t.ret(t.entry(f), nullptr);
         IrFunction *g = t.define("g", t.binary);
         CallInstr *c = t.call(t.entry(g), t.binary, t.mul, {g->argument(0)}, "t");
         t.ret(t.entry(g), c);
       },
       "Function return type does not match operand type of return inst!\n"
       "  ret void\n"
       " i32\n"
       "Incorrect number of arguments passed to called function!\n"
       "  %t = call i32 @mul(i32 %0)\n"},
  };
  for (const Case &c : cases) {
    // Adds the title to failure messages, since all cases run within one test.
    SCOPED_TRACE(c.title);
    // Gives the case a module without leftovers; otherwise each later report would repeat the
    // violations of the cases before it.
    SetUp();
    c.build(*this);
    EXPECT_EQ(reportOfModule(), c.report);
  }
}

// Builds forms that lie close to the broken ones but are allowed, so a rule that has become too
// strict shows up here.
TEST_F(VerifierTest, CorrectFunctionsPass) {
  // Internal linkage sets dso-local, so the dso-local rule holds.
  IrFunction *f = define("f", binary, Linkage::Internal);
  CallInstr *t = call(entry(f), binary, mul, {f->argument(0), f->argument(1)}, "t");
  CallInstr *u = call(entry(f), binary, add, {t, f->argument(1)});
  ret(entry(f), u);
  // Unnamed void call and a void return.
  FnTy *voidType = functionType(context.voidType(), {}, false);
  // A declaration may have external weak linkage, while g below may be private because it has a
  // body.
  IrFunction *sink = IrFunction::create(voidType, Linkage::ExternalWeak, "sink", *module);
  IrFunction *g = define("g", voidType, Linkage::Private);
  call(entry(g), voidType, sink, {});
  ret(entry(g), nullptr);
  // A vararg call with extra arguments and a use across blocks.
  FnTy *varType = functionType(i32, {i32}, true);
  IrFunction *printer = IrFunction::create(varType, Linkage::External, "printer", *module);
  IrFunction *h = define("h", binary);
  // The vararg rule sets a lower bound, so three arguments for one parameter pass.
  CallInstr *v = call(entry(h), varType, printer, {h->argument(0), h->argument(1), h->argument(0)});
  IrBlock *next = IrBlock::create(context, "next", h);
  // The entry block is the one way into next, so v is defined on each path to its use there.
  TestBranch::append(*entry(h), {next});
  ret(next, v);
  // A declaration whose arguments were never built.
  IrFunction::create(functionType(i32, {i64, i64}, false), Linkage::External,
                     "unbuilt", *module);
  IrGlobalVariable::create(*module, i32, true, Linkage::Internal,
                           IrConstantInt::get(i32, 7), "seven");

  EXPECT_EQ(reportOfModule(), "");
  EXPECT_FALSE(checkFunction(*f, nullptr));
}

TEST_F(VerifierTest, UserOutsideAnyBlock) {
  IrFunction *f = define("f", binary);
  CallInstr *t = call(entry(f), binary, mul, {f->argument(0), f->argument(1)}, "t");
  ret(entry(f), t);
  // Built but never inserted: it still uses %t.
  IrValue *arguments[] = {t, t};
  // It stands in no block, so a walk over the module's blocks cannot meet it; the way to it is the
  // use list of t. Two of its operands refer to t, yet the message comes once.
  CallInstr *detached = CallInstr::create(binary, add, arguments, {}, "");
  EXPECT_EQ(reportOfModule(),
            "Instruction referencing instruction not embedded in a basic "
            "block!\n"
            "  %t = call i32 @mul(i32 %0, i32 %1)\n"
            "  <badref> = call i32 @add(i32 %t, i32 %t)\n");
  // Destroying the call takes its uses off the list of t, and the module verifies again.
  IrInstruction::destroy(detached);
  EXPECT_EQ(reportOfModule(), "");
}

TEST_F(VerifierTest, CheckFunctionAloneReportsOnlyThatFunction) {
  IrFunction *f = define("f", binary);
  ret(entry(f), nullptr);
  IrFunction *good = define("good", binary);
  ret(entry(good), good->argument(1));
  std::string text;
  StringOutputStream os(text);
  // The same stream takes all three calls: f alone adds text, while the valid function and the
  // declaration mul add none.
  EXPECT_FALSE(checkFunction(*good, &os));
  EXPECT_TRUE(checkFunction(*f, &os));
  EXPECT_FALSE(checkFunction(*mul, &os));
  os.flush();
  EXPECT_EQ(text, "Function return type does not match operand type of return "
                  "inst!\n  ret void\n i32\n");
}

TEST_F(VerifierTest, VerifyPassIsRegistered) {
  // A pass is made and thrown away before the lookup, so the test does not depend on an earlier
  // one having registered the verifier.
  delete createVerifierPass(false);
  const PassRecord *record = GlobalPassRegistry->findPassRecordByArgument("verify");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->passName(), "Module Verifier");
  // The address of ID is the key of this second lookup, and both ways must lead to one and the
  // same record.
  EXPECT_EQ(record, GlobalPassRegistry->findPassRecord(&VerifierPass::ID));
  EXPECT_FALSE(record->isAnalysis());
  EXPECT_FALSE(record->isCfgOnly());
}

TEST_F(VerifierTest, VerifyPassWithoutFatalErrorsOnlyRecords) {
  IrFunction *f = define("f", binary);
  ret(entry(f), nullptr);
  // The pointer is kept to ask for the verdict after the run, while the manager still exists. The
  // test does not delete the pass once it is handed over.
  auto *pass = new VerifierPass(false);
  PassManager manager;
  manager.add(pass);
  // Without fatal errors the report still goes to standard error, so it is captured around the
  // run.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(manager.run(*module));
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(pass->foundBroken());
  EXPECT_EQ(errors, "Function return type does not match operand type of "
                    "return inst!\n  ret void\n i32\n");
}

using VerifierDeathTest = VerifierTest;

// Death-test patterns are matched line by line (the Windows matcher knows no
// multi-line patterns); the report texts themselves are checked exactly by
// the tests above.
void runVerifyPass(IrModule &module) {
  // With its default argument the pass treats errors as fatal, so run comes back here for a valid
  // module and otherwise ends the process.
  PassManager manager;
  manager.add(createVerifierPass());
  manager.run(module);
}

TEST_F(VerifierDeathTest, BrokenFunctionEndsTheProcess) {
  IrFunction *f = define("f", binary);
  ret(entry(f), nullptr);
  // Each EXPECT_DEATH runs its statement in a child process, so the module here stays as it is and
  // serves all three checks: the message of the rule, the name of the function and the final
  // error.
  EXPECT_DEATH(runVerifyPass(*module),
               "Function return type does not match operand type of return inst!");
  EXPECT_DEATH(runVerifyPass(*module), "in function f");
  EXPECT_DEATH(runVerifyPass(*module),
               "VEXA ERROR: Broken function found, compilation aborted!");
}

TEST_F(VerifierDeathTest, BrokenDeclarationEndsTheProcessAtFinalisation) {
  IrFunction *f = define("f", binary);
  ret(entry(f), f->argument(0));
  // The body of f is valid, so no function check ends the process. The private declaration has no
  // body and comes up at the end, with the final error for a module in place of the one for a
  // function.
  IrFunction::create(binary, Linkage::Private, "local", *module);
  EXPECT_DEATH(runVerifyPass(*module),
               "Global is external, but doesn't have external or weak linkage!");
  EXPECT_DEATH(runVerifyPass(*module),
               "VEXA ERROR: Broken module found, compilation aborted!");
}

} // namespace
