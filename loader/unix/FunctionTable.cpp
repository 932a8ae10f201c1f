// Function tables elsewhere: no system unwinder reads x86-64 Windows function
// tables, so COFF objects processed here keep their tables recorded only.
#include "loader/FunctionTable.h"

namespace vexa::sys {

bool addFunctionTable(std::uint32_t *, std::uint32_t, std::uint64_t) { return true; }

void deleteFunctionTable(std::uint32_t *) {}

} // namespace vexa::sys
