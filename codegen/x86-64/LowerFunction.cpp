// Instruction selection and frames.
//
// The IR holds calls and returns over arguments, call results, integer
// constants and addresses of global values, so a simple and predictable
// scheme serves: every value lives in a stack slot of a frame built on rbp,
// and each instruction loads what it needs into the registers of the
// calling convention. The frame is
//
//   [rbp + 16 ...]   the caller's stack arguments (and, on Microsoft x64,
//                    the home area, where register arguments are spilled)
//   [rbp + 8]        return address
//   [rbp]            saved rbp
//   [rbp - 8 ...]    slots: spilled register arguments (System V), results
//                    of calls that are used later
//   [rsp ...]        outgoing area: the callee's home area (Microsoft x64)
//                    followed by the stack arguments of the widest call
//
// and its size keeps rsp 16-byte aligned at every call. rax carries results
// and stack arguments on their way to the outgoing area, r11 the target of
// an indirect call: neither passes arguments in either convention.
//
// Narrow integers carry meaningless upper bits in registers and slots.
// Whenever one is passed or returned it is widened from its own width: with
// sign when the parameter or result is marked "signext", else with zeros,
// so what the callee sees never depends on what the caller left there.
#include "codegen/x86-64/LoweringInternal.h"

#include "ir/AsmWriter.h"
#include "ir/Attributes.h"
#include "ir/Function.h"
#include "ir/Instruction.h"
#include "ir/Linkage.h"
#include "ir/Type.h"
#include "ir/Value.h"
#include "ir/ValueName.h"
#include "support/OutputStream.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vexa::codegen {

namespace {

enum class Extension : uint8_t { Zero, Sign };

// Where a value lives: [rbp + disp].
struct Slot {
  int32_t disp = 0;
  bool defined = false;
};

// Parameter attributes that change how the argument is passed, which this
// back end does not implement.
constexpr AttrKind UnsupportedParameterAttributes[] = {
    AttrKind::ByVal,       AttrKind::InAlloca,  AttrKind::Preallocated,
    AttrKind::StructRet,   AttrKind::InReg,     AttrKind::Nest,
    AttrKind::SwiftSelf,   AttrKind::SwiftError, AttrKind::SwiftAsync,
};

bool isLowerableType(const IrType *type) {
  if (type->isInteger())
    return type->integerWidth() >= 1 && type->integerWidth() <= 64;
  if (type->isPointer())
    return static_cast<const PtrTy *>(type)->addressSpace() == 0;
  return false;
}

Extension extensionOf(AttrSet attributes) {
  return attributes.has(AttrKind::SignExt) ? Extension::Sign : Extension::Zero;
}

std::string instructionText(const IrInstruction &instruction) {
  std::string text;
  StringOutputStream os(text);
  writeInstruction(os, instruction);
  os.flush();
  // Drop the two leading blanks of an instruction line.
  size_t start = text.find_first_not_of(' ');
  return start == std::string::npos ? text : text.substr(start);
}

class FunctionLowering {
public:
  FunctionLowering(ModuleContext &context, IrFunction &function,
                   uint32_t section, uint32_t symbol)
      : context_(context), function_(function), section_(section),
        symbol_(symbol),
        code_(context.model.sections[section].bytes,
              context.model.sections[section].fixups),
        convention_(*context.target.convention) {}

  ErrorValue run();

private:
  ErrorValue fail(std::string text) const {
    return createMessageError("Cannot lower " + text + " in function " +
                              globalText(function_));
  }
  ErrorValue failAt(const IrInstruction &instruction, std::string text) const {
    return fail(text + " (" + instructionText(instruction) + ")");
  }

