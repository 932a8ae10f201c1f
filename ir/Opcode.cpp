/*
 * Maps opcode numbers to the lower-case names used in textual IR through one table indexed by the
 * number itself, so an entry moved or dropped shifts the names after it.
 */
#include "ir/Opcode.h"

namespace vexa {

// With four entries a row, row r starts at opcode 4 * r: "load" opens row 8 and is opcode 32.
const std::string_view OpcodeNames[LastOpcode + 1] = {
    "",              "ret",         "br",           "switch",
    "indirectbr",    "invoke",      "resume",       "unreachable",
    "cleanupret",    "catchret",    "catchswitch",  "callbr",
    "fneg",          "add",         "fadd",         "sub",
    "fsub",          "mul",         "fmul",         "udiv",
    "sdiv",          "fdiv",        "urem",         "srem",
    "frem",          "shl",         "lshr",         "ashr",
    "and",           "or",          "xor",          "alloca",
    "load",          "store",       "getelementptr", "fence",
    "cmpxchg",       "atomicrmw",   "trunc",        "zext",
    "sext",          "fptoui",      "fptosi",       "uitofp",
    "sitofp",        "fptrunc",     "fpext",        "ptrtoint",
    "inttoptr",      "bitcast",     "addrspacecast", "cleanuppad",
    "catchpad",      "icmp",        "fcmp",         "phi",
    "call",          "select",      "",             "",
    "va_arg",        "extractelement", "insertelement", "shufflevector",
    "extractvalue",  "insertvalue", "landingpad",   "freeze",
};

std::string_view opcodeName(unsigned opcode) {
  // The range test comes first, so 68 never indexes the table.
  if (opcode <= LastOpcode && !OpcodeNames[opcode].empty())
    return OpcodeNames[opcode];
  return "<Invalid operator> ";
}

} // namespace vexa
