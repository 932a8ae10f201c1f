/*
 * Schedules passes into nested managers and runs them over a module. A pass given to
 * PassManager::add reaches schedulePass, which first schedules the analyses it requires and then
 * lets it join a manager on the stack of open managers. Scheduling is a rehearsal of the run: each
 * manager tracks which analyses would be available, and the top manager notes the last user of
 * each one. run() resets that tracking and repeats the sequence for real, filling a pass's
 * resolver before it runs, dropping analyses it did not preserve if it changed the IR, and
 * releasing results after their last user.
 */
#include "ir/PassManager.h"

#include "ir/Function.h"
#include "ir/Module.h"
#include "ir/Options.h"
#include "ir/PassManagerInternal.h"
#include "ir/PassRegistry.h"
#include "ir/ValueName.h"
#include "support/Error.h"
#include "support/OutputStream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace vexa {

using ir::PassDebugLevel;
using namespace detail;

namespace {

// Relies on the order of the enumerators: at Details (4) a test for Executions (3) also holds, so
// a higher level includes the output of the lower ones.
bool debugAt(PassDebugLevel level) { return ir::debugPassLevel() >= level; }

// Wall-clock time in UTC as "YYYY-MM-DD HH:MM:SS.nnnnnnnnn", computed here so
// that no platform's calendar functions are needed.
void writeCurrentTime(OutputStream &os) {
  using namespace std::chrono;
  auto now = system_clock::now().time_since_epoch();
  // The tick of system_clock differs between platforms, so it is converted to nanoseconds before
  // the arithmetic below.
  int64_t nanoseconds = duration_cast<std::chrono::nanoseconds>(now).count();
  int64_t seconds = nanoseconds / 1000000000;
  int64_t fraction = nanoseconds % 1000000000;
  int64_t days = seconds / 86400;
  int64_t daySeconds = seconds % 86400;
  // Civil date from a day count (proleptic Gregorian calendar).
  int64_t z = days + 719468;
  // The shift by 719468 makes day 0 a first of March, which puts the leap day at the end of a
  // counted year. An era is 400 years, or 146097 days. Subtracting 146096 first makes the division
  // round down for negative z: z = -1 gives era -1 and dayOfEra 146096.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t dayOfEra = z - era * 146097;
  // Takes the leap days out before dividing by 365. For days = 0, z is 719468, era 4 and dayOfEra
  // 135080; the corrections -92, +3 and -0 leave 134991, so yearOfEra is 369 and year 1969.
  int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t year = yearOfEra + era * 400;
  // Counts from 0 at the first of March. In the same example it is 135080 - 134774 = 306.
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months are numbered from March = 0, and each run of five months from March has 153 days.
  // dayOfYear 306 gives mp 10, which becomes day 1 and month 1.
  int64_t mp = (5 * dayOfYear + 2) / 153;
  int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, so the calendar
  // year is one higher: 1969 becomes 1970 in the example.
  if (month <= 2)
    ++year;
  char text[160];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%09lld",
                (long long)year, (long long)month, (long long)day,
                (long long)(daySeconds / 3600), (long long)(daySeconds / 60 % 60),
                (long long)(daySeconds % 60), (long long)fraction);
  os << text;
}

// The text begins with the quote that closes the pass name and ends with the quote that opens the
// unit name; reportExecution supplies the two outer quotes.
std::string_view unitKindText(UnitKind kind) {
  return kind == UnitKind::Function ? "' on Function '" : "' on Module '";
}

// The name of the pass registered for `key`, for reports about keys whose
// pass may not exist.
std::string_view recordNameOf(const void *key) {
  const PassRecord *record = GlobalPassRegistry->findPassRecord(key);
  return record ? record->passName() : std::string_view();
}

// Undoes recordAvailable: the pass is taken out under its own key and under each interface key of
// its record. An entry goes only while it still points at this very instance, because another pass
// may have taken over the key since.
void eraseKeysOf(AnalysisMap &map, const Pass &pass, const PassRecord *record) {
  auto found = map.find(pass.identityKey());
  if (found != map.end() && found->second == &pass)
    map.erase(found);
  if (record)
    for (const PassRecord *interface : record->interfaces()) {
      auto entry = map.find(interface->identityKey());
      if (entry != map.end() && entry->second == &pass)
        map.erase(entry);
    }
}

// Required analyses, required-transitive ones included.
const std::vector<const void *> &requiredOf(TopLevelManager &top,
                                            const Pass &pass) {
  return top.needsOf(pass).required();
}

} // namespace

// --- AnalysisNeeds -----------------------------------------------------------

