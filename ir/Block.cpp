/*
 * Creates, links, moves and destroys basic blocks, and works out the control flow edges between
 * them. No edge is stored: successors come from the terminator, predecessors from the uses of the
 * block itself. A block's parent pointer, its place in the function's list and its entries in the
 * function's name table change together, so linking and unlinking go through the methods here.
 */
#include "ir/Block.h"

#include "ir/Context.h"
#include "ir/Function.h"
#include "ir/ValueName.h"

#include <algorithm>

namespace vexa {

IrBlock::IrBlock(IrContext &context, IrFunction *parent)
    : IrValue(context.labelType(), ValueKind::BasicBlock), parent_(parent) {}

IrBlock::~IrBlock() {
  // Operands first, so no instruction is destroyed while another one still
  // uses it.
  dropAllReferences();
  // Each instruction is unlinked before it is destroyed, so the list never holds a dead node and
  // front() moves on to the next one.
  while (IrInstruction *instruction = instructions_.front()) {
    instructions_.remove(instruction);
    IrInstruction::destroy(instruction);
  }
  releaseValueName(*this);
}

IrBlock *IrBlock::create(IrContext &context, std::string_view name,
                         IrFunction *function, IrBlock *insertBefore) {
  auto *block = new IrBlock(context);
  if (function) {
    block->parent_ = function;
    function->blocks().insertBefore(insertBefore, block);
  }
  // Naming comes after parent_ is set, since the name has to be entered in that function's table.
  assignName(*block, name);
  return block;
}

void IrBlock::destroy(IrBlock *block) { delete block; }

IrModule *IrBlock::module() const {
  return parent_ ? parent_->parent() : nullptr;
}

IrInstruction *IrBlock::terminator() const {
  IrInstruction *last = instructions_.back();
  return last && last->isTerminator() ? last : nullptr;
}

bool IrBlock::isEntryBlock() const {
  return parent_ && parent_->entryBlock() == this;
}

std::vector<IrBlock *> IrBlock::successors() const {
  std::vector<IrBlock *> result;
  // A target named twice by the terminator appears twice here, whereas predecessors() lists a
  // block once. Without a terminator the result is empty.
  if (IrInstruction *last = terminator())
    for (uint32_t i = 0, n = last->successorCount(); i < n; ++i)
      result.push_back(last->successor(i));
  return result;
}

std::vector<IrBlock *> IrBlock::predecessors() const {
  std::vector<IrBlock *> result;
  for (UseLink *use = firstUse(); use; use = use->next()) {
    IrUser *user = use->user();
    if (!user || !user->isInstruction())
      continue;
    auto *instruction = static_cast<IrInstruction *>(user);
    // Other uses of the label are not edges, and a terminator outside a block has no source block
    // to report.
    if (!instruction->isTerminator() || !instruction->parent())
      continue;
    IrBlock *from = instruction->parent();
    if (std::find(result.begin(), result.end(), from) == result.end())
      result.push_back(from);
  }
  return result;
}

void IrBlock::insertInto(IrFunction &function, IrBlock *position) {
  parent_ = &function;
  function.blocks().insertBefore(position, this);
  if (NameTable *table = function.nameTable()) {
    if (hasName())
      table->reinsertName(this);
    for (IrInstruction &instruction : instructions_)
      if (instruction.hasName())
        table->reinsertName(&instruction);
  }
}

void IrBlock::removeFromParent() {
  if (!parent_)
    return;
  // Names are detached while parent_ is still set, because the function's table belongs to the
  // parent that is cleared below.
  for (IrInstruction &instruction : instructions_)
    detachNameFromTable(instruction);
  detachNameFromTable(*this);
  parent_->blocks().remove(this);
  parent_ = nullptr;
}

void IrBlock::eraseFromParent() {
  removeFromParent();
  destroy(this);
}

void IrBlock::moveTo(IrFunction &function, IrBlock *position) {
  // The block is unlinked first, so position must be null or a different block of the target
  // function.
  removeFromParent();
  insertInto(function, position);
}

void IrBlock::dropAllReferences() {
  for (IrInstruction &instruction : instructions_)
    instruction.dropAllReferences();
}

void IrBlock::renumberInstructions() {
  uint32_t order = 0;
  for (IrInstruction &instruction : instructions_)
    instruction.setOrderNumber(order++);
  // The bit is set only after the numbering is complete, and the OR keeps the other bits of the
  // kind data.
  setKindData(kindData() | OrderValidBit);
}

} // namespace vexa
