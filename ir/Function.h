// Functions, blocks and instructions as far as values and names need them:
// who owns whom (an instruction's block, a block's function, a function's
// module) and the function's own NameTable for its arguments, blocks and
// instructions.
#pragma once

#include "ir/Value.h"
#include "ir/ValueName.h"

#include <memory>

namespace vexa {

class FnTy;
class IrBlock;

// Bit 0 of a function's kind data: its arguments are not built yet.
constexpr uint16_t ArgumentsPendingBit = 1u << 0;
// Bit 15 of a block's kind data: its instructions' order numbers are valid.
constexpr uint16_t OrderValidBit = 1u << 15;

class IrFunction : public IrGlobalValue {
public:
  // A detached function of type `type` in `addressSpace`; its name table is
  // created unless the context discards value names, with the current
  // "non-global-value-max-name-size" as size limit.
  static IrFunction *create(FnTy *type, uint32_t addressSpace);
  static void destroy(IrFunction *function);

  FnTy *functionType() const;
  // Null when the context discards value names.
  NameTable *nameTable() const { return nameTable_.get(); }

private:
  friend class IrUser;
  IrFunction(FnTy *type, uint32_t addressSpace);
  ~IrFunction();

  std::unique_ptr<NameTable> nameTable_;
};

class IrBlock : public IrValue {
public:
  explicit IrBlock(IrContext &context, IrFunction *parent = nullptr);
  ~IrBlock();

  IrFunction *parent() const { return parent_; }
  void setParent(IrFunction *function) { parent_ = function; }

private:
  IrFunction *parent_;
};

class IrInstruction : public IrUser {
public:
  IrBlock *parent() const { return parent_; }
  void setParent(IrBlock *block) { parent_ = block; }
  // The function of the instruction's block, or null.
  IrFunction *function() const { return parent_ ? parent_->parent() : nullptr; }

protected:
  IrInstruction(IrType *type, unsigned opcode, uint32_t operandCount)
      : IrUser(type, instructionKind(opcode), operandCount) {}
  ~IrInstruction();

private:
  IrBlock *parent_ = nullptr;
};

} // namespace vexa
