// Shared helpers of the code generator tests.
#pragma once

#include "codegen/x86-64/CodeGen.h"
#include "ir/Module.h"
#include "support/Error.h"
#include "support/OutputStream.h"
#include "support/Triple.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::test {

inline const char *const ElfTriple = "x86_64-pc-linux-gnu";
inline const char *const CoffTriple = "x86_64-pc-windows-msvc";

// The object for `module`, or the failure's text (prefixed "error: ").
struct CompiledObject {
  std::vector<uint8_t> bytes;
  std::string error;
  bool ok() const { return error.empty(); }
};

inline CompiledObject compileObject(const IrModule &module,
                                    const std::string &triple) {
  CompiledObject result;
  std::string text;
  StringOutputStream out(text);
  ErrorValue error = codegen::compileModuleToObject(module, Triple(triple), out);
  out.flush();
  if (error) {
    result.error = describeError(std::move(error));
    if (result.error.empty())
      result.error = "(empty failure)";
    return result;
  }
  result.bytes.assign(text.begin(), text.end());
  return result;
}

} // namespace vexa::test