AnalysisNeeds &AnalysisNeeds::addRequired(const void *key) {
  // The search keeps the list free of duplicates and in the order of declaration, which is the
  // order schedulePass works through. The other lists are kept the same way.
  if (std::find(required_.begin(), required_.end(), key) == required_.end())
    required_.push_back(key);
  return *this;
}

AnalysisNeeds &AnalysisNeeds::addRequiredTransitive(const void *key) {
  // Entering the key here as well lets the scheduler walk required() alone and still cover the
  // transitive needs.
  addRequired(key);
  if (std::find(requiredTransitive_.begin(), requiredTransitive_.end(), key) ==
      requiredTransitive_.end())
    requiredTransitive_.push_back(key);
  return *this;
}

AnalysisNeeds &AnalysisNeeds::addPreserved(const void *key) {
  if (std::find(preserved_.begin(), preserved_.end(), key) == preserved_.end())
    preserved_.push_back(key);
  return *this;
}

AnalysisNeeds &AnalysisNeeds::addUsed(const void *key) {
  if (std::find(used_.begin(), used_.end(), key) == used_.end())
    used_.push_back(key);
  return *this;
}

// --- AnalysisResolver and Pass -----------------------------------------------

Pass *AnalysisResolver::find(const void *key) const {
  // The entries recorded by fillResolver win. The fallback also searches the enclosing managers
  // and the immutable passes, so it can find an analysis the pass did not declare.
  for (const auto &[entryKey, pass] : entries_)
    if (entryKey == key)
      return pass;
  return manager_.findAnalysisPass(key, true);
}

// The resolver was created for this pass alone, so it goes with the pass.
Pass::~Pass() { delete resolver_; }

const PassRecord *Pass::record() const {
  return GlobalPassRegistry->findPassRecord(identityKey_);
}

std::string_view Pass::name() const {
  if (const PassRecord *found = record())
    return found->passName();
  return "Unnamed pass: implement Pass::name()";
}

void Pass::declareNeeds(AnalysisNeeds &) const {}
void Pass::prepareForManagers(ManagerStack &) {}
bool Pass::initialize(IrModule &) { return false; }
bool Pass::finalize(IrModule &) { return false; }
void Pass::releaseMemory() {}
ImmutablePass *Pass::asImmutablePass() { return nullptr; }
ManagerBase *Pass::asManager() { return nullptr; }

// The comparison keeps a repeated call with the same resolver from deleting the object that is
// about to be stored.
void Pass::setResolver(AnalysisResolver *resolver) {
  if (resolver_ != resolver)
    delete resolver_;
  resolver_ = resolver;
}

Pass *Pass::analysisIfAvailable(const void *key) const {
  return resolver_ ? resolver_->find(key) : nullptr;
}

// The lookup has the same fallback as analysisIfAvailable, so an undeclared analysis that happens
// to be available is returned without complaint. The process ends only if nothing is found, and
// the report names the analysis when its key is registered.
Pass &Pass::analysis(const void *key) const {
  Pass *found = analysisIfAvailable(key);
  if (!found) {
    std::string text = "Pass '";
    text += name();
    text += "' asked for an analysis it did not declare as required";
    std::string_view analysisName = recordNameOf(key);
    if (!analysisName.empty()) {
      text += ": '";
      text += analysisName;
      text += "'";
    }
    fatalError(text);
  }
  return *found;
}

void ImmutablePass::initializePass() {}

// Hooks initializePass into the initialize step at the start of TopLevelManager::run. It reports
// no change, since an immutable pass does not touch the module.
bool ImmutablePass::initialize(IrModule &) {
  initializePass();
  return false;
}

// A module pass closes the open function group by popping its manager. For the sequence function
// pass, module pass, function pass this gives two function managers with the module pass between
// them, which keeps the requested order.
void ModulePass::assignToManager(ManagerStack &stack, ManagerLevel preferred) {
  while (!stack.empty() && stack.top()->level() > ManagerLevel::ModulePassManager &&
         stack.top()->level() != preferred)
    stack.pop();
  stack.top()->add(this);
}

// An open function manager is reused, since its level 3 is not greater than 3. Consecutive
// function passes therefore share one walk over the functions.
void FunctionPass::assignToManager(ManagerStack &stack, ManagerLevel) {
  while (!stack.empty() && stack.top()->level() > ManagerLevel::FunctionPassManager)
    stack.pop();
  ManagerBase *top = stack.top();
  if (top->level() != ManagerLevel::FunctionPassManager) {
    TopLevelManager &topLevel = top->top();
    // The order of these steps matters. inheritFrom runs before the push, so the list holds the
    // enclosing managers and not the new one. assignToManager then adds the new manager to the
    // module manager as an ordinary pass, which also makes the module manager its owner, and the
    // push finally sets its depth. The top manager keeps it only in a list for the reset in run().
    auto *manager = new FunctionLevelManager(topLevel);
    manager->inheritFrom(stack);
    topLevel.addIndirectManager(manager);
    manager->assignToManager(stack, ManagerLevel::ModulePassManager);
    stack.push(manager);
    top = manager;
  }
  top->add(this);
}

