/*
 * Turns modules, functions, instructions and single operands into text on an output stream. Each
 * entry function at the end builds a Writer, which holds the stream, the numbers of unnamed values
 * and the attribute sets met so far, so numbering starts afresh with every call. Writing goes from
 * module to function to block to instruction, and operand() prints the values met on the way.
 * Local numbers exist just for the function entered last, so enterFunction() has to run before
 * local values are written. Attribute groups get their numbers while functions are written, which
 * is why module() lists them afterwards.
 */
#include "ir/AsmWriter.h"

#include "ir/Attributes.h"
#include "ir/Block.h"
#include "ir/Constants.h"
#include "ir/ContextStateInternal.h"
#include "ir/Function.h"
#include "ir/Instruction.h"
#include "ir/Linkage.h"
#include "ir/Module.h"
#include "ir/Type.h"
#include "ir/ValueName.h"
#include "ir/TextEscapesInternal.h"
#include "support/OutputStream.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vexa {

namespace {

using detail::isPlainNameByte;
using detail::writeEscaped;

// The function a local value (argument, block, instruction) belongs to.
const IrFunction *owningFunction(const IrValue &value) {
  // The kind test decides which cast is valid. Global values and constants match none of the three
  // and yield null, which enterFunction() takes as "no local numbers".
  if (value.isArgument())
    return static_cast<const IrArgument &>(value).parent();
  if (value.isBlock())
    return static_cast<const IrBlock &>(value).parent();
  if (value.isInstruction())
    return static_cast<const IrInstruction &>(value).function();
  return nullptr;
}

// Null when the value is not attached: a block outside a function, or a function outside a module.
// The Writer accepts a null module and then has no global numbers.
const IrModule *owningModule(const IrValue &value) {
  if (value.isGlobalValue())
    return static_cast<const IrGlobalValue &>(value).parent();
  const IrFunction *function = owningFunction(value);
  return function ? function->parent() : nullptr;
}

// Numbers of unnamed values: module-wide for global values, per function for
// arguments, blocks and instructions. The numbers of one function are a
// table sorted by address, searched by halving: built once per function in
// storage kept from one function to the next, it costs no allocation per
// function once the largest one has been seen.
class SlotNumbers {
public:
  // Variables are numbered before functions in one shared sequence: with two unnamed variables and
  // one unnamed function, the variables become @0 and @1 and the function @2. The numbers are
  // fixed here, so a global value added later has none.
  explicit SlotNumbers(const IrModule *module) {
    if (!module)
      return;
    for (const IrGlobalVariable &variable : module->globals())
      if (!variable.hasName())
        globals_.emplace(&variable, uint32_t(globals_.size()));
    for (const IrFunction &function : module->functions())
      if (!function.hasName())
        globals_.emplace(&function, uint32_t(globals_.size()));
  }

  // Numbers follow program order: unnamed arguments first, then each unnamed block just before its
  // own instructions. With two unnamed arguments and an unnamed entry block, the arguments are 0
  // and 1, the block takes 2 and the first unnamed result is 3.
  void enterFunction(const IrFunction *function) {
    // The table is kept while the same function is asked for again, so changes made to the
    // function after the first call are not picked up by this object.
    if (function == function_)
      return;
    function_ = function;
    // clear() keeps the vector's capacity, which is what lets the storage serve the next function.
    // For a null function or a declaration the table stays empty and each localSlot() lookup gives
    // -1.
    locals_.clear();
    if (!function || function->isDeclaration())
      return;
    uint32_t next = 0;
    for (IrArgument &argument :
         const_cast<IrFunction *>(function)->arguments())
      if (!argument.hasName())
        locals_.push_back({&argument, next++});
    for (const IrBlock &block : function->blocks()) {
      if (!block.hasName())
        locals_.push_back({&block, next++});
      // Void instructions produce no value and take no number. instruction() makes the same test
      // before it writes a result, and the two must agree or results would show as "<badref>".
      for (const IrInstruction &instruction : block.instructions())
        if (!instruction.hasName() && !instruction.type()->isVoid())
          locals_.push_back({&instruction, next++});
    }
    // Sorting comes after numbering, so it moves the entries but leaves their numbers alone.
    // std::less gives a total order even for pointers into unrelated objects, which a plain < does
    // not promise. localSlot() must search with the same order.
    std::sort(locals_.begin(), locals_.end(), [](const Slot &a, const Slot &b) {
      return std::less<const IrValue *>()(a.value, b.value);
    });
  }

