#include "ir/Module.h"

#include "ir/Context.h"

namespace vexa {

IrModule::IrModule(std::string_view identifier, IrContext &context)
    : context_(&context), nameTable_(-1), identifier_(identifier),
      sourceFileName_(identifier) {
  context.registerModule(this);
}

IrModule::~IrModule() {
  context_->removeModule(this);
  // With every reference gone, the elements can go in list order whatever
  // used what.
  dropAllReferences();
  while (IrGlobalVariable *variable = globals_.front()) {
    globals_.remove(variable);
    IrGlobalVariable::destroy(variable);
  }
  while (IrFunction *function = functions_.front()) {
    functions_.remove(function);
    IrFunction::destroy(function);
  }
  namedMetadataByName_.clear();
  namedMetadata_.clear();
}

std::string_view comdatSelectionName(ComdatSelection selection) {
  switch (selection) {
  case ComdatSelection::Any:
    return "any";
  case ComdatSelection::ExactMatch:
    return "exactmatch";
  case ComdatSelection::Largest:
    return "largest";
  case ComdatSelection::NoDeduplicate:
    return "nodeduplicate";
  case ComdatSelection::SameSize:
    return "samesize";
  }
  return "";
}

Comdat *IrModule::getOrInsertComdat(std::string_view name) {
  if (Comdat *existing = getComdat(name))
    return existing;
  comdats_.push_back(std::make_unique<Comdat>(name));
  Comdat *comdat = comdats_.back().get();
  comdatsByName_.emplace(comdat->name(), comdat);
  return comdat;
}

Comdat *IrModule::getComdat(std::string_view name) const {
  auto found = comdatsByName_.find(name);
  return found == comdatsByName_.end() ? nullptr : found->second;
}

NamedMetadata *IrModule::getOrInsertNamedMetadata(std::string_view name) {
  if (NamedMetadata *existing = getNamedMetadata(name))
    return existing;
  namedMetadata_.push_back(std::make_unique<NamedMetadata>(name));
  NamedMetadata *metadata = namedMetadata_.back().get();
  namedMetadataByName_.emplace(metadata->name(), metadata);
  return metadata;
}

NamedMetadata *IrModule::getNamedMetadata(std::string_view name) const {
  auto found = namedMetadataByName_.find(name);
  return found == namedMetadataByName_.end() ? nullptr : found->second;
}

void IrModule::eraseNamedMetadata(NamedMetadata *metadata) {
  for (auto it = namedMetadata_.begin(); it != namedMetadata_.end(); ++it) {
    if (it->get() != metadata)
      continue;
    namedMetadataByName_.erase(metadata->name());
    namedMetadata_.erase(it);
    return;
  }
}

void IrModule::dropAllReferences() {
  for (IrFunction &function : functions_)
    function.dropAllReferences();
  for (IrGlobalVariable &variable : globals_)
    variable.setInitializer(nullptr);
}

IrFunction *IrModule::getFunction(std::string_view name) const {
  return asFunction(nameTable_.lookup(name));
}

IrGlobalVariable *IrModule::getGlobalVariable(std::string_view name,
                                              bool allowLocal) const {
  IrGlobalVariable *variable = asGlobalVariable(nameTable_.lookup(name));
  if (variable && !allowLocal && hasLocalLinkage(*variable))
    return nullptr;
  return variable;
}

} // namespace vexa