// --- ManagerBase -------------------------------------------------------------

ManagerBase::~ManagerBase() = default;

// Called from the destructors of the derived managers. The needs are filed under the pass's
// address, so they are forgotten before that address can go to another pass.
void ManagerBase::destroyPasses() {
  for (Pass *pass : passes_) {
    top_.forgetNeeds(*pass);
    delete pass;
  }
  passes_.clear();
}

// Stores the innermost manager first, so lookups meet the nearest enclosing level before the outer
// ones. At most MaxInherited managers are kept.
void ManagerBase::inheritFrom(const ManagerStack &stack) {
  inherited_.clear();
  const auto &managers = stack.managers();
  for (auto it = managers.rbegin();
       it != managers.rend() && inherited_.size() < MaxInherited; ++it)
    inherited_.push_back(*it);
}

// Takes ownership of the pass and rehearses its run: find the analyses it needs, make it their
// last user, drop what it does not preserve, then record it as available. The lookup has to
// precede the dropping, because the pass may use an analysis that it invalidates itself. Without
// processAnalysis the pass is only given a resolver and appended.
void ManagerBase::add(Pass *pass, bool processAnalysis) {
  pass->setResolver(new AnalysisResolver(*this));
  if (!processAnalysis) {
    passes_.push_back(pass);
    return;
  }

  std::vector<Pass *> lastUses;
  std::vector<Pass *> transferToManager;
  std::vector<const void *> missing;
  for (const void *key : requiredOf(top_, *pass)) {
    if (Pass *analysis = findAnalysisPass(key, true)) {
      // Immutable passes live as long as the manager; nobody frees them.
      if (analysis->asImmutablePass())
        continue;
      ManagerBase *owner = analysis->resolver()
                               ? &analysis->resolver()->manager()
                               : nullptr;
      // Depth 1 is the module manager and depth 2 a function manager inside it. An analysis at the
      // same depth can be freed right after this pass. A function pass using a module analysis
      // compares 1 < 2 and takes the branch below.
      if (owner && owner->depth() == depth_) {
        lastUses.push_back(analysis);
      } else if (!owner || owner->depth() < depth_) {
        // An immutable pass or an analysis of an enclosing manager: it has
        // to live until this manager is done with every unit.
        transferToManager.push_back(analysis);
        higherLevelAnalyses_.push_back(analysis);
      } else {
        lastUses.push_back(analysis);
      }
    } else {
      missing.push_back(key);
    }
  }
  // A pass starts as its own last user, so results nobody asks for are released as soon as it has
  // run. A later user takes the entry over through setLastUser.
  if (!pass->asManager())
    lastUses.push_back(pass);
  top_.setLastUser(lastUses, pass);
  // Charging the outer analysis to this manager as a whole delays its release until the manager
  // has walked all functions. Charged to the single pass, it would be released after the first
  // function.
  if (!transferToManager.empty())
    top_.setLastUser(transferToManager, &asPass());

  // A key is still missing here when schedulePass could not supply it, as when a module pass
  // requires a function analysis. The instance is created only so that the report can name it;
  // null stands for an unregistered key or a record that created nothing.
  for (const void *key : missing) {
    const PassRecord *record = GlobalPassRegistry->findPassRecord(key);
    Pass *analysis = record ? record->createPass() : nullptr;
    addLowerLevelRequiredPass(*pass, analysis);
  }

  // Dropping comes before recording, otherwise the pass would remove its own new entry unless it
  // listed itself as preserved.
  removeNotPreserved(pass);
  // A manager is no analysis: nothing can require it.
  if (!pass->asManager())
    recordAvailable(pass);
  passes_.push_back(pass);
}

void ManagerBase::addLowerLevelRequiredPass(Pass &pass, Pass *analysis) {
  // Everything a function pass needs at its own level was scheduled in
  // front of it; what is left cannot be run for it.
  std::string text = "Unable to schedule '";
  text += analysis ? analysis->name() : std::string_view("an unregistered pass");
  text += "' required by '";
  text += pass.name();
  text += "'";
  // The name was copied into the text above, so the analysis can be deleted before the report.
  delete analysis;
  fatalError(text);
}

// Searches this manager, then the enclosing ones from the nearest outwards, then the immutable
// passes. The inherited list already holds the outer levels, so their maps are read directly
// without recursion. Without searchParent only this manager's own map counts.
Pass *ManagerBase::findAnalysisPass(const void *key, bool searchParent) const {
  auto found = available_.find(key);
  if (found != available_.end())
    return found->second;
  if (!searchParent)
    return nullptr;
  for (const ManagerBase *outer : inherited_) {
    auto entry = outer->available_.find(key);
    if (entry != outer->available_.end())
      return entry->second;
  }
  return top_.findImmutable(key);
}

