// Values, users and their use lists.
//
// Everything an instruction can take as an operand is an IrValue: constants,
// global values, arguments, blocks and instructions. A value knows its type
// and the list of UseLinks that refer to it, newest first. A user (IrUser)
// holds its operands as UseLinks laid out in one of three ways, chosen when
// it is allocated:
//
//   fixed:            [UseLink 0 .. N-1][record]            count = N
//   hung off:         [UseLink *][record] -> separate array  bit 30 set
//   with descriptor:  [D bytes][word D][UseLink 0 .. N-1][record]  bit 31
//
// so operand i is always the i-th UseLink of one array and building a user
// whose operand count is known costs one allocation. Values carry no name
// storage: the context maps a named value to its NameEntry (ir/ValueName.h).
//
// Values have no virtual functions; their kind byte says what they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>

namespace vexa {

class IrContext;
class IrType;
class IntTy;
class IrUser;
class IrValue;
class IrModule;
class IrFunction;

// The kind byte of every value. Instructions follow at InstructionKindBase
// plus their opcode (a return is 27, a call 82).
enum class ValueKind : uint8_t {
  Function = 0,
  GlobalAlias = 1,
  GlobalIFunc = 2,
  GlobalVariable = 3,
  BlockAddress = 4,
  ConstantExpr = 5,
  DsoLocalEquivalent = 6,
  ConstantArray = 7,
  ConstantStruct = 8,
  ConstantVector = 9,
  Undef = 10,
  Poison = 11,
  AggregateZero = 12,
  ConstantDataArray = 13,
  ConstantDataVector = 14,
  ConstantInt = 15,
  ConstantFp = 16,
  ConstantNullPointer = 17,
  ConstantTokenNone = 18,
  Argument = 19,
  BasicBlock = 20,
  MetadataAsValue = 21,
  // 22 to 25 are reserved.
  InstructionBase = 26,
};
constexpr uint8_t instructionKind(unsigned opcode) {
  return uint8_t(uint8_t(ValueKind::InstructionBase) + opcode);
}

// One operand slot: 32 bytes. `prev_` is the address of the pointer that
// points at this link (the previous link's next field or the value's
// use-list head), so unlinking needs no search.
class UseLink {
public:
  UseLink(const UseLink &) = delete;
  UseLink &operator=(const UseLink &) = delete;

  IrValue *get() const { return value_; }
  IrUser *user() const { return owner_; }
  UseLink *next() const { return next_; }

  // Unlinks the slot from its old value's list and pushes it at the head of
  // the new value's list.
  void set(IrValue *value);

private:
  friend class IrUser;
  friend class IrValue;
  UseLink() = default;
  void addToList(UseLink **head) {
    next_ = *head;
    if (next_)
      next_->prev_ = &next_;
    prev_ = head;
    *head = this;
  }
  void removeFromList() {
    *prev_ = next_;
    if (next_)
      next_->prev_ = prev_;
  }

  IrValue *value_ = nullptr;
  UseLink *next_ = nullptr;
  UseLink **prev_ = nullptr;
  IrUser *owner_ = nullptr;
};
// Four pointers: 32 bytes with 64-bit pointers, 16 with 32-bit ones.
static_assert(sizeof(UseLink) == 4 * sizeof(void *));

class IrValue {
public:
  static constexpr uint32_t MaxOperands = (1u << 27) - 1;
  static constexpr uint32_t UsedByMetadataBit = 1u << 27;
  static constexpr uint32_t HasNameBit = 1u << 28;
  static constexpr uint32_t HasMetadataBit = 1u << 29;
  static constexpr uint32_t HungOffBit = 1u << 30;
  static constexpr uint32_t DescriptorBit = 1u << 31;

  IrValue(const IrValue &) = delete;
  IrValue &operator=(const IrValue &) = delete;

  IrType *type() const { return type_; }
  IrContext &context() const;
  uint8_t kind() const { return kind_; }
  ValueKind valueKind() const { return ValueKind(kind_); }

  bool isGlobalValue() const { return kind_ <= uint8_t(ValueKind::GlobalVariable); }
  bool isConstant() const { return kind_ <= uint8_t(ValueKind::ConstantTokenNone); }
  bool isArgument() const { return kind_ == uint8_t(ValueKind::Argument); }
  bool isBlock() const { return kind_ == uint8_t(ValueKind::BasicBlock); }
  bool isInstruction() const { return kind_ >= uint8_t(ValueKind::InstructionBase); }
  // Only for instructions.
  unsigned opcode() const { return kind_ - uint8_t(ValueKind::InstructionBase); }

