// The C interface for building IR: each handle is the library object itself,
// converted at the boundary and nowhere else.
#include "vexa-c/Core.h"

#include "ir/AsmWriter.h"
#include "ir/Block.h"
#include "ir/Context.h"
#include "ir/Function.h"
#include "ir/InstrBuilder.h"
#include "ir/Instruction.h"
#include "ir/Module.h"
#include "ir/PassRegistry.h"
#include "ir/Type.h"
#include "ir/ValueName.h"
#include "support/Error.h"
#include "support/LazyGlobal.h"
#include "support/OutputStream.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

using namespace vexa;

namespace {

IrContext *unwrap(VexaContextRef context) {
  return reinterpret_cast<IrContext *>(context);
}
VexaContextRef wrap(IrContext *context) {
  return reinterpret_cast<VexaContextRef>(context);
}
IrModule *unwrap(VexaModuleRef module) {
  return reinterpret_cast<IrModule *>(module);
}
VexaModuleRef wrap(IrModule *module) {
  return reinterpret_cast<VexaModuleRef>(module);
}
IrType *unwrap(VexaTypeRef type) { return reinterpret_cast<IrType *>(type); }
VexaTypeRef wrap(IrType *type) { return reinterpret_cast<VexaTypeRef>(type); }
IrValue *unwrap(VexaValueRef value) {
  return reinterpret_cast<IrValue *>(value);
}
VexaValueRef wrap(IrValue *value) {
  return reinterpret_cast<VexaValueRef>(value);
}
IrBlock *unwrap(VexaBasicBlockRef block) {
  return reinterpret_cast<IrBlock *>(block);
}
VexaBasicBlockRef wrap(IrBlock *block) {
  return reinterpret_cast<VexaBasicBlockRef>(block);
}
InstrBuilder *unwrap(VexaBuilderRef builder) {
  return reinterpret_cast<InstrBuilder *>(builder);
}
VexaBuilderRef wrap(InstrBuilder *builder) {
  return reinterpret_cast<VexaBuilderRef>(builder);
}

// The handles C code passes are trusted like pointers, but a few mistakes
// would only show up much later as corrupted IR; those end the process here
// with a message instead.
FnTy *functionTypeArgument(VexaTypeRef type, const char *caller) {
  IrType *object = unwrap(type);
  if (!object || !object->isFunction())
    fatalError(std::string(caller) + ": the type is not a function type");
  return static_cast<FnTy *>(object);
}

template <class Handle>
void checkArray(const Handle *array, unsigned count, const char *caller) {
  if (count != 0 && !array)
    fatalError(std::string(caller) + ": null array with a non-zero count");
}

std::string_view nameArgument(const char *name) {
  return name ? std::string_view(name) : std::string_view();
}

// Builders that C code has not disposed. C programs are not asked to free
// their builders, so the library keeps them and frees the rest at shutdown
// instead of leaving them to the end of the process.
class BuilderKeeper {
public:
  ~BuilderKeeper() {
    for (InstrBuilder *builder : builders_)
      delete builder;
  }
  InstrBuilder *create(IrContext &context) {
    auto *builder = new InstrBuilder(context);
    std::lock_guard<std::mutex> guard(lock_);
    builders_.insert(builder);
    return builder;
  }
  void dispose(InstrBuilder *builder) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (builders_.erase(builder) == 0)
        return;
    }
    delete builder;
  }

private:
  std::mutex lock_;
  std::unordered_set<InstrBuilder *> builders_;
};

LazyGlobal<BuilderKeeper> Builders;

} // namespace