// Files the pass under its own key and under each interface it implements, so a request for the
// interface finds it too. An earlier entry for the same key is replaced: the latest provider wins.
void ManagerBase::recordAvailable(Pass *pass) {
  available_[pass->identityKey()] = pass;
  if (const PassRecord *record = top_.recordOf(*pass))
    for (const PassRecord *interface : record->interfaces())
      available_[interface->identityKey()] = pass;
}

void ManagerBase::removeFrom(AnalysisMap &map, Pass &pass, bool report) {
  const AnalysisNeeds &needs = top_.needsOf(pass);
  const auto &preserved = needs.preserved();
  for (auto it = map.begin(); it != map.end();) {
    Pass *analysis = it->second;
    // The test uses the identity key of the analysis, not the key of the map entry. An analysis
    // filed under an interface key is thus kept when the concrete pass is listed as preserved.
    // Immutable passes stay in any case.
    bool keep = analysis->asImmutablePass() ||
                std::find(preserved.begin(), preserved.end(),
                          analysis->identityKey()) != preserved.end();
    if (keep) {
      ++it;
      continue;
    }
    if (report && debugAt(PassDebugLevel::Details))
      top_.diagnostics() << " -- '" << pass.name() << "' is not preserving '"
                         << analysis->name() << "'\n";
    it = map.erase(it);
  }
}

// Enclosing managers are covered as well, because a function pass that changes a function can
// invalidate a module analysis computed earlier. Used both while scheduling and after a real
// change, so the two stay in step.
void ManagerBase::removeNotPreserved(Pass *pass) {
  if (top_.needsOf(*pass).preservesAll())
    return;
  removeFrom(available_, *pass, true);
  for (ManagerBase *outer : inherited_)
    removeFrom(outer->available_, *pass, true);
}

void ManagerBase::removeDeadPasses(Pass *pass, std::string_view unit,
                                   UnitKind kind) {
  const std::vector<Pass *> &dead = top_.lastUsesOf(pass);
  if (dead.empty())
    return;
  if (debugAt(PassDebugLevel::Details))
    top_.diagnostics() << " -*- '" << pass->name()
                       << "' is the last user of following pass instances."
                       << " Free these instances\n";
  // Each result is released and then removed from the map of the manager that owns the analysis,
  // so a later lookup cannot return a pass whose results are gone. A pass without resolver is
  // taken to belong to this manager.
  for (Pass *analysis : dead) {
    analysis->releaseMemory();
    ManagerBase *owner =
        analysis->resolver() ? &analysis->resolver()->manager() : this;
    eraseKeysOf(owner->available_, *analysis, top_.recordOf(*analysis));
    reportExecution(" Freeing Pass '", *analysis, unit, kind);
  }
}

// Rebuilt before each run, since the provider of a key can change between runs. A key without
// provider is left out, and the pass learns of it only when it asks for that analysis.
void ManagerBase::fillResolver(Pass &pass) {
  AnalysisResolver *resolver = pass.resolver();
  resolver->clear();
  for (const void *key : requiredOf(top_, pass))
    if (Pass *analysis = findAnalysisPass(key, true))
      resolver->add(key, analysis);
}

// Writes the passes as a flat list of switches: a nested manager contributes its passes and not
// itself, and a pass without record has no argument to show.
void ManagerBase::writeArguments(OutputStream &os) const {
  for (Pass *pass : passes_) {
    if (ManagerBase *nested = pass->asManager()) {
      nested->writeArguments(os);
      continue;
    }
    const PassRecord *record = pass->record();
    if (record && !record->isAnalysisGroup())
      os << " -" << record->passArgument();
  }
}

// The offset counts levels of two columns. Called with 1, the title stands at column 2 and the
// passes at 4; a nested manager puts its title at 4 and its passes at 6.
void ManagerBase::writeStructure(OutputStream &os, unsigned offset) const {
  os.indent(offset * 2) << title() << "\n";
  for (Pass *pass : passes_) {
    if (ManagerBase *nested = pass->asManager())
      nested->writeStructure(os, offset + 1);
    else
      os.indent((offset + 1) * 2) << pass->name() << "\n";
    if (debugAt(PassDebugLevel::Details))
      for (Pass *used : top_.lastUsesOf(pass)) {
        os << "--";
        os.indent((offset + 1) * 2) << used->name() << "\n";
      }
  }
}

