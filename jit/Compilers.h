// Compiling one module into an object, and the compile functions the
// compile layer uses.
#pragma once

#include "jit/ObjectLayer.h"
#include "jit/Target.h"

#include <memory>
#include <mutex>

namespace vexa {
class IrModule;
}

namespace vexa::dud {

// Runs the machine's object-emission passes over the module and returns the
// object, named after the module identifier followed by
// "-jitted-objectbuffer", once it has checked that the bytes are an object
// file. The caller holds the module's context lock.
ValueOrError<std::unique_ptr<ObjectBuffer>> compileModule(TargetMachine &machine,
                                                          IrModule &module);

// A compile function of the compile layer. compile is called with the
// module's context lock held, possibly from several threads at once.
class IrCompiler {
public:
  virtual ~IrCompiler();
  virtual ValueOrError<std::unique_ptr<ObjectBuffer>> compile(IrModule &module) = 0;
};

// Compiles every module with one machine kept for the compiler's life. A
// machine serves one thread at a time, so concurrent calls (lookups from
// several threads, each materializing in place) take turns.
class OwningCompiler final : public IrCompiler {
public:
  explicit OwningCompiler(std::unique_ptr<TargetMachine> machine)
      : machine_(std::move(machine)) {}
  ValueOrError<std::unique_ptr<ObjectBuffer>> compile(IrModule &module) override;
  TargetMachine &machine() const { return *machine_; }

private:
  std::mutex mutex_;
  std::unique_ptr<TargetMachine> machine_;
};

// Creates a fresh machine for every module, so any number of threads can
// compile at once; a machine that cannot be created is the compile result.
class ConcurrentCompiler final : public IrCompiler {
public:
  explicit ConcurrentCompiler(TargetMachineBuilder builder)
      : builder_(std::move(builder)) {}
  ValueOrError<std::unique_ptr<ObjectBuffer>> compile(IrModule &module) override;

private:
  const TargetMachineBuilder builder_;
};

} // namespace vexa::dud
