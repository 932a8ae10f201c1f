// Encoding of the few x86-64 instructions the back end selects.
//
// Every instruction works on whole 64-bit registers except the extensions,
// which read the low 8, 16 or 32 bits. Memory operands are [base + disp]
// with a 32-bit or 8-bit displacement (rsp and r12 as a base need a SIB
// byte, rbp and r13 always need a displacement) or rip-relative. A
// reference to a symbol leaves its field zero and records a Fixup for the
// object writer.
#pragma once

#include "codegen/x86-64/ObjectModelInternal.h"

#include <cstdint>
#include <vector>

namespace vexa::codegen {

enum class Reg : uint8_t {
  Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi,
  R8, R9, R10, R11, R12, R13, R14, R15,
};

class Encoder {
public:
  Encoder(std::vector<uint8_t> &bytes, std::vector<Fixup> &fixups)
      : bytes_(bytes), fixups_(fixups) {}

  uint64_t offset() const { return bytes_.size(); }

  void push(Reg reg);
  void pop(Reg reg);
  void ret();
  // mov dst, src (64-bit).
  void movRegReg(Reg dst, Reg src);
  // dst = value, in the shortest form: xor for 0, a 32-bit move when the
  // value zero-extends from 32 bits, a sign-extended 32-bit immediate, else
  // a 64-bit immediate.
  void movRegImm(Reg dst, uint64_t value);
  // mov dst, [base + disp] / mov [base + disp], src (64-bit).
  void load(Reg dst, Reg base, int32_t disp);
  // Loads the low `width` bits at [base + disp] into dst, widened to 64 bits
  // with sign or with zeros (one instruction for 8, 16, 32 and 64 bits).
  void loadExtended(Reg dst, Reg base, int32_t disp, uint32_t width, bool sign);
  void store(Reg base, int32_t disp, Reg src);
  void subRsp(uint32_t amount);
  void addRsp(uint32_t amount);
  // Touches every page of the `size` bytes below rsp, from the top down,
  // without moving rsp (clobbers rax and r11).
  void probeStack(uint32_t size, uint32_t pageSize);

  // Extend the low `width` bits of `reg` to all 64 bits (width below 64).
  void signExtend(Reg reg, uint32_t width);
  void zeroExtend(Reg reg, uint32_t width);

  // lea dst, [rip + symbol + addend].
  void leaSymbol(Reg dst, uint32_t symbol, int64_t addend = 0);
  // mov dst, [rip + cell]: the cell (GOT entry or import slot) holds the
  // symbol's address.
  void loadSymbolCell(Reg dst, FixupKind kind, uint32_t symbol);
  // mov dst, imm64 with the symbol's absolute address.
  void movSymbolAbsolute(Reg dst, uint32_t symbol, int64_t addend = 0);
  void callSymbol(uint32_t symbol);
  // call [rip + import cell].
  void callImportCell(uint32_t symbol);
  void callReg(Reg reg);

  // jmp rel32 to a place not known yet; returns where to patch.
  uint64_t jumpForward();
  // Makes the jump recorded at `patch` land at the current offset.
  void bindJump(uint64_t patch);

private:
  void byte(uint8_t value) { bytes_.push_back(value); }
  void word32(uint32_t value);
  void word64(uint64_t value);
  // A REX prefix, written when any bit is set or `force` asks for one (the
  // byte registers spl, bpl, sil and dil exist only with a prefix).
  void rex(bool w, unsigned reg, unsigned index, unsigned base,
           bool force = false);
  void modrmRegister(unsigned reg, unsigned rm);
  void modrmMemory(unsigned reg, Reg base, int32_t disp);
  // ModRM for [rip + disp32], then the zero field and its fixup.
  void ripOperand(unsigned reg, FixupKind kind, uint32_t symbol,
                  int64_t addend);
  void shiftImm(unsigned extension, Reg reg, uint8_t amount);

  std::vector<uint8_t> &bytes_;
  std::vector<Fixup> &fixups_;
};

} // namespace vexa::codegen
