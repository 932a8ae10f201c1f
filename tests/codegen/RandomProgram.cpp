/*
 * Derives a small random program from a seed and renders it both as IR for the code generator and
 * as C for a reference compiler, so that the two can be run and compared. The RandomProgram
 * constructor lets Generator fill the globals, hosts and functions; buildIr, referenceC and hostC
 * then only read them and must agree on names, call order and argument values. Both versions call
 * the same C host functions, which fold their arguments into a checksum, and driverC compares
 * results and checksums. Generated functions call only functions with higher numbers, so there is
 * no recursion and each program ends. The sequence of random draws defines the program: adding,
 * removing or reordering one changes what a seed stands for.
 */
#include "tests/codegen/RandomProgram.h"

#include "ir/Attributes.h"
#include "ir/Block.h"
#include "ir/Context.h"
#include "ir/Function.h"
#include "ir/GlobalVariable.h"
#include "ir/InstrBuilder.h"
#include "ir/Instruction.h"
#include "ir/Linkage.h"
#include "ir/Module.h"
#include "ir/Type.h"
#include "ir/Value.h"

#include <cstdio>
#include <map>

namespace vexa::test {

namespace {

// splitmix64: the same sequence on every platform and standard library.
class Rng {
public:
  explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. For n = 0 it gives 0 without advancing the state, so such a call does not
  // shift the later draws.
  uint32_t below(uint32_t n) { return n ? uint32_t(next() % n) : 0; }
  bool chance(unsigned percent) { return below(100) < percent; }
  // The list must not be empty: below(0) is 0, and there would be no element 0 to refer to.
  template <class T> const T &pick(const std::vector<T> &items) {
    return items[below(uint32_t(items.size()))];
  }

private:
  uint64_t state_;
};

// Pointers fall under the default and count as 64 bits wide.
unsigned widthOf(ValType type) {
  switch (type) {
  case ValType::I1:
    return 1;
  case ValType::I8:
    return 8;
  case ValType::I16:
    return 16;
  case ValType::I32:
    return 32;
  default:
    return 64;
  }
}

uint64_t maskOf(ValType type) {
  unsigned width = widthOf(type);
  // A 64-bit shift by 64 is undefined in C++, so the full width is handled apart. For I8 the
  // result is (1 << 8) - 1 = 0xff.
  return width == 64 ? ~0ull : (1ull << width) - 1;
}

// randomValue indexes this list with the draws 0 to 4, so its length and order are part of what a
// seed means.
const std::vector<ValType> IntegerTypes = {ValType::I1, ValType::I8,
                                           ValType::I16, ValType::I32,
                                           ValType::I64};

// Values at the edges of the width, and now and then any value.
uint64_t edgeValue(Rng &rng, ValType type) {
  unsigned width = widthOf(type);
  uint64_t mask = maskOf(type);
  uint64_t sign = 1ull << (width - 1);
  // For I8 the cases give 0, 1, 0xff, 0x80, 0x7f, 0x81 or random bits. The masks matter for I1,
  // where the sign bit is 1 and sign + 1 = 2 must be cut to 0. Only the default case draws a
  // second number.
  switch (rng.below(7)) {
  case 0:
    return 0;
  case 1:
    return 1;
  case 2:
    return mask;
  case 3:
    return sign;
  case 4:
    return (sign - 1) & mask;
  case 5:
    return (sign + 1) & mask;
  default:
    return rng.next() & mask;
  }
}

bool sameValue(const Value &a, const Value &b) {
  if (a.type != b.type)
    return false;
  // The pointee is compared for pointers only; integers may carry a leftover one, as host results
  // do after randomSignature replaces their type.
  return a.type != ValType::Ptr || a.pointee == b.pointee;
}

// Integers are unsigned in the C text, so widening one fills with zeros; sign extension has to be
// asked for through cSignedName.
const char *cTypeName(ValType type) {
  switch (type) {
  case ValType::I1:
    return "bool";
  case ValType::I8:
    return "uint8_t";
  case ValType::I16:
    return "uint16_t";
  case ValType::I32:
    return "uint32_t";
  case ValType::I64:
    return "uint64_t";
  default:
    return "void *";
  }
}

// I1 has no case of its own because randomExt never gives it a sign extension, the one situation
// in which this name is used.
const char *cSignedName(ValType type) {
  switch (type) {
  case ValType::I8:
    return "int8_t";
  case ValType::I16:
    return "int16_t";
  case ValType::I32:
    return "int32_t";
  default:
    return "int64_t";
  }
}

// Writes 0xbeef as "0xbeefull". The longest result, with sixteen digits, takes 22 characters with
// its terminator, well within the buffer.
std::string hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llxull", (unsigned long long)value);
  return text;
}

// Whether a raw host parameter of this kind is taken as a raw 64-bit value.
bool isRawParam(const Host &host, const Param &param) {
  // Only integers narrower than a register have upper bits that an extension attribute governs.
  // Taking them as uint64_t lets the host look at those bits, which a parameter of the narrow C
  // type would hide.
  return host.raw && param.value.type != ValType::Ptr &&
         param.value.type != ValType::I64;
}

// Fills the three vectors of a RandomProgram through references. The steps depend on each other:
// pointee types are chosen among existing globals, and bodies need the signatures of all functions
// and hosts.
class Generator {
public:
  Generator(uint64_t seed, std::vector<Global> &globals,
            std::vector<Host> &hosts, std::vector<Function> &functions)
      : rng_(seed), globals_(globals), hosts_(hosts), functions_(functions) {}