  // -1 when the value has no number here.
  int64_t globalSlot(const IrValue *value) const {
    auto found = globals_.find(value);
    return found == globals_.end() ? -1 : int64_t(found->second);
  }
  int64_t localSlot(const IrValue *value) const {
    auto found = std::lower_bound(
        locals_.begin(), locals_.end(), value, [](const Slot &slot, const IrValue *key) {
          return std::less<const IrValue *>()(slot.value, key);
        });
    // lower_bound stops at the first address not below the key, which may belong to another value,
    // so both the end and the address itself have to be checked.
    return found == locals_.end() || found->value != value ? -1 : int64_t(found->number);
  }

private:
  struct Slot {
    const IrValue *value;
    uint32_t number;
  };

  // Holds unnamed global values only; named ones are written by name and are never looked up here.
  std::unordered_map<const IrValue *, uint32_t> globals_;
  std::vector<Slot> locals_;
  // The function that locals_ describes, or null before the first one is entered.
  const IrFunction *function_ = nullptr;
};

// Attribute sets written as "#N" and listed at the end of a module, numbered
// in the order they are first met.
class AttributeGroups {
public:
  // The search is linear, and a set met again gets the number it had. A set's number is its index
  // in sets_, so entries must not be removed or reordered once a number has been written.
  uint32_t numberOf(AttrSet set) {
    for (size_t i = 0; i < sets_.size(); ++i)
      if (sets_[i] == set)
        return uint32_t(i);
    sets_.push_back(set);
    return uint32_t(sets_.size() - 1);
  }
  const std::vector<AttrSet> &sets() const { return sets_; }

private:
  std::vector<AttrSet> sets_;
};

// Named structure types a module refers to, in the order first met.
class StructFinder {
public:
  // The type is marked as seen before its parts are visited, so a structure that reaches itself
  // through a pointer does not recurse forever. An outer structure is recorded before the named
  // structures inside it.
  void visit(const IrType *type) {
    if (!type || !seen_.insert(type).second)
      return;
    if (type->isStruct() && static_cast<const StructTy *>(type)->hasName())
      named_.push_back(static_cast<const StructTy *>(type));
    for (uint32_t i = 0; i < type->containedCount(); ++i)
      visit(type->containedType(i));
  }
  // Collects types from global variables and their initializers, from function types, and from
  // instructions, their operands and the function types of calls. The order of this walk is the
  // order of the type definitions in the output.
  void visitModule(const IrModule &module) {
    for (const IrGlobalVariable &variable : module.globals()) {
      visit(variable.valueType());
      if (variable.hasInitializer())
        visit(variable.initializer()->type());
    }
    for (const IrFunction &function : module.functions()) {
      visit(function.type());
      for (const IrBlock &block : function.blocks())
        for (const IrInstruction &instruction : block.instructions()) {
          visit(instruction.type());
          if (const CallInstr *call = asCall(&instruction))
            visit(call->functionType());
          // Operand slots may have been emptied, so each is tested before its type is read.
          for (const UseLink &use : instruction.operands())
            if (use.get())
              visit(use.get()->type());
        }
    }
  }
  const std::vector<const StructTy *> &named() const { return named_; }

private:
  std::unordered_set<const IrType *> seen_;
  std::vector<const StructTy *> named_;
};

// The lookup runs from tag to text, so it goes through the whole table. A tag without an entry
// gives an empty name.
std::string_view bundleTagName(IrContext &context, BundleTag tag) {
  std::string_view result;
  context.state().bundleTags.forEach([&](const auto *entry) {
    if (entry->value == tag)
      result = entry->text();
  });
  return result;
}

// Handles constants without elements. Aggregates must be caught earlier, as operand() does,
// because here they would end up in the default case.
void writeConstant(OutputStream &os, const IrValue &value) {
  switch (value.valueKind()) {
  case ValueKind::ConstantInt: {
    auto &constant = static_cast<const IrConstantInt &>(value);
    // One-bit integers are written as words. Widths up to 64 bits are written as signed decimals,
    // so an 8-bit constant with all bits set shows as -1.
    if (constant.width() == 1) {
      os << (constant.isZero() ? "false" : "true");
    } else if (constant.width() <= 64) {
      os << static_cast<long long>(constant.signExtendedValue());
    } else {
      os << "0x";
      // Words are stored with the lowest first, so the loop counts down to write the highest
      // first. The test uses i before the decrement and the body uses it after: for two words, i
      // is 1 and then 0.
      for (uint32_t i = constant.wordCount(); i-- > 0;)
        os.writeHex(constant.words()[i], HexStyle::Upper, 16);
    }
    return;
  }
  case ValueKind::Undef:
    os << "undef";
    return;
  case ValueKind::Poison:
    os << "poison";
    return;
  case ValueKind::AggregateZero:
    os << "zeroinitializer";
    return;
  case ValueKind::ConstantNullPointer:
    os << "null";
    return;
  case ValueKind::ConstantTokenNone:
    os << "none";
    return;
  default:
    os << "<constant>";
    return;
  }
}

// Each word brings its own leading blank, so the text can follow the opcode directly and no flags
// means no text. NoNaNs with NoSignedZeros gives " nnan nsz"; the table fixes the order.
void writeFastMathFlags(OutputStream &os, FastMathFlags flags) {
  if (flags.all()) {
    os << " fast";
    return;
  }
  static constexpr std::pair<uint8_t, std::string_view> Names[] = {
      {FastMathFlags::AllowReassoc, "reassoc"},
      {FastMathFlags::NoNaNs, "nnan"},
      {FastMathFlags::NoInfs, "ninf"},
      {FastMathFlags::NoSignedZeros, "nsz"},
      {FastMathFlags::AllowReciprocal, "arcp"},
      {FastMathFlags::AllowContract, "contract"},
      {FastMathFlags::ApproxFunc, "afn"},
  };
  for (const auto &[bit, name] : Names)
    if (flags.bits & bit)
      os << ' ' << name;
}

// Texts of the non-string attributes of a set, separated by blanks.
std::string nonStringAttributeText(AttrSet set) {
  std::string text;
  for (const AttrEntry *attribute : set) {
    if (attribute->isString())
      continue;
    if (!text.empty())
      text += ' ';
    // The false asks for the form used outside groups, such as "align 8" rather than "align=8".
    // Passing writeType makes types inside attributes go through the same function as other types.
    text += attributeText(attribute, false, &writeType);
  }
  return text;
}

void writeComdatReference(OutputStream &os, const IrGlobalValue &global,
                          const Comdat *comdat);

// State for one piece of output. Slot numbers and attribute groups are shared by everything
// written through the same object, so one Writer has to serve a whole module for its "#N"
// references to match the final list.
class Writer {
public:
  // The module may be null, for values that belong to none; unnamed global values then show as
  // "<badref>". The stream is held by reference and must outlive the Writer.
  Writer(OutputStream &os, const IrModule *module)
      : os_(os), module_(module), slots_(module) {}

