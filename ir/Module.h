// IrModule: a unit of global values in one context.
//
// A module owns its global variables and functions, its comdat groups and
// its named metadata, carries the identifier, source file name, target triple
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
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexa {

class IrContext;
class MetadataNode;

// How the linker picks one of several sections of a comdat group.
enum class ComdatSelection : uint8_t {
  Any = 0,
  ExactMatch = 1,
  Largest = 2,
  NoDeduplicate = 3,
  SameSize = 4,
};
// "any", "exactmatch", "largest", "nodeduplicate", "samesize".
std::string_view comdatSelectionName(ComdatSelection selection);

// A comdat group of a module: global values that the linker keeps or drops
// together. Owned by the module's comdat table.
class Comdat {
public:
  explicit Comdat(std::string_view name) : name_(name) {}
  Comdat(const Comdat &) = delete;
  Comdat &operator=(const Comdat &) = delete;

  const std::string &name() const { return name_; }
  ComdatSelection selection() const { return selection_; }
  void setSelection(ComdatSelection selection) { selection_ = selection; }

private:
  std::string name_;
  ComdatSelection selection_ = ComdatSelection::Any;
};

// A named list of metadata nodes at module level ("!name = !{...}").
class NamedMetadata {
public:
  explicit NamedMetadata(std::string_view name) : name_(name) {}
  NamedMetadata(const NamedMetadata &) = delete;
  NamedMetadata &operator=(const NamedMetadata &) = delete;

  const std::string &name() const { return name_; }
  std::span<MetadataNode *const> operands() const { return operands_; }
  void addOperand(MetadataNode *node) { operands_.push_back(node); }

private:
  std::string name_;
  std::vector<MetadataNode *> operands_;
};

class IrModule {
public:
  using FunctionList = IrList<IrFunction>;
  using GlobalList = IrList<IrGlobalVariable>;

  // Identifier and source file name are both `identifier`; empty triple,
  // default layout.
  IrModule(std::string_view identifier, IrContext &context);
  // Drops all references between the elements first, then destroys the
  // global variables, the functions and the named metadata.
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

  // The comdat group of that name, created (selection "any") when new.
  Comdat *getOrInsertComdat(std::string_view name);
  Comdat *getComdat(std::string_view name) const;
  // In the order they were created.
  const std::vector<std::unique_ptr<Comdat>> &comdats() const {
    return comdats_;
  }

  NamedMetadata *getOrInsertNamedMetadata(std::string_view name);
  NamedMetadata *getNamedMetadata(std::string_view name) const;
  void eraseNamedMetadata(NamedMetadata *metadata);
  // In the order they were created.
  const std::vector<std::unique_ptr<NamedMetadata>> &namedMetadata() const {
    return namedMetadata_;
  }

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
  // The maps' keys view the names owned by the objects.
  std::vector<std::unique_ptr<Comdat>> comdats_;
  std::unordered_map<std::string_view, Comdat *> comdatsByName_;
  std::vector<std::unique_ptr<NamedMetadata>> namedMetadata_;
  std::unordered_map<std::string_view, NamedMetadata *> namedMetadataByName_;
};

} // namespace vexa