  ErrorValue checkSignature();
  ErrorValue planFrame();
  void emitPrologue();
  void emitEpilogue();
  ErrorValue lowerInstruction(const IrInstruction &instruction);
  ErrorValue lowerCall(const CallInstr &call);
  ErrorValue lowerReturn(const IrInstruction &ret);
  // `argument` numbers the call argument checked; NoIndex means the
  // returned value.
  ErrorValue checkOperandType(const IrInstruction &instruction,
                              const IrValue *value, const IrType *expected,
                              uint32_t argument);
  // Loads `value` into `reg`, widened to 64 bits by `extension`.
  ErrorValue materialize(const IrInstruction &user, const IrValue *value,
                         Reg reg, Extension extension);
  ErrorValue materializeAddress(const IrInstruction &user,
                                const IrGlobalValue &global, Reg reg);
  int32_t incomingArgumentDisp(uint32_t index) const;
  void markReferenced(uint32_t symbol) {
    ObjSymbol &object = context_.model.symbols[symbol];
    if (context_.addressForms[symbol] == AddressForm::Import)
      object.importReferenced = true;
    else
      object.referenced = true;
  }

  ModuleContext &context_;
  IrFunction &function_;
  uint32_t section_;
  uint32_t symbol_;
  Encoder code_;
  const CallingConvention &convention_;