  void module(const IrModule &module);
  void function(const IrFunction &function);
  void instruction(const IrInstruction &instruction);
  void operand(const IrValue *value, bool withType);
  void enterFunction(const IrFunction *function) {
    slots_.enterFunction(function);
  }

private:
  void globalVariable(const IrGlobalVariable &variable);
  void block(const IrBlock &block);
  void aggregateElements(const IrConstantAggregate &aggregate);
  void call(const CallInstr &call);
  // Asking for the number also registers the set, so the order in which functions and calls are
  // written decides the numbering. An empty set writes nothing and takes no number.
  void attributeGroupReference(AttrSet set) {
    if (!set.empty())
      os_ << " #" << groups_.numberOf(set);
  }

  OutputStream &os_;
  const IrModule *module_;
  SlotNumbers slots_;
  AttributeGroups groups_;
};

// The order of the tests matters. Global values come first, so one that also counts as a constant
// is still written by name. Aggregates come before the other constants because their elements need
// this Writer's numbers. What remains is local to a function.
void Writer::operand(const IrValue *value, bool withType) {
  if (!value) {
    os_ << "<null operand!>";
    return;
  }
  if (withType) {
    writeType(os_, value->type());
    os_ << ' ';
  }
  if (value->isGlobalValue()) {
    if (value->hasName()) {
      writeName(os_, '@', nameOf(*value));
      return;
    }
    int64_t slot = slots_.globalSlot(value);
    // A global value of another module, or one added after the Writer was built, has no number
    // here.
    if (slot < 0)
      os_ << "<badref>";
    else
      os_ << '@' << uint64_t(slot);
    return;
  }
  if (const IrConstantAggregate *aggregate = asConstantAggregate(value)) {
    aggregateElements(*aggregate);
    return;
  }
  if (value->isConstant()) {
    writeConstant(os_, *value);
    return;
  }
  if (value->hasName()) {
    writeName(os_, '%', nameOf(*value));
    return;
  }
  // Depends on the function entered last: a value of another function, or one created since the
  // table was built, gives -1.
  int64_t slot = slots_.localSlot(value);
  if (slot < 0)
    os_ << "<badref>";
  else
    os_ << '%' << uint64_t(slot);
}

// Arrays as "[T a, T b]", structures as "{ T a, T b }" ("<{ ... }>" when
// packed); elements may be global values, so they go through operand(). A
// structure without fields is "{}" and an empty array "[]". An element
// emptied by the destruction of the global it named shows as a null
// operand, like any other emptied slot.
void Writer::aggregateElements(const IrConstantAggregate &aggregate) {
  // Tracked outside the branch because the closing bracket needs it too. It stays false for
  // arrays.
  bool packed = false;
  if (aggregate.isArray()) {
    os_ << '[';
  } else {
    // The cast relies on an aggregate that is not an array having a structure type.
    packed = static_cast<const StructTy *>(aggregate.type())->isPacked();
    os_ << (packed ? "<{" : "{");
  }
  uint32_t count = aggregate.elementCount();
  for (uint32_t i = 0; i < count; ++i) {
    // The first structure element is preceded by a blank and the first array element by nothing,
    // which gives "{ i32 1, i32 2 }" but "[i32 1, i32 2]".
    os_ << (i == 0 ? (aggregate.isArray() ? "" : " ") : ", ");
    operand(aggregate.element(i), true);
  }
  if (aggregate.isArray())
    os_ << ']';
  else
    os_ << (count == 0 ? "" : " ") << (packed ? "}>" : "}");
}

// Writes the sections in a fixed order, each set off by a blank line when it has content. The
// Writer must have been built for this same module, since the global numbers come from its
// constructor.
void Writer::module(const IrModule &module) {
  const std::string &identifier = module.identifier();
  // The identifier goes into a one-line comment. A line break in it would put the rest on a line
  // of its own as if it were IR, so such an identifier is left out altogether.
  if (!identifier.empty() && identifier.find('\n') == std::string::npos)
    os_ << "; ModuleID = '" << identifier << "'\n";
  if (!module.sourceFileName().empty()) {
    os_ << "source_filename = \"";
    writeEscaped(os_, module.sourceFileName());
    os_ << "\"\n";
  }
  const std::string &layout = module.dataLayout().stringRepresentation();
  if (!layout.empty())
    os_ << "target datalayout = \"" << layout << "\"\n";
  if (!module.targetTriple().empty())
    os_ << "target triple = \"" << module.targetTriple() << "\"\n";

  if (!module.inlineAsm().empty()) {
    os_ << '\n';
    std::string_view rest = module.inlineAsm();
    // Each source line becomes its own directive. "a\nb\n" gives two, for a and b: after the last
    // line break the rest is empty and the loop ends, so no empty third one follows. An empty line
    // in the middle is kept.
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      os_ << "module asm \"";
      writeEscaped(os_, line);
      os_ << "\"\n";
      rest = end == std::string_view::npos ? std::string_view()
                                           : rest.substr(end + 1);
    }
  }