  void run() {
    makeGlobals();
    // Two to six functions; at least two, because the entry always calls function 1.
    uint32_t count = 2 + rng_.below(5);
    // The final size must be set before signatures are drawn, since randomPointee uses it to count
    // the functions above. No resize follows, so makeBody can hold pointers to signatures.
    functions_.resize(count);
    // Signatures from the last function down, so that pointers to
    // functions can name functions above the one they belong to.
    for (uint32_t k = count; k-- > 0;)
      functions_[k].signature = k == 0 ? entrySignature() : randomSignature(k, false);
    // The entry is left out and keeps its initial linkage, because the driver calls it by name
    // from another translation unit.
    for (uint32_t k = 1; k < count; ++k)
      pickLinkage(functions_[k]);
    // At least one host is needed, since makeBody falls back to a host call when no other kind is
    // possible.
    uint32_t hostCount = 1 + rng_.below(4);
    for (uint32_t m = 0; m < hostCount; ++m) {
      Host host;
      host.signature = randomSignature(count, true);
      // A raw host checks the extension of its narrow parameters; the others take them in their
      // own C types.
      host.raw = rng_.chance(40);
      hosts_.push_back(std::move(host));
    }
    for (uint32_t k = 0; k < count; ++k)
      makeBody(k);
  }

private:
  // Creates one to four integer globals and then up to two pointer globals. The integers therefore
  // occupy the lowest indices, which is what the target draw for pointers relies on.
  void makeGlobals() {
    uint32_t integers = 1 + rng_.below(4);
    static const uint8_t linkages[] = {
        uint8_t(Linkage::External), uint8_t(Linkage::Internal),
        uint8_t(Linkage::Private),  uint8_t(Linkage::WeakOdr),
        uint8_t(Linkage::WeakAny),  uint8_t(Linkage::LinkOnceOdr)};
    for (uint32_t i = 0; i < integers; ++i) {
      Global global;
      global.type = rng_.pick(IntegerTypes);
      // The value is zero more often than one time in four, because edgeValue can return zero as
      // well.
      global.bits = rng_.chance(25) ? 0 : edgeValue(rng_, global.type);
      global.constant = rng_.chance(30);
      global.linkage = linkages[rng_.below(6)];
      // Common linkage is for writable data that starts as zero, so it replaces the drawn linkage
      // only when both conditions hold.
      if (global.bits == 0 && !global.constant && rng_.chance(30))
        global.linkage = uint8_t(Linkage::Common);
      globals_.push_back(global);
    }
    uint32_t pointers = rng_.below(3);
    for (uint32_t i = 0; i < pointers; ++i) {
      Global global;
      global.type = ValType::Ptr;
      // Indices below the integer count are all integer globals, so a pointer global never points
      // to another pointer global.
      global.target = rng_.below(integers);
      global.constant = rng_.chance(30);
      global.linkage = linkages[rng_.below(6)];
      globals_.push_back(global);
    }
  }

  // Linkage and visibility are stored as plain numbers and cast back in IrBuilderForProgram. Two
  // draws in six give External, the only linkage for which a visibility is drawn too.
  void pickLinkage(Function &function) {
    switch (rng_.below(6)) {
    case 0:
      function.linkage = uint8_t(Linkage::Internal);
      break;
    case 1:
      function.linkage = uint8_t(Linkage::Private);
      break;
    case 2:
      function.linkage = uint8_t(Linkage::LinkOnceOdr);
      break;
    case 3:
      function.linkage = uint8_t(Linkage::WeakOdr);
      break;
    default:
      function.linkage = uint8_t(Linkage::External);
      function.visibility = uint8_t(rng_.below(3));
      break;
    }
  }

  // No parameters and a 64-bit result, matching the uint64_t (*)(void) pointers in the driver's
  // table.
  Signature entrySignature() {
    Signature signature;
    signature.result.type = ValType::I64;
    return signature;
  }

