// Function tables on Windows: RtlAddFunctionTable and RtlDeleteFunctionTable.
// Exception dispatch and stack walks then unwind through loaded code as
// through a module's own ".pdata".
#include "loader/FunctionTable.h"

#include <windows.h>

namespace vexa::sys {

bool addFunctionTable(std::uint32_t *records, std::uint32_t count,
                      std::uint64_t imageBase) {
  static_assert(sizeof(RUNTIME_FUNCTION) == 12, "records are 12 bytes");
  return RtlAddFunctionTable(reinterpret_cast<PRUNTIME_FUNCTION>(records), count,
                             DWORD64(imageBase)) != FALSE;
}

void deleteFunctionTable(std::uint32_t *records) {
  RtlDeleteFunctionTable(reinterpret_cast<PRUNTIME_FUNCTION>(records));
}

} // namespace vexa::sys