  // Finding the named structures takes a walk over every instruction; a
  // context that has none (the usual case) needs no walk.
  StructFinder structs;
  if (module.context().state().structNames.size() != 0)
    structs.visitModule(module);
  if (!structs.named().empty()) {
    os_ << '\n';
    for (const StructTy *type : structs.named()) {
      writeType(os_, type);
      os_ << " = type ";
      // A named structure with no contained types is written as opaque.
      if (type->containedCount() == 0) {
        os_ << "opaque";
      } else {
        // The body without the name: a literal structure of the same
        // elements.
        os_ << (type->isPacked() ? "<{ " : "{ ");
        for (uint32_t i = 0; i < type->containedCount(); ++i) {
          if (i)
            os_ << ", ";
          writeType(os_, type->containedType(i));
        }
        os_ << (type->isPacked() ? " }>" : " }");
      }
      os_ << '\n';
    }
  }

  if (!module.comdats().empty()) {
    os_ << '\n';
    for (const std::unique_ptr<Comdat> &comdat : module.comdats()) {
      writeName(os_, '$', comdat->name());
      os_ << " = comdat " << comdatSelectionName(comdat->selection()) << '\n';
    }
  }

  if (!module.globals().empty()) {
    os_ << '\n';
    for (const IrGlobalVariable &variable : module.globals())
      globalVariable(variable);
  }