// The indentation shows the nesting: 3 columns at depth 1, 5 at depth 2. The address tells apart
// several function managers of one module manager.
void ManagerBase::reportExecution(std::string_view action, const Pass &pass,
                                  std::string_view unit, UnitKind kind) const {
  if (!debugAt(PassDebugLevel::Executions))
    return;
  OutputStream &os = top_.diagnostics();
  os << "[";
  writeCurrentTime(os);
  os << "] " << static_cast<const void *>(this);
  os.indent(depth_ * 2 + 1) << action << pass.name() << unitKindText(kind)
                            << unit << "'...\n";
}

void ManagerBase::reportAnalysisSet(std::string_view title, const Pass &pass,
                                    const std::vector<const void *> &set) const {
  if (set.empty())
    return;
  OutputStream &os = top_.diagnostics();
  os << static_cast<const void *>(&pass);
  os.indent(depth_ * 2 + 3) << title << " Analyses:";
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i)
      os << ",";
    const PassRecord *record = GlobalPassRegistry->findPassRecord(set[i]);
    if (record)
      os << " " << record->passName();
    else
      os << " Uninitialized Pass";
  }
  os << "\n";
}

void ManagerBase::reportRequired(const Pass &pass) const {
  if (debugAt(PassDebugLevel::Details))
    reportAnalysisSet("Required", pass, top_.needsOf(pass).required());
}

void ManagerBase::reportPreservedAndUsed(const Pass &pass) const {
  if (!debugAt(PassDebugLevel::Details))
    return;
  const AnalysisNeeds &needs = top_.needsOf(pass);
  reportAnalysisSet("Preserved", pass, needs.preserved());
  reportAnalysisSet("Used", pass, needs.used());
}

// Runs one pass and keeps the analysis records right around it. The resolver must be filled before
// the call, so that the pass can query its analyses. The value it returns decides what happens
// next: on false the available analyses are left as they are, even if the pass declares that it
// preserves nothing.
template <class Run>
bool ManagerBase::runPass(Pass &pass, std::string_view unit, UnitKind kind,
                          Run &&run) {
  reportExecution("Executing Pass '", pass, unit, kind);
  reportRequired(pass);
  fillResolver(pass);
  bool changed;
  // Managers are not timed: their time is that of their passes, and the
  // total would count it twice.
  if ((ir::TimePassesEnabled || ir::TimePassesPerRun) && !pass.asManager()) {
    // The steady clock is used because a change of the system time must not distort a measured
    // duration.
    auto start = std::chrono::steady_clock::now();
    changed = run();
    std::chrono::duration<double> spent =
        std::chrono::steady_clock::now() - start;
    top_.addPassTime(pass.name(), spent.count());
  } else {
    changed = run();
  }
  if (changed) {
    reportExecution("Made Modification '", pass, unit, kind);
    reportPreservedAndUsed(pass);
    removeNotPreserved(&pass);
  } else {
    reportPreservedAndUsed(pass);
  }
  // Has to come after the dropping and before removeDeadPasses. A pass that is its own last user
  // is entered here and taken out again at once.
  if (!pass.asManager())
    recordAvailable(&pass);
  removeDeadPasses(&pass, unit, kind);
  return changed;
}

// The first manager gets depth 1 and one pushed on it depth 2. ManagerBase::add compares these
// depths to decide when an analysis can be released.
void ManagerStack::push(ManagerBase *manager) {
  manager->setDepth(managers_.empty() ? 1 : managers_.back()->depth() + 1);
  managers_.push_back(manager);
}

// --- FunctionLevelManager ----------------------------------------------------

const char FunctionLevelManager::ID = 0;

// To the module manager this is one module pass that walks the functions, so a group of function
// passes keeps its place among the module passes.
FunctionLevelManager::FunctionLevelManager(TopLevelManager &top)
    : ModulePass(&ID), ManagerBase(top) {}

FunctionLevelManager::~FunctionLevelManager() { destroyPasses(); }

bool FunctionLevelManager::initialize(IrModule &module) {
  bool changed = false;
  for (Pass *pass : passes())
    changed |= pass->initialize(module);
  return changed;
}

// Goes backwards, so a pass is finalized before those initialized ahead of it.
bool FunctionLevelManager::finalize(IrModule &module) {
  bool changed = false;
  for (auto it = passes().rbegin(); it != passes().rend(); ++it)
    changed |= (*it)->finalize(module);
  return changed;
}

// All passes of the group finish with one function before the next function has its turn, so a
// function analysis holds results for the current function only as far as this loop is concerned.
bool FunctionLevelManager::runOnFunction(IrFunction &function) {
  if (function.isDeclaration())
    return false;
  // The name is only for the reports; finding it costs a lookup.
  std::string_view unit =
      debugAt(PassDebugLevel::Executions) ? nameOf(function) : std::string_view();
  bool changed = false;
  for (Pass *pass : passes()) {
    auto *functionPass = static_cast<FunctionPass *>(pass);
    // The |= evaluates the call whatever `changed` holds. A short-circuiting || would skip the
    // passes after the first change.
    changed |= runPass(*pass, unit, UnitKind::Function, [&] {
      return functionPass->runOnFunction(function);
    });
  }
  return changed;
}