  // A pointee for a value of function k (hosts: no functions).
  Pointee randomPointee(uint32_t k, bool host) {
    Pointee pointee;
    // Hosts are drawn with k equal to the function count, for which the subtraction would wrap
    // around; the host test avoids that. For function 1 of 4 the result is 2, namely functions 2
    // and 3.
    uint32_t functionsAbove = host ? 0 : uint32_t(functions_.size()) - k - 1;
    bool hasPointerGlobal = false;
    for (const Global &global : globals_)
      hasPointerGlobal |= global.type == ValType::Ptr;
    // A choice that cannot be met falls through to a simpler one: function, then pointer to data
    // pointer, then plain data. The last is possible in every program, as there is at least one
    // integer global. Whatever is returned thus has a matching address for operandFor to find.
    uint32_t choice = rng_.below(3);
    if (choice == 2 && functionsAbove > 0) {
      pointee.kind = Pointee::Function;
      pointee.function = k + 1 + rng_.below(functionsAbove);
      return pointee;
    }
    if (choice >= 1 && hasPointerGlobal) {
      std::vector<uint32_t> pointers;
      for (uint32_t i = 0; i < globals_.size(); ++i)
        if (globals_[i].type == ValType::Ptr)
          pointers.push_back(i);
      pointee.kind = Pointee::DataPointer;
      // Records the integer type reached after two loads: from the pointer global to its target,
      // and from there to the data.
      pointee.data = globals_[globals_[rng_.pick(pointers)].target].type;
      return pointee;
    }
    std::vector<uint32_t> integers;
    for (uint32_t i = 0; i < globals_.size(); ++i)
      if (globals_[i].type != ValType::Ptr)
        integers.push_back(i);
    pointee.kind = Pointee::Data;
    pointee.data = globals_[rng_.pick(integers)].type;
    return pointee;
  }

  Value randomValue(uint32_t k, bool host) {
    Value value;
    // Draws 0 to 4 select an integer type, 5 and 6 a pointer, so about two values in seven are
    // pointers.
    uint32_t choice = rng_.below(7);
    value.type = choice < 5 ? IntegerTypes[choice] : ValType::Ptr;
    if (value.type == ValType::Ptr)
      value.pointee = randomPointee(k, host);
    return value;
  }

  Ext randomExt(ValType type) {
    // These types fill a 64-bit register, which leaves no upper bits to extend into.
    if (type == ValType::Ptr || type == ValType::I64)
      return Ext::None;
    uint32_t choice = rng_.below(3);
    // A bool travels as 0 or 1; "signext" would make true -1.
    if (type == ValType::I1 && choice == 1)
      return Ext::Zero;
    return Ext(choice);
  }

  Signature randomSignature(uint32_t k, bool host) {
    Signature signature;
    signature.hasResult = !rng_.chance(15);
    if (signature.hasResult) {
      signature.result = randomValue(k, host);
      // A host computes its result from the checksum and so could not return a valid pointer. The
      // type is replaced after a full value has been drawn; any pointee left behind is ignored for
      // integers.
      if (host)
        signature.result.type = rng_.pick(IntegerTypes);
      signature.resultExt = randomExt(signature.result.type);
    }
    // Mostly a few parameters, sometimes up to twelve.
    uint32_t count = rng_.chance(25) ? rng_.below(13) : rng_.below(5);
    // Twelve parameters exceed the six integer argument registers of the x86-64 System V
    // convention and the four of the Windows one, so long signatures also pass arguments on the
    // stack.
    for (uint32_t i = 0; i < count; ++i) {
      Param param;
      param.value = randomValue(k, host);
      param.ext = randomExt(param.value.type);
      signature.params.push_back(param);
    }
    return signature;
  }

  // Finds an operand of exactly the wanted type. If the pool has matches, one is reused in 60 of
  // 100 cases, which makes values flow from call to call; otherwise a fresh constant or address is
  // made. The percentage is drawn only when there is a candidate.
  Operand operandFor(const Value &value,
                     const std::vector<std::pair<Value, Operand>> &pool) {
    std::vector<Operand> candidates;
    for (const auto &[available, operand] : pool)
      if (sameValue(available, value))
        candidates.push_back(operand);
    if (!candidates.empty() && rng_.chance(60))
      return rng_.pick(candidates);
    Operand operand{};
    if (value.type != ValType::Ptr) {
      operand.kind = Operand::Constant;
      operand.bits = edgeValue(rng_, value.type);
      return operand;
    }
    if (value.pointee.kind == Pointee::Function) {
      // The pointee type names one particular function, so its address is the only fresh value
      // that fits.
      operand.kind = Operand::FunctionAddress;
      operand.index = value.pointee.function;
      return operand;
    }
    std::vector<uint32_t> matching;
    for (uint32_t i = 0; i < globals_.size(); ++i) {
      const Global &global = globals_[i];
      bool pointer = global.type == ValType::Ptr;
      ValType data = pointer ? globals_[global.target].type : global.type;
      // The kinds must agree as well as the data types: for a DataPointer pointee with I32 data,
      // only a pointer global whose target is I32 matches, not an I32 global itself.
      if (pointer == (value.pointee.kind == Pointee::DataPointer) &&
          data == value.pointee.data)
        matching.push_back(i);
    }
    operand.kind = Operand::Global;
    // Not empty, because randomPointee builds data pointees only from globals that exist.
    operand.index = rng_.pick(matching);
    return operand;
  }

