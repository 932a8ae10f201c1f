// PassManager: runs a sequence of passes over one module.
//
//   PassManager manager;
//   manager.add(new SomeModulePass());      // the manager owns its passes
//   manager.add(createVerifierPass());
//   bool changed = manager.run(module);
//
// Adding a pass schedules the analyses it requires in front of it (created
// from their PassRecords), groups consecutive function passes so that each
// function goes through the whole group before the next function, and
// decides when each analysis result can be freed: after the last pass that
// uses it, or as soon as a pass that does not preserve it changes the IR.
//
// The option "debug-pass" makes the manager describe its work on the
// diagnostic stream (standard error unless set otherwise): the pass
// arguments, the structure of the managers, each execution and, at
// "Details", the analysis sets and every result freed. "print-before",
// "print-after" and their "-all" forms add IR dumps around passes.
#pragma once

#include "ir/Pass.h"

#include <memory>

namespace vexa {

class IrModule;
class OutputStream;

namespace detail {
class TopLevelManager;
}

class PassManager {
public:
  PassManager();
  ~PassManager();
  PassManager(const PassManager &) = delete;
  PassManager &operator=(const PassManager &) = delete;

  // Schedules the pass and takes ownership of it.
  void add(Pass *pass);
  void add(std::unique_ptr<Pass> pass) { add(pass.release()); }

  // Runs every pass; returns whether any of them changed the module.
  bool run(IrModule &module);

  // Where reports and IR dumps go. Set it before adding passes: printers
  // are bound to the stream when they are scheduled.
  void setDiagnosticStream(OutputStream &os);

private:
  std::unique_ptr<detail::TopLevelManager> top_;
};

} // namespace vexa
