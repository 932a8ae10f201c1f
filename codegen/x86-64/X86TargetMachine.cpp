// The x86-64 target as the JIT sees it: a record in the target registry,
// linked in at start-up, whose factory makes machines for x86-64 triples
// with an ELF or COFF object format; a machine's object emission is one
// module pass that compiles the module into the stream.
//
// Static libraries keep an object file only when something refers to it,
// and nothing in a program refers to a registration. The library's link
// options therefore ask the linker for the anchor symbol defined here,
// which brings the file, and with it the registration, into every program
// that links the back end.
#include "codegen/x86-64/CodeGen.h"

#include "ir/DataLayout.h"
#include "ir/Module.h"
#include "ir/Pass.h"
#include "ir/PassManager.h"
#include "jit/Target.h"
#include "support/OutputStream.h"

#include <memory>
#include <mutex>

namespace vexa::codegen {

namespace {

class X86TargetMachine;

class EmitObjectPass final : public ModulePass {
public:
  EmitObjectPass(X86TargetMachine &machine, OutputStream &os)
      : ModulePass(&ID), machine_(machine), os_(os) {}
  std::string_view name() const override { return "x86-64 object emission"; }
  bool runOnModule(IrModule &module) override;
  static inline const char ID = 0;

private:
  X86TargetMachine &machine_;
  OutputStream &os_;
};

class X86TargetMachine final : public dud::TargetMachine {
public:
  explicit X86TargetMachine(const Triple &triple)
      : TargetMachine(triple, DataLayout(dataLayoutText(triple))) {}

  bool addObjectEmission(PassManager &passes, OutputStream &os,
                         bool /*verifierDisabled*/) override {
    passes.add(new EmitObjectPass(*this, os));
    return true;
  }

  ErrorValue takeEmissionFailure() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::move(failure_);
  }

  void recordFailure(ErrorValue failure) {
    std::lock_guard<std::mutex> guard(mutex_);
    failure_ = combineErrors(std::move(failure_), std::move(failure));
  }

private:
  std::mutex mutex_;
  ErrorValue failure_;
};

bool EmitObjectPass::runOnModule(IrModule &module) {
  // A module the back end cannot lower leaves the stream empty; the
  // compile step then takes the failure from the machine.
  if (ErrorValue failure =
          compileModuleToObject(module, machine_.triple(), os_))
    machine_.recordFailure(std::move(failure));
  return false;
}

bool acceptsArch(ArchKind arch) { return arch == ArchKind::X86_64; }

std::unique_ptr<dud::TargetMachine>
createMachine(const dud::TargetRecord &, const dud::TargetMachineRequest &request) {
  // An x86-64 triple of another object format (Mach-O, Wasm...) gets no
  // machine: the JIT reports that it could not allocate one.
  if (ErrorValue unsupported = checkTriple(request.triple))
    return nullptr;
  return std::make_unique<X86TargetMachine>(request.triple);
}

dud::TargetRecord record{acceptsArch, "x86-64", createMachine};
dud::RegisterTarget registration(record);

} // namespace

} // namespace vexa::codegen

// What the library's link options ask the linker for.
extern "C" {
extern const char vexa_x86_64_target_anchor;
const char vexa_x86_64_target_anchor = 0;
}