bool FunctionLevelManager::runOnModule(IrModule &module) {
  bool changed = false;
  // The next function is taken before the passes run, so a pass may erase
  // the function it was given.
  IrFunction *next = module.functions().front();
  while (IrFunction *function = next) {
    // The following function must survive the passes, because the walk continues from this
    // pointer.
    next = function->nextFunction();
    changed |= runOnFunction(*function);
  }
  return changed;
}

// --- ModuleLevelManager ------------------------------------------------------

const char ModuleLevelManager::ID = 0;

ModuleLevelManager::ModuleLevelManager(TopLevelManager &top)
    : ModulePass(&ID, PassKind::PassManager), ManagerBase(top) {}

ModuleLevelManager::~ModuleLevelManager() { destroyPasses(); }

void ModuleLevelManager::addLowerLevelRequiredPass(Pass &pass, Pass *analysis) {
  // A module pass asking for a function analysis would need a function
  // manager run on demand; no pass of this library asks for one.
  ManagerBase::addLowerLevelRequiredPass(pass, analysis);
}

bool ModuleLevelManager::runOnModule(IrModule &module) {
  bool changed = false;
  // All passes are initialized before the first one runs and finalized in reverse order after the
  // last one has run. A nested function manager passes both steps on to its own passes.
  for (Pass *pass : passes())
    changed |= pass->initialize(module);
  const std::string &unit = module.identifier();
  for (Pass *pass : passes()) {
    // The cast holds because ModulePass::assignToManager is what adds passes at this level, and a
    // function manager is a module pass too.
    auto *modulePass = static_cast<ModulePass *>(pass);
    changed |= runPass(*pass, unit, UnitKind::Module,
                       [&] { return modulePass->runOnModule(module); });
  }
  for (auto it = passes().rbegin(); it != passes().rend(); ++it)
    changed |= (*it)->finalize(module);
  return changed;
}

// --- TopLevelManager ---------------------------------------------------------

const char TopLevelManager::ID = 0;

TopLevelManager::TopLevelManager()
    : ModulePass(&ID, PassKind::PassManager), diagnostics_(&standardError()) {
  // The stack needs this manager from the start: the popping loops stop at the module level, so it
  // stays at the bottom and stack_.top() is there for the next pass. It does not go through add(),
  // which is why its resolver is set by hand. The stack holds a plain pointer; moduleManagers_
  // owns the object.
  auto manager = std::make_unique<ModuleLevelManager>(*this);
  manager->setResolver(new AnalysisResolver(*manager));
  stack_.push(manager.get());
  moduleManagers_.push_back(std::move(manager));
}

TopLevelManager::~TopLevelManager() {
  // Cleared explicitly and first, because destroying the managed passes calls forgetNeeds on this
  // object while its members must still be alive.
  moduleManagers_.clear();
  for (ImmutablePass *pass : immutablePasses_) {
    forgetNeeds(*pass);
    delete pass;
  }
}

// Asks a pass for its needs on first use and keeps the answer. The needs live behind a pointer, so
// the returned reference survives growth of the map; schedulePass depends on that while it
// schedules further passes recursively.
const AnalysisNeeds &TopLevelManager::needsOf(const Pass &pass) {
  auto &slot = needs_[&pass];
  if (!slot) {
    slot = std::make_unique<AnalysisNeeds>();
    pass.declareNeeds(*slot);
  }
  return *slot;
}

// Keeps two maps that mirror each other: analysis to last user, and user to the analyses released
// after it. If A is scheduled, then B and C which both require A, A moves from its own list to
// that of B and then to that of C, so it is released after C.
void TopLevelManager::setLastUser(const std::vector<Pass *> &analyses,
                                  Pass *user) {
  for (Pass *analysis : analyses) {
    auto found = lastUser_.find(analysis);
    if (found != lastUser_.end()) {
      if (found->second == user)
        continue;
      auto &previous = lastUses_[found->second];
      previous.erase(std::remove(previous.begin(), previous.end(), analysis),
                     previous.end());
    }
    lastUser_[analysis] = user;
    lastUses_[user].push_back(analysis);
  }
}

// The shared empty vector allows a reference to be returned for an unknown user without adding an
// entry.
const std::vector<Pass *> &TopLevelManager::lastUsesOf(const Pass *user) const {
  static const std::vector<Pass *> none;
  auto found = lastUses_.find(user);
  return found == lastUses_.end() ? none : found->second;
}

