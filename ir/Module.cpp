#include "ir/Module.h"

#include "ir/Context.h"

namespace vexa {

IrModule::IrModule(std::string_view identifier, IrContext &context)
    : context_(&context), nameTable_(-1), identifier_(identifier),
      sourceFileName_(identifier) {
  context.registerModule(this);
}

IrModule::~IrModule() {
  context_->removeModule(this);
  // With every reference gone, the elements can go in list order whatever
  // used what.
  dropAllReferences();
  while (IrGlobalVariable *variable = globals_.front()) {
    globals_.remove(variable);
    IrGlobalVariable::destroy(variable);
  }
  while (IrFunction *function = functions_.front()) {
    functions_.remove(function);
    IrFunction::destroy(function);
  }
}

void IrModule::dropAllReferences() {
  for (IrFunction &function : functions_)
    function.dropAllReferences();
  for (IrGlobalVariable &variable : globals_)
    variable.setInitializer(nullptr);
}

IrFunction *IrModule::getFunction(std::string_view name) const {
  return asFunction(nameTable_.lookup(name));
}

IrGlobalVariable *IrModule::getGlobalVariable(std::string_view name,
                                              bool allowLocal) const {
  IrGlobalVariable *variable = asGlobalVariable(nameTable_.lookup(name));
  if (variable && !allowLocal && hasLocalLinkage(*variable))
    return nullptr;
  return variable;
}

} // namespace vexa