  void makeBody(uint32_t k) {
    Function &function = functions_[k];
    // Values usable at the current point of the body, each with the operand that names it: first
    // the parameters, then the results of the calls made so far.
    std::vector<std::pair<Value, Operand>> pool;
    for (uint32_t i = 0; i < function.signature.params.size(); ++i)
      pool.push_back({function.signature.params[i].value,
                      {Operand::Param, i, 0}});
    uint32_t calls = (k == 0 ? 2 : 1) + rng_.below(6);
    uint32_t functionsAbove = uint32_t(functions_.size()) - k - 1;
    for (uint32_t c = 0; c < calls; ++c) {
      Call call;
      // Collected again for every call, because an earlier call may have returned another function
      // pointer.
      std::vector<Operand> pointers;
      for (const auto &[value, operand] : pool)
        if (value.type == ValType::Ptr && value.pointee.kind == Pointee::Function)
          pointers.push_back(operand);
      const Signature *signature;
      // Draws 0 and 1 ask for a direct call and 2 for an indirect one; the rest, and requests that
      // cannot be met, become host calls. The last function has none above it and no pointers to
      // functions, so it calls only hosts.
      uint32_t choice = rng_.below(5);
      // Function 0 always calls function 1 first, so that every program
      // runs some generated code.
      if ((k == 0 && c == 0) || (choice < 2 && functionsAbove > 0)) {
        call.target = Call::Generated;
        // In function 2 of 5 there are two functions above, so the index is 3 or 4.
        call.index = k == 0 && c == 0 ? 1 : k + 1 + rng_.below(functionsAbove);
        signature = &functions_[call.index].signature;
      } else if (choice == 2 && !pointers.empty()) {
        call.target = Call::Indirect;
        call.callee = rng_.pick(pointers);
        // Looks up which function the chosen pointer stands for. The callee was taken from the
        // pool, so the loop finds it, and its pointee type fixes the target even though the call
        // goes through a register or memory at run time.
        uint32_t target = 0;
        for (const auto &[value, operand] : pool)
          if (operand.kind == call.callee.kind && operand.index == call.callee.index)
            target = value.pointee.function;
        call.index = target;
        signature = &functions_[target].signature;
      } else {
        call.target = Call::Host;
        call.index = rng_.below(uint32_t(hosts_.size()));
        signature = &hosts_[call.index].signature;
      }
      for (const Param &param : signature->params)
        call.args.push_back(operandFor(param.value, pool));
      // Repeats the extension attributes at the call itself in some programs; in the others they
      // stand on the callee alone.
      call.attributesAtCall = rng_.chance(30);
      // The operand index is the number of the call, not the position in the pool. Adding it after
      // the arguments are chosen keeps a call from using its own result.
      if (signature->hasResult)
        pool.push_back({signature->result, {Operand::Result, c, 0}});
      function.calls.push_back(std::move(call));
    }
    if (function.signature.hasResult)
      function.returned = operandFor(function.signature.result, pool);
  }

  Rng rng_;
  std::vector<Global> &globals_;
  std::vector<Host> &hosts_;
  std::vector<Function> &functions_;
};

// --- IR --------------------------------------------------------------------

class IrBuilderForProgram {
public:
  IrBuilderForProgram(const RandomProgram &program, IrModule &module,
                      std::string prefix)
      : program_(program), module_(module), context_(module.context()),
        prefix_(std::move(prefix)) {}

