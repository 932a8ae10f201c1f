// Passes: units of work the PassManager runs over a module.
//
// A pass is identified by the address of a static object of its class (its
// identity key, the same key its PassRecord carries), so two instances of one
// class are interchangeable as analyses. A pass declares which analyses it
// needs before it runs and which ones stay valid after it changed the IR; the
// manager runs the needed ones first and hands them to the pass through its
// AnalysisResolver.
//
// Kinds: a module pass runs once on the module, a function pass once per
// defined function, an immutable pass is a module pass that never runs (it
// answers queries and lives as long as the manager).
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa {

class IrFunction;
class IrModule;
class OutputStream;
class Pass;
class PassRecord;
class ImmutablePass;

namespace detail {
class ManagerBase;
class ManagerStack;
} // namespace detail

// The numbers are fixed; 0, 1 and 3 belong to pass kinds this library does
// not have.
enum class PassKind : uint8_t { Function = 2, Module = 4, PassManager = 5 };

// The level of the manager a pass wants to be run by; an outer manager has
// the smaller number.
enum class ManagerLevel : uint8_t {
  Unknown = 0,
  ModulePassManager = 1,
  FunctionPassManager = 3,
};

// What a pass needs from the analyses around it. Required-transitive
// analyses are also required: they must stay alive as long as the pass's own
// results are used.
class AnalysisNeeds {
public:
  AnalysisNeeds &addRequired(const void *key);
  AnalysisNeeds &addRequiredTransitive(const void *key);
  AnalysisNeeds &addPreserved(const void *key);
  AnalysisNeeds &addUsed(const void *key);
  template <class T> AnalysisNeeds &addRequired() {
    return addRequired(&T::ID);
  }
  template <class T> AnalysisNeeds &addRequiredTransitive() {
    return addRequiredTransitive(&T::ID);
  }
  template <class T> AnalysisNeeds &addPreserved() {
    return addPreserved(&T::ID);
  }
  // The pass changes nothing any analysis depends on.
  void setPreservesAll() { preservesAll_ = true; }

  const std::vector<const void *> &required() const { return required_; }
  const std::vector<const void *> &requiredTransitive() const {
    return requiredTransitive_;
  }
  const std::vector<const void *> &preserved() const { return preserved_; }
  const std::vector<const void *> &used() const { return used_; }
  bool preservesAll() const { return preservesAll_; }

private:
  std::vector<const void *> required_;
  std::vector<const void *> requiredTransitive_;
  std::vector<const void *> preserved_;
  std::vector<const void *> used_;
  bool preservesAll_ = false;
};

// The analyses a pass may query, filled by its manager before each run, and
// the manager that answers queries for analyses outside that list.
class AnalysisResolver {
public:
  explicit AnalysisResolver(detail::ManagerBase &manager)
      : manager_(manager) {}

  detail::ManagerBase &manager() const { return manager_; }
  // The pass recorded for `key`, else whatever the managers have available
  // for it, else null.
  Pass *find(const void *key) const;
  void add(const void *key, Pass *pass) { entries_.emplace_back(key, pass); }
  void clear() { entries_.clear(); }

private:
  detail::ManagerBase &manager_;
  std::vector<std::pair<const void *, Pass *>> entries_;
};

class Pass {
public:
  Pass(PassKind kind, const void *identityKey)
      : identityKey_(identityKey), kind_(kind) {}
  virtual ~Pass();
  Pass(const Pass &) = delete;
  Pass &operator=(const Pass &) = delete;

  PassKind kind() const { return kind_; }
  const void *identityKey() const { return identityKey_; }
  // The pass's record in the process registry, or null.
  const PassRecord *record() const;

  // The record's name; a pass without record should say its own.
  virtual std::string_view name() const;
  virtual void declareNeeds(AnalysisNeeds &needs) const;
  // Called before the pass is assigned to a manager.
  virtual void prepareForManagers(detail::ManagerStack &stack);
  // Adds the pass to the right manager of the stack, creating managers
  // where needed.
  virtual void assignToManager(detail::ManagerStack &stack,
                               ManagerLevel preferred) = 0;
  virtual bool initialize(IrModule &module);
  virtual bool finalize(IrModule &module);
  // Drops the pass's results after their last user has run.
  virtual void releaseMemory();
  virtual ImmutablePass *asImmutablePass();
  // A manager among passes, or null.
  virtual detail::ManagerBase *asManager();
  // A new pass that writes the IR this pass works on to `os` under
  // `banner`; the caller owns it.
  virtual Pass *createPrinterPass(OutputStream &os,
                                  std::string_view banner) const = 0;
  virtual ManagerLevel preferredManagerLevel() const = 0;

  AnalysisResolver *resolver() const { return resolver_; }
  // Takes ownership of the resolver.
  void setResolver(AnalysisResolver *resolver);

  // An analysis the pass declared as required; ending the process when it
  // is missing, which means the pass did not declare it.
  Pass &analysis(const void *key) const;
  template <class T> T &analysis() const {
    return static_cast<T &>(analysis(&T::ID));
  }
  // Any analysis the managers have at hand, or null.
  Pass *analysisIfAvailable(const void *key) const;
  template <class T> T *analysisIfAvailable() const {
    return static_cast<T *>(analysisIfAvailable(&T::ID));
  }

private:
  AnalysisResolver *resolver_ = nullptr;
  const void *identityKey_;
  PassKind kind_;
};

class ModulePass : public Pass {
public:
  explicit ModulePass(const void *identityKey, PassKind kind = PassKind::Module)
      : Pass(kind, identityKey) {}

  // Returns whether the module changed.
  virtual bool runOnModule(IrModule &module) = 0;

  void assignToManager(detail::ManagerStack &stack,
                       ManagerLevel preferred) override;
  Pass *createPrinterPass(OutputStream &os,
                          std::string_view banner) const override;
  ManagerLevel preferredManagerLevel() const override {
    return ManagerLevel::ModulePassManager;
  }
};

// Never run; queried by other passes and kept until the manager goes away.
class ImmutablePass : public ModulePass {
public:
  using ModulePass::ModulePass;

  // Called once, when the manager initialises its immutable passes.
  virtual void initializePass();
  bool runOnModule(IrModule &) final { return false; }
  ImmutablePass *asImmutablePass() override { return this; }
  bool initialize(IrModule &module) override;
};

class FunctionPass : public Pass {
public:
  explicit FunctionPass(const void *identityKey)
      : Pass(PassKind::Function, identityKey) {}

  // Returns whether the function changed. Declarations are never passed.
  virtual bool runOnFunction(IrFunction &function) = 0;

  void assignToManager(detail::ManagerStack &stack,
                       ManagerLevel preferred) override;
  Pass *createPrinterPass(OutputStream &os,
                          std::string_view banner) const override;
  ManagerLevel preferredManagerLevel() const override {
    return ManagerLevel::FunctionPassManager;
  }
};

// Printers: "print-module" and "print-function", and the passes behind the
// IR dumps before and after a pass. They write `banner` and a newline (no
// line for an empty banner), then the module or function text.
ModulePass *createPrintModulePass(OutputStream &os, std::string_view banner);
FunctionPass *createPrintFunctionPass(OutputStream &os,
                                      std::string_view banner);
// Their identity keys.
extern const char PrintModulePassId;
extern const char PrintFunctionPassId;

// Register the printers once per process into the registry of the first
// call ("print-module", "Print module to stderr" and "print-function",
// "Print function to stderr"; both analyses).
void initializePrintModulePass(class PassRegistry &registry);
void initializePrintFunctionPass(class PassRegistry &registry);

} // namespace vexa