  uint64_t start_ = 0;
  uint32_t frameSize_ = 0;
  uint32_t slotCount_ = 0;
  std::vector<Slot> argumentSlots_;
  // Scratch of lowerCall: the widening of each argument.
  std::vector<Extension> extensions_;
  PointerMap<const IrValue *, Slot> results_;
  // Returns before the last one jump to the shared epilogue.
  std::vector<uint64_t> epilogueJumps_;
  FunctionFrame frame_{};
};

ErrorValue FunctionLowering::checkSignature() {
  FnTy *type = function_.functionType();
  IrType *result = type->returnType();
  if (!result->isVoid() && !isLowerableType(result))
    return fail("the result type " + typeText(result));
  AttributeList attributes = function_.attributes();
  for (uint32_t i = 0; i < type->parameterCount(); ++i) {
    if (!isLowerableType(type->parameter(i)))
      return fail("the type " + typeText(type->parameter(i)) +
                  " of parameter " + std::to_string(i));
    AttrSet set = attributes.argumentAttributes(i);
    for (AttrKind kind : UnsupportedParameterAttributes)
      if (set.has(kind))
        return fail("the attribute \"" + std::string(attrKindName(kind)) +
                    "\" of parameter " + std::to_string(i));
  }
  return ErrorValue::success();
}

int32_t FunctionLowering::incomingArgumentDisp(uint32_t index) const {
  // Above the saved rbp and the return address: the home area (Microsoft
  // x64, which numbers it like the arguments), then the stack arguments.
  uint32_t registers = convention_.registerCount;
  if (convention_.shadowSpace != 0)
    return int32_t(16 + 8 * index);
  return int32_t(16 + 8 * (index - registers));
}

ErrorValue FunctionLowering::planFrame() {
  uint32_t widestCall = 0;
  bool makesCalls = false;
  for (IrBlock &block : function_.blocks()) {
    for (IrInstruction &instruction : block.instructions()) {
      const CallInstr *call = asCall(&instruction);
      if (!call)
        continue;
      makesCalls = true;
      if (call->operandCount() == 0)
        return failAt(instruction, "a call without callee");
      widestCall = std::max(widestCall, call->argumentCount());
      if (call->hasUses() && !call->type()->isVoid()) {
        ++slotCount_;
        results_.tryEmplace(call, Slot{-int32_t(8 * slotCount_), false});
      }
    }
  }

  // Register arguments that are used get a slot (System V) or their home
  // (Microsoft x64); stack arguments stay where the caller put them.
  uint32_t parameters = function_.argumentCount();
  argumentSlots_.resize(parameters);
  if (!function_.argumentsPending()) {
    for (uint32_t i = 0; i < parameters; ++i) {
      IrArgument *argument = function_.argument(i);
      bool inRegister = i < convention_.registerCount;
      if (inRegister && convention_.shadowSpace == 0 && argument->hasUses()) {
        ++slotCount_;
        argumentSlots_[i] = {-int32_t(8 * slotCount_), true};
      } else {
        argumentSlots_[i] = {incomingArgumentDisp(i), true};
      }
    }
  }

  uint64_t outgoing = 0;
  if (makesCalls) {
    outgoing = convention_.shadowSpace;
    if (widestCall > convention_.registerCount)
      outgoing += 8 * uint64_t(widestCall - convention_.registerCount);
  }
  uint64_t size = 8 * uint64_t(slotCount_) + outgoing;
  size = (size + 15) & ~uint64_t(15);
  if (size > INT32_MAX / 2)
    return fail("a frame of " + std::to_string(size) + " bytes");
  frameSize_ = uint32_t(size);
  return ErrorValue::success();
}

void FunctionLowering::emitPrologue() {
  start_ = code_.offset();
  code_.push(Reg::Rbp);
  code_.movRegReg(Reg::Rbp, Reg::Rsp);
  if (convention_.stackProbeSize != 0 &&
      frameSize_ >= convention_.stackProbeSize)
    code_.probeStack(frameSize_, convention_.stackProbeSize);
  frame_.allocOffset = uint32_t(code_.offset() - start_);
  if (frameSize_ != 0)
    code_.subRsp(frameSize_);
  frame_.prologueSize = uint32_t(code_.offset() - start_);

  // Spill the register arguments that are used.
  for (uint32_t i = 0; i < argumentSlots_.size(); ++i) {
    if (i >= convention_.registerCount || function_.argumentsPending())
      break;
    if (function_.argument(i)->hasUses())
      code_.store(Reg::Rbp, argumentSlots_[i].disp,
                  convention_.argumentRegisters[i]);
  }
}

void FunctionLowering::emitEpilogue() {
  for (uint64_t jump : epilogueJumps_)
    code_.bindJump(jump);
  frame_.epilogueOffset = uint32_t(code_.offset() - start_);
  if (frameSize_ != 0)
    code_.addRsp(frameSize_);
  frame_.popOffset = uint32_t(code_.offset() - start_);
  code_.pop(Reg::Rbp);
  code_.ret();
}

std::string operandText(uint32_t argument) {
  return argument == NoIndex ? std::string("the returned value")
                             : "argument " + std::to_string(argument);
}

ErrorValue FunctionLowering::checkOperandType(const IrInstruction &instruction,
                                              const IrValue *value,
                                              const IrType *expected,
                                              uint32_t argument) {
  if (!value)
    return failAt(instruction, "a missing " + operandText(argument));
  const IrType *type = value->type();
  // Pointers of any pointee are the same machine value.
  if (type == expected && isLowerableType(type))
    return ErrorValue::success();
  if (!isLowerableType(type))
    return failAt(instruction, "the type " + typeText(type) + " of " +
                                   operandText(argument));
  if (type->isPointer() && expected->isPointer())
    return ErrorValue::success();
  return failAt(instruction, operandText(argument) + " of type " +
                                 typeText(type) + " where " +
                                 typeText(expected) + " is expected");
}

ErrorValue FunctionLowering::materializeAddress(const IrInstruction &user,
                                                const IrGlobalValue &global,
                                                Reg reg) {
  uint32_t symbol = context_.symbolOf(global);
  if (symbol == NoIndex)
    return failAt(user, "a reference to " + globalText(global) +
                            ", which is not in this module");
  markReferenced(symbol);
  switch (context_.addressForms[symbol]) {
  case AddressForm::PcRelative:
    code_.leaSymbol(reg, symbol);
    break;
  case AddressForm::Got:
    code_.loadSymbolCell(reg, FixupKind::GotPcRel32, symbol);
    break;
  case AddressForm::Absolute:
    code_.movSymbolAbsolute(reg, symbol);
    break;
  case AddressForm::Import:
    code_.loadSymbolCell(reg, FixupKind::ImportPcRel32, symbol);
    break;
  }
  return ErrorValue::success();
}

ErrorValue FunctionLowering::materialize(const IrInstruction &user,
                                         const IrValue *value, Reg reg,
                                         Extension extension) {
  const IrType *type = value->type();
  uint32_t width = type->isInteger() ? type->integerWidth() : 64;
  switch (value->valueKind()) {
  case ValueKind::ConstantInt: {
    auto *constant = static_cast<const IrConstantInt *>(value);
    uint64_t bits = extension == Extension::Sign
                        ? uint64_t(constant->signExtendedValue())
                        : constant->zeroExtendedValue();
    code_.movRegImm(reg, bits);
    return ErrorValue::success();
  }
  case ValueKind::ConstantNullPointer:
    code_.movRegImm(reg, 0);
    return ErrorValue::success();
  case ValueKind::Function:
  case ValueKind::GlobalVariable:
    return materializeAddress(user, *static_cast<const IrGlobalValue *>(value),
                              reg);
  case ValueKind::Argument: {
    auto *argument = static_cast<const IrArgument *>(value);
    if (argument->parent() != &function_ ||
        argument->number() >= argumentSlots_.size())
      return failAt(user, "an argument of another function");
    code_.loadExtended(reg, Reg::Rbp, argumentSlots_[argument->number()].disp,
                       width, extension == Extension::Sign);
    break;
  }
  default: {
    Slot *found = results_.find(value);
    if (!found || !found->defined) {
      if (value->isInstruction())
        return failAt(user, "a value used before it is computed or "
                            "taken from another function");
      return failAt(user, "an operand of value kind " +
                              std::to_string(unsigned(value->kind())));
    }
    code_.loadExtended(reg, Reg::Rbp, found->disp, width,
                       extension == Extension::Sign);
    break;
  }
  }
  return ErrorValue::success();
}

ErrorValue FunctionLowering::lowerCall(const CallInstr &call) {
  if (call.bundleCount() != 0)
    return failAt(call, "a call with operand bundles");
  if (call.tailCallKind() == TailCallKind::MustTail)
    return failAt(call, "a call that must be a tail call");
  FnTy *type = call.functionType();
  if (!type)
    return failAt(call, "a call without function type");
  uint32_t count = call.argumentCount();
  uint32_t parameters = type->parameterCount();
  if (count < parameters || (count > parameters && !type->isVarArg()))
    return failAt(call, "a call with " + std::to_string(count) +
                            " arguments to a function type of " +
                            std::to_string(parameters) + " parameters");
  IrType *result = type->returnType();
  if (!result->isVoid() && !isLowerableType(result))
    return failAt(call, "a call whose result type is " + typeText(result));

  const IrValue *callee = call.callee();
  const IrFunction *direct = callee ? asFunction(callee) : nullptr;
  uint32_t directSymbol = direct ? context_.symbolOf(*direct) : NoIndex;
  if (!direct) {
    if (!callee || !callee->type()->isPointer())
      return failAt(call, "a call whose callee is not a pointer");
  } else if (directSymbol == NoIndex) {
    return failAt(call, "a call of " + globalText(*direct) +
                            ", which is not in this module");
  }

  // How each argument is widened: by the call's attributes, else by the
  // callee's. Most calls have no attributes at all.
  AttributeList callAttributes = call.attributes();
  AttributeList calleeAttributes =
      direct ? direct->attributes() : AttributeList();
  bool attributes = !callAttributes.empty() || !calleeAttributes.empty();
  extensions_.assign(count, Extension::Zero);
  for (uint32_t i = 0; i < count; ++i) {
    const IrValue *argument = call.argument(i);
    const IrType *expected =
        i < parameters ? type->parameter(i) : (argument ? argument->type() : nullptr);
    VEXA_TRY(checkOperandType(call, argument, expected, i));
    if (!attributes)
      continue;
    AttrSet atCall = callAttributes.argumentAttributes(i);
    AttrSet atCallee = calleeAttributes.argumentAttributes(i);
    for (AttrKind kind : UnsupportedParameterAttributes)
      if (atCall.has(kind) || atCallee.has(kind))
        return failAt(call, "the attribute \"" +
                                std::string(attrKindName(kind)) + "\" of " +
                                operandText(i));
    extensions_[i] = extensionOf(atCall.empty() ? atCallee : atCall);
  }

  // Stack arguments first, through rax, so that loading them cannot
  // disturb the argument registers filled next.
  for (uint32_t i = convention_.registerCount; i < count; ++i) {
    VEXA_TRY(materialize(call, call.argument(i), Reg::Rax, extensions_[i]));
    int32_t disp = int32_t(convention_.shadowSpace +
                           8 * (i - convention_.registerCount));
    code_.store(Reg::Rsp, disp, Reg::Rax);
  }
  for (uint32_t i = 0; i < count && i < convention_.registerCount; ++i)
    VEXA_TRY(materialize(call, call.argument(i),
                         convention_.argumentRegisters[i], extensions_[i]));

  if (convention_.vectorCountInAl && type->isVarArg())
    code_.movRegImm(Reg::Rax, 0);
  if (direct) {
    markReferenced(directSymbol);
    if (context_.addressForms[directSymbol] == AddressForm::Import)
      code_.callImportCell(directSymbol);
    else
      code_.callSymbol(directSymbol);
  } else {
    VEXA_TRY(materialize(call, callee, Reg::R11, Extension::Zero));
    code_.callReg(Reg::R11);
  }

  if (Slot *found = results_.find(&call)) {
    code_.store(Reg::Rbp, found->disp, Reg::Rax);
    found->defined = true;
  }
  return ErrorValue::success();
}

ErrorValue FunctionLowering::lowerReturn(const IrInstruction &ret) {
  IrType *result = function_.returnType();
  const IrValue *value = ret.operandCount() ? ret.operand(0) : nullptr;
  if (result->isVoid()) {
    if (value)
      return failAt(ret, "a return of a value from a function without result");
  } else {
    if (!value)
      return failAt(ret, "a return without value from a function with result");
    VEXA_TRY(checkOperandType(ret, value, result, NoIndex));
    Extension extension =
        extensionOf(function_.attributes().returnAttributes());
    VEXA_TRY(materialize(ret, value, Reg::Rax, extension));
  }
  // The last return of the function falls through into the epilogue.
  bool last = !ret.nextInstruction() && ret.parent() &&
              !ret.parent()->nextBlock();
  if (!last)
    epilogueJumps_.push_back(code_.jumpForward());
  return ErrorValue::success();
}

ErrorValue FunctionLowering::lowerInstruction(const IrInstruction &instruction) {
  if (const CallInstr *call = asCall(&instruction))
    return lowerCall(*call);
  if (asReturn(&instruction))
    return lowerReturn(instruction);
  return failAt(instruction,
                "the instruction '" + std::string(instruction.opcodeName()) + "'");
}

ErrorValue FunctionLowering::run() {
  VEXA_TRY(checkSignature());
  VEXA_TRY(planFrame());
  emitPrologue();
  for (IrBlock &block : function_.blocks()) {
    IrInstruction *terminator = block.terminator();
    if (!terminator || !asReturn(terminator))
      return fail("the block " +
                  (nameOf(block).empty() ? std::string("without name")
                                         : "%" + std::string(nameOf(block))) +
                  ", which does not end in a return");
    for (IrInstruction &instruction : block.instructions())
      VEXA_TRY(lowerInstruction(instruction));
  }
  emitEpilogue();

  frame_.section = section_;
  frame_.symbol = symbol_;
  frame_.start = start_;
  frame_.size = code_.offset() - start_;
  frame_.frameSize = frameSize_;
  context_.model.frames.push_back(frame_);
  return ErrorValue::success();
}

} // namespace

const CallingConvention &systemVConvention() {
  static const CallingConvention convention{
      {Reg::Rdi, Reg::Rsi, Reg::Rdx, Reg::Rcx, Reg::R8, Reg::R9}, 6, 0, true, 0};
  return convention;
}

const CallingConvention &microsoftX64Convention() {
  static const CallingConvention convention{
      {Reg::Rcx, Reg::Rdx, Reg::R8, Reg::R9}, 4, 32, false, 4096};
  return convention;
}

ErrorValue lowerFunction(ModuleContext &context, IrFunction &function,
                         uint32_t section, uint32_t symbol) {
  return FunctionLowering(context, function, section, symbol).run();
}

} // namespace vexa::codegen
