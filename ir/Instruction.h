// Instructions: values that live in a block and compute something from their
// operands.
//
// An instruction is an IrUser whose kind byte is InstructionBase + opcode.
// Besides the value record it holds its links in the block's instruction
// list, its block, a debug location, an order number and its metadata
// attachments. Only the call and the return are built by this library; every
// other opcode has its number and name (ir/Opcode.h) and nothing more.
//
// Instructions are created detached or inserted at a position, and are
// destroyed by their block (or by whoever holds a detached one).
#pragma once

#include "ir/Attributes.h"
#include "ir/Context.h"
#include "ir/ModuleLists.h"
#include "ir/Opcode.h"
#include "ir/Value.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa {

class FnTy;
class IrBlock;
class IrFunction;
class IrModule;

// Metadata nodes have no representation of their own in this library; they
// are handled only by address.
class MetadataNode;

// Fast-math flags, kept in a value's optional flags (7 bits).
struct FastMathFlags {
  static constexpr uint8_t AllowReassoc = 1u << 0;
  static constexpr uint8_t NoNaNs = 1u << 1;
  static constexpr uint8_t NoInfs = 1u << 2;
  static constexpr uint8_t NoSignedZeros = 1u << 3;
  static constexpr uint8_t AllowReciprocal = 1u << 4;
  static constexpr uint8_t AllowContract = 1u << 5;
  static constexpr uint8_t ApproxFunc = 1u << 6;
  static constexpr uint8_t All = 0x7f;

  uint8_t bits = 0;

  bool any() const { return bits != 0; }
  bool all() const { return bits == All; }
  friend bool operator==(FastMathFlags a, FastMathFlags b) = default;
};

// Whether the value computes a floating-point result: its type, stepping
// from arrays and vectors to their elements, is one of the floating-point
// kinds. Only such values carry fast-math flags and "fpmath" metadata.
bool isFloatingPointOperation(const IrValue &value);

class IrInstruction : public IrUser {
public:
  using MetadataAttachment = std::pair<MetadataKind, MetadataNode *>;

  IrBlock *parent() const { return parent_; }
  // Sets the block without linking the instruction into it; insertInto is
  // the normal way in.
  void setParent(IrBlock *block) { parent_ = block; }
  // The function of the instruction's block, or null.
  IrFunction *function() const;
  // The module of that function, or null.
  IrModule *module() const;

  bool isTerminator() const { return isTerminatorOpcode(opcode()); }
  std::string_view opcodeName() const { return vexa::opcodeName(opcode()); }

  // Neighbours in the block, or null.
  IrInstruction *nextInstruction() const { return links_.next; }
  IrInstruction *prevInstruction() const { return links_.prev; }

  // Links the instruction, which must be detached, into `block` before
  // `position` (null: at the end): parent set, the block's order numbers
  // invalidated, a name entered in the function's table.
  void insertInto(IrBlock &block, IrInstruction *position);
  void insertBefore(IrInstruction &position);
  // Whether the instruction is linked into its block's list (a parent alone,
  // as set by setParent, is not enough).
  bool isLinked() const;
  // Unlinks the instruction from its block (its name leaves the function's
  // table but stays on the instruction).
  void removeFromParent();
  // Unlinks and destroys the instruction.
  void eraseFromParent();

  // Destroys a detached instruction of any opcode.
  static void destroy(IrInstruction *instruction);

  MetadataNode *debugLocation() const { return debugLocation_; }
  void setDebugLocation(MetadataNode *location) { debugLocation_ = location; }

  // Metadata attachments other than the debug location, in the order they
  // were first set; setting a kind again replaces its node, a null node
  // removes it.
  void setMetadata(MetadataKind kind, MetadataNode *node);
  MetadataNode *metadata(MetadataKind kind) const;
  std::span<const MetadataAttachment> metadataAttachments() const {
    if (!attachments_)
      return {};
    return *attachments_;
  }

  // Position in the block, valid while the block's order-valid bit is set.
  uint32_t orderNumber() const { return order_; }
  void setOrderNumber(uint32_t order) { order_ = order; }

  // Only for floating-point operations.
  FastMathFlags fastMathFlags() const { return {optionalFlags()}; }
  void setFastMathFlags(FastMathFlags flags) { setOptionalFlags(flags.bits); }

