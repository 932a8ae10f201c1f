// Symbols, sections and data of a module.
//
// Linkage maps onto symbols the same way for both formats, except where
// COFF has no weak definitions:
//
//   external                  global symbol
//   linkonce, weak (+ _odr)   weak symbol on ELF; on COFF a global symbol
//                             alone in a COMDAT section ("any"), so that
//                             the linker keeps one copy
//   internal                  local symbol
//   private                   no symbol: references go through the section
//   extern_weak (declared)    weak undefined symbol (a weak external on COFF)
//   common                    common symbol (zero bytes merged by the linker)
//   available_externally      not emitted: used like a declaration
//
// Globals of an explicit comdat group get a section of their own in it.
// Undefined symbols are written only when the code or data refers to them.
#include "codegen/x86-64/LoweringInternal.h"

#include "ir/AsmWriter.h"
#include "ir/Constants.h"
#include "ir/Function.h"
#include "ir/GlobalVariable.h"
#include "ir/Linkage.h"
#include "ir/Module.h"
#include "ir/Type.h"
#include "ir/Value.h"
#include "ir/ValueName.h"
#include "support/OutputStream.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vexa::codegen {

std::string globalText(const IrGlobalValue &global) {
  std::string text;
  StringOutputStream os(text);
  writeName(os, '@', nameOf(global));
  os.flush();
  return text;
}

std::string typeText(const IrType *type) {
  std::string text;
  StringOutputStream os(text);
  writeType(os, type);
  os.flush();
  return text;
}

namespace {

bool isWeakDefinitionLinkage(Linkage linkage) {
  switch (linkage) {
  case Linkage::LinkOnceAny:
  case Linkage::LinkOnceOdr:
  case Linkage::WeakAny:
  case Linkage::WeakOdr:
  case Linkage::ExternalWeak:
    return true;
  default:
    return false;
  }
}

class ModuleLowering {
public:
  ModuleLowering(const IrModule &module, const TargetFacts &target,
                 ObjectModel &model)
      : module_(module), context_{target, model, {}, {}} {}
  ModuleLowering(const ModuleLowering &) = delete;

  ErrorValue run();

private:
  ObjectModel &model() { return context_.model; }
  bool coff() const { return context_.target.format == ObjectFormat::Coff; }

  ErrorValue addSymbol(IrGlobalValue &global, bool defined);
  ErrorValue addComdats();
  ErrorValue lowerVariable(IrGlobalVariable &variable);
  ErrorValue writeConstant(const IrGlobalVariable &variable,
                           const IrConstant *constant, const IrType *type,
                           ObjSection &section, uint64_t offset);
  uint32_t sectionFor(const IrGlobalValue &global, SectionKind kind,
                      uint32_t alignment);
  void decideAddressForms();

