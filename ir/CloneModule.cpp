#include "ir/CloneModule.h"

#include "ir/Attributes.h"
#include "ir/Block.h"
#include "ir/Constants.h"
#include "ir/Context.h"
#include "ir/ContextStateInternal.h"
#include "ir/Function.h"
#include "ir/GlobalVariable.h"
#include "ir/Instruction.h"
#include "ir/Module.h"
#include "ir/Type.h"
#include "ir/ValueName.h"
#include "support/Error.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace vexa {

namespace {

class ModuleCloner {
public:
  ModuleCloner(const IrModule &source, IrContext &destination)
      : source_(source), context_(destination) {}

  std::unique_ptr<IrModule> run();

private:
  IrType *mapType(IrType *type);
  IrConstant *mapConstant(IrConstant *constant);
  IrValue *mapValue(IrValue *value);
  AttributeList mapAttributes(AttributeList list);
  Comdat *mapComdat(const Comdat *comdat);
  BundleTag mapBundleTag(BundleTag tag);
  void cloneBody(const IrFunction &from, IrFunction &to);

  const IrModule &source_;
  IrContext &context_;
  std::unique_ptr<IrModule> module_;
  std::unordered_map<const IrType *, IrType *> types_;
  std::unordered_map<const IrValue *, IrValue *> values_;
  std::unordered_map<BundleTag, BundleTag> bundleTags_;
};

IrType *ModuleCloner::mapType(IrType *type) {
  if (!type)
    return nullptr;
  if (auto found = types_.find(type); found != types_.end())
    return found->second;
  IrType *mapped = nullptr;
  IrContext &c = context_;
  switch (type->kind()) {
  case TypeKind::Half: mapped = c.halfType(); break;
  case TypeKind::BFloat: mapped = c.bfloatType(); break;
  case TypeKind::Float: mapped = c.floatType(); break;
  case TypeKind::Double: mapped = c.doubleType(); break;
  case TypeKind::X86Fp80: mapped = c.x86Fp80Type(); break;
  case TypeKind::Fp128: mapped = c.fp128Type(); break;
  case TypeKind::PpcFp128: mapped = c.ppcFp128Type(); break;
  case TypeKind::Void: mapped = c.voidType(); break;
  case TypeKind::Label: mapped = c.labelType(); break;
  case TypeKind::Metadata: mapped = c.metadataType(); break;
  case TypeKind::X86Mmx: mapped = c.x86MmxType(); break;
  case TypeKind::X86Amx: mapped = c.x86AmxType(); break;
  case TypeKind::Token: mapped = c.tokenType(); break;
  case TypeKind::Integer:
    mapped = integerType(c, type->integerWidth());
    break;
  case TypeKind::Function: {
    auto *function = static_cast<FnTy *>(type);
    std::vector<IrType *> parameters;
    for (IrType *parameter : function->parameters())
      parameters.push_back(mapType(parameter));
    mapped = functionType(mapType(function->returnType()), parameters,
                          function->isVarArg());
    break;
  }
  case TypeKind::Pointer: {
    auto *pointer = static_cast<PtrTy *>(type);
    mapped = pointer->isOpaque()
                 ? pointerType(c, pointer->addressSpace())
                 : pointerType(mapType(pointer->pointee()), pointer->addressSpace());
    break;
  }
  case TypeKind::Struct: {
    auto *structure = static_cast<StructTy *>(type);
    if (isLiteralStruct(*structure)) {
      std::vector<IrType *> elements;
      for (uint32_t i = 0; i < structure->containedCount(); ++i)
        elements.push_back(mapType(structure->containedType(i)));
      mapped = literalStructType(c, elements, structure->isPacked());
    } else {
      // Named structures are opaque here; the name is kept (a clash in the
      // destination context gets the usual suffix).
      mapped = namedStructType(c, structure->name());
    }
    break;
  }
  case TypeKind::Array: {
    auto *array = static_cast<ArrayTy *>(type);
    mapped = arrayType(mapType(array->element()), array->count());
    break;
  }
  case TypeKind::FixedVector:
  case TypeKind::ScalableVector: {
    auto *vector = static_cast<VectorTy *>(type);
    mapped = vectorType(mapType(vector->element()), vector->count(),
                        vector->isScalable());
    break;
  }
  }
  types_.emplace(type, mapped);
  return mapped;
}

IrConstant *ModuleCloner::mapConstant(IrConstant *constant) {
  if (!constant)
    return nullptr;
  if (constant->isGlobalValue())
    return static_cast<IrConstant *>(mapValue(constant));
  switch (constant->valueKind()) {
  case ValueKind::ConstantInt: {
    auto *integer = static_cast<IrConstantInt *>(constant);
    return IrConstantInt::get(static_cast<IntTy *>(mapType(integer->type())),
                              std::span<const uint64_t>(integer->words(),
                                                        integer->wordCount()));
  }
  case ValueKind::ConstantNullPointer:
    return IrConstantNull::get(static_cast<PtrTy *>(mapType(constant->type())));
  case ValueKind::ConstantArray:
  case ValueKind::ConstantStruct: {
    auto *aggregate = static_cast<IrConstantAggregate *>(constant);
    std::vector<IrConstant *> elements;
    for (uint32_t i = 0; i < aggregate->elementCount(); ++i)
      elements.push_back(mapConstant(aggregate->element(i)));
    IrType *type = mapType(aggregate->type());
    if (aggregate->isArray())
      return IrConstantAggregate::getArray(static_cast<ArrayTy *>(type), elements);
    return IrConstantAggregate::getStruct(static_cast<StructTy *>(type), elements);
  }
  default:
    // No other constant kind can be built in this library.
    fatalError("cloneModule: constant kind " +
               std::to_string(unsigned(constant->kind())) + " cannot be copied");
  }
}

IrValue *ModuleCloner::mapValue(IrValue *value) {
  if (!value)
    return nullptr;
  if (auto found = values_.find(value); found != values_.end())
    return found->second;
  if (value->isConstant() && !value->isGlobalValue())
    return mapConstant(static_cast<IrConstant *>(value));
  // A global of another module, or a local value of no function copied
  // here: a broken module, not something a copy can repair.
  fatalError("cloneModule: an operand refers to a value outside the module");
}

Comdat *ModuleCloner::mapComdat(const Comdat *comdat) {
  if (!comdat)
    return nullptr;
  Comdat *mapped = module_->getOrInsertComdat(comdat->name());
  mapped->setSelection(comdat->selection());
  return mapped;
}

AttributeList ModuleCloner::mapAttributes(AttributeList list) {
  if (list.empty())
    return list;
  std::vector<std::pair<unsigned, AttrSet>> positions;
  for (unsigned slot = 0; slot < list.slotCount(); ++slot) {
    AttrSet set = list.slot(slot);
    if (set.empty())
      continue;
    std::vector<const AttrEntry *> attributes;
    for (const AttrEntry *attribute : set) {
      switch (attribute->form()) {
      case AttrForm::Enum:
      case AttrForm::Integer:
        attributes.push_back(
            getAttribute(context_, attribute->kind(), attribute->intValue()));
        break;
      case AttrForm::String:
        attributes.push_back(getStringAttribute(
            context_, attribute->stringKey(), attribute->stringValue()));
        break;
      case AttrForm::Type:
        attributes.push_back(getTypeAttribute(
            context_, attribute->kind(), mapType(attribute->typeValue())));
        break;
      }
    }
    unsigned position = slot == 0 ? AttributeList::FunctionIndex : slot - 1;
    positions.emplace_back(position, AttrSet::get(context_, attributes));
  }
  return AttributeList::get(context_, positions);
}

BundleTag ModuleCloner::mapBundleTag(BundleTag tag) {
  if (tag < FixedBundleTagCount)
    return tag;
  if (auto found = bundleTags_.find(tag); found != bundleTags_.end())
    return found->second;
  std::string name;
  source_.context().state().bundleTags.forEach([&](const auto *entry) {
    if (entry->value == tag)
      name = std::string(entry->text());
  });
  BundleTag mapped = context_.bundleTag(name);
  bundleTags_.emplace(tag, mapped);
  return mapped;
}

void ModuleCloner::cloneBody(const IrFunction &from, IrFunction &to) {
  auto &source = const_cast<IrFunction &>(from);
  for (uint32_t i = 0; i < source.argumentCount(); ++i) {
    IrArgument *argument = source.argument(i);
    IrArgument *copy = to.argument(i);
    assignName(*copy, nameOf(*argument));
    values_.emplace(argument, copy);
  }
  // Blocks first, so that any instruction can name any of them.
  for (const IrBlock &block : source.blocks())
    values_.emplace(&block, IrBlock::create(context_, nameOf(block), &to));

  // Operands that refer to instructions further on are patched at the end.
  struct Fixup {
    IrUser *user;
    uint32_t index;
    const IrValue *value;
  };
  std::vector<Fixup> fixups;
  auto operand = [&](IrValue *value) -> IrValue * {
    if (!value || !(value->isInstruction()) || values_.count(value))
      return mapValue(value);
    return nullptr;
  };

  for (const IrBlock &block : source.blocks()) {
    auto *target = static_cast<IrBlock *>(values_.at(&block));
    for (const IrInstruction &instruction : block.instructions()) {
      IrInstruction *copy = nullptr;
      if (const CallInstr *call = asCall(&instruction)) {
        std::vector<IrValue *> operands;
        for (uint32_t i = 0; i < call->operandCount(); ++i)
          operands.push_back(operand(call->operand(i)));
        std::vector<OperandBundle> bundles;
        for (uint32_t b = 0; b < call->bundleCount(); ++b) {
          BundleDescriptor d = call->bundle(b);
          bundles.push_back(OperandBundle{
              mapBundleTag(d.tag),
              std::span<IrValue *const>(operands.data() + d.begin, d.end - d.begin)});
        }
        uint32_t argumentCount = call->argumentCount();
        CallInstr *callCopy = CallInstr::create(
            static_cast<FnTy *>(mapType(call->functionType())), operands.back(),
            std::span<IrValue *const>(operands.data(), argumentCount), bundles);
        callCopy->setAttributes(mapAttributes(call->attributes()));
        callCopy->setTailCallKind(call->tailCallKind());
        copy = callCopy;
      } else if (const ReturnInstr *ret = asReturn(&instruction)) {
        copy = ReturnInstr::create(context_, operand(ret->returnValue()));
      } else {
        fatalError("cloneModule: instruction '" +
                   std::string(instruction.opcodeName()) + "' cannot be copied");
      }
      copy->setOptionalFlags(instruction.optionalFlags());
      copy->insertInto(*target, nullptr);
      assignName(*copy, nameOf(instruction));
      for (uint32_t i = 0; i < instruction.operandCount(); ++i) {
        IrValue *original = instruction.operand(i);
        if (original && !copy->operand(i))
          fixups.push_back({copy, i, original});
      }
      values_.emplace(&instruction, copy);
    }
  }
  for (const Fixup &fixup : fixups)
    fixup.user->setOperand(fixup.index, mapValue(const_cast<IrValue *>(fixup.value)));
}

std::unique_ptr<IrModule> ModuleCloner::run() {
  ContextState &from = source_.context().state();
  ContextState &to = context_.state();
  // A fresh context takes the source's ways of naming and typing.
  if (context_.moduleCount() == 0) {
    to.opaquePointers = from.opaquePointers;
    to.discardValueNames = from.discardValueNames;
  }

  module_ = std::make_unique<IrModule>(source_.identifier(), context_);
  module_->setSourceFileName(source_.sourceFileName());
  module_->setTargetTriple(source_.targetTriple());
  module_->setDataLayout(source_.dataLayout());
  module_->setInlineAsm(source_.inlineAsm());

  // Every global exists before any initializer or body refers to it.
  for (const IrGlobalVariable &variable : source_.globals()) {
    IrGlobalVariable *copy = IrGlobalVariable::create(
        *module_, mapType(variable.valueType()), variable.isConstant(),
        linkageOf(variable), nullptr, nameOf(variable), nullptr,
        threadLocalModeOf(variable), variable.addressSpace(),
        variable.isExternallyInitialized());
    copy->setGlobalBits(variable.globalBits());
    copy->setComdat(mapComdat(variable.comdat()));
    values_.emplace(&variable, copy);
  }
  for (const IrFunction &function : source_.functions()) {
    IrFunction *copy = IrFunction::create(
        static_cast<FnTy *>(mapType(function.functionType())),
        linkageOf(function), function.addressSpace(), nameOf(function),
        module_.get());
    copy->setGlobalBits(function.globalBits());
    copy->setAttributes(mapAttributes(function.attributes()));
    copy->setComdat(mapComdat(function.comdat()));
    values_.emplace(&function, copy);
  }

  for (const IrGlobalVariable &variable : source_.globals())
    if (variable.hasInitializer())
      static_cast<IrGlobalVariable *>(values_.at(&variable))
          ->setInitializer(mapConstant(variable.initializer()));
  for (const IrFunction &function : source_.functions())
    if (!function.isDeclaration())
      cloneBody(function, *static_cast<IrFunction *>(values_.at(&function)));
  return std::move(module_);
}

} // namespace

std::unique_ptr<IrModule> cloneModule(const IrModule &source,
                                      IrContext &destination) {
  return ModuleCloner(source, destination).run();
}

} // namespace vexa
