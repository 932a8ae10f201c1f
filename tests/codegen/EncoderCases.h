// Golden encodings of the instructions the back end selects, each with the
// assembly text GNU as encodes the same way (the system tests check that
// it does), so the bytes are not merely what the encoder happens to write.
#pragma once

#include "codegen/x86-64/EncoderInternal.h"

#include <functional>
#include <string>
#include <vector>

namespace vexa::test {

struct EncoderCase {
  const char *assembly;
  const char *bytes; // hexadecimal
  std::function<void(codegen::Encoder &)> emit;
};

inline std::vector<EncoderCase> encoderCases() {
  using codegen::Encoder;
  using codegen::Reg;
  return {
      {"push %rbp", "55", [](Encoder &e) { e.push(Reg::Rbp); }},
      {"pop %rbp", "5d", [](Encoder &e) { e.pop(Reg::Rbp); }},
      {"push %r12", "4154", [](Encoder &e) { e.push(Reg::R12); }},
      {"ret", "c3", [](Encoder &e) { e.ret(); }},
      {"mov %rsp,%rbp", "4889e5", [](Encoder &e) { e.movRegReg(Reg::Rbp, Reg::Rsp); }},
      {"mov %r9,%r11", "4d89cb", [](Encoder &e) { e.movRegReg(Reg::R11, Reg::R9); }},
      // Immediates: zero, 32-bit zero-extended, sign-extended, 64-bit.
      {"xor %edi,%edi", "31ff", [](Encoder &e) { e.movRegImm(Reg::Rdi, 0); }},
      {"xor %r8d,%r8d", "4531c0", [](Encoder &e) { e.movRegImm(Reg::R8, 0); }},
      {"mov $0xffffffff,%ecx", "b9ffffffff",
       [](Encoder &e) { e.movRegImm(Reg::Rcx, 0xffffffffull); }},
      {"mov $0x1,%r9d", "41b901000000", [](Encoder &e) { e.movRegImm(Reg::R9, 1); }},
      {"mov $-2,%rdx", "48c7c2feffffff",
       [](Encoder &e) { e.movRegImm(Reg::Rdx, ~1ull); }},
      {"movabs $0x123456789,%r10", "49ba8967452301000000",
       [](Encoder &e) { e.movRegImm(Reg::R10, 0x123456789ull); }},
      // Frame loads and stores: disp8, disp32, and the rsp/r12/r13 bases.
      {"mov -0x8(%rbp),%rax", "488b45f8",
       [](Encoder &e) { e.load(Reg::Rax, Reg::Rbp, -8); }},
      {"mov 0x1000(%rbp),%r8", "4c8b8500100000",
       [](Encoder &e) { e.load(Reg::R8, Reg::Rbp, 0x1000); }},
      {"mov %rdi,-0x10(%rbp)", "48897df0",
       [](Encoder &e) { e.store(Reg::Rbp, -16, Reg::Rdi); }},
      {"mov %rax,(%rsp)", "48890424", [](Encoder &e) { e.store(Reg::Rsp, 0, Reg::Rax); }},
      {"mov %rax,0x28(%rsp)", "4889442428",
       [](Encoder &e) { e.store(Reg::Rsp, 0x28, Reg::Rax); }},
      {"mov 0x0(%r13),%rcx", "498b4d00",
       [](Encoder &e) { e.load(Reg::Rcx, Reg::R13, 0); }},
      {"mov (%r12),%r15", "4d8b3c24", [](Encoder &e) { e.load(Reg::R15, Reg::R12, 0); }},
      // Loads that widen as they go.
      {"movslq -0x8(%rbp),%rax", "486345f8",
       [](Encoder &e) { e.loadExtended(Reg::Rax, Reg::Rbp, -8, 32, true); }},
      {"mov -0x8(%rbp),%esi", "8b75f8",
       [](Encoder &e) { e.loadExtended(Reg::Rsi, Reg::Rbp, -8, 32, false); }},
      {"mov 0x10(%rbp),%r9d", "448b4d10",
       [](Encoder &e) { e.loadExtended(Reg::R9, Reg::Rbp, 16, 32, false); }},
      {"movsbq 0x10(%rbp),%rdi", "480fbe7d10",
       [](Encoder &e) { e.loadExtended(Reg::Rdi, Reg::Rbp, 16, 8, true); }},
      {"movzbl -0x10(%rbp),%esi", "0fb675f0",
       [](Encoder &e) { e.loadExtended(Reg::Rsi, Reg::Rbp, -16, 8, false); }},
      {"movswq -0x8(%rbp),%r8", "4c0fbf45f8",
       [](Encoder &e) { e.loadExtended(Reg::R8, Reg::Rbp, -8, 16, true); }},
      {"movzwl 0x30(%rbp),%edx", "0fb75530",
       [](Encoder &e) { e.loadExtended(Reg::Rdx, Reg::Rbp, 0x30, 16, false); }},
      {"mov -0x8(%rbp),%rcx\nand $0x1,%ecx", "488b4df883e101",
       [](Encoder &e) { e.loadExtended(Reg::Rcx, Reg::Rbp, -8, 1, false); }},
      {"mov -0x8(%rbp),%rax", "488b45f8",
       [](Encoder &e) { e.loadExtended(Reg::Rax, Reg::Rbp, -8, 64, true); }},
      {"sub $0x10,%rsp", "4883ec10", [](Encoder &e) { e.subRsp(16); }},
      {"sub $0x12e0,%rsp", "4881ece0120000", [](Encoder &e) { e.subRsp(0x12e0); }},
      {"add $0x70,%rsp", "4883c470", [](Encoder &e) { e.addRsp(0x70); }},
      {"add $0x80,%rsp", "4881c480000000", [](Encoder &e) { e.addRsp(0x80); }},
      // Extensions of every width, to and from the byte registers that need
      // a REX prefix.
      {"movsbq %sil,%rsi", "480fbef6", [](Encoder &e) { e.signExtend(Reg::Rsi, 8); }},
      {"movswq %r8w,%r8", "4d0fbfc0", [](Encoder &e) { e.signExtend(Reg::R8, 16); }},
      {"movslq %eax,%rax", "4863c0", [](Encoder &e) { e.signExtend(Reg::Rax, 32); }},
      {"shl $0x3f,%rdx\nsar $0x3f,%rdx", "48c1e23f48c1fa3f",
       [](Encoder &e) { e.signExtend(Reg::Rdx, 1); }},
      {"movzbl %dil,%edi", "400fb6ff", [](Encoder &e) { e.zeroExtend(Reg::Rdi, 8); }},
      {"movzbl %cl,%ecx", "0fb6c9", [](Encoder &e) { e.zeroExtend(Reg::Rcx, 8); }},
      {"movzbl %r9b,%r9d", "450fb6c9", [](Encoder &e) { e.zeroExtend(Reg::R9, 8); }},
      {"movzwl %dx,%edx", "0fb7d2", [](Encoder &e) { e.zeroExtend(Reg::Rdx, 16); }},
      {"mov %esi,%esi", "89f6", [](Encoder &e) { e.zeroExtend(Reg::Rsi, 32); }},
      {"and $0x1,%eax", "83e001", [](Encoder &e) { e.zeroExtend(Reg::Rax, 1); }},
      {"shl $0x1b,%r11\nshr $0x1b,%r11", "49c1e31b49c1eb1b",
       [](Encoder &e) { e.zeroExtend(Reg::R11, 37); }},
      // Calls and symbol references (fields zero until relocated).
      {"call .+5", "e800000000", [](Encoder &e) { e.callSymbol(0); }},
      {"call *%r11", "41ffd3", [](Encoder &e) { e.callReg(Reg::R11); }},
      {"call *0x0(%rip)", "ff1500000000", [](Encoder &e) { e.callImportCell(0); }},
      {"lea 0x0(%rip),%rsi", "488d3500000000", [](Encoder &e) { e.leaSymbol(Reg::Rsi, 0); }},
      {"mov 0x0(%rip),%r9", "4c8b0d00000000",
       [](Encoder &e) { e.loadSymbolCell(Reg::R9, codegen::FixupKind::GotPcRel32, 0); }},
      {"movabs $0x0,%rcx", "48b90000000000000000",
       [](Encoder &e) { e.movSymbolAbsolute(Reg::Rcx, 0); }},
      // The stack probe loop of a 0x12e0-byte frame.
      {"lea -0x12e0(%rsp),%r11\nmov %rsp,%rax\n1: sub $0x1000,%rax\n"
       "test %rax,(%rax)\ncmp %r11,%rax\nja 1b\ntest %r11,(%r11)",
       "4c8d9c2420edffff4889e0482d001000004885004c39d877f24d851b",
       [](Encoder &e) { e.probeStack(0x12e0, 0x1000); }},
  };
}

inline std::string toHex(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

} // namespace vexa::test
