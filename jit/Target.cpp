#include "jit/Target.h"

#include "support/Host.h"

namespace vexa::dud {

namespace {
// Plain data, so it is zero before any static constructor of a back end
// runs and registers into it.
constinit std::atomic<TargetRecord *> listHead{nullptr};
} // namespace

TargetMachine::~TargetMachine() = default;

void TargetRegistry::registerTarget(TargetRecord &record) {
  record.next = listHead.load(std::memory_order_acquire);
  listHead.store(&record, std::memory_order_release);
}

void TargetRegistry::unregisterTarget(TargetRecord &record) {
  TargetRecord *current = listHead.load(std::memory_order_acquire);
  if (current == &record) {
    listHead.store(record.next, std::memory_order_release);
    record.next = nullptr;
    return;
  }
  for (; current; current = current->next)
    if (current->next == &record) {
      current->next = record.next;
      record.next = nullptr;
      return;
    }
}

const TargetRecord *TargetRegistry::head() {
  return listHead.load(std::memory_order_acquire);
}

const TargetRecord *TargetRegistry::findTarget(std::string_view tripleText,
                                               std::string &errorText) {
  const TargetRecord *first = head();
  if (!first) {
    errorText = "Unable to find target for this triple (no targets are registered)";
    return nullptr;
  }
  ArchKind arch = Triple(tripleText).arch();
  auto accepts = [arch](const TargetRecord *record) {
    return record->acceptsArch && record->acceptsArch(arch);
  };
  const TargetRecord *found = nullptr;
  for (const TargetRecord *record = first; record; record = record->next) {
    if (!accepts(record))
      continue;
    if (found) {
      errorText = std::string("Cannot choose between targets \"") +
                  found->shortName + "\" and \"" + record->shortName + "\"";
      return nullptr;
    }
    found = record;
  }
  if (!found)
    errorText = "No available targets are compatible with triple \"" +
                std::string(tripleText) + "\"";
  return found;
}

ValueOrError<TargetMachineBuilder> TargetMachineBuilder::forHost() {
  TargetMachineBuilder builder{Triple(processTriple())};
  CpuFeatureMap features;
  if (hostCpuFeatures(features))
    for (const auto &[name, present] : features)
      builder.appendFeature(name, present);
  builder.setCpu(hostCpuName());
  return builder;
}

TargetMachineBuilder &TargetMachineBuilder::appendFeature(std::string_view name,
                                                          bool enabled) {
  if (!name.empty() && (name.front() == '+' || name.front() == '-'))
    features_.emplace_back(name);
  else
    features_.push_back((enabled ? "+" : "-") + std::string(name));
  return *this;
}

std::string TargetMachineBuilder::featureString() const {
  std::string text;
  for (const std::string &feature : features_) {
    if (!text.empty())
      text += ',';
    text += feature;
  }
  return text;
}

ValueOrError<std::unique_ptr<TargetMachine>>
TargetMachineBuilder::newTargetMachine() const {
  std::string errorText;
  const TargetRecord *target = TargetRegistry::findTarget(triple_.str(), errorText);
  if (!target)
    return createMessageError(std::move(errorText));
  std::unique_ptr<TargetMachine> machine;
  if (target->factory) {
    std::string features = featureString();
    TargetMachineRequest request{triple_,          cpu_,       features,
                                 options_,         relocationModel_,
                                 codeModel_,       optimizationLevel_,
                                 /*jit=*/true};
    machine = target->factory(*target, request);
  }
  if (!machine)
    return createMessageError("Could not allocate target machine");
  return machine;
}

ValueOrError<DataLayout> TargetMachineBuilder::defaultDataLayout() const {
  VEXA_TRY_ASSIGN(std::unique_ptr<TargetMachine> machine, newTargetMachine());
  return DataLayout(machine->dataLayout());
}

std::string mangleForLayout(const DataLayout &layout, std::string_view name) {
  if (!name.empty() && name.front() == '\x01')
    return std::string(name.substr(1));
  ManglingMode mode = layout.manglingMode();
  bool coff = mode == ManglingMode::WinCoff || mode == ManglingMode::WinCoffX86;
  char prefix = layout.globalPrefix();
  if (prefix == 0 || (coff && !name.empty() && name.front() == '?'))
    return std::string(name);
  std::string mangled(1, prefix);
  mangled += name;
  return mangled;
}

} // namespace vexa::dud
