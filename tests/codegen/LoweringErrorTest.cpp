// What the back end cannot lower fails the compile with a message naming
// the construct, writes nothing, and never crashes: a table of modules,
// each with one such construct, and the exact message.
#include "tests/codegen/CodegenTestSupport.h"
#include "tests/codegen/ModuleFixtures.h"

#include "ir/Constants.h"
#include "ir/ValueName.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vexa;
using namespace vexa::test;

namespace {

struct Case {
  const char *what;
  std::function<void(ModuleMaker &)> build;
  const char *message;
  const char *triple = ElfTriple;
};

std::vector<Case> cases() {
  return {
      {"a float parameter",
       [](ModuleMaker &m) {
         m.define("f", m.fn(m.voidType(), {m.context().floatType()}));
         m.ret();
       },
       "Cannot lower the type float of parameter 0 in function @f"},
      {"a double result",
       [](ModuleMaker &m) {
         m.define("f", m.fn(m.context().doubleType(), {}));
         m.ret();
       },
       "Cannot lower the result type double in function @f"},
      {"a 128-bit parameter",
       [](ModuleMaker &m) {
         m.define("f", m.fn(m.voidType(), {m.i(32), m.i(128)}));
         m.ret();
       },
       "Cannot lower the type i128 of parameter 1 in function @f"},
      {"a pointer of another address space",
       [](ModuleMaker &m) {
         m.define("f", m.fn(m.voidType(), {pointerType(m.i(8), 1)}));
         m.ret();
       },
       "Cannot lower the type i8 addrspace(1)* of parameter 0 in function @f"},
      {"a byval parameter",
       [](ModuleMaker &m) {
         IrFunction *f = m.define("f", m.fn(m.voidType(), {m.ptr()}));
         m.addAttribute(f, 1, AttrKind::ByVal);
         m.ret();
       },
       "Cannot lower the attribute \"byval\" of parameter 0 in function @f"},
      {"an sret argument at a call",
       [](ModuleMaker &m) {
         IrFunction *g = m.declare("g", m.fn(m.voidType(), {m.ptr()}));
         IrGlobalVariable *x = m.global("x", m.i(8), m.constant(8, 0));
         m.define("f", m.fn(m.voidType(), {}));
         m.addAttribute(m.call(g, {x}), 1, AttrKind::StructRet);
         m.ret();
       },
       "Cannot lower the attribute \"sret\" of argument 0 (call void @g(i8* sret @x)) "
       "in function @f"},
      {"a block without return",
       [](ModuleMaker &m) {
         IrFunction *g = m.declare("g", m.fn(m.voidType(), {}));
         m.define("f", m.fn(m.voidType(), {}));
         m.call(g, {});
       },
       "Cannot lower the block %entry, which does not end in a return in "
       "function @f"},
      {"a call with too few arguments",
       [](ModuleMaker &m) {
         IrFunction *g = m.declare("g", m.fn(m.i(32), {m.i(32), m.i(32)}));
         m.define("f", m.fn(m.voidType(), {}));
         m.call(g->functionType(), g, {m.constant(32, 1)});
         m.ret();
       },
       "Cannot lower a call with 1 arguments to a function type of 2 "
       "parameters (%t = call i32 @g(i32 1)) in function @f"},
      {"an argument of the wrong type",
       [](ModuleMaker &m) {
         IrFunction *g = m.declare("g", m.fn(m.voidType(), {m.i(32)}));
         m.define("f", m.fn(m.voidType(), {}));
         m.call(g->functionType(), g, {m.constant(64, 1)});
         m.ret();
       },
       "Cannot lower argument 0 of type i64 where i32 is expected (call void "
       "@g(i64 1)) in function @f"},
      {"an argument of another function",
       [](ModuleMaker &m) {
         IrFunction *g = m.define("g", m.fn(m.i(32), {m.i(32)}));
         m.ret(g->argument(0));
         m.define("f", m.fn(m.i(32), {}));
         m.ret(g->argument(0));
       },
       "Cannot lower an argument of another function (ret i32 <badref>) in "
       "function @f"},
      {"a value used before it is computed",
       [](ModuleMaker &m) {
         IrFunction *g = m.declare("g", m.fn(m.i(32), {m.i(32)}));
         m.define("f", m.fn(m.i(32), {}));
         CallInstr *first = m.call(g, {m.constant(32, 1)});
         CallInstr *second = m.call(g, {m.constant(32, 2)});
         first->setOperand(0, second);
         m.ret(first);
       },
       "Cannot lower a value used before it is computed or taken from another "
       "function (%t = call i32 @g(i32 %t1)) in function @f"},
      {"a global of another module",
       [](ModuleMaker &m) {
         // Another module of the same context, which deletes it.
         IrModule *other = new IrModule("other", m.context());
         IrGlobalVariable *x = IrGlobalVariable::create(
             *other, m.i(32), false, Linkage::External, nullptr, "x");
         m.define("f", m.fn(m.ptr(m.i(32)), {}));
         m.ret(x);
       },
       "Cannot lower a reference to @x, which is not in this module (ret i32* "
       "@x) in function @f"},
      {"a void function returning a value",
       [](ModuleMaker &m) {
         m.define("f", m.fn(m.voidType(), {}));
         m.ret(m.constant(32, 0));
       },
       "Cannot lower a return of a value from a function without result (ret "
       "i32 0) in function @f"},
      {"a return without value",
       [](ModuleMaker &m) {
         m.define("f", m.fn(m.i(32), {}));
         m.ret();
       },
       "Cannot lower a return without value from a function with result (ret "
       "void) in function @f"},
      {"a call returning float",
       [](ModuleMaker &m) {
         IrFunction *g = m.declare("g", m.fn(m.context().floatType(), {}));
         m.define("f", m.fn(m.voidType(), {}));
         m.call(g, {});
         m.ret();
       },
       "Cannot lower a call whose result type is float (%t = call float @g()) "
       "in function @f"},
      {"a must-tail call",
       [](ModuleMaker &m) {
         IrFunction *g = m.declare("g", m.fn(m.voidType(), {}));
         m.define("f", m.fn(m.voidType(), {}));
         m.call(g, {})->setTailCallKind(TailCallKind::MustTail);
         m.ret();
       },
       "Cannot lower a call that must be a tail call (musttail call void @g()) "
       "in function @f"},
      {"a call through an integer",
       [](ModuleMaker &m) {
         FnTy *type = m.fn(m.voidType(), {});
         m.define("f", m.fn(m.voidType(), {}));
         m.call(type, m.constant(64, 0x1000), {});
         m.ret();
       },
       "Cannot lower a call whose callee is not a pointer (call void 4096()) in "
       "function @f"},
      {"a thread-local variable",
       [](ModuleMaker &m) {
         IrGlobalVariable::create(m.module(), m.i(32), false, Linkage::External,
                                  m.constant(32, 1), "tls", nullptr,
                                  ThreadLocalMode::GeneralDynamic);
       },
       "Cannot lower the thread-local variable @tls"},
      {"appending linkage",
       [](ModuleMaker &m) {
         m.global("vexa.global_ctors", m.i(32), m.constant(32, 0),
                  Linkage::Appending);
       },
       "Cannot lower the appending linkage of @vexa.global_ctors"},
      {"a common variable that is not zero",
       [](ModuleMaker &m) {
         m.global("c", m.i(32), m.constant(32, 1), Linkage::Common);
       },
       "Cannot lower the common variable @c: its initializer is not zero"},
      {"an initializer of another type",
       [](ModuleMaker &m) { m.global("x", m.i(64), m.constant(32, 1)); },
       "Cannot lower the initializer of @x: a i32 value where i64 is stored"},
      {"an initializer of another type inside a zero array",
       [](ModuleMaker &m) {
         IrConstant *zero = m.constant(32, 0);
         IrGlobalVariable *x = m.global("x", arrayType(m.i(64), 1), nullptr);
         x->setInitializer(IrConstantAggregate::getArray(
             arrayType(m.i(32), 1), std::span<IrConstant *const>(&zero, 1)));
       },
       "Cannot lower the initializer of @x: a [1 x i32] value where [1 x i64] "
       "is stored"},
      {"a variable of opaque structure type",
       [](ModuleMaker &m) {
         IrGlobalVariable *x = m.global(
             "x", namedStructType(m.context(), "opaque"), nullptr);
         x->setInitializer(m.constant(32, 0));
       },
       "Cannot lower the variable @x of type %opaque"},
      {"an aggregate naming a destroyed global",
       [](ModuleMaker &m) {
         IrGlobalVariable *gone = m.global("gone", m.i(8), m.constant(8, 1));
         IrConstant *element = gone;
         ArrayTy *type = arrayType(m.ptr(), 1);
         IrConstantAggregate *table = IrConstantAggregate::getArray(
             type, std::span<IrConstant *const>(&element, 1));
         gone->eraseFromParent();
         m.global("table", type, table);
       },
       "Cannot lower the initializer of @table: an element names a global "
       "value that no longer exists"},
      {"module-level assembly",
       [](ModuleMaker &m) { m.module().setInlineAsm("nop"); },
       "Cannot lower module-level inline assembly"},
      {"two symbols of one name",
       [](ModuleMaker &m) {
         m.declare("\1same", m.fn(m.voidType(), {}));
         m.global("same", m.i(8), m.constant(8, 1));
       },
       "Cannot lower @same: another global value has the symbol name \"same\""},
      {"a comdat ELF cannot keep",
       [](ModuleMaker &m) {
         Comdat *group = m.module().getOrInsertComdat("x");
         group->setSelection(ComdatSelection::Largest);
         m.global("x", m.i(32), m.constant(32, 1), Linkage::LinkOnceOdr)
             ->setComdat(group);
       },
       "Cannot lower the comdat $x of selection \"largest\": ELF groups keep "
       "any one copy"},
      {"a COFF comdat without leader",
       [](ModuleMaker &m) {
         Comdat *group = m.module().getOrInsertComdat("leader");
         m.global("x", m.i(32), m.constant(32, 1), Linkage::LinkOnceOdr)
             ->setComdat(group);
       },
       "Cannot lower the comdat $leader: no global value of that name defines "
       "it",
       CoffTriple},
      {"another architecture",
       [](ModuleMaker &) {},
       "The x86-64 code generator cannot generate code for the triple "
       "\"aarch64-unknown-linux-gnu\"",
       "aarch64-unknown-linux-gnu"},
      {"another object format",
       [](ModuleMaker &) {},
       "The x86-64 code generator writes only ELF and COFF objects, not for "
       "the triple \"x86_64-apple-macosx\"",
       "x86_64-apple-macosx"},
  };
}

TEST(LoweringErrors, EachConstructFailsWithItsMessage) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.what);
    ModuleMaker maker;
    c.build(maker);
    std::string text;
    StringOutputStream out(text);
    ErrorValue error =
        codegen::compileModuleToObject(maker.module(), Triple(c.triple), out);
    out.flush();
    ASSERT_TRUE(bool(error));
    EXPECT_EQ(describeError(std::move(error)), c.message);
    EXPECT_TRUE(text.empty()) << "a failed compile wrote " << text.size()
                              << " bytes";
  }
}

