// The operating system's table of dynamically added function tables: where
// the x86-64 Windows unwinder finds the unwind data of code that no loaded
// module covers. Internal to loader/; one implementation per OS
// (unix/FunctionTable.cpp, windows/FunctionTable.cpp).
#pragma once

#include <cstdint>

namespace vexa::sys {

// Registers `count` 12-byte records (begin, end and unwind-data addresses,
// each relative to `imageBase`), sorted by begin address. The records must
// stay where they are until deleteFunctionTable. False when the system
// refused them. Where no system unwinder reads such tables this records
// nothing and succeeds.
bool addFunctionTable(std::uint32_t *records, std::uint32_t count,
                      std::uint64_t imageBase);
void deleteFunctionTable(std::uint32_t *records);

} // namespace vexa::sys