// A null result is remembered too, so a pass without record costs one registry lookup and not one
// at each run.
const PassRecord *TopLevelManager::recordOf(const Pass &pass) {
  auto [entry, added] = records_.emplace(&pass, nullptr);
  if (added)
    entry->second = pass.record();
  return entry->second;
}

Pass *TopLevelManager::findImmutable(const void *key) const {
  for (ImmutablePass *pass : immutablePasses_) {
    if (pass->identityKey() == key)
      return pass;
    if (const PassRecord *record = pass->record())
      for (const PassRecord *interface : record->interfaces())
        if (interface->identityKey() == key)
          return pass;
  }
  return nullptr;
}

Pass *TopLevelManager::findAvailableForScheduling(const void *key) const {
  // Only the managers a new pass can still join, innermost first: an
  // analysis of an earlier, finished function group is of no use.
  const auto &managers = stack_.managers();
  // The parent search is off because this loop visits the outer levels itself.
  for (auto it = managers.rbegin(); it != managers.rend(); ++it)
    if (Pass *found = (*it)->findAnalysisPass(key, false))
      return found;
  return findImmutable(key);
}

void TopLevelManager::reportUninitialized(const Pass &pass,
                                          const AnalysisNeeds &needs,
                                          const void *missing) const {
  OutputStream &os = diagnostics();
  os << "Pass '" << pass.name() << "' is not initialized." << "\n";
  os << "Verify if there is a pass dependency cycle." << "\n";
  os << "Required Passes:" << "\n";
  for (const void *key : needs.required()) {
    if (key == missing)
      break;
    if (Pass *available = findAvailableForScheduling(key)) {
      os << "\t" << available->name() << "\n";
    } else {
      os << "\t" << "Error: Required pass not found! Possible causes:" << "\n";
      os << "\t\t" << "- Pass misconfiguration (e.g.: missing macros)" << "\n";
      os << "\t\t" << "- Corruption of the global PassRegistry" << "\n";
    }
  }
}

// An immutable pass joins no manager's list, so runPass never fills its resolver and the entries
// are set here once. The bottom manager of the stack answers its other queries.
void TopLevelManager::addImmutable(ImmutablePass &pass) {
  pass.setResolver(new AnalysisResolver(*stack_.managers().front()));
  for (const void *key : needsOf(pass).required())
    if (Pass *analysis = findAvailableForScheduling(key))
      pass.resolver()->add(key, analysis);
  immutablePasses_.push_back(&pass);
}

// Called once on either side of assignToManager, so the dump lands directly before or after the
// pass. Analyses and passes without record get none. The printer is assigned directly and not
// through schedulePass, so it is never given printers of its own.
void TopLevelManager::addPrinter(Pass &pass, bool before) {
  const PassRecord *record = pass.record();
  if (!record || record->isAnalysis())
    return;
  bool all = before ? ir::printBeforeAllOption().getValue()
                    : ir::printAfterAllOption().getValue();
  const auto &named = before ? ir::printBeforeOption() : ir::printAfterOption();
  bool listed = std::find(named.begin(), named.end(),
                          std::string(record->passArgument())) != named.end();
  if (!all && !listed)
    return;
  std::string banner = before ? "*** IR Dump Before " : "*** IR Dump After ";
  banner += pass.name();
  banner += " (";
  banner += record->passArgument();
  banner += ") ***";
  Pass *printer = pass.createPrinterPass(diagnostics(), banner);
  printer->assignToManager(stack_, pass.preferredManagerLevel());
}

// Takes ownership and works depth first: required analyses go in ahead of the pass. An analysis
// that is already available is not scheduled twice; the new instance is deleted, so a caller must
// not use the pointer after handing it over.
void TopLevelManager::schedulePass(Pass *pass) {
  pass->prepareForManagers(stack_);

  const PassRecord *record = pass->record();
  if (record && record->isAnalysis() &&
      findAvailableForScheduling(pass->identityKey())) {
    forgetNeeds(*pass);
    delete pass;
    return;
  }

  const AnalysisNeeds &needs = needsOf(*pass);
  // Scheduling an outer analysis can undo earlier work. Say a function pass requires function
  // analysis A and module analysis M: A opens a function group, then M closes it by popping its
  // manager, and A is no longer found. The second round schedules A again in a new group.
  bool checkAgain = true;
  while (checkAgain) {
    checkAgain = false;
    for (const void *key : needs.required()) {
      if (findAvailableForScheduling(key))
        continue;
      const PassRecord *analysisRecord = GlobalPassRegistry->findPassRecord(key);
      if (!analysisRecord) {
        reportUninitialized(*pass, needs, key);
        std::string text = "Unable to schedule '";
        text += pass->name();
        text += "': a required analysis is not registered";
        fatalError(text);
      }
      Pass *analysis = analysisRecord->createPass();
      if (!analysis)
        fatalError(std::string("Unable to create pass '") +
                   std::string(analysisRecord->passName()) + "'");
      // A smaller number is an outer level. A function pass (3) needing a module analysis (1)
      // takes the middle branch and triggers another round.
      ManagerLevel wanted = analysis->preferredManagerLevel();
      ManagerLevel level = pass->preferredManagerLevel();
      if (wanted == level) {
        schedulePass(analysis);
      } else if (wanted < level) {
        schedulePass(analysis);
        checkAgain = true;
      } else {
        // Run on the fly by the pass's own manager, if it can.
        forgetNeeds(*analysis);
        delete analysis;
      }
    }
  }

  // Immutable passes leave here, since they never run and need neither a place in a manager nor
  // dumps.
  if (ImmutablePass *immutable = pass->asImmutablePass()) {
    addImmutable(*immutable);
    return;
  }

  addPrinter(*pass, true);
  pass->assignToManager(stack_, pass->preferredManagerLevel());
  addPrinter(*pass, false);
}

