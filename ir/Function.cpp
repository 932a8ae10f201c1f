#include "ir/Function.h"

#include "ir/Context.h"
#include "ir/Options.h"
#include "ir/Type.h"

namespace vexa {

IrFunction *IrFunction::create(FnTy *type, uint32_t addressSpace) {
  return IrUser::createHungOff<IrFunction>(type, addressSpace);
}

void IrFunction::destroy(IrFunction *function) { IrUser::destroy(function); }

IrFunction::IrFunction(FnTy *type, uint32_t addressSpace)
    : IrGlobalValue(pointerType(type, addressSpace), ValueKind::Function, 0,
                    type) {
  if (!type->context().discardValueNames())
    nameTable_ = std::make_unique<NameTable>(ir::nonGlobalValueMaxNameSize());
  if (type->parameterCount() > 0)
    setKindData(kindData() | ArgumentsPendingBit);
}

IrFunction::~IrFunction() = default;

FnTy *IrFunction::functionType() const {
  return static_cast<FnTy *>(valueType());
}

IrBlock::IrBlock(IrContext &context, IrFunction *parent)
    : IrValue(context.labelType(), ValueKind::BasicBlock), parent_(parent) {}

IrBlock::~IrBlock() { releaseValueName(*this); }

IrInstruction::~IrInstruction() { releaseValueName(*this); }

} // namespace vexa
