#include "ir/Instruction.h"

#include "ir/Block.h"
#include "ir/Context.h"
#include "ir/Function.h"
#include "ir/Type.h"
#include "ir/ValueName.h"
#include "support/Error.h"

#include <algorithm>
#include <cstring>

namespace vexa {

bool isFloatingPointOperation(const IrValue &value) {
  const IrType *type = value.type();
  while (type->isArray() || type->isVector())
    type = type->containedType(0);
  return type->isFloatingPoint();
}

// --- IrInstruction ---------------------------------------------------------

IrInstruction::~IrInstruction() { releaseValueName(*this); }

IrFunction *IrInstruction::function() const {
  return parent_ ? parent_->parent() : nullptr;
}

IrModule *IrInstruction::module() const {
  IrFunction *owner = function();
  return owner ? owner->parent() : nullptr;
}

bool IrInstruction::isLinked() const {
  return parent_ &&
         (links_.prev || links_.next || parent_->instructions().front() == this);
}

void IrInstruction::insertInto(IrBlock &block, IrInstruction *position) {
  // Linking it a second time would tie the block's list into a loop that
  // every later walk (printing, verifying) would never leave.
  if (isLinked())
    fatalError("instruction inserted into a block while it is already in "
               "one; remove it from its block first");
  parent_ = &block;
  block.invalidateOrder();
  if (hasName())
    if (NameTable *table = nameTableOf(*this))
      table->reinsertName(this);
  block.instructions_.insertBefore(position, this);
}

void IrInstruction::insertBefore(IrInstruction &position) {
  insertInto(*position.parent(), &position);
}

void IrInstruction::removeFromParent() {
  if (!parent_)
    return;
  detachNameFromTable(*this);
  parent_->instructions_.remove(this);
  parent_ = nullptr;
}

void IrInstruction::eraseFromParent() {
  removeFromParent();
  destroy(this);
}

void IrInstruction::destroy(IrInstruction *instruction) {
  switch (Opcode(instruction->opcode())) {
  case Opcode::Call:
    IrUser::destroy(static_cast<CallInstr *>(instruction));
    return;
  case Opcode::Ret:
    IrUser::destroy(static_cast<ReturnInstr *>(instruction));
    return;
  default:
    // Only calls and returns are built here; an instruction class of
    // another opcode has no members beyond the base record.
    IrUser::destroy(instruction);
    return;
  }
}

void IrInstruction::setMetadata(MetadataKind kind, MetadataNode *node) {
  if (!attachments_) {
    if (!node)
      return;
    attachments_ = std::make_unique<std::vector<MetadataAttachment>>();
  }
  std::vector<MetadataAttachment> &list = *attachments_;
  auto found = std::find_if(
      list.begin(), list.end(),
      [kind](const MetadataAttachment &entry) { return entry.first == kind; });
  if (found != list.end()) {
    if (node)
      found->second = node;
    else
      list.erase(found);
    return;
  }
  if (node)
    list.emplace_back(kind, node);
}

MetadataNode *IrInstruction::metadata(MetadataKind kind) const {
  for (const MetadataAttachment &entry : metadataAttachments())
    if (entry.first == kind)
      return entry.second;
  return nullptr;
}

uint32_t IrInstruction::successorCount() const {
  if (!isTerminator())
    return 0;
  // Every block operand of a terminator is a successor; a return has none.
  uint32_t count = 0;
  for (const UseLink &use : operands())
    if (use.get() && use.get()->isBlock())
      ++count;
  return count;
}

IrBlock *IrInstruction::successor(uint32_t index) const {
  for (const UseLink &use : operands())
    if (use.get() && use.get()->isBlock() && index-- == 0)
      return static_cast<IrBlock *>(use.get());
  return nullptr;
}

// --- CallInstr ---------------------------------------------------------------

CallInstr::CallInstr(FnTy *type, uint32_t operandCount)
    : IrInstruction(type->returnType(), Opcode::Call, operandCount),
      functionType_(type) {}

CallInstr *CallInstr::create(FnTy *type, IrValue *callee,
                             std::span<IrValue *const> arguments,
                             std::span<const OperandBundle> bundles,
                             std::string_view name,
                             IrInstruction *insertBefore) {
  uint64_t inputs = 0;
  for (const OperandBundle &bundle : bundles)
    inputs += bundle.inputs.size();
  uint64_t total = uint64_t(arguments.size()) + inputs + 1;
  if (total > IrValue::MaxOperands || bundles.size() > (1u << 24))
    fatalError("too many operands for one call");
  auto count = uint32_t(total);

  CallInstr *call;
  if (bundles.empty())
    call = IrUser::createFixed<CallInstr>(count, type, count);
  else
    call = IrUser::createWithDescriptor<CallInstr>(
        count, uint32_t(sizeof(BundleDescriptor) * bundles.size()), type,
        count);

  uint32_t next = 0;
  for (IrValue *argument : arguments)
    call->setOperand(next++, argument);
  std::span<unsigned char> area = call->descriptor();
  for (size_t i = 0; i < bundles.size(); ++i) {
    BundleDescriptor descriptor{bundles[i].tag, 0, next, 0};
    for (IrValue *input : bundles[i].inputs)
      call->setOperand(next++, input);
    descriptor.end = next;
    std::memcpy(area.data() + i * sizeof(BundleDescriptor), &descriptor,
                sizeof descriptor);
  }
  call->setOperand(next, callee);
  if (insertBefore)
    call->insertBefore(*insertBefore);
  assignName(*call, name);
  return call;
}

IrFunction *CallInstr::calledFunction() const { return asFunction(callee()); }

uint32_t CallInstr::bundleCount() const {
  return uint32_t(descriptor().size() / sizeof(BundleDescriptor));
}

BundleDescriptor CallInstr::bundle(uint32_t index) const {
  BundleDescriptor result;
  std::memcpy(&result, descriptor().data() + index * sizeof(BundleDescriptor),
              sizeof result);
  return result;
}

uint32_t CallInstr::bundleInputCount() const {
  uint32_t count = bundleCount();
  if (count == 0)
    return 0;
  return bundle(count - 1).end - bundle(0).begin;
}

// --- ReturnInstr -------------------------------------------------------------

ReturnInstr::ReturnInstr(IrContext &context, uint32_t operandCount)
    : IrInstruction(context.voidType(), Opcode::Ret, operandCount) {}

ReturnInstr *ReturnInstr::create(IrContext &context, IrValue *value,
                                 IrInstruction *insertBefore) {
  uint32_t count = value ? 1 : 0;
  ReturnInstr *ret = IrUser::createFixed<ReturnInstr>(count, context, count);
  if (value)
    ret->setOperand(0, value);
  if (insertBefore)
    ret->insertBefore(*insertBefore);
  return ret;
}

// --- Downcasts ---------------------------------------------------------------

namespace {
bool hasOpcode(const IrValue *value, Opcode opcode) {
  return value && value->isInstruction() && value->opcode() == unsigned(opcode);
}
} // namespace

CallInstr *asCall(IrValue *value) {
  return hasOpcode(value, Opcode::Call) ? static_cast<CallInstr *>(value)
                                        : nullptr;
}
const CallInstr *asCall(const IrValue *value) {
  return hasOpcode(value, Opcode::Call) ? static_cast<const CallInstr *>(value)
                                        : nullptr;
}
ReturnInstr *asReturn(IrValue *value) {
  return hasOpcode(value, Opcode::Ret) ? static_cast<ReturnInstr *>(value)
                                       : nullptr;
}
const ReturnInstr *asReturn(const IrValue *value) {
  return hasOpcode(value, Opcode::Ret) ? static_cast<const ReturnInstr *>(value)
                                       : nullptr;
}

} // namespace vexa
