// The module verifier: checks that IR obeys the structural rules every
// other part of the library takes for granted, and says in words what is
// wrong.
//
// Building IR checks nothing, so this is the one place where a malformed
// module is diagnosed: a block without terminator, a call whose arguments do
// not fit its function type, a return of the wrong type, a value used where
// its definition does not dominate, and the rules for linkage, visibility
// and names of global values.
//
// Each violation is reported as its message on one line followed by the
// values involved, one per line in the IR text form (an instruction as its
// instruction line, any other value as an operand with its type, a type
// after a blank). Within one value the first failed rule ends its checks;
// the other values are still checked, so one run can report several
// violations. A block without terminator ends the check of its function.
#pragma once

#include "ir/Pass.h"

namespace vexa {

class IrFunction;
class IrModule;
class OutputStream;
class PassRegistry;

// True when the function is broken; reports go to `os` unless it is null.
bool checkFunction(IrFunction &function, OutputStream *os = nullptr);
// True when the module is broken: every function, then the global
// variables.
bool checkModule(IrModule &module, OutputStream *os = nullptr);

// The "verify" pass ("Module Verifier"): checks each function as it runs
// and the declarations and module-level rules at finalisation. With
// `fatalErrors` (the registered pass) a broken function or module ends the
// process after the reports have gone to standard error.
class VerifierPass final : public FunctionPass {
public:
  static const char ID;
  explicit VerifierPass(bool fatalErrors = true);
  ~VerifierPass() override;

  // Also without a registry record (after a shutdown the registry is made
  // anew and the record is not registered again).
  std::string_view name() const override { return "Module Verifier"; }

  void declareNeeds(AnalysisNeeds &needs) const override {
    needs.setPreservesAll();
  }
  bool runOnFunction(IrFunction &function) override;
  bool finalize(IrModule &module) override;

  // Whether anything checked so far was broken (without fatal errors).
  bool foundBroken() const { return broken_; }

private:
  bool fatalErrors_;
  bool broken_ = false;
};

FunctionPass *createVerifierPass(bool fatalErrors = true);
// Registers "verify" once per process, into the registry of the first call.
void initializeVerifierPass(PassRegistry &registry);

} // namespace vexa