// Constructs that look unusual but are fine: they compile.
TEST(LoweringErrors, UnusualButValidConstructsCompile) {
  std::vector<std::function<void(ModuleMaker &)>> builds = {
      // Declarations of types that cannot be passed are never lowered.
      [](ModuleMaker &m) { m.declare("f", m.fn(m.context().floatType(), {})); },
      // An opaque structure declared and used by address.
      [](ModuleMaker &m) {
        IrGlobalVariable *x = m.global(
            "instance", namedStructType(m.context(), "opaque"), nullptr,
            Linkage::External, true);
        m.define("f", m.fn(m.ptr(x->valueType()), {}));
        m.ret(x);
      },
      // Available-externally definitions are used like declarations.
      [](ModuleMaker &m) {
        m.define("g", m.fn(m.i(32), {}), Linkage::AvailableExternally);
        m.ret(m.constant(32, 1));
        IrFunction *g = m.module().getFunction("g");
        m.define("f", m.fn(m.i(32), {}));
        m.ret(m.call(g, {}));
      },
      // Unnamed globals become local symbols.
      [](ModuleMaker &m) {
        IrGlobalVariable *x = m.global("", m.i(32), m.constant(32, 1));
        m.define("f", m.fn(m.ptr(m.i(32)), {}));
        m.ret(x);
      },
      // A function of many blocks, each returning.
      [](ModuleMaker &m) {
        IrFunction *f = m.define("f", m.fn(m.i(8), {m.i(8)}));
        m.ret(f->argument(0));
        for (int k = 0; k < 3; ++k) {
          m.builder().positionAtEnd(*IrBlock::create(m.context(), "b", f));
          m.ret(m.constant(8, k));
        }
      },
  };
  for (size_t i = 0; i < builds.size(); ++i) {
    for (const char *triple : {ElfTriple, CoffTriple}) {
      SCOPED_TRACE(std::to_string(i) + " " + triple);
      ModuleMaker maker;
      builds[i](maker);
      CompiledObject object = compileObject(maker.module(), triple);
      EXPECT_TRUE(object.ok()) << object.error;
    }
  }
}

} // namespace
