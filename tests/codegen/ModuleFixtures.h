// Small IR modules for the code generator tests, and a helper that keeps
// building them short.
#pragma once

#include "ir/Attributes.h"
#include "ir/Block.h"
#include "ir/Context.h"
#include "ir/Function.h"
#include "ir/GlobalVariable.h"
#include "ir/InstrBuilder.h"
#include "ir/Instruction.h"
#include "ir/Linkage.h"
#include "ir/Module.h"
#include "ir/Type.h"
#include "ir/Value.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace vexa::test {

class ModuleMaker {
public:
  explicit ModuleMaker(const std::string &name = "fixture")
      : context_(std::make_unique<IrContext>()),
        module_(std::make_unique<IrModule>(name, *context_)),
        builder_(*context_) {}

  IrContext &context() { return *context_; }
  // Gives up the context and the module (for a JIT to own); the maker must
  // not be used afterwards.
  std::pair<std::unique_ptr<IrContext>, std::unique_ptr<IrModule>> release() {
    return {std::move(context_), std::move(module_)};
  }
  IrModule &module() { return *module_; }
  InstrBuilder &builder() { return builder_; }

  IntTy *i(unsigned width) { return integerType(*context_, width); }
  IrType *voidType() { return context_->voidType(); }
  PtrTy *ptr(IrType *pointee = nullptr) {
    return pointerType(pointee ? pointee : i(8));
  }
  FnTy *fn(IrType *result, std::initializer_list<IrType *> params,
           bool varArg = false) {
    return functionType(result, params, varArg);
  }
  IrConstantInt *constant(unsigned width, uint64_t value) {
    return IrConstantInt::get(i(width), value);
  }

  IrFunction *declare(const std::string &name, FnTy *type,
                      Linkage linkage = Linkage::External) {
    return IrFunction::create(type, linkage, name, *module_);
  }
  // A definition with an entry block; the builder is placed at its end.
  IrFunction *define(const std::string &name, FnTy *type,
                     Linkage linkage = Linkage::External) {
    IrFunction *function = IrFunction::create(type, linkage, name, *module_);
    builder_.positionAtEnd(*IrBlock::create(*context_, "entry", function));
    return function;
  }
  CallInstr *call(IrFunction *callee, std::initializer_list<IrValue *> args) {
    return call(callee->functionType(), callee, args);
  }
  CallInstr *call(FnTy *type, IrValue *callee,
                  std::initializer_list<IrValue *> args) {
    std::vector<IrValue *> list(args);
    return builder_.createCall(type, callee, std::span<IrValue *const>(list),
                               type->returnType()->isVoid() ? "" : "t");
  }
  void ret(IrValue *value = nullptr) { builder_.createRet(value); }

  IrGlobalVariable *global(const std::string &name, IrType *type,
                           IrConstant *initializer,
                           Linkage linkage = Linkage::External,
                           bool isConstant = false) {
    return IrGlobalVariable::create(*module_, type, isConstant, linkage,
                                    initializer, name);
  }

  // Adds "signext" or "zeroext" at an attribute position of a function or
  // call (0 = result, i + 1 = argument i).
  void addAttribute(IrFunction *function, unsigned position, AttrKind kind) {
    function->setAttributes(
        function->attributes().add(*context_, position, kind));
  }
  void addAttribute(CallInstr *call, unsigned position, AttrKind kind) {
    call->setAttributes(call->attributes().add(*context_, position, kind));
  }

private:
  // The module goes first: it must not outlive its context.
  std::unique_ptr<IrContext> context_;
  std::unique_ptr<IrModule> module_;
  InstrBuilder builder_;
};

