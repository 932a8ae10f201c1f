/*
 * Creates global variables, manages their optional initializer and removes them from their module.
 * Each variable is allocated with one operand slot, and the operand count alone records whether
 * the slot is in use. setInitializer moves that count between 0 and 1, and destroy puts it back to
 * 1 before the memory is released.
 */
#include "ir/GlobalVariable.h"

#include "ir/Module.h"
#include "ir/Type.h"
#include "ir/ValueName.h"

namespace vexa {

IrGlobalVariable::IrGlobalVariable(IrType *type, uint32_t addressSpace,
                                   bool hasInitializer)
    : IrGlobalValue(pointerType(type, addressSpace), ValueKind::GlobalVariable,
                    hasInitializer ? 1 : 0, type) {}

IrGlobalVariable *IrGlobalVariable::create(
    IrModule &module, IrType *type, bool isConstant, Linkage linkage,
    IrConstant *initializer, std::string_view name,
    IrGlobalVariable *insertBefore, ThreadLocalMode threadLocal,
    std::optional<uint32_t> addressSpace, bool externallyInitialized) {
  // An explicit address space of 0 is honoured; just an absent one falls back to the layout of
  // `module`.
  uint32_t space = addressSpace ? *addressSpace
                                : module.dataLayout().defaultGlobalsAddressSpace();
  // Room for one operand always, so a declaration can get an initializer in
  // place later.
  auto *variable = IrUser::createFixed<IrGlobalVariable>(
      1, type, space, initializer != nullptr);
  setLinkage(*variable, linkage);
  assignName(*variable, name);
  setThreadLocalMode(*variable, threadLocal);
  variable->flags_ = uint8_t((isConstant ? ConstantBit : 0) |
                             (externallyInitialized ? ExternallyInitializedBit : 0));
  if (initializer)
    variable->setOperand(0, initializer);

  IrModule *owner = &module;
  IrGlobalVariable *position = nullptr;
  // The module of `insertBefore` wins over `module` when they differ. If `insertBefore` has no
  // parent it is ignored, and the null position appends to the list of `module`.
  if (insertBefore && insertBefore->parent()) {
    owner = insertBefore->parent();
    position = insertBefore;
  }
  owner->globals().insertBefore(position, variable);
  variable->setParent(owner);
  // The name goes into the table of the module that really owns the variable, which may not be
  // `module`.
  if (variable->hasName())
    owner->nameTable().reinsertName(variable);
  return variable;
}

IrConstant *IrGlobalVariable::initializer() const {
  return hasInitializer() ? static_cast<IrConstant *>(operand(0)) : nullptr;
}

void IrGlobalVariable::setInitializer(IrConstant *initializer) {
  if (!initializer) {
    if (hasInitializer()) {
      // The slot is cleared while the count still covers it, and only then is the count lowered.
      // Setting an initializer goes the other way: the count is raised before the slot is written.
      setOperand(0, nullptr);
      setFixedOperandCount(0);
    }
    return;
  }
  if (!hasInitializer())
    setFixedOperandCount(1);
  setOperand(0, initializer);
}

uint32_t IrGlobalVariable::addressSpace() const {
  return static_cast<PtrTy *>(type())->addressSpace();
}

void IrGlobalVariable::destroy(IrGlobalVariable *variable) {
  // The one slot is always allocated; the count must cover it again so the
  // allocation's start is found.
  if (!variable->hasInitializer())
    variable->setFixedOperandCount(1);
  IrUser::destroy(variable);
}

void IrGlobalVariable::eraseFromParent() {
  if (IrModule *module = parent()) {
    detachNameFromTable(*this);
    module->globals().remove(this);
    setParent(nullptr);
  }
  // This leaves the operand count at 0, which destroy then raises to 1 again.
  setInitializer(nullptr);
  destroy(this);
}

IrGlobalVariable *asGlobalVariable(IrValue *value) {
  // A null value gives null, and the kind check is what makes the cast valid.
  return value && value->valueKind() == ValueKind::GlobalVariable
             ? static_cast<IrGlobalVariable *>(value)
             : nullptr;
}

} // namespace vexa
