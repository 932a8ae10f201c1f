#include "jit/Compilers.h"

#include "ir/Module.h"
#include "ir/PassManager.h"
#include "support/OutputStream.h"
#include "support/SmallVector.h"

namespace vexa::dud {

ValueOrError<std::unique_ptr<ObjectBuffer>> compileModule(TargetMachine &machine,
                                                          IrModule &module) {
  SmallVector<char, 0> bytes;
  {
    VectorOutputStream os(bytes);
    {
      PassManager passes;
      if (!machine.addObjectEmission(passes, os, /*verifierDisabled=*/true))
        return createMessageError("Target does not support MC emission");
      passes.run(module);
    }
    os.flush();
  }
  VEXA_TRY(machine.takeEmissionFailure());
  auto *start = reinterpret_cast<const std::uint8_t *>(bytes.data());
  auto object = ObjectBuffer::copyOf(std::span<const std::uint8_t>(start, bytes.size()),
                                     module.identifier() + "-jitted-objectbuffer");
  // What the back end wrote must at least be an object file the loader can
  // read; anything else fails here rather than inside the loader.
  VEXA_TRY_ASSIGN(auto view, openObjectView(object->ref()));
  (void)view;
  return object;
}

IrCompiler::~IrCompiler() = default;

ValueOrError<std::unique_ptr<ObjectBuffer>> OwningCompiler::compile(IrModule &module) {
  std::lock_guard<std::mutex> guard(mutex_);
  return compileModule(*machine_, module);
}

ValueOrError<std::unique_ptr<ObjectBuffer>>
ConcurrentCompiler::compile(IrModule &module) {
  VEXA_TRY_ASSIGN(std::unique_ptr<TargetMachine> machine, builder_.newTargetMachine());
  return compileModule(*machine, module);
}

} // namespace vexa::dud