  // The successors of a terminator (none for a return).
  uint32_t successorCount() const;
  IrBlock *successor(uint32_t index) const;

  // For IrList only.
  IrListLinks<IrInstruction> &listLinks() { return links_; }
  const IrListLinks<IrInstruction> &listLinks() const { return links_; }

protected:
  IrInstruction(IrType *type, unsigned opcode, uint32_t operandCount)
      : IrUser(type, instructionKind(opcode), operandCount) {}
  IrInstruction(IrType *type, Opcode opcode, uint32_t operandCount)
      : IrInstruction(type, unsigned(opcode), operandCount) {}
  ~IrInstruction();

private:
  friend class IrBlock;
  friend class IrUser;

  IrListLinks<IrInstruction> links_;
  IrBlock *parent_ = nullptr;
  MetadataNode *debugLocation_ = nullptr;
  uint32_t order_ = 0;
  // Allocated on the first attachment: most instructions never get one.
  std::unique_ptr<std::vector<MetadataAttachment>> attachments_;
};

// One operand bundle of a call: a tag and the values it passes.
struct OperandBundle {
  BundleTag tag;
  std::span<IrValue *const> inputs;
};

// The 16-byte record of one bundle in a call's descriptor area: its tag and
// the range of operand numbers that hold its inputs.
struct BundleDescriptor {
  BundleTag tag;
  uint32_t reserved;
  uint32_t begin;
  uint32_t end;
};
static_assert(sizeof(BundleDescriptor) == 16);

enum class TailCallKind : uint16_t { None = 0, Tail = 1, MustTail = 2, NoTail = 3 };

// A call: operands are the arguments, then the inputs of every bundle, then
// the callee as the last operand.
class CallInstr : public IrInstruction {
public:
  // Builds the call with the return type of `type`, named `name`, inserted
  // before `insertBefore` when that is given. Nothing is checked: arguments
  // that do not match the type are the verifier's business.
  static CallInstr *create(FnTy *type, IrValue *callee,
                           std::span<IrValue *const> arguments,
                           std::span<const OperandBundle> bundles = {},
                           std::string_view name = {},
                           IrInstruction *insertBefore = nullptr);

  FnTy *functionType() const { return functionType_; }
  IrValue *callee() const { return operand(operandCount() - 1); }
  // The function called, when the callee is one.
  IrFunction *calledFunction() const;

  uint32_t bundleCount() const;
  BundleDescriptor bundle(uint32_t index) const;
  uint32_t bundleInputCount() const;
  // Operands before the bundle inputs.
  uint32_t argumentCount() const {
    return operandCount() - 1 - bundleInputCount();
  }
  IrValue *argument(uint32_t index) const { return operand(index); }

  AttributeList attributes() const { return attributes_; }
  void setAttributes(AttributeList attributes) { attributes_ = attributes; }

  TailCallKind tailCallKind() const { return TailCallKind(kindData() & 3); }
  void setTailCallKind(TailCallKind kind) {
    setKindData(uint16_t((kindData() & ~3u) | uint16_t(kind)));
  }

private:
  friend class IrUser;
  friend class IrInstruction;
  CallInstr(FnTy *type, uint32_t operandCount);
  ~CallInstr() = default;

  FnTy *functionType_;
  AttributeList attributes_;
};

// A return, with the returned value as its only operand or without operand.
class ReturnInstr : public IrInstruction {
public:
  static ReturnInstr *create(IrContext &context, IrValue *value,
                             IrInstruction *insertBefore = nullptr);

  // Null for a return without value.
  IrValue *returnValue() const {
    return operandCount() ? operand(0) : nullptr;
  }

private:
  friend class IrUser;
  friend class IrInstruction;
  ReturnInstr(IrContext &context, uint32_t operandCount);
  ~ReturnInstr() = default;
};

// Checked downcasts by opcode; null when the instruction is something else.
CallInstr *asCall(IrValue *value);
const CallInstr *asCall(const IrValue *value);
ReturnInstr *asReturn(IrValue *value);
const ReturnInstr *asReturn(const IrValue *value);

} // namespace vexa