  for (const IrFunction &function : module.functions()) {
    os_ << '\n';
    // The loop variable hides the member function of the same name, hence this->.
    this->function(function);
  }

  // Has to follow the functions: writing them and their calls is what fills groups_.
  if (!groups_.sets().empty()) {
    os_ << '\n';
    for (size_t i = 0; i < groups_.sets().size(); ++i)
      os_ << "attributes #" << uint64_t(i) << " = { "
          << groups_.sets()[i].text(true) << " }\n";
  }

  // Metadata nodes have no text form of their own here; each operand shows
  // as a placeholder so the count is visible.
  if (!module.namedMetadata().empty()) {
    os_ << '\n';
    for (const std::unique_ptr<NamedMetadata> &metadata : module.namedMetadata()) {
      writeName(os_, '!', metadata->name());
      os_ << " = !{";
      for (size_t i = 0; i < metadata->operands().size(); ++i)
        os_ << (i ? ", " : "") << "<metadata>";
      os_ << "}\n";
    }
  }
}

// " comdat" when the group has the value's own name, else " comdat($name)".
void writeComdatReference(OutputStream &os, const IrGlobalValue &global,
                          const Comdat *comdat) {
  if (!comdat)
    return;
  os << "comdat";
  if (comdat->name() != nameOf(global)) {
    os << '(';
    writeName(os, '$', comdat->name());
    os << ')';
  }
}

// Words that match a default are left out, so a plain declaration comes out as "@x = external
// global i32", and a definition of the same variable drops "external" and ends with its
// initializer.
void Writer::globalVariable(const IrGlobalVariable &variable) {
  operand(&variable, false);
  os_ << " = ";
  Linkage linkage = linkageOf(variable);
  // External linkage is spelled out for declarations only, where it marks the absence of an
  // initializer. Any other linkage is written for declarations and definitions alike.
  if (variable.isDeclaration() && linkage == Linkage::External)
    os_ << "external ";
  else if (linkage != Linkage::External)
    os_ << linkageName(linkage) << ' ';
  // Left out when other properties of the variable already imply it.
  if (isDsoLocal(variable) && !isDsoLocalImplied(variable))
    os_ << "dso_local ";
  if (std::string_view name = visibilityName(visibilityOf(variable));
      !name.empty())
    os_ << name << ' ';
  if (std::string_view name = dllStorageName(dllStorageOf(variable));
      !name.empty())
    os_ << name << ' ';
  if (std::string_view name = threadLocalModeName(threadLocalModeOf(variable));
      !name.empty())
    os_ << name << ' ';
  if (unnamedAddrOf(variable) == UnnamedAddr::Global)
    os_ << "unnamed_addr ";
  else if (unnamedAddrOf(variable) == UnnamedAddr::Local)
    os_ << "local_unnamed_addr ";
  if (variable.addressSpace() != 0)
    os_ << "addrspace(" << variable.addressSpace() << ") ";
  if (variable.isExternallyInitialized())
    os_ << "externally_initialized ";
  os_ << (variable.isConstant() ? "constant " : "global ");
  writeType(os_, variable.valueType());
  if (variable.hasInitializer()) {
    os_ << ' ';
    // Written without a type, since the value type has just been written in front of it.
    operand(variable.initializer(), false);
  }
  if (variable.comdat()) {
    os_ << ", ";
    writeComdatReference(os_, variable, variable.comdat());
  }
  os_ << '\n';
}

