// Basic blocks: ordered lists of instructions that end in a terminator.
//
// A block is a value of label type (so terminators can name it as an
// operand), owns its instructions and belongs to at most one function. The
// order-valid bit in its kind data says whether the instructions' order
// numbers can be trusted; every insertion clears it.
#pragma once

#include "ir/Instruction.h"
#include "ir/ModuleLists.h"
#include "ir/Value.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace vexa {

class IrContext;
class IrFunction;

// Bit 15 of a block's kind data: its instructions' order numbers are valid.
constexpr uint16_t OrderValidBit = 1u << 15;

class IrBlock : public IrValue {
public:
  using InstructionList = IrList<IrInstruction>;

  // A block of `context`'s label type named `name`; with a function it is
  // linked before `insertBefore` (null: at the end of the function) and
  // named in the function's table.
  static IrBlock *create(IrContext &context, std::string_view name = {},
                         IrFunction *function = nullptr,
                         IrBlock *insertBefore = nullptr);
  // Destroys a detached block and its instructions.
  static void destroy(IrBlock *block);

  IrFunction *parent() const { return parent_; }
  IrModule *module() const;

  InstructionList &instructions() { return instructions_; }
  const InstructionList &instructions() const { return instructions_; }
  bool empty() const { return instructions_.empty(); }

  // The last instruction if it is a terminator, else null.
  IrInstruction *terminator() const;
  bool isEntryBlock() const;

  // The blocks this one's terminator leads to, in operand order.
  std::vector<IrBlock *> successors() const;
  // The blocks whose terminators name this one, each once, in use-list
  // order.
  std::vector<IrBlock *> predecessors() const;

  IrBlock *nextBlock() const { return links_.next; }
  IrBlock *prevBlock() const { return links_.prev; }

  // Links a detached block into `function` before `position` (null: at the
  // end), entering its own name and its instructions' names in the
  // function's table.
  void insertInto(IrFunction &function, IrBlock *position);
  // Unlinks the block from its function; the names of the block and its
  // instructions leave the function's table but stay on the values.
  void removeFromParent();
  // Unlinks and destroys the block.
  void eraseFromParent();
  // Moves the block to the end of another function (or before `position`
  // there); the names move from one table to the other.
  void moveTo(IrFunction &function, IrBlock *position = nullptr);

  // Drops every operand of every instruction, so that the instructions can
  // then be destroyed in any order.
  void dropAllReferences();

  bool orderValid() const { return (kindData() & OrderValidBit) != 0; }
  void invalidateOrder() { setKindData(kindData() & ~OrderValidBit); }
  // Numbers the instructions 0, 1, ... and sets the order-valid bit.
  void renumberInstructions();

  // For IrList only.
  IrListLinks<IrBlock> &listLinks() { return links_; }
  const IrListLinks<IrBlock> &listLinks() const { return links_; }

  // A block that names `parent` as its function without being linked into
  // it (create() is the normal way in). The destructor destroys the
  // instructions still linked into the block.
  explicit IrBlock(IrContext &context, IrFunction *parent = nullptr);
  ~IrBlock();

private:
  friend class IrFunction;
  friend class IrInstruction;

  IrListLinks<IrBlock> links_;
  InstructionList instructions_;
  IrFunction *parent_ = nullptr;
};

} // namespace vexa