  // Everything is created before the first body is built, since bodies refer to globals, hosts and
  // functions by index.
  void run() {
    const auto &functions = program_.functions();
    functionTypes_.resize(functions.size());
    // A pointer to a function can occur only in signatures of lower-numbered functions, so going
    // down ensures that valueType finds the type it needs already built.
    for (size_t k = functions.size(); k-- > 0;)
      functionTypes_[k] = fnType(functions[k].signature);
    makeGlobals();
    for (size_t m = 0; m < program_.hosts().size(); ++m) {
      const Signature &signature = program_.hosts()[m].signature;
      // Host names carry no prefix, because the tested code and the reference link to the same C
      // definitions.
      IrFunction *host = IrFunction::create(
          fnType(signature), Linkage::External,
          "h_" + std::to_string(program_.seed()) + "_" + std::to_string(m),
          module_);
      host->setAttributes(extAttributes(signature));
      hosts_.push_back(host);
    }
    for (size_t k = 0; k < functions.size(); ++k) {
      IrFunction *function = IrFunction::create(
          functionTypes_[k], Linkage(functions[k].linkage),
          prefix_ + std::to_string(program_.seed()) + "_" +
              (k == 0 ? std::string("entry") : "f" + std::to_string(k)),
          module_);
      setVisibility(*function, Visibility(functions[k].visibility));
      function->setAttributes(extAttributes(functions[k].signature));
      functionValues_.push_back(function);
    }
    for (size_t k = 0; k < functions.size(); ++k)
      makeBody(k);
  }

private:
  IrType *intType(ValType type) {
    return integerType(context_, widthOf(type));
  }
  IrType *valueType(const Value &value) {
    if (value.type != ValType::Ptr)
      return intType(value.type);
    switch (value.pointee.kind) {
    case Pointee::Data:
      return pointerType(intType(value.pointee.data));
    case Pointee::DataPointer:
      return pointerType(pointerType(intType(value.pointee.data)));
    default:
      return pointerType(functionTypes_[value.pointee.function]);
    }
  }
  FnTy *fnType(const Signature &signature) {
    std::vector<IrType *> params;
    for (const Param &param : signature.params)
      params.push_back(valueType(param.value));
    IrType *result = signature.hasResult ? valueType(signature.result)
                                         : context_.voidType();
    return functionType(result, std::span<IrType *const>(params), false);
  }
  // Adding an attribute yields a new list, which is why the result is assigned back each time.
  // Argument positions start at 1, as the lower position belongs to the result.
  AttributeList extAttributes(const Signature &signature) {
    AttributeList list;
    auto add = [&](unsigned position, Ext ext) {
      if (ext == Ext::Sign)
        list = list.add(context_, position, AttrKind::SignExt);
      else if (ext == Ext::Zero)
        list = list.add(context_, position, AttrKind::ZeroExt);
    };
    if (signature.hasResult)
      add(AttributeList::ReturnIndex, signature.resultExt);
    for (size_t i = 0; i < signature.params.size(); ++i)
      add(unsigned(i + 1), signature.params[i].ext);
    return list;
  }

  void makeGlobals() {
    const auto &globals = program_.globals();
    // Sized up front so that each global keeps its program index although the two passes create
    // them out of that order.
    globalValues_.resize(globals.size());
    // Integer globals first: pointer globals are initialized with them.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < globals.size(); ++i) {
        const Global &global = globals[i];
        bool pointer = global.type == ValType::Ptr;
        if (pointer != (pass == 1))
          continue;
        IrType *type;
        IrConstant *initializer;
        if (pointer) {
          IrGlobalVariable *target = globalValues_[global.target];
          // The type of a global variable is that of its address, so it serves directly as the
          // value type of a pointer to it.
          type = target->type();
          initializer = target;
        } else {
          type = intType(global.type);
          initializer =
              IrConstantInt::get(static_cast<IntTy *>(type), global.bits);
        }
        globalValues_[i] = IrGlobalVariable::create(
            module_, type, global.constant, Linkage(global.linkage), initializer,
            prefix_ + std::to_string(program_.seed()) + "_g" + std::to_string(i));
      }
    }
  }

  // The value type is consulted only for constants, to pick their width; the caller may pass an
  // empty one for an indirect callee, which is a parameter or an earlier result.
  IrValue *operandValue(const Operand &operand, const Value &value,
                        IrFunction *function,
                        const std::vector<IrValue *> &results) {
    switch (operand.kind) {
    case Operand::Param:
      return function->argument(operand.index);
    case Operand::Result:
      return results[operand.index];
    case Operand::Constant:
      return IrConstantInt::get(static_cast<IntTy *>(intType(value.type)),
                                operand.bits);
    case Operand::Global:
      return globalValues_[operand.index];
    default:
      return functionValues_[operand.index];
    }
  }

  void makeBody(size_t k) {
    const Function &description = program_.functions()[k];
    IrFunction *function = functionValues_[k];
    IrBlock *entry = IrBlock::create(context_, "entry", function);
    InstrBuilder builder(context_);
    builder.positionAtEnd(*entry);
    std::vector<IrValue *> results;
    for (const Call &call : description.calls) {
      const Signature *signature;
      IrValue *callee;
      FnTy *type;
      if (call.target == Call::Host) {
        signature = &program_.hosts()[call.index].signature;
        callee = hosts_[call.index];
        // The type is taken from the declaration, so the call and the host agree on it.
        type = hosts_[call.index]->functionType();
      } else {
        signature = &program_.functions()[call.index].signature;
        type = functionTypes_[call.index];
        callee = call.target == Call::Generated
                     ? functionValues_[call.index]
                     : operandValue(call.callee, {}, function, results);
      }
      std::vector<IrValue *> args;
      for (size_t i = 0; i < call.args.size(); ++i)
        args.push_back(operandValue(call.args[i], signature->params[i].value,
                                    function, results));
      // A void call gets an empty name, as there is no value to name. The others are named after
      // their call number, like the variables in the C text.
      CallInstr *instruction = builder.createCall(
          type, callee, std::span<IrValue *const>(args),
          signature->hasResult ? "t" + std::to_string(results.size()) : "");
      if (call.attributesAtCall)
        instruction->setAttributes(extAttributes(*signature));
      // Void calls are added too, so that positions equal call numbers. If call 0 is void and call
      // 1 returns a value, an operand with index 1 must find the latter.
      results.push_back(instruction);
    }
    builder.createRet(
        description.signature.hasResult
            ? operandValue(description.returned, description.signature.result,
                           function, results)
            : nullptr);
  }

  const RandomProgram &program_;
  IrModule &module_;
  IrContext &context_;
  std::string prefix_;
  std::vector<FnTy *> functionTypes_;
  std::vector<IrGlobalVariable *> globalValues_;
  std::vector<IrFunction *> hosts_;
  std::vector<IrFunction *> functionValues_;
};

