#include "codegen/x86-64/CodeGen.h"

#include "codegen/x86-64/LoweringInternal.h"
#include "ir/Module.h"
#include "support/OutputStream.h"

namespace vexa::codegen {

namespace {

// The Windows layout uses COFF mangling (no prefix on x86-64) and the
// System V one ELF mangling; both align 64-bit integers to 8 bytes and
// keep the stack 16-byte aligned. System V also aligns 128-bit integers to
// 16 bytes.
constexpr std::string_view WindowsLayout =
    "e-m:w-p:64:64-i64:64-f80:128-n8:16:32:64-S128";
constexpr std::string_view SystemVLayout =
    "e-m:e-p:64:64-i64:64-i128:128-f80:128-n8:16:32:64-S128";

} // namespace

ErrorValue checkTriple(const Triple &triple) {
  if (triple.arch() != ArchKind::X86_64)
    return createMessageError("The x86-64 code generator cannot generate code "
                              "for the triple \"" +
                              triple.str() + "\"");
  if (!triple.isOSBinFormatELF() && !triple.isOSBinFormatCOFF())
    return createMessageError("The x86-64 code generator writes only ELF and "
                              "COFF objects, not for the triple \"" +
                              triple.str() + "\"");
  return ErrorValue::success();
}

std::string_view dataLayoutText(const Triple &triple) {
  return triple.isOSWindows() ? WindowsLayout : SystemVLayout;
}

ErrorValue compileModuleToObject(const IrModule &module, const Triple &triple,
                                 OutputStream &out) {
  VEXA_TRY(checkTriple(triple));
  TargetFacts target{triple.isOSBinFormatCOFF() ? ObjectFormat::Coff
                                                : ObjectFormat::Elf,
                     triple.isOSWindows() ? &microsoftX64Convention()
                                          : &systemVConvention(),
                     DataLayout(dataLayoutText(triple))};
  ObjectModel model;
  VEXA_TRY(lowerModule(module, target, model));
  if (target.format == ObjectFormat::Coff)
    return writeCoffObject(model, out);
  return writeElfObject(model, out);
}

} // namespace vexa::codegen
