// InstrBuilder: creates instructions at a chosen place.
//
// The builder has an insert point (a block and the instruction before which
// new instructions go, or the block's end) and settings every instruction it
// makes picks up: metadata attachments to copy, the default "fpmath" node
// and fast-math flags for floating-point operations, and the constrained
// floating-point mode. A builder that was never positioned still creates
// and names instructions; they stay detached and the caller owns them.
#pragma once

#include "ir/Context.h"
#include "ir/Instruction.h"
#include "support/SmallVector.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace vexa {

class FnTy;
class IrBlock;

enum class ExceptionBehavior : uint8_t { Ignore = 0, MayTrap = 1, Strict = 2 };
enum class RoundingMode : uint8_t {
  TowardZero = 0,
  NearestTiesToEven = 1,
  TowardPositive = 2,
  TowardNegative = 3,
  NearestTiesToAway = 4,
  Dynamic = 7,
};

// "fpexcept.ignore", "fpexcept.maytrap", "fpexcept.strict"; "" otherwise.
std::string_view exceptionBehaviorName(ExceptionBehavior behavior);
// "round.towardzero", ..., "round.dynamic"; "" for the unused numbers.
std::string_view roundingModeName(RoundingMode mode);

class InstrBuilder {
public:
  using MetadataAttachment = std::pair<MetadataKind, MetadataNode *>;

  explicit InstrBuilder(IrContext &context) : context_(&context) {}
  InstrBuilder(const InstrBuilder &) = delete;
  InstrBuilder &operator=(const InstrBuilder &) = delete;

  IrContext &context() const { return *context_; }

  // --- Insert point ------------------------------------------------------
  IrBlock *insertBlock() const { return block_; }
  // The instruction new ones go before; null means the block's end, which
  // follows later insertions.
  IrInstruction *insertPosition() const { return position_; }
  void positionAtEnd(IrBlock &block) {
    block_ = &block;
    position_ = nullptr;
  }
  void positionBefore(IrInstruction &instruction) {
    block_ = instruction.parent();
    position_ = &instruction;
  }
  void clearInsertionPoint() {
    block_ = nullptr;
    position_ = nullptr;
  }

  // --- Settings ----------------------------------------------------------
  // Attachments every inserted instruction receives, in this order. Setting
  // a kind again replaces its node; a null node removes it.
  void setMetadataToCopy(MetadataKind kind, MetadataNode *node);
  std::span<const MetadataAttachment> metadataToCopy() const {
    return {metadataToCopy_.data(), metadataToCopy_.size()};
  }

  MetadataNode *defaultFpMathTag() const { return defaultFpMath_; }
  void setDefaultFpMathTag(MetadataNode *node) { defaultFpMath_ = node; }
  FastMathFlags fastMathFlags() const { return fastMath_; }
  void setFastMathFlags(FastMathFlags flags) { fastMath_ = flags; }

  bool isConstrainedFp() const { return constrainedFp_; }
  void setConstrainedFp(bool on) { constrainedFp_ = on; }
  ExceptionBehavior defaultExceptionBehavior() const { return exceptions_; }
  void setDefaultExceptionBehavior(ExceptionBehavior b) { exceptions_ = b; }
  RoundingMode defaultRoundingMode() const { return rounding_; }
  void setDefaultRoundingMode(RoundingMode mode) { rounding_ = mode; }

  // --- Instructions ------------------------------------------------------
  // A call of `callee` with `type` (the callee's own type is not looked
  // at). Strict floating point marks it "strictfp"; a floating-point call
  // gets the default "fpmath" node and the fast-math flags.
  CallInstr *createCall(FnTy *type, IrValue *callee,
                        std::span<IrValue *const> arguments,
                        std::string_view name = {});
  // A return of `value`, or without operand when it is null.
  ReturnInstr *createRet(IrValue *value);

  // Links `instruction` at the insert point (when there is one), names it
  // and gives it the metadata to copy.
  template <class T> T *insert(T *instruction, std::string_view name = {}) {
    insertInstruction(*instruction, name);
    return instruction;
  }

private:
  void insertInstruction(IrInstruction &instruction, std::string_view name);

  SmallVector<MetadataAttachment, 2> metadataToCopy_;
  IrBlock *block_ = nullptr;
  IrInstruction *position_ = nullptr;
  IrContext *context_;
  MetadataNode *defaultFpMath_ = nullptr;
  FastMathFlags fastMath_;
  bool constrainedFp_ = false;
  ExceptionBehavior exceptions_ = ExceptionBehavior::Strict;
  RoundingMode rounding_ = RoundingMode::Dynamic;
};

} // namespace vexa