// --- C ---------------------------------------------------------------------

std::string constantC(ValType type, uint64_t bits) {
  // Gives, for instance, "((uint8_t)0x80ull)". The cast sets the type, and the outer parentheses
  // let further casts be put in front.
  return std::string("((") + cTypeName(type) + ")" + hex(bits) + ")";
}

// Builds the header shared by prototype and definition, so the two cannot differ. The host is null
// for generated functions; for a raw host, narrow integers are declared as uint64_t.
std::string signatureC(const Signature &signature, const std::string &name,
                       const Host *host) {
  std::string text = signature.hasResult ? cTypeName(signature.result.type)
                                         : "void";
  text += " " + name + "(";
  for (size_t i = 0; i < signature.params.size(); ++i) {
    const Param &param = signature.params[i];
    if (i)
      text += ", ";
    text += host && isRawParam(*host, param) ? "uint64_t"
                                             : cTypeName(param.value.type);
    text += " a" + std::to_string(i);
  }
  // Empty parentheses declared no parameter information before C23, so the empty list is spelled
  // out.
  if (signature.params.empty())
    text += "void";
  return text + ")";
}

// Writes a type for a cast, such as "uint32_t (*)(bool, void *)". Hosts are never called through
// pointers, so raw parameters play no part here.
std::string pointerTypeC(const Signature &signature) {
  std::string text = signature.hasResult ? cTypeName(signature.result.type)
                                         : "void";
  text += " (*)(";
  for (size_t i = 0; i < signature.params.size(); ++i)
    text += std::string(i ? ", " : "") + cTypeName(signature.params[i].value.type);
  if (signature.params.empty())
    text += "void";
  return text + ")";
}

} // namespace

RandomProgram::RandomProgram(uint64_t seed) : seed_(seed) {
  Generator(seed, globals_, hosts_, functions_).run();
}

// With seed 7, the prefix "c_" and "f2" this gives "c_7_f2". The seed in each name lets many
// programs be linked together; IrBuilderForProgram must spell its names the same way.
std::string RandomProgram::name(const std::string &prefix,
                                const std::string &what) const {
  return prefix + std::to_string(seed_) + "_" + what;
}

std::string RandomProgram::entryName(const std::string &prefix) const {
  return name(prefix, "entry");
}

// The prefix keeps these symbols apart from the "c_" names of the reference, so both versions can
// be in one executable.
void RandomProgram::buildIr(IrModule &module, const std::string &prefix) const {
  IrBuilderForProgram(*this, module, prefix).run();
}

