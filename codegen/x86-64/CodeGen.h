// The x86-64 code generator: IR module in, one relocatable object out.
//
// The triple decides the object format and the calling convention: COFF and
// the Microsoft x64 convention for Windows, ELF and the System V AMD64
// convention everywhere else (an explicit object format in the triple wins
// over the default of its system). Every construct the IR can hold is
// lowered: functions with integer (i1 to i64) and pointer parameters and
// results, direct and indirect calls with any number of arguments, returns,
// integer constants, references to functions and global variables, and
// global variables with integer or address initializers. Anything else
// fails the compile with a message that names the construct; the stream is
// then left untouched.
#pragma once

#include "support/Error.h"
#include "support/Triple.h"

#include <string_view>

namespace vexa {

class IrModule;
class OutputStream;

namespace codegen {

// Whether the triple is one this back end generates code for (x86-64 with
// an ELF or COFF object format).
ErrorValue checkTriple(const Triple &triple);

// The data layout of the triple's platform.
std::string_view dataLayoutText(const Triple &triple);

// Compiles `module` into one relocatable object for `triple` and writes it
// to `out`.
ErrorValue compileModuleToObject(const IrModule &module, const Triple &triple,
                                 OutputStream &out);

} // namespace codegen
} // namespace vexa
