#include "ir/Module.h"

#include "ir/Context.h"

namespace vexa {

IrModule::IrModule(std::string_view identifier, IrContext &context)
    : context_(&context), identifier_(identifier),
      sourceFileName_(identifier) {
  context.registerModule(this);
}

IrModule::~IrModule() { context_->removeModule(this); }

} // namespace vexa
