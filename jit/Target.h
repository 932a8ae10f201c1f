// Choosing a code-generation target and creating target machines.
//
// The library has no code generator of its own. A back end makes itself
// known by linking one TargetRecord into the process-wide TargetRegistry at
// start-up; the JIT then asks the registry for the record that accepts the
// host's architecture and has its factory build a TargetMachine, which
// supplies the data layout and adds the passes that emit an object file.
//
// Writing a back end against this interface:
//
//   namespace {
//   class MyMachine final : public TargetMachine {
//   public:
//     MyMachine(const Triple &triple, ...)
//         : TargetMachine(triple, DataLayout("e-m:e-p:64:64-...")) {}
//     bool addObjectEmission(PassManager &passes, OutputStream &os,
//                            bool verifierDisabled) override {
//       passes.add(new MyEmitObjectPass(os, *this));
//       return true;
//     }
//   };
//
//   std::unique_ptr<TargetMachine>
//   createMyMachine(const TargetRecord &, const TargetMachineRequest &request) {
//     return std::make_unique<MyMachine>(request.triple, ...);
//   }
//   bool acceptsMyArch(ArchKind arch) { return arch == ArchKind::X86_64; }
//   TargetRecord myRecord{acceptsMyArch, "my-target", createMyMachine};
//   } // namespace
//
//   // Called before the first JIT is created (a static RegisterTarget
//   // object in a file the program links in does the same).
//   void initializeMyTarget() { TargetRegistry::registerTarget(myRecord); }
//
// Registration happens at start-up, before any lookup, and never
// concurrently with one: the list is read without a lock.
#pragma once

#include "ir/DataLayout.h"
#include "support/Error.h"
#include "support/Triple.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {
class OutputStream;
class PassManager;
} // namespace vexa

namespace vexa::dud {

// How code refers to addresses; only PositionIndependent is ever asked for
// by the JIT itself (on Mach-O hosts).
enum class RelocationModel : std::uint8_t {
  Static = 0,
  PositionIndependent = 1,
  DynamicNoPic = 2,
  Ropi = 3,
  Rwpi = 4,
  RopiRwpi = 5,
};

// How far apart code and data may be placed; the JIT asks only for Small
// (on Mach-O hosts).
enum class CodeModel : std::uint8_t {
  Tiny = 0,
  Small = 1,
  Kernel = 2,
  Medium = 3,
  Large = 4,
};

enum class OptimizationLevel : std::uint8_t {
  None = 0,
  Less = 1,
  Default = 2,
  Aggressive = 3,
};

// Code-generation switches. The JIT never looks at them: they travel from
// the TargetMachineBuilder to the back end's factory unchanged, and what they
// mean is the back end's business.
struct TargetOptions {
  bool emulatedThreadLocalStorage = false;
  bool functionSections = false;
  bool dataSections = false;
  // Emit unwind tables for every function.
  bool unwindTables = true;
  friend bool operator==(const TargetOptions &, const TargetOptions &) = default;
};

// A code generator for one target, owned by whoever created it. It is used
// by one thread at a time; the JIT creates one per compiling thread.
class TargetMachine {
public:
  virtual ~TargetMachine();
  TargetMachine(const TargetMachine &) = delete;
  TargetMachine &operator=(const TargetMachine &) = delete;

  const Triple &triple() const { return triple_; }
  // The layout of the target's memory; the JIT copies it as its own and
  // gives it to every added module that has none.
  const DataLayout &dataLayout() const { return dataLayout_; }

  // Adds to `passes` whatever passes make running them over one module write
  // exactly one relocatable object file of the triple's object format (COFF
  // on Windows, ELF on Linux) to `os`. The object defines the module's
  // non-local definitions under their mangled names. With `verifierDisabled`
  // no verifier pass is added. Returns false, adding nothing, when the
  // machine cannot emit objects.
  virtual bool addObjectEmission(PassManager &passes, OutputStream &os,
                                 bool verifierDisabled) = 0;