  // Uses, newest first.
  UseLink *firstUse() const { return useList_; }
  bool hasUses() const { return useList_ != nullptr; }
  size_t useCount() const;

  bool hasValueHandles() const { return (flags_ & 1) != 0; }
  uint8_t optionalFlags() const { return flags_ >> 1; }
  void setOptionalFlags(uint8_t flags) {
    flags_ = uint8_t((flags_ & 1) | (flags << 1));
  }
  uint16_t kindData() const { return kindData_; }
  void setKindData(uint16_t data) { kindData_ = data; }

  bool hasName() const { return (word_ & HasNameBit) != 0; }
  bool isUsedByMetadata() const { return (word_ & UsedByMetadataBit) != 0; }
  bool hasMetadata() const { return (word_ & HasMetadataBit) != 0; }
  bool hasHungOffOperands() const { return (word_ & HungOffBit) != 0; }
  bool hasDescriptor() const { return (word_ & DescriptorBit) != 0; }
  uint32_t operandCount() const { return word_ & MaxOperands; }

  // Redirects every use of this value to `replacement` (see Value.cpp).
  void replaceUses(IrValue *replacement);

protected:
  // Clears the use list, the flags, the kind data and bits 0 to 29 of the
  // word; the layout bits 30 and 31 belong to the allocation.
  IrValue(IrType *type, uint8_t kind) : type_(type), kind_(kind) {}
  IrValue(IrType *type, ValueKind kind) : IrValue(type, uint8_t(kind)) {}
  // Frees the name (the table-less part: values that live in a NameTable
  // release it there first, see releaseValueName) and detaches any uses
  // still pointing here, so no UseLink is left dangling.
  ~IrValue();

  void setOperandCountField(uint32_t count) {
    word_ = (word_ & ~MaxOperands) | (count & MaxOperands);
  }

private:
  friend class IrUser;
  friend class UseLink;
  friend struct ValueNameAccess;

  void setWordBits(uint32_t bits, bool on) {
    word_ = on ? (word_ | bits) : (word_ & ~bits);
  }

  IrType *type_;
  UseLink *useList_ = nullptr;
  uint8_t kind_;
  uint8_t flags_ = 0;
  uint16_t kindData_ = 0;
  uint32_t word_ = 0;
};
// Two pointers and one 8-byte word: 24 bytes with 64-bit pointers, 16 with
// 32-bit ones.
static_assert(sizeof(IrValue) == 2 * sizeof(void *) + 8);

class IrUser : public IrValue {
public:
  uint32_t operandCount() const { return IrValue::operandCount(); }
  UseLink *operandList() const;
  UseLink &operandUse(uint32_t index) const { return operandList()[index]; }
  IrValue *operand(uint32_t index) const { return operandList()[index].get(); }
  void setOperand(uint32_t index, IrValue *value) {
    operandList()[index].set(value);
  }
  std::span<UseLink> operands() const { return {operandList(), operandCount()}; }

  // The descriptor area of a user allocated with one (empty otherwise).
  std::span<unsigned char> descriptor() const;

  // Gives a hung-off user `count` empty operands, keeping the present ones
  // (and their places in use lists) when growing.
  void resizeHungOffOperands(uint32_t count);

  // Sets every operand to none.
  void dropAllReferences();

  // Allocation and construction in one step. `T` derives from IrUser and
  // its constructor passes the operand count on. The layout bits are written
  // once the object exists: a store into the storage before the constructor
  // runs is dead to the compiler and may be dropped.
  template <class T, class... Args>
  static T *createFixed(uint32_t operandCount, Args &&...args) {
    void *memory = allocateFixed(sizeof(T), operandCount);
    T *user = new (memory) T(std::forward<Args>(args)...);
    return user;
  }
  template <class T, class... Args> static T *createHungOff(Args &&...args) {
    void *memory = allocateHungOff(sizeof(T));
    T *user = new (memory) T(std::forward<Args>(args)...);
    user->setWordBits(HungOffBit, true);
    return user;
  }
  template <class T, class... Args>
  static T *createWithDescriptor(uint32_t operandCount,
                                 uint32_t descriptorBytes, Args &&...args) {
    void *memory =
        allocateWithDescriptor(sizeof(T), operandCount, descriptorBytes);
    T *user = new (memory) T(std::forward<Args>(args)...);
    user->setWordBits(DescriptorBit, true);
    return user;
  }
  // Runs the destructor and frees the allocation. A fixed user that lowered
  // its operand count below its allocated slots must restore it first.
  template <class T> static void destroy(T *user) {
    void *start = user->allocationStart();
    user->~T();
    freeAllocation(start);
  }

protected:
  IrUser(IrType *type, uint8_t kind, uint32_t operandCount)
      : IrValue(type, kind) {
    setOperandCountField(operandCount);
  }
  IrUser(IrType *type, ValueKind kind, uint32_t operandCount)
      : IrUser(type, uint8_t(kind), operandCount) {}
  // Unlinks every operand from its value's use list.
  ~IrUser();

