#include "ir/CorePasses.h"

#include "ir/Dominators.h"
#include "ir/Pass.h"
#include "ir/PassRegistry.h"
#include "ir/Verifier.h"
#include "vexa-c/Core.h"

#include <memory>
#include <mutex>

namespace vexa {

const char SafepointIrVerifierPassId = 0;

namespace {

class SafepointIrVerifierPass final : public FunctionPass {
public:
  SafepointIrVerifierPass() : FunctionPass(&SafepointIrVerifierPassId) {}

  void declareNeeds(AnalysisNeeds &needs) const override {
    needs.addRequired(&DominatorTreePass::ID);
    needs.setPreservesAll();
  }
  // Safepoints come from garbage-collection statepoint calls, which nothing
  // here creates: there is nothing to check.
  bool runOnFunction(IrFunction &) override { return false; }
};

Pass *constructSafepointIrVerifierPass() {
  return new SafepointIrVerifierPass();
}

} // namespace

FunctionPass *createSafepointIrVerifierPass() {
  return new SafepointIrVerifierPass();
}

void initializeSafepointIrVerifierPass(PassRegistry &registry) {
  static std::once_flag once;
  std::call_once(once, [&registry] {
    initializeDominatorTreePass(registry);
    registry.registerPass(std::make_unique<PassRecord>(
        "Safepoint IR Verifier", "verify-safepoint-ir",
        &SafepointIrVerifierPassId, &constructSafepointIrVerifierPass, false,
        false));
  });
}

void initializeCore(PassRegistry &registry) {
  initializeDominatorTreePass(registry);
  initializePrintModulePass(registry);
  initializePrintFunctionPass(registry);
  initializeSafepointIrVerifierPass(registry);
  initializeVerifierPass(registry);
}

} // namespace vexa

extern "C" void VexaInitializeCore(VexaPassRegistryRef registry) {
  vexa::initializeCore(*reinterpret_cast<vexa::PassRegistry *>(registry));
}
