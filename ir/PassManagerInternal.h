// The managers behind PassManager; for the pass classes and the manager's
// own implementation only.
//
// The top-level manager keeps the managers, the immutable passes and the
// bookkeeping shared by all of them: the cached AnalysisNeeds of every pass
// and which pass is the last user of which analysis. Below it a
// ModuleLevelManager holds the module passes in order; a run of consecutive
// function passes sits in one FunctionLevelManager, which is itself one
// module pass of the module-level manager.
//
// While passes are added, the ManagerStack holds the chain of managers that
// a new pass can join: a function pass joins the function-level manager on
// top (or a new one); a module pass pops it first, which ends the group.
#pragma once

#include "ir/Pass.h"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vexa {
class OutputStream;
}

namespace vexa::detail {

class TopLevelManager;

using AnalysisMap = std::unordered_map<const void *, Pass *>;

// What a pass runs on, for the execution reports.
enum class UnitKind { Function, Module };

class ManagerBase {
public:
  // Enclosing managers whose analyses a nested manager can see.
  static constexpr unsigned MaxInherited = 6;

  explicit ManagerBase(TopLevelManager &top) : top_(top) {}
  virtual ~ManagerBase();
  ManagerBase(const ManagerBase &) = delete;
  ManagerBase &operator=(const ManagerBase &) = delete;

  virtual Pass &asPass() = 0;
  virtual ManagerLevel level() const = 0;
  // The structure line: "ModulePass Manager", "FunctionPass Manager".
  virtual std::string_view title() const = 0;

  TopLevelManager &top() const { return top_; }
  unsigned depth() const { return depth_; }
  void setDepth(unsigned depth) { depth_ = depth; }
  const std::vector<Pass *> &passes() const { return passes_; }

  // Adds the pass at the end, with the analysis bookkeeping unless
  // `processAnalysis` is false (the manager then only owns and runs it).
  void add(Pass *pass, bool processAnalysis = true);

  // The pass available here for `key`; with `searchParent` also those of
  // the enclosing managers and the immutable passes.
  Pass *findAnalysisPass(const void *key, bool searchParent) const;
  void recordAvailable(Pass *pass);
  void removeNotPreserved(Pass *pass);
  void removeDeadPasses(Pass *pass, std::string_view unit, UnitKind kind);
  // Forgets every available analysis before a run.
  void resetAnalysisInfo() { available_.clear(); }
  // Sees the analyses of the managers on the stack, innermost first.
  void inheritFrom(const ManagerStack &stack);
  // Hands the pass its required analyses for the coming run.
  void fillResolver(Pass &pass);

  // "debug-pass" reports.
  void writeArguments(OutputStream &os) const;
  void writeStructure(OutputStream &os, unsigned offset) const;
  void reportExecution(std::string_view action, const Pass &pass,
                       std::string_view unit, UnitKind kind) const;
  void reportAnalysisSet(std::string_view title, const Pass &pass,
                         const std::vector<const void *> &set) const;
  void reportRequired(const Pass &pass) const;
  void reportPreservedAndUsed(const Pass &pass) const;

  // Runs one pass on a unit with the reports and bookkeeping around it.
  template <class Run>
  bool runPass(Pass &pass, std::string_view unit, UnitKind kind, Run &&run);

protected:
  // A required analysis of `pass` that this manager cannot hold.
  virtual void addLowerLevelRequiredPass(Pass &pass, Pass *analysis);
  // Destroys the owned passes.
  void destroyPasses();

private:
  void removeFrom(AnalysisMap &map, Pass &pass, bool report);

  TopLevelManager &top_;
  unsigned depth_ = 0;
  std::vector<Pass *> passes_;
  AnalysisMap available_;
  std::vector<ManagerBase *> inherited_;
  std::vector<Pass *> higherLevelAnalyses_;
};

class ManagerStack {
public:
  bool empty() const { return managers_.empty(); }
  ManagerBase *top() const { return managers_.empty() ? nullptr : managers_.back(); }
  // Sets the manager's depth: one below the current top.
  void push(ManagerBase *manager);
  void pop() { managers_.pop_back(); }
  const std::vector<ManagerBase *> &managers() const { return managers_; }

private:
  std::vector<ManagerBase *> managers_;
};

class FunctionLevelManager final : public ModulePass, public ManagerBase {
public:
  static const char ID;
  explicit FunctionLevelManager(TopLevelManager &top);
  ~FunctionLevelManager() override;

