// From IR to the object model: instruction selection, frames, data and
// symbols. The two object writers come after it.
#pragma once

#include "codegen/x86-64/EncoderInternal.h"
#include "codegen/x86-64/ObjectModelInternal.h"
#include "ir/DataLayout.h"
#include "support/Error.h"
#include "support/PointerMap.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vexa {
class IrFunction;
class IrGlobalValue;
class IrType;
class OutputStream;
} // namespace vexa

namespace vexa::codegen {

// The integer part of a calling convention: where arguments go and what
// the caller owes the callee's frame.
struct CallingConvention {
  Reg argumentRegisters[6];
  uint32_t registerCount;
  // Bytes the caller reserves below its outgoing stack arguments for the
  // callee to spill its register arguments into (the home area).
  uint32_t shadowSpace;
  // Variadic calls pass the number of vector registers used in al.
  bool vectorCountInAl;
  // Frames of this size or more touch each page on the way down: the
  // system grows the stack only through its guard page. 0: never needed.
  uint32_t stackProbeSize;
};

const CallingConvention &systemVConvention();
const CallingConvention &microsoftX64Convention();

enum class ObjectFormat : uint8_t { Elf, Coff };

struct TargetFacts {
  ObjectFormat format;
  const CallingConvention *convention;
  // Sizes and alignments of globals.
  DataLayout layout;
};

// How code reaches the address of a symbol.
enum class AddressForm : uint8_t {
  // lea reg, [rip + symbol]: the symbol is in this object, or near it.
  PcRelative,
  // mov reg, [rip + GOT entry]: it may be anywhere (ELF).
  Got,
  // movabs reg, symbol: it may be anywhere (COFF, which has no GOT).
  Absolute,
  // mov reg, [rip + __imp_symbol]: a DLL import (COFF).
  Import,
};

// What function lowering needs from the module around it.
struct ModuleContext {
  const TargetFacts &target;
  ObjectModel &model;
  PointerMap<const IrGlobalValue *, uint32_t> symbols;
  // Per symbol index.
  std::vector<AddressForm> addressForms;

  // The symbol of a global value of the module, or NoIndex.
  uint32_t symbolOf(const IrGlobalValue &global) const {
    const uint32_t *found = symbols.find(&global);
    return found ? *found : NoIndex;
  }
};

// Lowers the body of a defined function at the end of `section` (aligned
// already), and records its frame.
ErrorValue lowerFunction(ModuleContext &context, IrFunction &function,
                         uint32_t section, uint32_t symbol);

ErrorValue lowerModule(const IrModule &module, const TargetFacts &target,
                       ObjectModel &model);

ErrorValue writeElfObject(const ObjectModel &model, OutputStream &out);
// Takes the contents of the model's sections.
ErrorValue writeCoffObject(ObjectModel &model, OutputStream &out);

// Texts for messages: "@name" and the IR text of a type.
std::string globalText(const IrGlobalValue &global);
std::string typeText(const IrType *type);

} // namespace vexa::codegen
