// The printer passes: "print-module", "print-function" and the IR dumps
// the pass manager puts before and after passes ("print-before",
// "print-after").
#include "ir/AsmWriter.h"
#include "ir/Function.h"
#include "ir/Module.h"
#include "ir/Options.h"
#include "ir/Pass.h"
#include "ir/PassRegistry.h"
#include "ir/ValueName.h"
#include "support/OutputStream.h"

#include <algorithm>
#include <mutex>
#include <string>

namespace vexa {

// Only the address matters: the pass object and its PassRecord both carry it, and the registry
// looks the record up by that pointer. Each class needs its own object, because under a shared key
// the second record registered would not enter the identity map.
const char PrintModulePassId = 0;
const char PrintFunctionPassId = 0;

namespace {

class PrintModulePass final : public ModulePass {
public:
  // The stream is kept by reference and must outlive the pass; the banner is copied, so the
  // caller's text may go away.
  PrintModulePass(OutputStream &os, std::string_view banner)
      : ModulePass(&PrintModulePassId), os_(os), banner_(banner) {}

  std::string_view name() const override { return "Print module to stderr"; }

  void declareNeeds(AnalysisNeeds &needs) const override {
    needs.setPreservesAll();
  }
  bool runOnModule(IrModule &module) override {
    if (!banner_.empty())
      os_ << banner_ << "\n";
    writeModule(os_, module);
    // Flushing after each dump keeps the text from waiting in the buffer if a later pass aborts
    // the process.
    os_.flush();
    return false;
  }

private:
  OutputStream &os_;
  std::string banner_;
};

class PrintFunctionPass final : public FunctionPass {
public:
  PrintFunctionPass(OutputStream &os, std::string_view banner)
      : FunctionPass(&PrintFunctionPassId), os_(os), banner_(banner) {}

  std::string_view name() const override { return "Print function to stderr"; }

  void declareNeeds(AnalysisNeeds &needs) const override {
    needs.setPreservesAll();
  }
  bool runOnFunction(IrFunction &function) override {
    // "filter-print-funcs" limits the output to the functions it names;
    // "print-module-scope" shows the whole module around each one.
    const auto &filter = ir::filterPrintFunctionsOption();
    // An empty filter lets every function through; otherwise the whole name must match, so a
    // filter of "foo" skips "foobar". The test comes before the banner so that a skipped function
    // leaves no output at all.
    if (!filter.empty() &&
        std::find(filter.begin(), filter.end(),
                  std::string(nameOf(function))) == filter.end())
      return false;
    if (!banner_.empty())
      os_ << banner_ << "\n";
    // A function outside a module has no parent and is written alone even with module scope on.
    // With it on, the module is written once per function that passes the filter: three functions
    // give three full dumps.
    if (ir::printModuleScopeOption().getValue() && function.parent())
      writeModule(os_, *function.parent());
    else
      writeFunction(os_, function);
    os_.flush();
    return false;
  }

private:
  OutputStream &os_;
  std::string banner_;
};

// PassConstructor takes no arguments, so the default constructors have to fix the stream and
// banner here.
Pass *createDefaultPrintModulePass() {
  return new PrintModulePass(standardError(), "");
}
Pass *createDefaultPrintFunctionPass() {
  return new PrintFunctionPass(standardError(), "");
}

} // namespace

ModulePass *createPrintModulePass(OutputStream &os, std::string_view banner) {
  return new PrintModulePass(os, banner);
}

FunctionPass *createPrintFunctionPass(OutputStream &os,
                                      std::string_view banner) {
  return new PrintFunctionPass(os, banner);
}

// A module pass gets a printer that runs on modules and a function pass one that runs on
// functions, so the dump works on the same unit as the pass it accompanies. The caller receives a
// newly allocated pass.
Pass *ModulePass::createPrinterPass(OutputStream &os,
                                    std::string_view banner) const {
  return createPrintModulePass(os, banner);
}

Pass *FunctionPass::createPrinterPass(OutputStream &os,
                                      std::string_view banner) const {
  return createPrintFunctionPass(os, banner);
}

void initializePrintModulePass(PassRegistry &registry) {
  static std::once_flag once;
  // Repeated or concurrent calls register a single record. The flag belongs to the process, not to
  // the registry passed in, so only the first completed call has an effect.
  std::call_once(once, [&registry] {
    registry.registerPass(std::make_unique<PassRecord>(
        "Print module to stderr", "print-module", &PrintModulePassId,
        &createDefaultPrintModulePass, false, true));
  });
}

void initializePrintFunctionPass(PassRegistry &registry) {
  static std::once_flag once;
  std::call_once(once, [&registry] {
    registry.registerPass(std::make_unique<PassRecord>(
        "Print function to stderr", "print-function", &PrintFunctionPassId,
        &createDefaultPrintFunctionPass, false, true));
  });
}

} // namespace vexa