  // Changes the count of a fixed user within its allocated slots.
  void setFixedOperandCount(uint32_t count) { setOperandCountField(count); }

private:
  static void *allocateFixed(size_t recordSize, uint32_t operandCount);
  static void *allocateHungOff(size_t recordSize);
  static void *allocateWithDescriptor(size_t recordSize, uint32_t operandCount,
                                      uint32_t descriptorBytes);
  static void freeAllocation(void *start);
  static void initLink(UseLink *link, IrUser *owner);
  void *allocationStart() const;
  UseLink *&hungOffSlot() const {
    return *reinterpret_cast<UseLink **>(
        reinterpret_cast<char *>(const_cast<IrUser *>(this)) -
        sizeof(UseLink *));
  }
};

// Constants are immutable, unnamed and (except global values) uniqued per
// context.
class IrConstant : public IrUser {
protected:
  using IrUser::IrUser;
};

// An integer constant of any width: values up to 64 bits inline, wider ones
// on the heap. Bits above the width are always zero.
class IrConstantInt : public IrConstant {
public:
  IntTy *integerType() const;
  uint32_t width() const { return width_; }
  uint32_t wordCount() const { return (width_ + 63) / 64; }
  const uint64_t *words() const { return width_ <= 64 ? &inline_ : heap_; }
  // The lowest 64 bits, zero- or sign-extended from the width when narrower.
  uint64_t zeroExtendedValue() const { return words()[0]; }
  int64_t signExtendedValue() const;
  bool isZero() const;
  bool isOne() const;

  // The uniqued constant of `value` (cut to the width, or extended to it
  // with sign when `isSigned`).
  static IrConstantInt *get(IntTy *type, uint64_t value, bool isSigned = false);
  // The uniqued constant of the little-endian words (extra bits dropped,
  // missing words zero).
  static IrConstantInt *get(IntTy *type, std::span<const uint64_t> words);

private:
  friend class ContextState;
  friend class IrUser;
  IrConstantInt(IntTy *type, const uint64_t *words);
  ~IrConstantInt();

  uint32_t width_;
  union {
    uint64_t inline_;
    uint64_t *heap_;
  };
};

// Functions, aliases, indirect functions and global variables. Named and
// owned by a module; not uniqued.
class IrGlobalValue : public IrConstant {
public:
  static constexpr uint32_t ReservedNameBit = 1u << 13;

  IrType *valueType() const { return valueType_; }
  IrModule *parent() const { return parent_; }
  void setParent(IrModule *module) { parent_ = module; }
  uint32_t globalBits() const { return globalBits_; }
  void setGlobalBits(uint32_t bits) { globalBits_ = bits; }
  bool hasReservedName() const { return (globalBits_ & ReservedNameBit) != 0; }
  uint32_t intrinsicNumber() const { return intrinsic_; }

  // Recomputes the reserved-name flag and the intrinsic number from the
  // current name; called on every rename of a function.
  void recomputeIntrinsic();

protected:
  IrGlobalValue(IrType *type, ValueKind kind, uint32_t operandCount,
                IrType *valueType)
      : IrConstant(type, kind, operandCount), valueType_(valueType) {}
  // Releases the name from the module's table while the parent is known.
  ~IrGlobalValue();

private:
  IrType *valueType_;
  uint32_t globalBits_ = 0;
  uint32_t intrinsic_ = 0;
  IrModule *parent_ = nullptr;
};

// A formal argument of a function.
class IrArgument : public IrValue {
public:
  IrArgument(IrType *type, IrFunction *parent, uint32_t number)
      : IrValue(type, ValueKind::Argument), parent_(parent), number_(number) {}
  ~IrArgument();

  IrFunction *parent() const { return parent_; }
  uint32_t number() const { return number_; }

private:
  IrFunction *parent_;
  uint32_t number_;
};

} // namespace vexa