  const IrModule &module_;
  ModuleContext context_;
  // The shared section of each kind, NoIndex until first used.
  uint32_t shared_[5] = {NoIndex, NoIndex, NoIndex, NoIndex, NoIndex};
  // The comdat of a global that sits in one.
  std::unordered_map<const IrGlobalValue *, uint32_t> comdatOf_;
  std::unordered_set<std::string> names_;
  uint32_t unnamed_ = 0;
};

ErrorValue ModuleLowering::addSymbol(IrGlobalValue &global, bool defined) {
  Linkage linkage = linkageOf(global);
  if (unsigned(linkage) > unsigned(Linkage::Common))
    return createMessageError("Cannot lower the linkage number " +
                              std::to_string(unsigned(linkage)) + " of " +
                              globalText(global));
  if (linkage == Linkage::Appending)
    return createMessageError("Cannot lower the appending linkage of " +
                              globalText(global));
  if (threadLocalModeOf(global) != ThreadLocalMode::NotThreadLocal)
    return createMessageError("Cannot lower the thread-local variable " +
                              globalText(global));

  ObjSymbol symbol;
  std::string_view name = nameOf(global);
  // A leading \1 asks for the name exactly as it stands.
  if (!name.empty() && name.front() == '\1')
    name.remove_prefix(1);
  symbol.name = std::string(name);
  bool local = isLocalLinkage(linkage);
  if (symbol.name.empty()) {
    // Nothing can refer to an unnamed global from outside.
    symbol.name = "__unnamed_" + std::to_string(++unnamed_);
    local = true;
  }
  if (!names_.insert(symbol.name).second)
    return createMessageError("Cannot lower " + globalText(global) +
                              ": another global value has the symbol name \"" +
                              symbol.name + "\"");

  symbol.type = global.valueKind() == ValueKind::Function ? SymbolType::Function
                                                          : SymbolType::Object;
  symbol.visibility = visibilityOf(global);
  symbol.dllImport = dllStorageOf(global) == DllStorageClass::Import && !defined;
  symbol.dllExport = dllStorageOf(global) == DllStorageClass::Export && defined;
  if (local)
    symbol.binding = SymbolBinding::Local;
  else if (isWeakDefinitionLinkage(linkage) && !(coff() && defined))
    symbol.binding = SymbolBinding::Weak;
  else
    symbol.binding = SymbolBinding::Global;
  symbol.inSymbolTable = linkage != Linkage::Private;
  if (local)
    symbol.visibility = Visibility::Default;

  uint32_t index = uint32_t(model().symbols.size());
  model().symbols.push_back(std::move(symbol));
  context_.symbols.tryEmplace(&global, index);
  return ErrorValue::success();
}

// Explicit comdat groups, plus (on COFF) one group per weak definition.
ErrorValue ModuleLowering::addComdats() {
  std::unordered_map<const Comdat *, uint32_t> groups;
  auto join = [&](IrGlobalValue &global, const Comdat *comdat,
                  bool defined) -> ErrorValue {
    if (!defined)
      return ErrorValue::success();
    if (!comdat) {
      if (!coff() || !isWeakDefinitionLinkage(linkageOf(global)))
        return ErrorValue::success();
      uint32_t group = uint32_t(model().comdats.size());
      ObjComdat weak;
      weak.name = model().symbols[context_.symbolOf(global)].name;
      weak.leaderSymbol = context_.symbolOf(global);
      model().comdats.push_back(std::move(weak));
      comdatOf_[&global] = group;
      return ErrorValue::success();
    }
    ComdatSelection selection = comdat->selection();
    if (!coff()) {
      if (selection == ComdatSelection::NoDeduplicate)
        return ErrorValue::success();
      if (selection != ComdatSelection::Any)
        return createMessageError(
            "Cannot lower the comdat $" + comdat->name() + " of selection \"" +
            std::string(comdatSelectionName(selection)) +
            "\": ELF groups keep any one copy");
    }
    auto [found, added] = groups.emplace(comdat, uint32_t(model().comdats.size()));
    if (added) {
      ObjComdat group;
      group.name = comdat->name();
      group.selection = selection;
      model().comdats.push_back(std::move(group));
    }
    if (nameOf(global) == comdat->name())
      model().comdats[found->second].leaderSymbol = context_.symbolOf(global);
    comdatOf_[&global] = found->second;
    return ErrorValue::success();
  };
  for (IrFunction &function : module_.functions())
    VEXA_TRY(join(function, function.comdat(),
                  !function.isDeclaration() &&
                      linkageOf(function) != Linkage::AvailableExternally));
  for (IrGlobalVariable &variable : module_.globals())
    VEXA_TRY(join(variable, variable.comdat(),
                  variable.hasInitializer() &&
                      linkageOf(variable) != Linkage::AvailableExternally &&
                      linkageOf(variable) != Linkage::Common));
  if (coff())
    for (const ObjComdat &group : model().comdats)
      if (group.leaderSymbol == NoIndex)
        return createMessageError("Cannot lower the comdat $" + group.name +
                                  ": no global value of that name defines it");
  return ErrorValue::success();
}

uint32_t ModuleLowering::sectionFor(const IrGlobalValue &global,
                                    SectionKind kind, uint32_t alignment) {
  auto group = comdatOf_.find(&global);
  uint32_t index;
  if (group == comdatOf_.end()) {
    uint32_t &shared = shared_[unsigned(kind)];
    if (shared == NoIndex) {
      shared = uint32_t(model().sections.size());
      model().sections.push_back({kind, {}, 1, {}, 0, {}, NoIndex});
    }
    index = shared;
  } else {
    index = uint32_t(model().sections.size());
    const ObjSymbol &symbol = model().symbols[context_.symbolOf(global)];
    model().sections.push_back({kind, symbol.name, 1, {}, 0, {}, group->second});
    model().comdats[group->second].sections.push_back(index);
  }
  ObjSection &section = model().sections[index];
  section.alignment = std::max(section.alignment, alignment);
  return index;
}

// Whether the type has a size in memory the back end can lay out: integers,
// pointers, and arrays and structures (with a body) of them.
bool isSizedType(const IrType *type) {
  if (type->isInteger() || type->isPointer())
    return true;
  if (type->isArray())
    return isSizedType(static_cast<const ArrayTy *>(type)->element());
  if (type->isStruct()) {
    if (!(type->kindData() & StructHasBodyBit))
      return false;
    for (uint32_t i = 0; i < type->containedCount(); ++i)
      if (!isSizedType(type->containedType(i)))
        return false;
    return true;
  }
  return false;
}

bool isZeroConstant(const IrConstant *constant) {
  switch (constant->valueKind()) {
  case ValueKind::ConstantInt:
    return static_cast<const IrConstantInt *>(constant)->isZero();
  case ValueKind::ConstantNullPointer:
    return true;
  case ValueKind::ConstantArray:
  case ValueKind::ConstantStruct: {
    auto *aggregate = static_cast<const IrConstantAggregate *>(constant);
    for (uint32_t i = 0; i < aggregate->elementCount(); ++i)
      if (!aggregate->element(i) || !isZeroConstant(aggregate->element(i)))
        return false;
    return true;
  }
  default:
    return false;
  }
}

bool holdsAddresses(const IrConstant *constant) {
  if (constant->isGlobalValue())
    return true;
  if (const IrConstantAggregate *aggregate = asConstantAggregate(constant))
    for (uint32_t i = 0; i < aggregate->elementCount(); ++i)
      if (aggregate->element(i) && holdsAddresses(aggregate->element(i)))
        return true;
  return false;
}

ErrorValue ModuleLowering::writeConstant(const IrGlobalVariable &variable,
                                         const IrConstant *constant,
                                         const IrType *type, ObjSection &section,
                                         uint64_t offset) {
  auto fail = [&](const std::string &why) {
    return createMessageError("Cannot lower the initializer of " +
                              globalText(variable) + ": " + why);
  };
  if (!constant)
    return fail("an element names a global value that no longer exists");
  const DataLayout &layout = context_.target.layout;
  // Pointers of any pointee are the same machine value.
  bool fits = constant->type() == type ||
              (type->isPointer() && constant->type()->isPointer());
  if (!fits)
    return fail("a " + typeText(constant->type()) + " value where " +
                typeText(type) + " is stored");
  switch (constant->valueKind()) {
  case ValueKind::ConstantInt: {
    auto *integer = static_cast<const IrConstantInt *>(constant);
    uint64_t store = layout.typeStoreSize(type);
    for (uint64_t i = 0; i < store; ++i)
      section.bytes[offset + i] = uint8_t(integer->words()[i / 8] >> (8 * (i % 8)));
    return ErrorValue::success();
  }
  case ValueKind::ConstantNullPointer:
    return ErrorValue::success();
  case ValueKind::Function:
  case ValueKind::GlobalVariable: {
    auto *target = static_cast<const IrGlobalValue *>(constant);
    uint32_t symbol = context_.symbolOf(*target);
    if (symbol == NoIndex)
      return fail(globalText(*target) + " is not in this module");
    model().symbols[symbol].referenced = true;
    section.fixups.push_back({offset, FixupKind::Abs64, symbol, 0});
    return ErrorValue::success();
  }
  case ValueKind::ConstantArray: {
    auto *array = static_cast<const IrConstantAggregate *>(constant);
    const IrType *element = static_cast<const ArrayTy *>(type)->element();
    uint64_t stride = layout.typeAllocSize(element);
    for (uint32_t i = 0; i < array->elementCount(); ++i)
      VEXA_TRY(writeConstant(variable, array->element(i), element, section,
                             offset + i * stride));
    return ErrorValue::success();
  }
  case ValueKind::ConstantStruct: {
    auto *structure = static_cast<const IrConstantAggregate *>(constant);
    const RecordLayout &record = layout.structLayout(type);
    for (uint32_t i = 0; i < structure->elementCount(); ++i)
      VEXA_TRY(writeConstant(variable, structure->element(i),
                             type->containedType(i), section,
                             offset + record.elementOffset(i)));
    return ErrorValue::success();
  }
  default:
    return fail("a constant of value kind " +
                std::to_string(unsigned(constant->kind())));
  }
}

ErrorValue ModuleLowering::lowerVariable(IrGlobalVariable &variable) {
  IrType *type = variable.valueType();
  IrConstant *initializer = variable.initializer();
  if (!isSizedType(type))
    return createMessageError("Cannot lower the variable " +
                              globalText(variable) + " of type " +
                              typeText(type));
  const DataLayout &layout = context_.target.layout;
  uint64_t size = layout.typeAllocSize(type);
  uint32_t alignment = 1u << layout.typeAbiAlignment(type);
  uint32_t symbol = context_.symbolOf(variable);
  ObjSymbol &object = model().symbols[symbol];
  object.size = size;

  // Zero-filled data has no bytes of its own, but its initializer must
  // still fit the type.
  auto checkZero = [&]() {
    ObjSection scratch{SectionKind::Data, {}, 1, std::vector<uint8_t>(size), 0,
                       {}, NoIndex};
    return writeConstant(variable, initializer, type, scratch, 0);
  };
  bool zero = isZeroConstant(initializer);
  if (linkageOf(variable) == Linkage::Common) {
    if (!zero)
      return createMessageError("Cannot lower the common variable " +
                                globalText(variable) +
                                ": its initializer is not zero");
    object.isCommon = true;
    object.commonAlignment = alignment;
    return checkZero();
  }

  SectionKind kind;
  if (variable.isConstant())
    kind = holdsAddresses(initializer) ? SectionKind::ReadOnlyRelocated
                                       : SectionKind::ReadOnly;
  else
    kind = zero ? SectionKind::ZeroFill : SectionKind::Data;
  uint32_t index = sectionFor(variable, kind, alignment);
  ObjSection &section = model().sections[index];
  uint64_t offset = (section.size() + alignment - 1) & ~uint64_t(alignment - 1);
  object.section = index;
  object.value = offset;
  if (kind == SectionKind::ZeroFill) {
    section.zeroFillSize = offset + size;
    return checkZero();
  }
  section.bytes.resize(offset + size, 0);
  return writeConstant(variable, initializer, type, section, offset);
}

void ModuleLowering::decideAddressForms() {
  context_.addressForms.resize(model().symbols.size());
  for (size_t i = 0; i < model().symbols.size(); ++i) {
    const ObjSymbol &symbol = model().symbols[i];
    bool defined = symbol.section != NoIndex;
    AddressForm form;
    if (coff()) {
      // Everything defined here is near; anything else may be anywhere,
      // and COFF code reaches it through an absolute address.
      if (defined)
        form = AddressForm::PcRelative;
      else if (symbol.dllImport)
        form = AddressForm::Import;
      else
        form = AddressForm::Absolute;
    } else {
      // A weak or common definition may be replaced by another one, which
      // may be anywhere.
      if (symbol.binding == SymbolBinding::Local ||
          (defined && symbol.binding == SymbolBinding::Global))
        form = AddressForm::PcRelative;
      else
        form = AddressForm::Got;
    }
    context_.addressForms[i] = form;
  }
}

ErrorValue ModuleLowering::run() {
  if (!module_.inlineAsm().empty())
    return createMessageError("Cannot lower module-level inline assembly");

  // Symbols first: code and data may refer to any global of the module.
  size_t globals = module_.functions().size() + module_.globals().size();
  model().symbols.reserve(globals);
  names_.reserve(globals);
  for (IrFunction &function : module_.functions()) {
    if (linkageOf(function) == Linkage::Common)
      return createMessageError("Cannot lower the common linkage of function " +
                                globalText(function));
    bool defined = !function.isDeclaration() &&
                   linkageOf(function) != Linkage::AvailableExternally;
    VEXA_TRY(addSymbol(function, defined));
  }
  for (IrGlobalVariable &variable : module_.globals()) {
    bool defined = variable.hasInitializer() &&
                   linkageOf(variable) != Linkage::AvailableExternally;
    VEXA_TRY(addSymbol(variable, defined));
  }
  VEXA_TRY(addComdats());

  // Data, so that the section of every defined variable is known before
  // the code decides how to reach it.
  for (IrGlobalVariable &variable : module_.globals()) {
    if (!variable.hasInitializer() ||
        linkageOf(variable) == Linkage::AvailableExternally)
      continue;
    VEXA_TRY(lowerVariable(variable));
  }
  // Functions are placed before their bodies are lowered, for the same
  // reason.
  std::vector<std::pair<IrFunction *, uint32_t>> bodies;
  for (IrFunction &function : module_.functions()) {
    if (function.isDeclaration() ||
        linkageOf(function) == Linkage::AvailableExternally)
      continue;
    uint32_t symbol = context_.symbolOf(function);
    uint32_t section = sectionFor(function, SectionKind::Text, 16);
    model().symbols[symbol].section = section;
    bodies.emplace_back(&function, section);
  }
  decideAddressForms();

  // Room for the code up front, so that the text does not move while it
  // grows: about 40 bytes per instruction and 8 per parameter spilled.
  std::vector<size_t> estimate(model().sections.size(), 0);
  for (auto [function, section] : bodies) {
    size_t instructions = 0;
    for (IrBlock &block : function->blocks())
      instructions += block.instructions().size();
    estimate[section] += 64 + 40 * instructions + 8 * function->argumentCount();
  }
  for (size_t i = 0; i < estimate.size(); ++i)
    if (estimate[i])
      model().sections[i].bytes.reserve(model().sections[i].bytes.size() +
                                        estimate[i]);

  for (auto [function, section] : bodies) {
    ObjSection &text = model().sections[section];
    // Functions start on 16 bytes; the gaps hold int3.
    text.bytes.resize((text.bytes.size() + 15) & ~size_t(15), 0xCC);
    uint32_t symbol = context_.symbolOf(*function);
    model().symbols[symbol].value = text.bytes.size();
    VEXA_TRY(lowerFunction(context_, *function, section, symbol));
    model().symbols[symbol].size =
        model().sections[section].bytes.size() - model().symbols[symbol].value;
  }
  return ErrorValue::success();
}

} // namespace

ErrorValue lowerModule(const IrModule &module, const TargetFacts &target,
                       ObjectModel &model) {
  return ModuleLowering(module, target, model).run();
}

} // namespace vexa::codegen
