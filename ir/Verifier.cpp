#include "ir/Verifier.h"

#include "ir/AsmWriter.h"
#include "ir/Block.h"
#include "ir/Context.h"
#include "ir/Dominators.h"
#include "ir/Function.h"
#include "ir/GlobalVariable.h"
#include "ir/Instruction.h"
#include "ir/Linkage.h"
#include "ir/Module.h"
#include "ir/PassRegistry.h"
#include "ir/Type.h"
#include "ir/ValueName.h"
#include "support/Error.h"
#include "support/OutputStream.h"

#include <memory>
#include <mutex>
#include <string>

namespace vexa {

namespace {

// Neither a function nor void: what a value passed around can be.
bool isFirstClass(const IrType *type) {
  return !type->isFunction() && !type->isVoid();
}

bool isFloatingPointResult(const IrType *type) {
  if (type->isVector())
    type = static_cast<const VectorTy *>(type)->element();
  return type->isFloatingPoint();
}

// Whether a terminator of the block's own function names `block`. A branch
// from another function is reported where it stands.
bool hasPredecessor(const IrBlock &block) {
  for (UseLink *use = block.firstUse(); use; use = use->next()) {
    IrUser *user = use->user();
    if (!user || !user->isInstruction())
      continue;
    auto *instruction = static_cast<IrInstruction *>(user);
    if (instruction->isTerminator() && instruction->parent() &&
        instruction->function() == block.parent())
      return true;
  }
  return false;
}

class Verifier {
public:
  explicit Verifier(OutputStream *os) : os_(os) {}

  // True when the function is broken.
  bool verifyFunction(IrFunction &function);
  // True when a global variable of the module is broken.
  bool verifyModuleLevel(IrModule &module);

private:
  // A failed rule: the message, then each value or type involved.
  template <class... Items>
  void fail(std::string_view message, const Items &...items) {
    broken_ = true;
    if (!os_)
      return;
    *os_ << message << "\n";
    (write(items), ...);
  }
  void write(const IrValue *value) {
    if (!value)
      return;
    writeValue(*os_, *value);
    *os_ << "\n";
  }
  void write(const IrType *type) {
    if (!type)
      return;
    *os_ << " ";
    writeType(*os_, type);
    *os_ << "\n";
  }

  bool checkGlobalValue(IrGlobalValue &global, bool isDeclaration);
  bool checkFunctionRules(IrFunction &function);
  void checkInstruction(IrInstruction &instruction, IrBlock &block);
  bool checkGeneralRules(IrInstruction &instruction, IrBlock &block);
  bool checkOperand(IrInstruction &instruction, IrValue *operand);
  void checkReturn(ReturnInstr &ret);
  void checkCall(CallInstr &call);