// A module with one of everything the back end lowers: every linkage and
// visibility, declarations it uses and declarations it does not, twelve
// mixed arguments, extension attributes, indirect and variadic calls,
// references to functions and variables of every kind as operands and as
// initializers, zero-filled, read-only and relocated data, an explicit
// comdat group of a function and a variable, and a frame large enough to
// need stack probes on Windows.
inline void buildEveryConstruct(ModuleMaker &m) {
  IrType *i1 = m.i(1), *i8 = m.i(8), *i16 = m.i(16), *i32 = m.i(32),
         *i64 = m.i(64), *p = m.ptr();
  FnTy *unary = m.fn(i32, {i32});
  FnTy *nullary = m.fn(i32, {});
  IrFunction *external = m.declare("ext_fn", unary);
  IrFunction *maybe = m.declare("maybe_fn", m.fn(m.voidType(), {}),
                                Linkage::ExternalWeak);
  m.declare("unused_fn", unary);
  IrFunction *imported = m.declare("imp_fn", nullary);
  setDllStorage(*imported, DllStorageClass::Import);
  IrFunction *variadic = m.declare("var_fn", m.fn(i32, {i32}, true));
  IrGlobalVariable *externalData = m.global("ext_data", i64, nullptr);
  IrGlobalVariable *maybeData =
      m.global("maybe_data", i32, nullptr, Linkage::ExternalWeak);

  // Data of every width and placement.
  IrGlobalVariable *g1 = m.global("g_i1", i1, m.constant(1, 1));
  IrGlobalVariable *g8 = m.global("g_i8", i8, m.constant(8, 0x80), Linkage::Internal);
  IrGlobalVariable *g16 = m.global("g_i16", i16, m.constant(16, 0xbeef),
                                   Linkage::External, true);
  IrGlobalVariable *g32 = m.global("g_i32", i32, m.constant(32, 0), Linkage::WeakAny);
  IrGlobalVariable *g64 = m.global("g_i64", i64, m.constant(64, ~0ull),
                                   Linkage::LinkOnceOdr);
  uint64_t wideBits[2] = {0x0123456789abcdefull, 0xfedcba9876543210ull};
  m.global("g_i128", m.i(128), IrConstantInt::get(m.i(128), wideBits));
  IrGlobalVariable *privateData =
      m.global("g_private", i32, m.constant(32, 7), Linkage::Private);
  IrGlobalVariable *common =
      m.global("g_common", i64, m.constant(64, 0), Linkage::Common);
  IrGlobalVariable *hidden = m.global("g_hidden", i32, m.constant(32, 3));
  setVisibility(*hidden, Visibility::Hidden);
  IrGlobalVariable *bss = m.global("g_zero", i64, m.constant(64, 0));

  // Functions of every linkage.
  IrFunction *internal = m.define("helper", nullary, Linkage::Internal);
  m.ret(m.constant(32, 1));
  IrFunction *privateFn = m.define("private_helper", nullary, Linkage::Private);
  m.ret(m.call(internal, {}));
  IrFunction *weak = m.define("weak_fn", nullary, Linkage::WeakAny);
  m.ret(m.call(privateFn, {}));
  IrFunction *linkonce = m.define("linkonce_fn", nullary, Linkage::LinkOnceOdr);
  m.ret(m.constant(32, 2));
  m.define("weak_odr_fn", nullary, Linkage::WeakOdr);
  m.ret(m.constant(32, 3));
  m.define("linkonce_any_fn", nullary, Linkage::LinkOnceAny);
  m.ret(m.constant(32, 4));
  IrFunction *hiddenFn = m.define("hidden_fn", nullary);
  setVisibility(*hiddenFn, Visibility::Hidden);
  m.ret(m.call(weak, {}));
  IrFunction *protectedFn = m.define("protected_fn", nullary);
  setVisibility(*protectedFn, Visibility::Protected);
  m.ret(m.call(linkonce, {}));
  IrFunction *exported = m.define("exported_fn", nullary);
  setDllStorage(*exported, DllStorageClass::Export);
  m.ret(m.call(imported, {}));

  // An explicit comdat of a function and a variable.
  Comdat *group = m.module().getOrInsertComdat("grouped_fn");
  IrFunction *grouped = m.define("grouped_fn", nullary, Linkage::LinkOnceOdr);
  grouped->setComdat(group);
  m.ret(m.constant(32, 5));
  IrGlobalVariable *groupedData =
      m.global("grouped_data", i32, m.constant(32, 6), Linkage::LinkOnceOdr);
  groupedData->setComdat(group);

  // Address initializers, constant (relocated read-only) and writable.
  m.global("p_fn", m.ptr(unary), external, Linkage::External, true);
  m.global("p_private", m.ptr(i32), privateData);
  m.global("p_internal_fn", m.ptr(nullary), internal, Linkage::Internal, true);
  m.global("p_ext_data", m.ptr(i64), externalData);

  // Twelve arguments of mixed widths, some extended.
  FnTy *wideType = m.fn(i64, {i1, i8, i16, i32, i64, p, i8, i16, i32, i64, p, i32});
  IrFunction *wideFn = m.define("twelve", wideType);
  m.addAttribute(wideFn, 1, AttrKind::ZeroExt);
  m.addAttribute(wideFn, 2, AttrKind::SignExt);
  m.addAttribute(wideFn, 8, AttrKind::SignExt);
  m.call(external, {wideFn->argument(8)});
  m.ret(wideFn->argument(9));

  // Calls of every kind: to declarations, through a pointer argument,
  // variadic, to a weak declaration, and with every address as operand.
  FnTy *driverType = m.fn(i64, {m.ptr(unary), i8});
  IrFunction *caller = m.define("caller", driverType);
  m.addAttribute(caller, 0, AttrKind::SignExt);
  CallInstr *indirect = m.call(unary, caller->argument(0), {m.constant(32, 9)});
  m.call(variadic, {indirect, m.constant(64, 1), m.constant(8, 2)});
  m.call(maybe, {});
  CallInstr *wide = m.call(
      wideFn, {m.constant(1, 1), caller->argument(1), m.constant(16, 0x8000),
               indirect, m.constant(64, 0x123456789ull), g1, m.constant(8, 0xff),
               m.constant(16, 1), m.constant(32, 0xffffffff), m.constant(64, 0),
               externalData, m.constant(32, 12)});
  m.addAttribute(wide, 2, AttrKind::SignExt);
  FnTy *sink = m.fn(m.voidType(), {p, p, p, p, p, p, p, p, p, p, p, p});
  IrFunction *sinkFn = m.declare("sink", sink);
  m.call(sinkFn, {g8, g16, g32, g64, privateData, common, hidden, bss, maybeData,
                  externalData, groupedData, protectedFn});
  m.call(sinkFn, {external, internal, privateFn, weak, linkonce, hiddenFn,
                  maybe, imported, grouped, exported, wideFn, caller});
  m.ret(wide);

  // A frame larger than a page: every result lives in a slot until the
  // next call uses it.
  IrFunction *deep = m.define("big_frame", unary);
  IrValue *value = deep->argument(0);
  for (int k = 0; k < 600; ++k)
    value = m.call(external, {value});
  m.ret(value);

  // A void function returning in two blocks (the second unreachable).
  IrFunction *twoBlocks = m.define("two_blocks", m.fn(m.voidType(), {}));
  m.ret();
  m.builder().positionAtEnd(*IrBlock::create(m.context(), "later", twoBlocks));
  m.ret();
}

// "outer" (i32 (i32), external) calls the internal "middle", whose frame
// holds 700 results of "identity" (large enough for stack probes on
// Windows), and which then calls "thrower" with the value: two generated
// frames between a host caller and a host function that may throw.
inline void buildThroughFrames(ModuleMaker &m, const std::string &identity,
                               const std::string &thrower) {
  FnTy *unary = m.fn(m.i(32), {m.i(32)});
  IrFunction *throwing = m.declare(thrower, unary);
  IrFunction *same = m.declare(identity, unary);
  IrFunction *middle = m.define("middle", unary, Linkage::Internal);
  IrValue *value = middle->argument(0);
  for (int k = 0; k < 700; ++k)
    value = m.call(same, {value});
  m.ret(m.call(throwing, {value}));
  IrFunction *outer = m.define("outer", unary);
  m.ret(m.call(middle, {outer->argument(0)}));
}

} // namespace vexa::test