void Writer::function(const IrFunction &function) {
  // Must come before the arguments and blocks are written, as both are looked up in the local
  // table.
  enterFunction(&function);
  AttributeList attributes = function.attributes();
  AttrSet functionAttributes = attributes.functionAttributes();
  // String attributes are left out of this comment line; they still appear in the attribute group
  // at the end of the module.
  if (std::string text = nonStringAttributeText(functionAttributes);
      !text.empty())
    os_ << "; Function Attrs: " << text << '\n';

  bool declaration = function.isDeclaration();
  os_ << (declaration ? "declare " : "define ");
  Linkage linkage = linkageOf(function);
  if (linkage != Linkage::External)
    os_ << linkageName(linkage) << ' ';
  if (isDsoLocal(function) && !isDsoLocalImplied(function))
    os_ << "dso_local ";
  if (std::string_view name = visibilityName(visibilityOf(function));
      !name.empty())
    os_ << name << ' ';
  if (std::string_view name = dllStorageName(dllStorageOf(function));
      !name.empty())
    os_ << name << ' ';
  if (AttrSet returns = attributes.returnAttributes(); !returns.empty())
    os_ << returns.text() << ' ';
  writeType(os_, function.returnType());
  os_ << ' ';
  operand(&function, false);

  os_ << '(';
  FnTy *type = function.functionType();
  for (uint32_t i = 0; i < type->parameterCount(); ++i) {
    if (i)
      os_ << ", ";
    writeType(os_, type->parameter(i));
    if (AttrSet set = attributes.argumentAttributes(i); !set.empty())
      os_ << ' ' << set.text();
    // Declarations show parameter types alone. Their arguments get no numbers in enterFunction(),
    // so an unnamed one would come out as "<badref>".
    if (!declaration) {
      os_ << ' ';
      operand(const_cast<IrFunction &>(function).argument(i), false);
    }
  }
  if (type->isVarArg())
    os_ << (type->parameterCount() ? ", ..." : "...");
  os_ << ')';

  if (unnamedAddrOf(function) == UnnamedAddr::Global)
    os_ << " unnamed_addr";
  else if (unnamedAddrOf(function) == UnnamedAddr::Local)
    os_ << " local_unnamed_addr";
  const IrModule *module = function.parent();
  // The address space is also written when it is 0 but the reader could not assume that: when the
  // module's program address space differs from 0, or when there is no module to tell. A function
  // in space 0 of a module whose program space is 1 gets " addrspace(0)".
  if (function.addressSpace() != 0 || !module ||
      module->dataLayout().programAddressSpace() != 0)
    os_ << " addrspace(" << function.addressSpace() << ')';
  attributeGroupReference(functionAttributes);
  if (function.comdat()) {
    os_ << ' ';
    writeComdatReference(os_, function, function.comdat());
  }

  if (declaration) {
    os_ << '\n';
    return;
  }
  // No line end here, because block() starts by writing one.
  os_ << " {";
  for (const IrBlock &block : function.blocks())
    this->block(block);
  os_ << "}\n";
}