  OutputStream *os_;
  bool broken_ = false;
  IrFunction *function_ = nullptr;
  IrModule *module_ = nullptr;
  DominatorTree tree_;
};

bool Verifier::checkGlobalValue(IrGlobalValue &global, bool isDeclaration) {
  Linkage linkage = linkageOf(global);
  bool isVariable = global.valueKind() == ValueKind::GlobalVariable;
  if (isDeclaration && linkage != Linkage::External &&
      linkage != Linkage::ExternalWeak) {
    fail("Global is external, but doesn't have external or weak linkage!",
         &global);
    return false;
  }
  if (linkage == Linkage::Appending && !isVariable) {
    fail("Only global variables can have appending linkage!", &global);
    return false;
  }
  if (linkage == Linkage::Appending && !global.valueType()->isArray()) {
    fail("Only global arrays can have appending linkage!", &global);
    return false;
  }
  Comdat *comdat =
      isVariable ? static_cast<IrGlobalVariable &>(global).comdat()
      : global.valueKind() == ValueKind::Function
          ? static_cast<IrFunction &>(global).comdat()
          : nullptr;
  if (isDeclaration && comdat) {
    fail("Declaration may not be in a Comdat!", &global);
    return false;
  }
  if (dllStorageOf(global) == DllStorageClass::Import && isDsoLocal(global)) {
    fail("GlobalValue with DLLImport Storage is dso_local!", &global);
    return false;
  }
  bool needsDsoLocal = isLocalLinkage(linkage) ||
                       (visibilityOf(global) != Visibility::Default &&
                        linkage != Linkage::ExternalWeak);
  if (needsDsoLocal && !isDsoLocal(global)) {
    fail("GlobalValue with local linkage or non-default visibility must be "
         "dso_local!",
         &global);
    return false;
  }
  if (isVariable) {
    auto &variable = static_cast<IrGlobalVariable &>(global);
    IrConstant *initializer = variable.initializer();
    if (initializer && initializer->type() != variable.valueType()) {
      fail("Global variable initializer type does not match global variable "
           "type!",
           &global);
      return false;
    }
  }
  return true;
}

bool Verifier::checkFunctionRules(IrFunction &function) {
  FnTy *type = function.functionType();
  if (module_ && &function.context() != &module_->context()) {
    fail("Function context does not match Module context!", &function);
    return false;
  }
  if (linkageOf(function) == Linkage::Common) {
    fail("Functions may not have common linkage", &function);
    return false;
  }
  if (function.argumentCount() != type->parameterCount()) {
    fail("# formal arguments must match # of arguments for function type!",
         &function, static_cast<const IrType *>(type));
    return false;
  }
  bool isIntrinsic = function.intrinsicNumber() != 0;
  for (uint32_t i = 0; i < type->parameterCount(); ++i) {
    IrType *parameter = type->parameter(i);
    // Arguments not built yet will get exactly the parameter types; only
    // built ones can differ.
    if (!function.argumentsPending()) {
      IrArgument *argument = function.argument(i);
      if (argument->type() != parameter) {
        fail("Argument value does not match function argument type!",
             static_cast<const IrValue *>(argument),
             static_cast<const IrType *>(parameter));
        return false;
      }
    }
    const char *message = nullptr;
    if (!isFirstClass(parameter))
      message = "Function arguments must have first-class types!";
    else if (!isIntrinsic && parameter->kind() == TypeKind::Metadata)
      message = "Function takes metadata but isn't an intrinsic";
    else if (!isIntrinsic && parameter->kind() == TypeKind::Token)
      message = "Function takes token but isn't an intrinsic";
    else if (!isIntrinsic && parameter->kind() == TypeKind::X86Amx)
      message = "Function takes x86_amx but isn't an intrinsic";
    if (message) {
      fail(message, static_cast<const IrValue *>(function.argument(i)),
           static_cast<const IrValue *>(&function));
      return false;
    }
  }
  IrType *result = type->returnType();
  if (!isIntrinsic && result->kind() == TypeKind::Token) {
    fail("Function returns a token but isn't an intrinsic", &function);
    return false;
  }
  if (!isIntrinsic && result->kind() == TypeKind::X86Amx) {
    fail("Function returns a x86_amx but isn't an intrinsic", &function);
    return false;
  }
  if (function.isDeclaration())
    return true;
  // The flag is kept from the name: it begins with the reserved "vexa.".
  if (function.hasReservedName()) {
    fail("vexa intrinsics cannot be defined!", &function);
    return false;
  }
  IrBlock *entry = function.entryBlock();
  if (hasPredecessor(*entry)) {
    fail("Entry block to function must not have predecessors!",
         static_cast<const IrValue *>(entry));
    return false;
  }
  return true;
}

bool Verifier::checkOperand(IrInstruction &instruction, IrValue *operand) {
  if (!operand) {
    fail("Instruction has null operand!", &instruction);
    return false;
  }
  if (!isFirstClass(operand->type())) {
    fail("Instruction operands must be first-class values!", &instruction);
    return false;
  }
  if (operand->valueKind() == ValueKind::Function) {
    if (static_cast<IrGlobalValue *>(operand)->parent() != module_) {
      fail("Referencing function in another module!", &instruction,
           static_cast<const IrValue *>(operand));
      return false;
    }
  } else if (operand->isGlobalValue()) {
    if (static_cast<IrGlobalValue *>(operand)->parent() != module_) {
      fail("Referencing global in another module!", &instruction,
           static_cast<const IrValue *>(operand));
      return false;
    }
  } else if (operand->isBlock()) {
    if (static_cast<IrBlock *>(operand)->parent() != function_) {
      fail("Referring to a basic block in another function!", &instruction);
      return false;
    }
  } else if (operand->isArgument()) {
    if (static_cast<IrArgument *>(operand)->parent() != function_) {
      fail("Referring to an argument in another function!", &instruction);
      return false;
    }
  } else if (operand->isInstruction()) {
    auto *definition = static_cast<IrInstruction *>(operand);
    if (definition->function() != function_ ||
        !tree_.dominates(definition, &instruction)) {
      fail("Instruction does not dominate all uses!",
           static_cast<const IrValue *>(definition), &instruction);
      return false;
    }
  }
  return true;
}

bool Verifier::checkGeneralRules(IrInstruction &instruction, IrBlock &block) {
  if (instruction.parent() != &block) {
    fail("Instruction not embedded in basic block!", &instruction);
    return false;
  }
  if (instruction.opcode() != unsigned(Opcode::Phi))
    for (const UseLink &use : instruction.operands())
      if (use.get() == &instruction) {
        fail("Only PHI nodes may reference their own value!", &instruction);
        return false;
      }
  if (instruction.type()->isVoid() && instruction.hasName()) {
    fail("Instruction has a name, but provides a void value!", &instruction);
    return false;
  }
  if (instruction.type()->isFunction()) {
    fail("Instruction returns a non-scalar type!", &instruction);
    return false;
  }
  for (UseLink *use = instruction.firstUse(); use; use = use->next()) {
    IrUser *user = use->user();
    if (!user || !user->isInstruction()) {
      fail("Use of instruction is not an instruction!",
           static_cast<const IrValue *>(user), &instruction);
      return false;
    }
    if (!static_cast<IrInstruction *>(user)->parent()) {
      fail("Instruction referencing instruction not embedded in a basic "
           "block!",
           &instruction, static_cast<const IrValue *>(user));
      return false;
    }
  }
  for (const UseLink &use : instruction.operands())
    if (!checkOperand(instruction, use.get()))
      return false;
  if (instruction.isTerminator() && instruction.nextInstruction()) {
    fail("Terminator found in the middle of a basic block!", &instruction);
    return false;
  }
  return true;
}

void Verifier::checkReturn(ReturnInstr &ret) {
  IrType *result = function_->returnType();
  if (result->isVoid()) {
    if (ret.operandCount() != 0)
      fail("Found return instr that returns non-void in Function of void "
           "return type!",
           &ret, static_cast<const IrType *>(result));
    return;
  }
  if (ret.operandCount() != 1 || ret.returnValue()->type() != result)
    fail("Function return type does not match operand type of return inst!",
         &ret, static_cast<const IrType *>(result));
}

void Verifier::checkCall(CallInstr &call) {
  FnTy *type = call.functionType();
  IrValue *callee = call.callee();
  if (!callee->type()->isPointer()) {
    fail("Called function must be a pointer!", &call);
    return;
  }
  auto *pointer = static_cast<PtrTy *>(callee->type());
  if (!pointer->isOpaque() && pointer->pointee() != type) {
    fail("Called function is not the same type as the call!", &call);
    return;
  }
  uint32_t arguments = call.argumentCount();
  if (!type->isVarArg() && arguments != type->parameterCount()) {
    fail("Incorrect number of arguments passed to called function!", &call);
    return;
  }
  if (type->isVarArg() && arguments < type->parameterCount()) {
    fail("Called function requires more parameters than were provided!",
         &call);
    return;
  }
  for (uint32_t i = 0; i < type->parameterCount(); ++i) {
    IrValue *argument = call.argument(i);
    if (argument->type() != type->parameter(i)) {
      fail("Call parameter type does not match function signature!",
           static_cast<const IrValue *>(argument),
           static_cast<const IrType *>(type->parameter(i)), &call);
      return;
    }
  }
}

void Verifier::checkInstruction(IrInstruction &instruction, IrBlock &block) {
  if (!checkGeneralRules(instruction, block))
    return;
  if (ReturnInstr *ret = asReturn(&instruction))
    checkReturn(*ret);
  else if (CallInstr *call = asCall(&instruction))
    checkCall(*call);
  if (instruction.metadata(MdFpMath) &&
      !isFloatingPointResult(instruction.type()))
    fail("fpmath requires a floating point result!", &instruction);
}

bool Verifier::verifyFunction(IrFunction &function) {
  broken_ = false;
  function_ = &function;
  module_ = function.parent();

  if (!function.isDeclaration()) {
    for (IrBlock &block : function.blocks())
      if (!block.terminator()) {
        fail("Basic Block in function '" + std::string(nameOf(function)) +
                 "' does not have terminator!",
             static_cast<const IrValue *>(&block));
        return true;
      }
    tree_.recalculate(function);
  }

  if (checkGlobalValue(function, function.isDeclaration()))
    checkFunctionRules(function);
  for (IrBlock &block : function.blocks())
    for (IrInstruction &instruction : block.instructions())
      checkInstruction(instruction, block);

  tree_.clear();
  function_ = nullptr;
  return broken_;
}

bool Verifier::verifyModuleLevel(IrModule &module) {
  broken_ = false;
  module_ = &module;
  for (IrGlobalVariable &variable : module.globals())
    checkGlobalValue(variable, variable.isDeclaration());
  return broken_;
}

} // namespace

bool checkFunction(IrFunction &function, OutputStream *os) {
  Verifier verifier(os);
  return verifier.verifyFunction(function);
}

bool checkModule(IrModule &module, OutputStream *os) {
  Verifier verifier(os);
  bool broken = false;
  for (IrFunction &function : module.functions())
    broken |= verifier.verifyFunction(function);
  broken |= verifier.verifyModuleLevel(module);
  return broken;
}

// --- The "verify" pass --------------------------------------------------------

const char VerifierPass::ID = 0;

VerifierPass::VerifierPass(bool fatalErrors)
    : FunctionPass(&ID), fatalErrors_(fatalErrors) {
  initializeVerifierPass(GlobalPassRegistry.get());
}

VerifierPass::~VerifierPass() = default;

bool VerifierPass::runOnFunction(IrFunction &function) {
  OutputStream &errors = standardError();
  if (checkFunction(function, &errors)) {
    broken_ = true;
    if (fatalErrors_) {
      errors << "in function " << nameOf(function) << "\n";
      fatalError("Broken function found, compilation aborted!");
    }
  }
  return false;
}

bool VerifierPass::finalize(IrModule &module) {
  OutputStream &errors = standardError();
  Verifier verifier(&errors);
  bool broken = false;
  for (IrFunction &function : module.functions())
    if (function.isDeclaration())
      broken |= verifier.verifyFunction(function);
  broken |= verifier.verifyModuleLevel(module);
  if (broken) {
    broken_ = true;
    if (fatalErrors_)
      fatalError("Broken module found, compilation aborted!");
  }
  return false;
}

FunctionPass *createVerifierPass(bool fatalErrors) {
  return new VerifierPass(fatalErrors);
}

namespace {
Pass *constructVerifierPass() { return new VerifierPass(true); }
} // namespace

void initializeVerifierPass(PassRegistry &registry) {
  static std::once_flag once;
  std::call_once(once, [&registry] {
    registry.registerPass(std::make_unique<PassRecord>(
        "Module Verifier", "verify", &VerifierPass::ID, &constructVerifierPass,
        false, false));
  });
}

} // namespace vexa