// Writes the program as C that makes the same calls in the same order. The text includes no
// headers, so it has to follow the definitions of bool and the fixed-width integer types.
std::string RandomProgram::referenceC() const {
  std::string text;
  auto functionName = [&](size_t k) {
    return name("c_", k == 0 ? std::string("entry") : "f" + std::to_string(k));
  };
  auto hostName = [&](size_t m) {
    return "h_" + std::to_string(seed_) + "_" + std::to_string(m);
  };
  for (size_t m = 0; m < hosts_.size(); ++m)
    text += signatureC(hosts_[m].signature, hostName(m), &hosts_[m]) + ";\n";
  // Prototypes come before globals and bodies so that any function can be named anywhere. Only the
  // entry has external linkage, since the driver calls it.
  for (size_t k = 0; k < functions_.size(); ++k)
    text += std::string(k ? "static " : "") +
            signatureC(functions_[k].signature, functionName(k), nullptr) + ";\n";
  // Integer globals first: the pointer globals take their addresses.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < globals_.size(); ++i) {
      const Global &global = globals_[i];
      bool pointer = global.type == ValType::Ptr;
      if (pointer != (pass == 1))
        continue;
      std::string globalName = name("c_", "g" + std::to_string(i));
      // The const applies to the pointer, as in "static void *const c_7_g3 = (void *)&c_7_g1;".
      // The cast drops the target's type and constness, because all pointers in this text are void
      // pointers.
      if (pointer)
        text += std::string("static void *") + (global.constant ? "const " : "") +
                globalName + " = (void *)&" +
                name("c_", "g" + std::to_string(global.target)) + ";\n";
      else
        text += std::string("static ") + (global.constant ? "const " : "") +
                cTypeName(global.type) + " " + globalName + " = " +
                constantC(global.type, global.bits) + ";\n";
    }
  }
  for (size_t k = 0; k < functions_.size(); ++k) {
    const Function &function = functions_[k];
    text += std::string(k ? "static " : "") +
            signatureC(function.signature, functionName(k), nullptr) + " {\n";
    // The type matters only for constants. Addresses are cast to void *, the one pointer type used
    // for parameters, results and globals here.
    auto operandC = [&](const Operand &operand, ValType type) -> std::string {
      switch (operand.kind) {
      case Operand::Param:
        return "a" + std::to_string(operand.index);
      case Operand::Result:
        return "t" + std::to_string(operand.index);
      case Operand::Constant:
        return constantC(type, operand.bits);
      case Operand::Global:
        return "((void *)&" + name("c_", "g" + std::to_string(operand.index)) +
               ")";
      default:
        return "((void *)&" + functionName(operand.index) + ")";
      }
    };
    // Each call is a statement of its own, which fixes the order of the calls; the checksum
    // depends on that order.
    for (size_t c = 0; c < function.calls.size(); ++c) {
      const Call &call = function.calls[c];
      const Host *host =
          call.target == Call::Host ? &hosts_[call.index] : nullptr;
      const Signature &signature =
          host ? host->signature : functions_[call.index].signature;
      text += "  ";
      // The variable carries the call number, so numbers of void calls are skipped and
      // Operand::Result indices still fit.
      if (signature.hasResult)
        text += std::string(cTypeName(signature.result.type)) + " t" +
                std::to_string(c) + " = ";
      if (call.target == Call::Host)
        text += hostName(call.index);
      else if (call.target == Call::Generated)
        text += functionName(call.index);
      else
        text += "((" + pointerTypeC(signature) + ")" +
                operandC(call.callee, ValType::Ptr) + ")";
      text += "(";
      for (size_t i = 0; i < call.args.size(); ++i) {
        const Param &param = signature.params[i];
        std::string arg = operandC(call.args[i], param.value.type);
        // A sign-extended I8 argument 0x80 is passed as 0xffffffffffffff80, a zero-extended one as
        // 0x80. With no extension the upper bits are zero here, but the host ignores them.
        if (host && isRawParam(*host, param)) {
          // What the declaration asks the caller to pass: the value widened
          // to the whole register.
          if (param.ext == Ext::Sign)
            arg = std::string("(uint64_t)(int64_t)(") +
                  cSignedName(param.value.type) + ")" + arg;
          else
            arg = "(uint64_t)" + arg;
        }
        text += (i ? ", " : "") + arg;
      }
      text += ");\n";
    }
    if (function.signature.hasResult)
      text += "  return " +
              operandC(function.returned, function.signature.result.type) +
              ";\n";
    text += "}\n";
  }
  return text;
}

