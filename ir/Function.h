// Functions: global values that own their arguments and basic blocks.
//
// The arguments are built lazily: a function with parameters is created with
// the arguments-pending bit set and gets its argument array on the first
// request for an argument, so a declaration nobody looks into never
// allocates one. Each function has its own NameTable for its arguments,
// blocks and instructions (none when the context discards value names); its
// size limit is the "non-global-value-max-name-size" option at creation.
#pragma once

#include "ir/Attributes.h"
#include "ir/Block.h"
#include "ir/Instruction.h"
#include "ir/Linkage.h"
#include "ir/ModuleLists.h"
#include "ir/Value.h"
#include "ir/ValueName.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace vexa {

class FnTy;
class Comdat;
class IrModule;

// Bit 0 of a function's kind data: its arguments are not built yet.
constexpr uint16_t ArgumentsPendingBit = 1u << 0;

// The address space argument that means "the module layout's program
// address space" (0 without a module).
inline constexpr uint32_t ProgramAddressSpace = ~0u;

class IrFunction : public IrGlobalValue {
public:
  using BlockList = IrList<IrBlock>;

  // A function of `type` with `linkage`, named `name`; with a module it is
  // appended to the module's function list and its name made unique there
  // ("mul", "mul.1"). ProgramAddressSpace takes the address space from the
  // module's layout.
  static IrFunction *create(FnTy *type, Linkage linkage, uint32_t addressSpace,
                            std::string_view name, IrModule *module);
  // The same with the module layout's program address space.
  static IrFunction *create(FnTy *type, Linkage linkage, std::string_view name,
                            IrModule &module);
  // A detached, unnamed, external function; the caller names and places it.
  static IrFunction *create(FnTy *type, uint32_t addressSpace);
  // Destroys the function, its blocks and its arguments without unlinking it
  // from a module (see eraseFromParent).
  static void destroy(IrFunction *function);

  FnTy *functionType() const;
  IrType *returnType() const;
  uint32_t addressSpace() const;
  bool isVarArg() const;

  // Null when the context discards value names.
  NameTable *nameTable() const { return nameTable_.get(); }

  // --- Arguments ---------------------------------------------------------
  uint32_t argumentCount() const { return argumentCount_; }
  bool argumentsPending() const {
    return (kindData() & ArgumentsPendingBit) != 0;
  }
  // Argument `index`, building the arguments on first use; null for an
  // index not below argumentCount().
  IrArgument *argument(uint32_t index);
  std::span<IrArgument> arguments();

  // --- Blocks ------------------------------------------------------------
  BlockList &blocks() { return blocks_; }
  const BlockList &blocks() const { return blocks_; }
  // A function without blocks is a declaration.
  bool isDeclaration() const { return blocks_.empty(); }
  IrBlock *entryBlock() const { return blocks_.front(); }

  // --- Attributes --------------------------------------------------------
  AttributeList attributes() const { return attributes_; }
  void setAttributes(AttributeList attributes) { attributes_ = attributes; }

  // The comdat group of the module the function is in, or null.
  Comdat *comdat() const { return comdat_; }
  void setComdat(Comdat *comdat) { comdat_ = comdat; }

  // --- Place in the module -----------------------------------------------
  IrFunction *nextFunction() const { return links_.next; }
  IrFunction *prevFunction() const { return links_.prev; }
  // Unlinks the function from its module's list and table and destroys it.
  void eraseFromParent();
  // Drops every operand of every instruction of the function.
  void dropAllReferences();

  // For IrList only.
  IrListLinks<IrFunction> &listLinks() { return links_; }
  const IrListLinks<IrFunction> &listLinks() const { return links_; }

private:
  friend class IrUser;
  friend class IrModule;
  IrFunction(FnTy *type, uint32_t addressSpace);
  ~IrFunction();
  void buildArguments();

  Comdat *comdat_ = nullptr;
  IrListLinks<IrFunction> links_;
  BlockList blocks_;
  IrArgument *arguments_ = nullptr;
  uint32_t argumentCount_ = 0;
  std::unique_ptr<NameTable> nameTable_;
  AttributeList attributes_;
};

// The function when the value is one, else null.
IrFunction *asFunction(IrValue *value);
const IrFunction *asFunction(const IrValue *value);

} // namespace vexa
