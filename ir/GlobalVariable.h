// Global variables: global values with an optional initializer.
//
// The record always has room for one operand, so setting the initializer of
// a declaration needs no new allocation; the operand count says whether the
// initializer is there (1) or not (0).
#pragma once

#include "ir/Linkage.h"
#include "ir/ModuleLists.h"
#include "ir/Value.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vexa {

class Comdat;
class IrModule;

class IrGlobalVariable : public IrGlobalValue {
public:
  static constexpr uint8_t ConstantBit = 1u << 0;
  static constexpr uint8_t ExternallyInitializedBit = 1u << 1;

  // A variable of `type` in `module`, linked before `insertBefore` (in that
  // global's module) or at the end of the module's list, and named there.
  // Without an address space the layout's default globals address space is
  // used.
  static IrGlobalVariable *
  create(IrModule &module, IrType *type, bool isConstant, Linkage linkage,
         IrConstant *initializer, std::string_view name,
         IrGlobalVariable *insertBefore = nullptr,
         ThreadLocalMode threadLocal = ThreadLocalMode::NotThreadLocal,
         std::optional<uint32_t> addressSpace = std::nullopt,
         bool externallyInitialized = false);

  bool isConstant() const { return (flags_ & ConstantBit) != 0; }
  bool isExternallyInitialized() const {
    return (flags_ & ExternallyInitializedBit) != 0;
  }
  bool hasInitializer() const { return operandCount() != 0; }
  bool isDeclaration() const { return !hasInitializer(); }
  IrConstant *initializer() const;
  // Null clears the initializer, leaving a declaration.
  void setInitializer(IrConstant *initializer);
  uint32_t addressSpace() const;

  // The comdat group of the module the variable is in, or null.
  Comdat *comdat() const { return comdat_; }
  void setComdat(Comdat *comdat) { comdat_ = comdat; }

  // Unlinks the variable from its module's list and table and destroys it.
  void eraseFromParent();

  IrGlobalVariable *nextGlobal() const { return links_.next; }

  // For IrList only.
  IrListLinks<IrGlobalVariable> &listLinks() { return links_; }
  const IrListLinks<IrGlobalVariable> &listLinks() const { return links_; }

private:
  friend class IrUser;
  friend class IrModule;
  IrGlobalVariable(IrType *type, uint32_t addressSpace, bool hasInitializer);
  ~IrGlobalVariable() = default;
  static void destroy(IrGlobalVariable *variable);

  Comdat *comdat_ = nullptr;
  IrListLinks<IrGlobalVariable> links_;
  uint8_t flags_ = 0;
};

IrGlobalVariable *asGlobalVariable(IrValue *value);

} // namespace vexa
