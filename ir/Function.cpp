/*
 * Creates functions, builds their arguments on demand and tears them down again. The create
 * overloads end in the detached form, after which the fullest one adds linkage, name and module
 * membership. Arguments live in raw storage that buildArguments fills and the destructor empties
 * by hand; the pending bit tells the accessors whether that has happened. A function in a module
 * should go through eraseFromParent, since destroy leaves the module's list and name table as they
 * are.
 */
#include "ir/Function.h"

#include "ir/AllocationInternal.h"
#include "ir/Context.h"
#include "ir/Module.h"
#include "ir/Options.h"
#include "ir/Type.h"

#include <new>

namespace vexa {

IrFunction *IrFunction::create(FnTy *type, uint32_t addressSpace) {
  return IrUser::createHungOff<IrFunction>(type, addressSpace);
}

IrFunction *IrFunction::create(FnTy *type, Linkage linkage,
                               uint32_t addressSpace, std::string_view name,
                               IrModule *module) {
  // The marker must be replaced by a real address space before the pointer type is made from it.
  if (addressSpace == ProgramAddressSpace)
    addressSpace = module ? module->dataLayout().programAddressSpace() : 0;
  IrFunction *function = create(type, addressSpace);
  setLinkage(*function, linkage);
  // Not in any table yet: the name is stored as given.
  assignName(*function, name);
  if (module) {
    // The parent is set and the name entered in the module's table before the function is linked
    // into the list. Without a module the name stays exactly as given.
    function->setParent(module);
    if (function->hasName())
      module->nameTable().reinsertName(function);
    module->functions().pushBack(function);
  }
  // Renaming in the module table may have changed the name.
  function->recomputeIntrinsic();
  return function;
}

IrFunction *IrFunction::create(FnTy *type, Linkage linkage,
                               std::string_view name, IrModule &module) {
  return create(type, linkage, ProgramAddressSpace, name, &module);
}

void IrFunction::destroy(IrFunction *function) { IrUser::destroy(function); }

IrFunction::IrFunction(FnTy *type, uint32_t addressSpace)
    : IrGlobalValue(pointerType(type, addressSpace), ValueKind::Function, 0,
                    type),
      argumentCount_(type->parameterCount()) {
  if (!type->context().discardValueNames())
    nameTable_ = std::make_unique<NameTable>(ir::nonGlobalValueMaxNameSize());
  // Without parameters the bit stays clear, so buildArguments does not run and arguments_ stays
  // null.
  if (argumentCount_ > 0)
    setKindData(kindData() | ArgumentsPendingBit);
}

IrFunction::~IrFunction() {
  // Blocks go first and all at once: an instruction may use one in another
  // block, and their names leave this function's table while it exists.
  for (IrBlock &block : blocks_)
    block.dropAllReferences();
  // Taking the front block until none is left avoids stepping through a list whose current element
  // has been destroyed.
  while (IrBlock *block = blocks_.front()) {
    blocks_.remove(block);
    IrBlock::destroy(block);
  }
  // Null when the arguments were not requested. Otherwise placement new built them in raw storage,
  // so they need explicit destructor calls before the free. nameTable_ is a member and outlives
  // this body, so it still exists while they are destroyed.
  if (arguments_) {
    for (uint32_t i = argumentCount_; i-- > 0;)
      arguments_[i].~IrArgument();
    std::free(arguments_);
  }
}

FnTy *IrFunction::functionType() const {
  // The constructor passes an FnTy as the value type, which is what makes this cast valid; type()
  // is the pointer type instead.
  return static_cast<FnTy *>(valueType());
}

IrType *IrFunction::returnType() const { return functionType()->returnType(); }

uint32_t IrFunction::addressSpace() const {
  return static_cast<PtrTy *>(type())->addressSpace();
}

bool IrFunction::isVarArg() const { return functionType()->isVarArg(); }

void IrFunction::buildArguments() {
  FnTy *type = functionType();
  arguments_ = static_cast<IrArgument *>(
      detail::allocateOrDie(sizeof(IrArgument) * argumentCount_));
  for (uint32_t i = 0; i < argumentCount_; ++i)
    new (&arguments_[i]) IrArgument(type->parameter(i), this, i);
  // Clearing the bit keeps a later request from allocating a second array and losing this one.
  setKindData(kindData() & ~ArgumentsPendingBit);
}

IrArgument *IrFunction::argument(uint32_t index) {
  // Indexes come from callers of the C interface too; one past the array
  // would hand out memory that is no argument.
  if (index >= argumentCount_)
    return nullptr;
  if (argumentsPending())
    buildArguments();
  return &arguments_[index];
}

std::span<IrArgument> IrFunction::arguments() {
  if (argumentsPending())
    buildArguments();
  // Without parameters this is an empty span over a null pointer.
  return {arguments_, argumentCount_};
}

void IrFunction::eraseFromParent() {
  if (IrModule *module = parent()) {
    // The name leaves the module's table while the parent is still set. A function without a
    // module skips these steps and is just destroyed; either way the object is gone on return.
    detachNameFromTable(*this);
    module->functions().remove(this);
    setParent(nullptr);
  }
  destroy(this);
}

// The blocks and instructions themselves stay in place.
void IrFunction::dropAllReferences() {
  for (IrBlock &block : blocks_)
    block.dropAllReferences();
}

IrFunction *asFunction(IrValue *value) {
  return value && value->valueKind() == ValueKind::Function
             ? static_cast<IrFunction *>(value)
             : nullptr;
}

const IrFunction *asFunction(const IrValue *value) {
  return value && value->valueKind() == ValueKind::Function
             ? static_cast<const IrFunction *>(value)
             : nullptr;
}

} // namespace vexa
