// The IR's text form.
//
// Modules, functions and single instructions are written as readable text:
// global values with "@", local values with "%", names quoted when they are
// not plain identifiers, and unnamed values by number. Numbers run within a
// function over its unnamed arguments, blocks and value-producing
// instructions, and over the unnamed global values of a module; a value
// that has no number where it is written shows as "<badref>".
#pragma once

#include <string>
#include <string_view>

namespace vexa {

class IrBlock;
class IrFunction;
class IrInstruction;
class IrModule;
class IrType;
class IrValue;
class OutputStream;

void writeModule(OutputStream &os, const IrModule &module);
void writeFunction(OutputStream &os, const IrFunction &function);
// One instruction line: two blanks, the result, the instruction; no line
// end. Numbers come from the instruction's function.
void writeInstruction(OutputStream &os, const IrInstruction &instruction);
// A value as an operand ("%t", "@mul", "<null operand!>"), preceded by its
// type and a blank when `withType`. Local numbers come from the function the
// value belongs to, so a value of no function has none.
void writeOperand(OutputStream &os, const IrValue *value, bool withType);
// A value on a line of its own the way reports show it: an instruction as
// its instruction line, anything else as an operand with its type.
void writeValue(OutputStream &os, const IrValue &value);
void writeType(OutputStream &os, const IrType *type);
// `prefix` (0 for none) and the name, in double quotes when it starts with a
// digit or holds anything but letters, digits, '-', '.' and '_'.
void writeName(OutputStream &os, char prefix, std::string_view name);

std::string moduleText(const IrModule &module);
std::string functionText(const IrFunction &function);

} // namespace vexa
