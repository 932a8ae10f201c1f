#include "jit/GuardedModule.h"

#include "ir/CloneModule.h"
#include "support/Error.h"

namespace vexa::dud {

GuardedContext::GuardedContext(std::unique_ptr<IrContext> context)
    : state_(std::make_shared<State>()) {
  state_->context = std::move(context);
}

GuardedModule::GuardedModule(std::unique_ptr<IrModule> module,
                             GuardedContext context)
    : module_(std::move(module)), context_(std::move(context)) {
  if (module_ && &module_->context() != context_.context())
    fatalError("GuardedModule: the module does not belong to the guarded "
               "context");
}

GuardedModule &GuardedModule::operator=(GuardedModule &&other) noexcept {
  if (this != &other) {
    reset();
    module_ = std::move(other.module_);
    context_ = std::move(other.context_);
  }
  return *this;
}

GuardedModule::~GuardedModule() { reset(); }

void GuardedModule::reset() {
  if (module_) {
    // The module goes first and under the lock; only then may the context
    // (possibly its last share) go.
    GuardedContext::Hold hold = context_.lock();
    module_.reset();
  }
  context_ = GuardedContext();
}

GuardedModule cloneIntoNewContext(const GuardedModule &module) {
  GuardedContext fresh(std::make_unique<IrContext>());
  std::unique_ptr<IrModule> copy = module.withModule(
      [&](IrModule *source) -> std::unique_ptr<IrModule> {
        if (!source)
          return nullptr;
        // Nobody else knows the fresh context yet, so it needs no lock.
        return cloneModule(*source, *fresh.context());
      });
  if (!copy)
    return GuardedModule();
  return GuardedModule(std::move(copy), std::move(fresh));
}

} // namespace vexa::dud
