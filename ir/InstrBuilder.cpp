#include "ir/InstrBuilder.h"

#include "ir/Attributes.h"
#include "ir/Block.h"
#include "ir/Type.h"
#include "ir/ValueName.h"

namespace vexa {

std::string_view exceptionBehaviorName(ExceptionBehavior behavior) {
  switch (behavior) {
  case ExceptionBehavior::Ignore:
    return "fpexcept.ignore";
  case ExceptionBehavior::MayTrap:
    return "fpexcept.maytrap";
  case ExceptionBehavior::Strict:
    return "fpexcept.strict";
  }
  return "";
}

std::string_view roundingModeName(RoundingMode mode) {
  switch (mode) {
  case RoundingMode::TowardZero:
    return "round.towardzero";
  case RoundingMode::NearestTiesToEven:
    return "round.tonearest";
  case RoundingMode::TowardPositive:
    return "round.upward";
  case RoundingMode::TowardNegative:
    return "round.downward";
  case RoundingMode::NearestTiesToAway:
    return "round.tonearestaway";
  case RoundingMode::Dynamic:
    return "round.dynamic";
  }
  return "";
}

void InstrBuilder::setMetadataToCopy(MetadataKind kind, MetadataNode *node) {
  for (size_t i = 0; i < metadataToCopy_.size(); ++i) {
    if (metadataToCopy_[i].first != kind)
      continue;
    if (node) {
      metadataToCopy_[i].second = node;
      return;
    }
    for (size_t j = i + 1; j < metadataToCopy_.size(); ++j)
      metadataToCopy_[j - 1] = metadataToCopy_[j];
    metadataToCopy_.pop_back();
    return;
  }
  if (node)
    metadataToCopy_.emplace_back(kind, node);
}

void InstrBuilder::insertInstruction(IrInstruction &instruction,
                                     std::string_view name) {
  if (block_)
    instruction.insertInto(*block_, position_);
  assignName(instruction, name);
  for (const MetadataAttachment &attachment : metadataToCopy_)
    instruction.setMetadata(attachment.first, attachment.second);
}

CallInstr *InstrBuilder::createCall(FnTy *type, IrValue *callee,
                                    std::span<IrValue *const> arguments,
                                    std::string_view name) {
  // No default operand bundles are ever set on a builder here.
  CallInstr *call = CallInstr::create(type, callee, arguments);
  if (constrainedFp_)
    call->setAttributes(call->attributes().add(
        *context_, AttributeList::FunctionIndex, AttrKind::StrictFp));
  if (isFloatingPointOperation(*call)) {
    if (defaultFpMath_)
      call->setMetadata(MdFpMath, defaultFpMath_);
    call->setFastMathFlags(fastMath_);
  }
  return insert(call, name);
}

ReturnInstr *InstrBuilder::createRet(IrValue *value) {
  return insert(ReturnInstr::create(*context_, value));
}

} // namespace vexa