// An unnamed entry block gets no label, although it does use up a number. For any labelled block
// after the first, the leading line end makes a blank line; for a named entry block it ends the
// line with the opening brace.
void Writer::block(const IrBlock &block) {
  bool entry = block.isEntryBlock();
  if (block.hasName() || !entry) {
    os_ << '\n';
    // The label's length decides the padding of the predecessor comment.
    uint64_t labelStart = os_.tell();
    if (block.hasName()) {
      writeName(os_, 0, nameOf(block));
      os_ << ':';
    } else {
      int64_t slot = slots_.localSlot(&block);
      if (slot < 0)
        os_ << "<badref>:";
      else
        os_ << uint64_t(slot) << ':';
    }
    if (!entry) {
      // The predecessor comment starts after 50 columns: the label "7:" takes 2, so 48 blanks
      // follow. A label of 50 columns or more is followed by a single blank.
      uint64_t column = os_.tell() - labelStart;
      os_.indent(column < 50 ? unsigned(50 - column) : 1u);
      os_ << ';';
      std::vector<IrBlock *> predecessors = block.predecessors();
      if (predecessors.empty()) {
        os_ << " No predecessors!";
      } else {
        os_ << " preds = ";
        for (size_t i = 0; i < predecessors.size(); ++i) {
          if (i)
            os_ << ", ";
          operand(predecessors[i], false);
        }
      }
    }
  }
  os_ << '\n';
  for (const IrInstruction &instruction : block.instructions()) {
    this->instruction(instruction);
    os_ << '\n';
  }
}

// Writes no line end, so that writeInstruction() can return a bare line; block() adds it. The
// function holding the instruction must have been entered, or an unnamed result shows as
// "<badref>".
void Writer::instruction(const IrInstruction &instruction) {
  os_ << "  ";
  if (instruction.hasName()) {
    writeName(os_, '%', nameOf(instruction));
    os_ << " = ";
  } else if (!instruction.type()->isVoid()) {
    int64_t slot = slots_.localSlot(&instruction);
    if (slot < 0)
      os_ << "<badref> = ";
    else
      os_ << '%' << uint64_t(slot) << " = ";
  }
  // The tail-call word goes in front of the opcode, so it is written here and not in call(), which
  // takes over after the opcode and the fast-math flags.
  if (const CallInstr *call = asCall(&instruction)) {
    switch (call->tailCallKind()) {
    case TailCallKind::Tail:
      os_ << "tail ";
      break;
    case TailCallKind::MustTail:
      os_ << "musttail ";
      break;
    case TailCallKind::NoTail:
      os_ << "notail ";
      break;
    case TailCallKind::None:
      break;
    }
  }
  os_ << instruction.opcodeName();
  if (isFloatingPointOperation(instruction))
    writeFastMathFlags(os_, instruction.fastMathFlags());

  if (const CallInstr *call = asCall(&instruction)) {
    this->call(*call);
    return;
  }
  if (asReturn(&instruction)) {
    // An operand slot that was emptied still shows, as a null operand.
    if (instruction.operandCount() == 0) {
      os_ << " void";
    } else {
      os_ << ' ';
      operand(instruction.operand(0), true);
    }
    return;
  }
  // Other instructions are never built here; their operands with types are
  // enough to tell them apart.
  for (uint32_t i = 0; i < instruction.operandCount(); ++i) {
    os_ << (i ? ", " : " ");
    operand(instruction.operand(i), true);
  }
}