extern "C" {

// --- Contexts ----------------------------------------------------------------

VexaContextRef VexaContextCreate(void) { return wrap(new IrContext()); }

void VexaContextDispose(VexaContextRef context) { delete unwrap(context); }

VexaContextRef VexaGetGlobalContext(void) { return wrap(&GlobalIrContext.get()); }

// --- Modules -----------------------------------------------------------------

VexaModuleRef VexaCreateModuleInContext(const char *name,
                                        VexaContextRef context) {
  return wrap(new IrModule(nameArgument(name), *unwrap(context)));
}

void VexaDisposeModule(VexaModuleRef module) { delete unwrap(module); }

namespace {

// Text for a C caller, written once, straight into the block that is handed
// over: the stream's buffer is the block's spare room, and a full buffer
// grows the block (by reallocation, which moves large blocks by remapping
// their pages rather than copying them).
class CStringOutputStream final : public OutputStream {
public:
  CStringOutputStream() : OutputStream(true) { attach(); }
  ~CStringOutputStream() override {
    flush();
    std::free(block_);
  }

  // The text with its terminating NUL, in a block of its own size that the
  // caller frees with std::free.
  char *release() {
    flush();
    setExternalBuffer(nullptr, 0);
    char *text = static_cast<char *>(reallocateOrAbort(block_, size_ + 1));
    text[size_] = '\0';
    block_ = nullptr;
    size_ = capacity_ = 0;
    return text;
  }

private:
  static constexpr std::size_t initialCapacity = 4096;

  void writeImpl(const char *bytes, std::size_t count) override {
    if (bytes == block_ + size_ && count <= capacity_ - size_) {
      // Buffered bytes, already in place.
      size_ += count;
    } else {
      // A text larger than the room left, appended whole. It never lies in
      // this block, which only this stream writes.
      reserve(count);
      std::memcpy(block_ + size_, bytes, count);
      size_ += count;
    }
    attach();
  }
  std::uint64_t currentPosition() const override { return size_; }

  void reserve(std::size_t extra) {
    if (capacity_ - size_ >= extra)
      return;
    std::size_t capacity = capacity_ ? capacity_ : initialCapacity;
    while (capacity - size_ < extra)
      capacity *= 2;
    block_ = static_cast<char *>(reallocateOrAbort(block_, capacity));
    capacity_ = capacity;
  }
  // Makes the block's spare room the buffer, first doubling the block when
  // less than a quarter of it is left, so the buffer never gets small.
  void attach() {
    if (capacity_ - size_ <= capacity_ / 4)
      reserve(capacity_ ? capacity_ : initialCapacity);
    setExternalBuffer(block_ + size_, capacity_ - size_);
  }

  char *block_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

} // namespace

char *VexaPrintModuleToString(VexaModuleRef module) {
  CStringOutputStream os;
  writeModule(os, *unwrap(module));
  return os.release();
}

void VexaDisposeMessage(char *message) { std::free(message); }

// --- Types -------------------------------------------------------------------

VexaTypeRef VexaInt32TypeInContext(VexaContextRef context) {
  return wrap(unwrap(context)->int32Type());
}

VexaTypeRef VexaInt32Type(void) {
  return wrap(GlobalIrContext.get().int32Type());
}

VexaTypeRef VexaFunctionType(VexaTypeRef returnType, VexaTypeRef *parameterTypes,
                             unsigned parameterCount, VexaBool isVarArg) {
  checkArray(parameterTypes, parameterCount, "VexaFunctionType");
  std::span<IrType *const> parameters;
  if (parameterCount != 0)
    parameters = {reinterpret_cast<IrType *const *>(parameterTypes),
                  parameterCount};
  return wrap(functionType(unwrap(returnType), parameters, isVarArg != 0));
}

// --- Functions and blocks ----------------------------------------------------

VexaValueRef VexaAddFunction(VexaModuleRef module, const char *name,
                             VexaTypeRef type) {
  return wrap(IrFunction::create(functionTypeArgument(type, "VexaAddFunction"),
                                 Linkage::External, nameArgument(name),
                                 *unwrap(module)));
}

VexaValueRef VexaGetParam(VexaValueRef function, unsigned index) {
  IrFunction *object = asFunction(unwrap(function));
  return object ? wrap(object->argument(index)) : nullptr;
}

VexaBasicBlockRef VexaAppendBlockInContext(VexaContextRef context,
                                           VexaValueRef function,
                                           const char *name) {
  return wrap(IrBlock::create(*unwrap(context), nameArgument(name),
                              static_cast<IrFunction *>(unwrap(function))));
}

VexaBasicBlockRef VexaAppendBlock(VexaValueRef function, const char *name) {
  return VexaAppendBlockInContext(VexaGetGlobalContext(), function, name);
}

const char *VexaGetValueName(VexaValueRef value, unsigned *length) {
  std::string_view name = nameOf(*unwrap(value));
  if (length)
    *length = unsigned(name.size());
  // Entries keep their text NUL-terminated, and the empty name has no entry.
  return name.empty() ? "" : name.data();
}

// --- Builders ----------------------------------------------------------------

VexaBuilderRef VexaCreateBuilderInContext(VexaContextRef context) {
  return wrap(Builders->create(*unwrap(context)));
}

VexaBuilderRef VexaCreateBuilder(void) {
  return VexaCreateBuilderInContext(VexaGetGlobalContext());
}

void VexaDisposeBuilder(VexaBuilderRef builder) {
  if (builder && Builders.isConstructed())
    Builders->dispose(unwrap(builder));
}

void VexaPositionBuilderAtEnd(VexaBuilderRef builder, VexaBasicBlockRef block) {
  unwrap(builder)->positionAtEnd(*unwrap(block));
}

VexaValueRef VexaBuildCall(VexaBuilderRef builder, VexaTypeRef type,
                           VexaValueRef callee, VexaValueRef *arguments,
                           unsigned argumentCount, const char *name) {
  FnTy *fnType = functionTypeArgument(type, "VexaBuildCall");
  checkArray(arguments, argumentCount, "VexaBuildCall");
  std::span<IrValue *const> values;
  if (argumentCount != 0)
    values = {reinterpret_cast<IrValue *const *>(arguments), argumentCount};
  return wrap(unwrap(builder)->createCall(fnType, unwrap(callee), values,
                                          nameArgument(name)));
}

VexaValueRef VexaBuildRet(VexaBuilderRef builder, VexaValueRef value) {
  return wrap(unwrap(builder)->createRet(unwrap(value)));
}

// --- Passes ------------------------------------------------------------------

VexaPassRegistryRef VexaGetGlobalPassRegistry(void) {
  return reinterpret_cast<VexaPassRegistryRef>(&GlobalPassRegistry.get());
}

} // extern "C"
