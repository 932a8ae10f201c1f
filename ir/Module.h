// IrModule: a unit of global values in one context.
//
// A module owns its global variables and functions (and the lists for
// aliases, indirect functions and named metadata that no path of this
// library fills), carries the identifier, source file name, target triple
// and DataLayout the JIT compares with its own, and makes the names of its
// global values unique in its NameTable (no size limit).
//
// A module registers itself with its context when created and removes itself
// when destroyed; a context destroyed first deletes the modules still
// registered with it, so a module must never outlive its context.
#pragma once

#include "ir/DataLayout.h"
#include "ir/Function.h"
#include "ir/GlobalVariable.h"
#include "ir/ModuleLists.h"
#include "ir/ValueName.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vexa {

class IrContext;

class IrModule {
public:
  using FunctionList = IrList<IrFunction>;
  using GlobalList = IrList<IrGlobalVariable>;

  // Identifier and source file name are both `identifier`; empty triple,
  // default layout.
  IrModule(std::string_view identifier, IrContext &context);
  // Drops all references between the elements first, then destroys the
  // global variables and the functions.
  ~IrModule();
  IrModule(const IrModule &) = delete;
  IrModule &operator=(const IrModule &) = delete;

  IrContext &context() const { return *context_; }

  const std::string &identifier() const { return identifier_; }
  void setIdentifier(std::string_view identifier) { identifier_ = identifier; }
  const std::string &sourceFileName() const { return sourceFileName_; }
  void setSourceFileName(std::string_view name) { sourceFileName_ = name; }
  const std::string &targetTriple() const { return targetTriple_; }
  void setTargetTriple(std::string_view triple) { targetTriple_ = triple; }
  const std::string &inlineAsm() const { return inlineAsm_; }
  void setInlineAsm(std::string_view text) { inlineAsm_ = text; }

  const DataLayout &dataLayout() const { return dataLayout_; }
  void setDataLayout(const DataLayout &layout) { dataLayout_ = layout; }
  // Resets and parses the text; a malformed text ends the process.
  void setDataLayout(std::string_view text) { dataLayout_.resetLayout(text); }

  FunctionList &functions() { return functions_; }
  const FunctionList &functions() const { return functions_; }
  GlobalList &globals() { return globals_; }
  const GlobalList &globals() const { return globals_; }

  // The function named `name`, or null.
  IrFunction *getFunction(std::string_view name) const;
  // The global variable named `name`, or null; one with a local linkage only
  // when `allowLocal`.
  IrGlobalVariable *getGlobalVariable(std::string_view name,
                                      bool allowLocal = false) const;

  NameTable &nameTable() { return nameTable_; }
  const NameTable &nameTable() const { return nameTable_; }

  // Drops the operands of every instruction and every initializer.
  void dropAllReferences();

private:
  IrContext *context_;
  GlobalList globals_;
  FunctionList functions_;
  std::string inlineAsm_;
  NameTable nameTable_;
  std::string identifier_;
  std::string sourceFileName_;
  std::string targetTriple_;
  DataLayout dataLayout_;
};

} // namespace vexa
