// Embedding Vexa from C++: parse the command line with the library's
// options, build and check a small IR module, look a host function up
// through a JIT session, and list the sections of the object files named on
// the command line, load them into memory and call a function of theirs,
// with every failure handled as a value.
//
// Build it against an installed Vexa with CMake (CMakeLists.txt beside this
// file) or with pkg-config (../Makefile).
#include "ir/AsmWriter.h"
#include "ir/Block.h"
#include "ir/Context.h"
#include "ir/Function.h"
#include "ir/InstrBuilder.h"
#include "ir/Module.h"
#include "ir/Type.h"
#include "ir/Verifier.h"
#include "jit/Session.h"
#include "loader/ObjectImage.h"
#include "object/ObjectView.h"
#include "support/CommandLine.h"
#include "support/Error.h"
#include "support/Host.h"
#include "support/OutputStream.h"
#include "support/Triple.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The program's own options: any number of object files, and a function of
// theirs to call.
vexa::cl::ListOption<std::string> objectFiles(vexa::cl::PositionalForm,
                                              vexa::cl::desc("<object files>"));
vexa::cl::ValueOption<std::string> callName(
    "call", vexa::cl::desc("Load each object and call its function int NAME(void)"),
    vexa::cl::valueName("name"));

int twice(int value) { return 2 * value; }

// define i32 @sum(i32 %0, i32 %1) that calls the declared @add.
void buildSum(vexa::IrModule &module) {
  vexa::IrContext &context = module.context();
  vexa::IntTy *i32 = context.int32Type();
  vexa::FnTy *binary = vexa::functionType(i32, {i32, i32}, false);
  vexa::IrFunction *add =
      vexa::IrFunction::create(binary, vexa::Linkage::External, "add", module);
  vexa::IrFunction *sum =
      vexa::IrFunction::create(binary, vexa::Linkage::External, "sum", module);
  vexa::InstrBuilder builder(context);
  builder.positionAtEnd(*vexa::IrBlock::create(context, "entry", sum));
  vexa::IrValue *arguments[] = {sum->argument(0), sum->argument(1)};
  builder.createRet(builder.createCall(binary, add, arguments, "r"));
}

// Prints each section's name and size; with --call, loads the object and
// calls the function. A file that is no object, or a broken one, is a
// failure with a message, never a crash.
vexa::ErrorValue inspectObject(const std::string &path, vexa::OutputStream &out) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return vexa::createMessageError("cannot read " + path);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  vexa::BufferRef buffer(bytes.data(), bytes.size(), path);
  VEXA_TRY_ASSIGN(auto view, vexa::openObjectView(buffer));
  out << path << ": " << view->makeTriple().str() << "\n";
  for (vexa::ObjectSection section : view->sections()) {
    VEXA_TRY_ASSIGN(std::string_view name, section.name());
    out << "  " << name << " " << section.size() << "\n";
  }

  if (callName.get().empty())
    return vexa::ErrorValue::success();
  // Copied into executable memory, outside names resolved against this
  // process, relocated; the image owns the memory.
  VEXA_TRY_ASSIGN(auto image, vexa::ObjectImage::load(buffer));
  auto *function = image->function<int()>(callName.get());
  if (!function)
    return vexa::createMessageError(path + " defines no " + callName.get());
  out << callName.get() << "() = " << function() << "\n";
  return vexa::ErrorValue::success();
}

} // namespace

int main(int argc, char **argv) {
  vexa::cl::parseCommandLine(argc, argv, "Vexa embedding example (C++)");
  vexa::OutputStream &out = vexa::standardOutput();

  vexa::Triple triple(vexa::normalizeTriple("x86_64-w64-mingw32"));
  out << "triple: " << triple.str() << " (" << triple.archName() << ", "
      << triple.osName() << ")\n";

  vexa::IrContext context;
  vexa::IrModule module("example", context);
  buildSum(module);
  if (vexa::checkModule(module, &vexa::standardError()))
    return 1;
  out << vexa::moduleText(module);

  // A session with one library that defines "twice" at the host function's
  // address; a lookup gives the address back.
  using namespace vexa::dud;
  vexa::ValueOrError<std::uint32_t> pageSize = vexa::pageSize();
  if (!pageSize) {
    out << "error: " << vexa::describeError(pageSize.takeError()) << "\n";
    return 1;
  }
  JitSession session(ProcessControl::create(vexa::defaultTargetTriple(), *pageSize));
  vexa::ValueOrError<LibraryRef> library = session.createLibrary("main");
  if (!library) {
    out << "error: " << vexa::describeError(library.takeError()) << "\n";
    return 1;
  }
  ResolvedMap symbols;
  symbols.tryEmplace(session.intern("twice"),
                     ResolvedSymbol{TargetAddress(reinterpret_cast<std::uintptr_t>(&twice)),
                                    SymbolFlags(SymbolFlags::Exported)});
  if (vexa::ErrorValue error = (*library)->defineAbsolute(std::move(symbols))) {
    out << "error: " << vexa::describeError(std::move(error)) << "\n";
    return 1;
  }
  SearchOrder order{{*library, LibraryMatch::ExportedOnly}};
  auto found = session.lookup(order, session.intern("twice"));
  if (!found) {
    out << "error: " << vexa::describeError(found.takeError()) << "\n";
    return 1;
  }
  auto *function = reinterpret_cast<int (*)(int)>(found->address);
  out << "twice(21) = " << function(21) << "\n";

  // A name nobody defines: the failure is a value with a message.
  auto missing = session.lookup(order, session.intern("nowhere"));
  if (!missing)
    out << "lookup of nowhere: " << vexa::describeError(missing.takeError()) << "\n";

  if (vexa::ErrorValue error = session.closeSession())
    out << "error: " << vexa::describeError(std::move(error)) << "\n";

  int result = 0;
  for (const std::string &path : objectFiles) {
    if (vexa::ErrorValue error = inspectObject(path, out)) {
      out << "error: " << vexa::describeError(std::move(error)) << "\n";
      result = 1;
    }
  }
  out.flush();
  return result;
}