  std::string_view name() const override { return "Function Pass Manager"; }
  Pass &asPass() override { return *this; }
  ManagerBase *asManager() override { return this; }
  ManagerLevel level() const override {
    return ManagerLevel::FunctionPassManager;
  }
  std::string_view title() const override { return "FunctionPass Manager"; }
  void declareNeeds(AnalysisNeeds &needs) const override {
    needs.setPreservesAll();
  }

  bool initialize(IrModule &module) override;
  bool runOnModule(IrModule &module) override;
  bool runOnFunction(IrFunction &function);
  bool finalize(IrModule &module) override;
};

class ModuleLevelManager final : public ModulePass, public ManagerBase {
public:
  static const char ID;
  explicit ModuleLevelManager(TopLevelManager &top);
  ~ModuleLevelManager() override;

  std::string_view name() const override { return "Module Pass Manager"; }
  Pass &asPass() override { return *this; }
  ManagerBase *asManager() override { return this; }
  ManagerLevel level() const override { return ManagerLevel::ModulePassManager; }
  std::string_view title() const override { return "ModulePass Manager"; }

  bool runOnModule(IrModule &module) override;

protected:
  void addLowerLevelRequiredPass(Pass &pass, Pass *analysis) override;
};

class TopLevelManager final : public ModulePass {
public:
  static const char ID;
  TopLevelManager();
  ~TopLevelManager() override;

  std::string_view name() const override { return "Pass Manager"; }

  void schedulePass(Pass *pass);
  bool run(IrModule &module);

  const AnalysisNeeds &needsOf(const Pass &pass);
  // The pass's registry record, looked up once: runs ask for it after
  // every pass, and the registry takes its lock for each lookup.
  const PassRecord *recordOf(const Pass &pass);
  void forgetNeeds(const Pass &pass) {
    needs_.erase(&pass);
    records_.erase(&pass);
  }

  // Makes `user` the last user of each analysis.
  void setLastUser(const std::vector<Pass *> &analyses, Pass *user);
  // The passes whose last user is `user`, in the order they were added.
  const std::vector<Pass *> &lastUsesOf(const Pass *user) const;

  void addIndirectManager(ManagerBase *manager) {
    indirectManagers_.push_back(manager);
  }
  // An immutable pass for `key`, or null.
  Pass *findImmutable(const void *key) const;
  // A pass available to what is scheduled next: on the manager stack or
  // among the immutable passes.
  Pass *findAvailableForScheduling(const void *key) const;

  // "time-passes": wall-clock time spent in each pass, by pass name in
  // the order the names first ran.
  void addPassTime(std::string_view name, double seconds);
  // Writes the collected times and forgets them; nothing without times.
  void writePassTimes(OutputStream &os);

  ManagerStack &stack() { return stack_; }
  OutputStream &diagnostics() const { return *diagnostics_; }
  void setDiagnostics(OutputStream &os) { diagnostics_ = &os; }

  // A top-level manager is never run as a pass.
  bool runOnModule(IrModule &) override { return false; }

private:
  void writeArguments(OutputStream &os) const;
  void writeStructure(OutputStream &os) const;
  void reportUninitialized(const Pass &pass, const AnalysisNeeds &needs,
                           const void *missing) const;
  void addImmutable(ImmutablePass &pass);
  void addPrinter(Pass &pass, bool before);

  std::vector<std::unique_ptr<ModuleLevelManager>> moduleManagers_;
  std::vector<ImmutablePass *> immutablePasses_;
  std::vector<ManagerBase *> indirectManagers_;
  ManagerStack stack_;
  std::unordered_map<const Pass *, std::unique_ptr<AnalysisNeeds>> needs_;
  std::unordered_map<const Pass *, const PassRecord *> records_;
  // analysis -> its last user, and the inverse with the analyses in the
  // order they became the user's.
  std::unordered_map<const Pass *, Pass *> lastUser_;
  std::unordered_map<const Pass *, std::vector<Pass *>> lastUses_;
  OutputStream *diagnostics_;
  std::vector<std::pair<std::string, double>> passTimes_;
};

} // namespace vexa::detail