// Writes the bodies of the hosts, which fold each argument into the checksum and derive the result
// from it. The text relies on the variables and the vx_mix function of hostPreludeC, which must
// precede it.
std::string RandomProgram::hostC() const {
  std::string text;
  for (size_t m = 0; m < hosts_.size(); ++m) {
    const Host &host = hosts_[m];
    const Signature &signature = host.signature;
    text += signatureC(signature,
                       "h_" + std::to_string(seed_) + "_" + std::to_string(m),
                       &host) +
            " {\n";
    for (size_t i = 0; i < signature.params.size(); ++i) {
      const Param &param = signature.params[i];
      std::string a = "a" + std::to_string(i);
      ValType type = param.value.type;
      if (type == ValType::Ptr) {
        // The data behind a pointer is mixed in and not the address, since the tested program and
        // the reference have separate globals at different addresses. A Data pointee takes one
        // load, a DataPointer pointee two.
        std::string data = cTypeName(param.value.pointee.data);
        if (param.value.pointee.kind == Pointee::Data)
          text += "  vx_mix((uint64_t)*(const " + data + " *)" + a + ");\n";
        else
          text += "  vx_mix((uint64_t)**(const " + data + " *const *)" + a +
                  ");\n";
      } else if (isRawParam(host, param)) {
        // Only the low bits enter the checksum, as the upper ones are unspecified without an
        // extension. With one they are checked apart: a sign-extended I16 0x8000 must arrive as
        // 0xffffffffffff8000, a zero-extended one as 0x8000, and anything else raises vx_bad.
        std::string mask = hex(maskOf(type));
        text += "  vx_mix(" + a + " & " + mask + ");\n";
        if (param.ext == Ext::Sign)
          text += "  if (" + a + " != (uint64_t)(int64_t)(" +
                  cSignedName(type) + ")" + a + ") vx_bad++;\n";
        else if (param.ext == Ext::Zero)
          text += "  if (" + a + " != (" + a + " & " + mask + ")) vx_bad++;\n";
      } else {
        text += "  vx_mix((uint64_t)" + a + ");\n";
      }
    }
    // The result depends on all arguments mixed in so far, so an early error also spreads through
    // later calls. For a bool one bit is selected first, because converting the whole number would
    // give true for nearly every value.
    if (signature.hasResult) {
      if (signature.result.type == ValType::I1)
        text += "  return (vx_acc >> 13) & 1;\n";
      else
        text += std::string("  return (") + cTypeName(signature.result.type) +
                ")(vx_acc >> 13);\n";
    }
    text += "}\n";
  }
  return text;
}

// Defines the shared counters, so it belongs in just one of the linked units; the driver declares
// them extern. For a given vx_acc, each step in vx_mix can be undone, so two different arguments
// never leave the same checksum. Multiplying between arguments makes their order count.
std::string hostPreludeC() {
  return "#include <stdbool.h>\n"
         "#include <stdint.h>\n"
         "uint64_t vx_acc;\n"
         "unsigned vx_bad;\n"
         "static void vx_mix(uint64_t v) {\n"
         "  vx_acc = (vx_acc ^ v) * 0x100000001b3ull;\n"
         "  vx_acc ^= vx_acc >> 29;\n"
         "}\n";
}

// Writes a main function that runs each program in both versions. The list must not be empty,
// because C allows no array without elements.
std::string driverC(const std::vector<RandomProgram> &programs,
                    const std::string &prefix) {
  std::string text = "#include <stdint.h>\n#include <stdio.h>\n"
                     "extern uint64_t vx_acc;\nextern unsigned vx_bad;\n";
  // Declares both entries of each program before the table takes their addresses. The prefix must
  // be the one that was given to buildIr.
  for (const RandomProgram &program : programs)
    text += "uint64_t " + program.entryName(prefix) + "(void);\nuint64_t " +
            program.referenceEntryName() + "(void);\n";
  text += "static const struct { unsigned long long seed; uint64_t (*tested)(void);"
          " uint64_t (*reference)(void); } programs[] = {\n";
  for (const RandomProgram &program : programs)
    text += "  {" + std::to_string(program.seed()) + "ull, " +
            program.entryName(prefix) + ", " + program.referenceEntryName() +
            "},\n";
  // Both runs start from the same checksum, the seed, because host results depend on it. The first
  // run's checksum and extension count are saved before the reset. A program fails if result or
  // checksum differ or if either run passed a badly extended argument; one failure is enough for
  // exit status 1.
  text += "};\n"
          "int main(void) {\n"
          "  unsigned count = sizeof programs / sizeof programs[0], bad = 0;\n"
          "  for (unsigned i = 0; i < count; ++i) {\n"
          "    vx_acc = programs[i].seed; vx_bad = 0;\n"
          "    uint64_t result = programs[i].tested();\n"
          "    uint64_t acc = vx_acc; unsigned extensions = vx_bad;\n"
          "    vx_acc = programs[i].seed; vx_bad = 0;\n"
          "    uint64_t expected = programs[i].reference();\n"
          "    if (result != expected || acc != vx_acc || extensions || vx_bad) {\n"
          "      ++bad;\n"
          "      printf(\"mismatch seed %llu: result %llx/%llx checksum %llx/%llx"
          " bad extensions %u/%u\\n\", programs[i].seed,"
          " (unsigned long long)result, (unsigned long long)expected,"
          " (unsigned long long)acc, (unsigned long long)vx_acc, extensions,"
          " vx_bad);\n"
          "    }\n"
          "  }\n"
          "  printf(\"seeds %u mismatches %u\\n\", count, bad);\n"
          "  return bad != 0;\n"
          "}\n";
  return text;
}

} // namespace vexa::test
