// IrModule: a unit of global values in one context.
//
// A module registers itself with its context when created and removes itself
// when destroyed; a context destroyed first deletes the modules still
// registered with it. The module's NameTable makes the names of its global
// values unique (no size limit), and its target triple decides the form of
// the unique suffix.
#pragma once

#include "ir/ValueName.h"

#include <string>
#include <string_view>

namespace vexa {

class IrContext;

class IrModule {
public:
  IrModule(std::string_view identifier, IrContext &context);
  ~IrModule();
  IrModule(const IrModule &) = delete;
  IrModule &operator=(const IrModule &) = delete;

  IrContext &context() const { return *context_; }
  const std::string &identifier() const { return identifier_; }
  const std::string &sourceFileName() const { return sourceFileName_; }
  const std::string &targetTriple() const { return targetTriple_; }
  void setTargetTriple(std::string_view triple) { targetTriple_ = triple; }

  NameTable &nameTable() { return nameTable_; }
  const NameTable &nameTable() const { return nameTable_; }

private:
  IrContext *context_;
  std::string identifier_;
  std::string sourceFileName_;
  std::string targetTriple_;
  NameTable nameTable_;
};

} // namespace vexa