// Passes are told apart by name, so several instances with one name share a total. Entries stay in
// the order they were first timed.
void TopLevelManager::addPassTime(std::string_view name, double seconds) {
  for (auto &[known, total] : passTimes_)
    if (known == name) {
      total += seconds;
      return;
    }
  passTimes_.emplace_back(std::string(name), seconds);
}

void TopLevelManager::writePassTimes(OutputStream &os) {
  if (passTimes_.empty())
    return;
  double sum = 0;
  for (const auto &entry : passTimes_)
    sum += entry.second;
  char number[64];
  os << "Pass execution times (wall clock, seconds):\n";
  for (const auto &[name, seconds] : passTimes_) {
    std::snprintf(number, sizeof number, "  %12.6f  ", seconds);
    os << number << name << "\n";
  }
  std::snprintf(number, sizeof number, "  %12.6f  ", sum);
  os << number << "Total\n";
  os.flush();
  // Emptying the list keeps a later run, or the destructor of PassManager, from writing the same
  // times again.
  passTimes_.clear();
}

void TopLevelManager::writeArguments(OutputStream &os) const {
  os << "Pass Arguments: ";
  for (ImmutablePass *pass : immutablePasses_) {
    const PassRecord *record = pass->record();
    if (record && !record->isAnalysisGroup())
      os << " -" << record->passArgument();
  }
  for (const auto &manager : moduleManagers_)
    manager->writeArguments(os);
  os << "\n";
}

void TopLevelManager::writeStructure(OutputStream &os) const {
  for (ImmutablePass *pass : immutablePasses_)
    os << pass->name() << "\n";
  for (const auto &manager : moduleManagers_)
    manager->writeStructure(os, 1);
}

bool TopLevelManager::run(IrModule &module) {
  if (debugAt(PassDebugLevel::Arguments))
    writeArguments(diagnostics());
  if (debugAt(PassDebugLevel::Structure))
    writeStructure(diagnostics());

  bool changed = false;
  for (ImmutablePass *pass : immutablePasses_)
    changed |= pass->initialize(module);
  // What the managers recorded while scheduling, or during an earlier run, does not describe
  // results for this module, so it is reset before the first pass runs. Function managers are
  // nested inside the module managers and are reached through their own list.
  for (const auto &manager : moduleManagers_)
    manager->resetAnalysisInfo();
  for (ManagerBase *manager : indirectManagers_)
    manager->resetAnalysisInfo();
  for (const auto &manager : moduleManagers_)
    changed |= manager->runOnModule(module);
  for (ImmutablePass *pass : immutablePasses_)
    changed |= pass->finalize(module);
  // Writing also clears the totals, so each run reports only its own times.
  if (ir::TimePassesPerRun)
    writePassTimes(diagnostics());
  return changed;
}

// --- PassManager -------------------------------------------------------------

PassManager::PassManager() : top_(std::make_unique<TopLevelManager>()) {}
PassManager::~PassManager() {
  // Times not yet written per run are written when the manager goes away.
  top_->writePassTimes(top_->diagnostics());
}

// Order matters: passes run in the order they are added, with required analyses placed in front of
// the pass that needs them.
void PassManager::add(Pass *pass) { top_->schedulePass(pass); }
bool PassManager::run(IrModule &module) { return top_->run(module); }
// Call this before adding passes if IR dumps should go to `os`: addPrinter hands a printer the
// stream in use at scheduling time, and a later change does not reach it.
void PassManager::setDiagnosticStream(OutputStream &os) {
  top_->setDiagnostics(os);
}

} // namespace vexa
