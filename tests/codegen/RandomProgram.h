// Seeded random programs in the subset of the IR the back end compiles,
// written both as IR and as C, so that the code of the back end can be
// compared with what GCC makes of the same program.
//
// A program (one seed) has global variables of every integer width with
// initializers at the edges of their width, pointer globals that hold the
// address of one of them, host functions, and a call graph of functions
// without cycles (function k calls only functions above k), entered at
// function 0, "entry", of type i64 (). Functions take up to 12 arguments of
// mixed widths and pointers, some marked "signext" or "zeroext"; pointer
// arguments point at a global of a known type, at a pointer global, or at a
// function that the callee then calls through the pointer.
//
// Host functions are plain C: each folds its arguments into the checksum
// "vx_acc" (reading through pointer arguments, so that initializers and
// addresses count too) and returns a value computed from it. Some take
// their narrow arguments as raw 64-bit registers and count in "vx_bad"
// every argument whose upper bits break the extension its declaration
// asks for.
//
// Names: IR functions and globals are "<prefix><seed>_<name>", C functions
// of the reference "c_<seed>_<name>", host functions "h_<seed>_<k>" (one
// definition serves both).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexa {
class IrModule;
}

namespace vexa::test {

enum class ValType : uint8_t { I1, I8, I16, I32, I64, Ptr };
enum class Ext : uint8_t { None, Sign, Zero };

// What a pointer value points at.
struct Pointee {
  enum Kind : uint8_t { Data, DataPointer, Function } kind = Data;
  // Data and DataPointer: the type of the integer global at the end.
  ValType data = ValType::I8;
  // Function: the index of the function.
  uint32_t function = 0;
  friend bool operator==(const Pointee &, const Pointee &) = default;
};

struct Value {
  ValType type = ValType::I32;
  Pointee pointee;
  friend bool operator==(const Value &, const Value &) = default;
};

struct Param {
  Value value;
  Ext ext = Ext::None;
};

struct Signature {
  bool hasResult = true;
  Value result;
  Ext resultExt = Ext::None;
  std::vector<Param> params;
};

struct Operand {
  enum Kind : uint8_t { Param, Result, Constant, Global, FunctionAddress } kind;
  // Param: parameter number; Result: number of the call; Global: global
  // number; FunctionAddress: function number.
  uint32_t index = 0;
  // Constant: the value, zero-extended from its width.
  uint64_t bits = 0;
};

struct Call {
  enum Target : uint8_t { Generated, Host, Indirect } target;
  // Generated: function number; Host: host number; Indirect: the operand
  // that holds the function pointer.
  uint32_t index = 0;
  Operand callee{};
  std::vector<Operand> args;
  // Ext attributes repeated at the call site.
  bool attributesAtCall = false;
};

struct Function {
  Signature signature;
  uint8_t linkage = 0;    // vexa::Linkage
  uint8_t visibility = 0; // vexa::Visibility
  std::vector<Call> calls;
  Operand returned{};
};

struct Global {
  // Integer global, or a pointer global holding the address of global
  // `target` (always an integer one).
  ValType type = ValType::I32;
  uint32_t target = 0;
  uint64_t bits = 0;
  bool constant = false;
  uint8_t linkage = 0;
};

struct Host {
  Signature signature;
  // Narrow integer parameters arrive as raw 64-bit values and are checked.
  bool raw = false;
};

class RandomProgram {
public:
  explicit RandomProgram(uint64_t seed);

  uint64_t seed() const { return seed_; }

  // Adds the program's globals and functions to `module`, names prefixed
  // with `prefix` + seed.
  void buildIr(IrModule &module, const std::string &prefix) const;
  // The reference program in C (without the host functions).
  std::string referenceC() const;
  // The host functions in C.
  std::string hostC() const;
  // The C name of the IR entry point for `prefix`, and of the reference.
  std::string entryName(const std::string &prefix) const;
  std::string referenceEntryName() const { return entryName("c_"); }

  const std::vector<Function> &functions() const { return functions_; }
  const std::vector<Global> &globals() const { return globals_; }
  const std::vector<Host> &hosts() const { return hosts_; }

private:
  std::string name(const std::string &prefix, const std::string &what) const;

  uint64_t seed_;
  std::vector<Global> globals_;
  std::vector<Host> hosts_;
  std::vector<Function> functions_;
};

// The C of the checksum state every host function folds into: "vx_acc",
// "vx_bad" and their mixing function.
std::string hostPreludeC();

// A driver that runs each entry pair with the checksum reset to the seed
// and prints "seeds N mismatches M", plus one line per mismatching seed.
std::string driverC(const std::vector<RandomProgram> &programs,
                    const std::string &prefix);

} // namespace vexa::test