void Writer::call(const CallInstr &call) {
  AttributeList attributes = call.attributes();
  os_ << ' ';
  if (AttrSet returns = attributes.returnAttributes(); !returns.empty())
    os_ << returns.text() << ' ';
  FnTy *type = call.functionType();
  // A variadic call writes its whole function type, because the arguments alone do not show where
  // the fixed parameters end. Other calls need just the return type.
  if (type->isVarArg())
    writeType(os_, type);
  else
    writeType(os_, type->returnType());
  os_ << ' ';
  operand(call.callee(), false);
  os_ << '(';
  for (uint32_t i = 0; i < call.argumentCount(); ++i) {
    if (i)
      os_ << ", ";
    IrValue *argument = call.argument(i);
    // For an emptied slot the placeholder stands in for both type and value, so the value is
    // skipped below. Calling operand() as well would write the placeholder twice.
    if (argument)
      writeType(os_, argument->type());
    else
      os_ << "<null operand!>";
    if (AttrSet set = attributes.argumentAttributes(i); !set.empty())
      os_ << ' ' << set.text();
    if (argument) {
      os_ << ' ';
      operand(argument, false);
    }
  }
  os_ << ')';
  attributeGroupReference(attributes.functionAttributes());

  uint32_t bundles = call.bundleCount();
  if (bundles == 0)
    return;
  os_ << " [ ";
  for (uint32_t b = 0; b < bundles; ++b) {
    // begin and end are indexes into the call's own operand list, with end excluded: begin 2 and
    // end 4 write operands 2 and 3. An empty range gives "tag"() with nothing between the
    // parentheses.
    BundleDescriptor bundle = call.bundle(b);
    if (b)
      os_ << ", ";
    os_ << '"';
    writeEscaped(os_, bundleTagName(call.context(), bundle.tag));
    os_ << "\"(";
    for (uint32_t i = bundle.begin; i < bundle.end; ++i) {
      if (i != bundle.begin)
        os_ << ", ";
      operand(call.operand(i), true);
    }
    os_ << ')';
  }
  os_ << " ]";
}

} // namespace

void writeName(OutputStream &os, char prefix, std::string_view name) {
  if (prefix)
    os << prefix;
  // A leading digit forces quotes because a bare %7 means the unnamed value number 7; a value
  // named 7 is written %"7". An empty name is quoted too, so that something is left to read.
  bool plain = !name.empty() && !(name.front() >= '0' && name.front() <= '9') &&
               std::all_of(name.begin(), name.end(), isPlainNameByte);
  if (plain) {
    os << name;
    return;
  }
  os << '"';
  writeEscaped(os, name);
  os << '"';
}

// The type must not be null. Integer widths without a literal here leave the switch and take the
// general path with all other kinds.
void writeType(OutputStream &os, const IrType *type) {
  // Most operands have one of the preset integer types: their texts are
  // written as literals.
  if (type->kind() == TypeKind::Integer) {
    switch (type->integerWidth()) {
    case 1:
      os << "i1";
      return;
    case 8:
      os << "i8";
      return;
    case 16:
      os << "i16";
      return;
    case 32:
      os << "i32";
      return;
    case 64:
      os << "i64";
      return;
    default:
      break;
    }
  }
  writeAttributeTypeText(os, type);
}

void writeModule(OutputStream &os, const IrModule &module) {
  Writer(os, &module).module(module);
}

void writeFunction(OutputStream &os, const IrFunction &function) {
  Writer(os, function.parent()).function(function);
}

// Numbers the whole function to write one line, so a caller that writes many instructions this way
// repeats that work each time.
void writeInstruction(OutputStream &os, const IrInstruction &instruction) {
  Writer writer(os, instruction.module());
  writer.enterFunction(instruction.function());
  writer.instruction(instruction);
}

// A null value is allowed: no module or function is looked up and operand() writes its
// placeholder.
void writeOperand(OutputStream &os, const IrValue *value, bool withType) {
  Writer writer(os, value ? owningModule(*value) : nullptr);
  if (value)
    writer.enterFunction(owningFunction(*value));
  writer.operand(value, withType);
}

void writeValue(OutputStream &os, const IrValue &value) {
  if (value.isInstruction())
    writeInstruction(os, static_cast<const IrInstruction &>(value));
  else
    writeOperand(os, &value, true);
}

// The writer makes many small writes; through a buffer they reach the
// string a few kilobytes at a time.
constexpr size_t textBufferSize = 4096;

std::string moduleText(const IrModule &module) {
  std::string text;
  {
    // The inner scope ends the stream before text is returned, so the stream is done with its
    // buffer and with the string by then.
    StringOutputStream os(text);
    os.setBufferSize(textBufferSize);
    writeModule(os, module);
  }
  return text;
}

std::string functionText(const IrFunction &function) {
  std::string text;
  {
    StringOutputStream os(text);
    os.setBufferSize(textBufferSize);
    writeFunction(os, function);
  }
  return text;
}

} // namespace vexa
