#include "codegen/x86-64/EncoderInternal.h"

namespace vexa::codegen {

namespace {

unsigned code(Reg reg) { return unsigned(reg); }
unsigned low3(Reg reg) { return code(reg) & 7; }

bool fitsInt8(int64_t value) { return value >= -128 && value <= 127; }
bool fitsInt32(int64_t value) {
  return value >= INT32_MIN && value <= INT32_MAX;
}

} // namespace

void Encoder::word32(uint32_t value) {
  for (int i = 0; i < 4; ++i)
    byte(uint8_t(value >> (8 * i)));
}

void Encoder::word64(uint64_t value) {
  for (int i = 0; i < 8; ++i)
    byte(uint8_t(value >> (8 * i)));
}

void Encoder::rex(bool w, unsigned reg, unsigned index, unsigned base,
                  bool force) {
  uint8_t prefix = uint8_t(0x40 | (w ? 8 : 0) | ((reg >> 3) << 2) |
                           ((index >> 3) << 1) | (base >> 3));
  if (prefix != 0x40 || force)
    byte(prefix);
}

void Encoder::modrmRegister(unsigned reg, unsigned rm) {
  byte(uint8_t(0xC0 | ((reg & 7) << 3) | (rm & 7)));
}

void Encoder::modrmMemory(unsigned reg, Reg base, int32_t disp) {
  // rbp and r13 as a base with mod 00 mean rip-relative or no base, so
  // they always carry a displacement; rsp and r12 select a SIB byte.
  unsigned mod;
  if (disp == 0 && low3(base) != 5)
    mod = 0;
  else if (fitsInt8(disp))
    mod = 1;
  else
    mod = 2;
  byte(uint8_t((mod << 6) | ((reg & 7) << 3) | low3(base)));
  if (low3(base) == 4)
    byte(0x24);
  if (mod == 1)
    byte(uint8_t(int8_t(disp)));
  else if (mod == 2)
    word32(uint32_t(disp));
}

void Encoder::ripOperand(unsigned reg, FixupKind kind, uint32_t symbol,
                         int64_t addend) {
  byte(uint8_t(((reg & 7) << 3) | 5));
  // The displacement counts from the end of the instruction, which is the
  // end of this field: hence -4.
  fixups_.push_back({offset(), kind, symbol, addend - 4});
  word32(0);
}

void Encoder::push(Reg reg) {
  rex(false, 0, 0, code(reg));
  byte(uint8_t(0x50 + low3(reg)));
}

void Encoder::pop(Reg reg) {
  rex(false, 0, 0, code(reg));
  byte(uint8_t(0x58 + low3(reg)));
}

void Encoder::ret() { byte(0xC3); }

void Encoder::movRegReg(Reg dst, Reg src) {
  rex(true, code(src), 0, code(dst));
  byte(0x89);
  modrmRegister(code(src), code(dst));
}

void Encoder::movRegImm(Reg dst, uint64_t value) {
  if (value == 0) {
    // xor r32, r32 clears the whole register.
    rex(false, code(dst), 0, code(dst));
    byte(0x31);
    modrmRegister(code(dst), code(dst));
  } else if (value <= UINT32_MAX) {
    // A 32-bit move zero-extends into the upper half.
    rex(false, 0, 0, code(dst));
    byte(uint8_t(0xB8 + low3(dst)));
    word32(uint32_t(value));
  } else if (fitsInt32(int64_t(value))) {
    rex(true, 0, 0, code(dst));
    byte(0xC7);
    modrmRegister(0, code(dst));
    word32(uint32_t(value));
  } else {
    rex(true, 0, 0, code(dst));
    byte(uint8_t(0xB8 + low3(dst)));
    word64(value);
  }
}

void Encoder::load(Reg dst, Reg base, int32_t disp) {
  rex(true, code(dst), 0, code(base));
  byte(0x8B);
  modrmMemory(code(dst), base, disp);
}

void Encoder::loadExtended(Reg dst, Reg base, int32_t disp, uint32_t width,
                           bool sign) {
  switch (width) {
  case 64:
    load(dst, base, disp);
    return;
  case 32:
    // movsxd r64, m32 / mov r32, m32 (which clears the upper half).
    rex(sign, code(dst), 0, code(base));
    byte(sign ? 0x63 : 0x8B);
    break;
  case 16:
  case 8:
    // movsx r64, m8/m16 / movzx r32, m8/m16.
    rex(sign, code(dst), 0, code(base));
    byte(0x0F);
    byte(uint8_t((sign ? 0xBE : 0xB6) | (width == 16 ? 1 : 0)));
    break;
  default:
    load(dst, base, disp);
    if (sign)
      signExtend(dst, width);
    else
      zeroExtend(dst, width);
    return;
  }
  modrmMemory(code(dst), base, disp);
}

void Encoder::store(Reg base, int32_t disp, Reg src) {
  rex(true, code(src), 0, code(base));
  byte(0x89);
  modrmMemory(code(src), base, disp);
}

void Encoder::subRsp(uint32_t amount) {
  rex(true, 0, 0, code(Reg::Rsp));
  if (fitsInt8(amount)) {
    byte(0x83);
    modrmRegister(5, code(Reg::Rsp));
    byte(uint8_t(amount));
  } else {
    byte(0x81);
    modrmRegister(5, code(Reg::Rsp));
    word32(amount);
  }
}

void Encoder::addRsp(uint32_t amount) {
  rex(true, 0, 0, code(Reg::Rsp));
  if (fitsInt8(amount)) {
    byte(0x83);
    modrmRegister(0, code(Reg::Rsp));
    byte(uint8_t(amount));
  } else {
    byte(0x81);
    modrmRegister(0, code(Reg::Rsp));
    word32(amount);
  }
}

void Encoder::probeStack(uint32_t size, uint32_t pageSize) {
  //   lea r11, [rsp - size]
  //   mov rax, rsp
  // next:
  //   sub rax, pageSize
  //   test [rax], rax
  //   cmp rax, r11
  //   ja next
  //   test [r11], r11
  // One loop of fixed length, so that the prologue stays short whatever
  // the frame size.
  rex(true, code(Reg::R11), 0, code(Reg::Rsp));
  byte(0x8D);
  modrmMemory(code(Reg::R11), Reg::Rsp, -int32_t(size));
  movRegReg(Reg::Rax, Reg::Rsp);
  uint64_t next = offset();
  rex(true, 0, 0, 0);
  byte(0x2D);
  word32(pageSize);
  rex(true, code(Reg::Rax), 0, code(Reg::Rax));
  byte(0x85);
  modrmMemory(code(Reg::Rax), Reg::Rax, 0);
  rex(true, code(Reg::R11), 0, code(Reg::Rax));
  byte(0x39);
  modrmRegister(code(Reg::R11), code(Reg::Rax));
  byte(0x77);
  byte(uint8_t(int8_t(int64_t(next) - int64_t(offset() + 1))));
  rex(true, code(Reg::R11), 0, code(Reg::R11));
  byte(0x85);
  modrmMemory(code(Reg::R11), Reg::R11, 0);
}

void Encoder::shiftImm(unsigned extension, Reg reg, uint8_t amount) {
  rex(true, 0, 0, code(reg));
  byte(0xC1);
  modrmRegister(extension, code(reg));
  byte(amount);
}

void Encoder::signExtend(Reg reg, uint32_t width) {
  switch (width) {
  case 8: // movsx r64, r8
    rex(true, code(reg), 0, code(reg));
    byte(0x0F);
    byte(0xBE);
    modrmRegister(code(reg), code(reg));
    return;
  case 16: // movsx r64, r16
    rex(true, code(reg), 0, code(reg));
    byte(0x0F);
    byte(0xBF);
    modrmRegister(code(reg), code(reg));
    return;
  case 32: // movsxd r64, r32
    rex(true, code(reg), 0, code(reg));
    byte(0x63);
    modrmRegister(code(reg), code(reg));
    return;
  default: // shl then sar by the unused bits
    shiftImm(4, reg, uint8_t(64 - width));
    shiftImm(7, reg, uint8_t(64 - width));
    return;
  }
}

void Encoder::zeroExtend(Reg reg, uint32_t width) {
  switch (width) {
  case 8: // movzx r32, r8
    rex(false, code(reg), 0, code(reg), code(reg) >= 4);
    byte(0x0F);
    byte(0xB6);
    modrmRegister(code(reg), code(reg));
    return;
  case 16: // movzx r32, r16
    rex(false, code(reg), 0, code(reg));
    byte(0x0F);
    byte(0xB7);
    modrmRegister(code(reg), code(reg));
    return;
  case 32: // mov r32, r32 clears the upper half
    rex(false, code(reg), 0, code(reg));
    byte(0x89);
    modrmRegister(code(reg), code(reg));
    return;
  default:
    if (width < 8) {
      // and r32, mask (sign-extended 8-bit immediate; the mask is below
      // 0x80).
      rex(false, 0, 0, code(reg));
      byte(0x83);
      modrmRegister(4, code(reg));
      byte(uint8_t((1u << width) - 1));
    } else {
      shiftImm(4, reg, uint8_t(64 - width));
      shiftImm(5, reg, uint8_t(64 - width));
    }
    return;
  }
}

void Encoder::leaSymbol(Reg dst, uint32_t symbol, int64_t addend) {
  rex(true, code(dst), 0, 0);
  byte(0x8D);
  ripOperand(code(dst), FixupKind::PcRel32, symbol, addend);
}

void Encoder::loadSymbolCell(Reg dst, FixupKind kind, uint32_t symbol) {
  rex(true, code(dst), 0, 0);
  byte(0x8B);
  ripOperand(code(dst), kind, symbol, 0);
}

void Encoder::movSymbolAbsolute(Reg dst, uint32_t symbol, int64_t addend) {
  rex(true, 0, 0, code(dst));
  byte(uint8_t(0xB8 + low3(dst)));
  fixups_.push_back({offset(), FixupKind::Abs64, symbol, addend});
  word64(0);
}

void Encoder::callSymbol(uint32_t symbol) {
  byte(0xE8);
  fixups_.push_back({offset(), FixupKind::Branch32, symbol, -4});
  word32(0);
}

void Encoder::callImportCell(uint32_t symbol) {
  byte(0xFF);
  ripOperand(2, FixupKind::ImportPcRel32, symbol, 0);
}

void Encoder::callReg(Reg reg) {
  rex(false, 0, 0, code(reg));
  byte(0xFF);
  modrmRegister(2, code(reg));
}

uint64_t Encoder::jumpForward() {
  byte(0xE9);
  uint64_t patch = offset();
  word32(0);
  return patch;
}

void Encoder::bindJump(uint64_t patch) {
  uint32_t distance = uint32_t(offset() - (patch + 4));
  for (int i = 0; i < 4; ++i)
    bytes_[patch + i] = uint8_t(distance >> (8 * i));
}

} // namespace vexa::codegen
