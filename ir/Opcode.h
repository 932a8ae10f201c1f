// Instruction opcodes and their names.
//
// The numbers are fixed: they are part of the IR's exchange formats and the
// kind byte of an instruction is InstructionBase + opcode. 58 and 59 are kept
// free for user-defined operators and have no name.
#pragma once

#include <cstdint>
#include <string_view>

namespace vexa {

enum class Opcode : uint8_t {
  Ret = 1,
  Br = 2,
  Switch = 3,
  IndirectBr = 4,
  Invoke = 5,
  Resume = 6,
  Unreachable = 7,
  CleanupRet = 8,
  CatchRet = 9,
  CatchSwitch = 10,
  CallBr = 11,
  FNeg = 12,
  Add = 13,
  FAdd = 14,
  Sub = 15,
  FSub = 16,
  Mul = 17,
  FMul = 18,
  UDiv = 19,
  SDiv = 20,
  FDiv = 21,
  URem = 22,
  SRem = 23,
  FRem = 24,
  Shl = 25,
  LShr = 26,
  AShr = 27,
  And = 28,
  Or = 29,
  Xor = 30,
  Alloca = 31,
  Load = 32,
  Store = 33,
  GetElementPtr = 34,
  Fence = 35,
  AtomicCmpXchg = 36,
  AtomicRmw = 37,
  Trunc = 38,
  ZExt = 39,
  SExt = 40,
  FpToUi = 41,
  FpToSi = 42,
  UiToFp = 43,
  SiToFp = 44,
  FpTrunc = 45,
  FpExt = 46,
  PtrToInt = 47,
  IntToPtr = 48,
  BitCast = 49,
  AddrSpaceCast = 50,
  CleanupPad = 51,
  CatchPad = 52,
  ICmp = 53,
  FCmp = 54,
  Phi = 55,
  Call = 56,
  Select = 57,
  UserOp1 = 58,
  UserOp2 = 59,
  VaArg = 60,
  ExtractElement = 61,
  InsertElement = 62,
  ShuffleVector = 63,
  ExtractValue = 64,
  InsertValue = 65,
  LandingPad = 66,
  Freeze = 67,
};

inline constexpr unsigned FirstTerminatorOpcode = 1;
inline constexpr unsigned LastTerminatorOpcode = 11;
inline constexpr unsigned LastOpcode = 67;

// Indexed by opcode number; empty for 0, 58 and 59.
extern const std::string_view OpcodeNames[LastOpcode + 1];

// The name of an opcode number, or "<Invalid operator> " for a number that
// has none.
std::string_view opcodeName(unsigned opcode);

constexpr bool isTerminatorOpcode(unsigned opcode) {
  return opcode >= FirstTerminatorOpcode && opcode <= LastTerminatorOpcode;
}

} // namespace vexa