  // Passes return no failures, so a machine whose emission hit one (a
  // construct it cannot lower) keeps it here; the compile step takes it
  // after running the passes and returns it instead of a broken object.
  virtual ErrorValue takeEmissionFailure() { return ErrorValue::success(); }

protected:
  TargetMachine(Triple triple, DataLayout layout)
      : triple_(std::move(triple)), dataLayout_(std::move(layout)) {}

private:
  Triple triple_;
  DataLayout dataLayout_;
};

// What newTargetMachine hands a factory: the description of the machine
// wanted, all of it borrowed for the duration of the call.
struct TargetMachineRequest {
  const Triple &triple;
  // Empty for the target's default CPU.
  std::string_view cpu;
  // Feature names each preceded by "+" or "-", joined with ",".
  std::string_view features;
  const TargetOptions &options;
  std::optional<RelocationModel> relocationModel;
  std::optional<CodeModel> codeModel;
  OptimizationLevel optimizationLevel;
  // Always true when the JIT asks: the code runs in this process.
  bool jit;
};

struct TargetRecord;

// Builds a machine for the request, or returns null when it cannot (the JIT
// turns null into "Could not allocate target machine").
using TargetMachineFactory = std::unique_ptr<TargetMachine> (*)(
    const TargetRecord &record, const TargetMachineRequest &request);

// One back end's entry in the registry. Records live as long as the process
// (normally a static object of the back end).
struct TargetRecord {
  // True when the target generates code for the architecture.
  bool (*acceptsArch)(ArchKind arch) = nullptr;
  // Short name, used in messages ("x86-64").
  const char *shortName = "";
  // May be null: such a target can be found but makes no machines.
  TargetMachineFactory factory = nullptr;
  // The registry's link; set by registerTarget.
  TargetRecord *next = nullptr;
};

class TargetRegistry {
public:
  // Links the record at the head of the list. Start-up only.
  static void registerTarget(TargetRecord &record);
  // Unlinks a registered record (for tests, and for back ends that go away
  // with a library); never concurrently with lookups.
  static void unregisterTarget(TargetRecord &record);
  static const TargetRecord *head();

  // The one record that accepts the triple's architecture. Null, with the
  // reason in `errorText`, when the registry is empty, no record accepts it,
  // or two records do.
  static const TargetRecord *findTarget(std::string_view tripleText,
                                        std::string &errorText);
};

// Registers a record when constructed: a back end may define one as a
// static object in a file the program links in.
struct RegisterTarget {
  explicit RegisterTarget(TargetRecord &record) {
    TargetRegistry::registerTarget(record);
  }
};

// A plain description of the machine to create; copied freely.
class TargetMachineBuilder {
public:
  explicit TargetMachineBuilder(Triple triple) : triple_(std::move(triple)) {}

  // The process triple with the host CPU's name and features. Never fails
  // on supported hosts.
  static ValueOrError<TargetMachineBuilder> forHost();

  const Triple &triple() const { return triple_; }
  TargetMachineBuilder &setTriple(Triple triple) {
    triple_ = std::move(triple);
    return *this;
  }
  const std::string &cpu() const { return cpu_; }
  TargetMachineBuilder &setCpu(std::string cpu) {
    cpu_ = std::move(cpu);
    return *this;
  }

  // Features in the order appended, each "+name" or "-name".
  const std::vector<std::string> &features() const { return features_; }
  // A name that already starts with "+" or "-" is appended unchanged;
  // otherwise "+name" when enabled, "-name" when not.
  TargetMachineBuilder &appendFeature(std::string_view name,
                                      bool enabled = true);
  // The features joined with "," (no spaces).
  std::string featureString() const;

  const TargetOptions &options() const { return options_; }
  TargetMachineBuilder &setOptions(TargetOptions options) {
    options_ = options;
    return *this;
  }
  std::optional<RelocationModel> relocationModel() const {
    return relocationModel_;
  }
  TargetMachineBuilder &setRelocationModel(std::optional<RelocationModel> m) {
    relocationModel_ = m;
    return *this;
  }
  std::optional<CodeModel> codeModel() const { return codeModel_; }
  TargetMachineBuilder &setCodeModel(std::optional<CodeModel> model) {
    codeModel_ = model;
    return *this;
  }
  OptimizationLevel optimizationLevel() const { return optimizationLevel_; }
  TargetMachineBuilder &setOptimizationLevel(OptimizationLevel level) {
    optimizationLevel_ = level;
    return *this;
  }

  // A new machine from the registered target that accepts the triple.
  ValueOrError<std::unique_ptr<TargetMachine>> newTargetMachine() const;
  // The layout of such a machine (which is created and destroyed for it).
  ValueOrError<DataLayout> defaultDataLayout() const;

private:
  Triple triple_;
  std::string cpu_;
  std::vector<std::string> features_;
  TargetOptions options_;
  std::optional<RelocationModel> relocationModel_;
  std::optional<CodeModel> codeModel_;
  OptimizationLevel optimizationLevel_ = OptimizationLevel::Default;
};

// The symbol name an object file gives the IR global `name` under `layout`:
// the layout's global prefix ("_" for Mach-O and 32-bit x86 COFF) in front,
// except that a leading byte 0x01 means "use the rest verbatim" and, under
// both COFF manglings, a name starting with "?" (already decorated) is kept.
// A back end names its object's symbols this way; the JIT looks them up so.
std::string mangleForLayout(const DataLayout &layout, std::string_view name);

} // namespace vexa::dud
