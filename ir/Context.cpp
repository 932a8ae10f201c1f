#include "ir/Context.h"

#include "ir/ContextStateInternal.h"
#include "ir/Module.h"
#include "ir/Options.h"
#include "ir/Value.h"

#include <cstring>

namespace vexa {

LazyGlobal<IrContext> GlobalIrContext;

namespace {

// Registered at creation in this order, so each gets its index as number.
constexpr std::string_view FixedMetadataKindNames[] = {
    "dbg",
    "tbaa",
    "prof",
    "fpmath",
    "range",
    "tbaa.struct",
    "invariant.load",
    "alias.scope",
    "noalias",
    "nontemporal",
    "vexa.mem.parallel_loop_access",
    "nonnull",
    "dereferenceable",
    "dereferenceable_or_null",
    "make.implicit",
    "unpredictable",
    "invariant.group",
    "align",
    "vexa.loop",
    "type",
    "section_prefix",
    "absolute_symbol",
    "associated",
    "callees",
    "irr_loop",
    "vexa.access.group",
    "callback",
    "vexa.preserve.access.index",
    "vcall_visibility",
    "noundef",
    "annotation",
};
static_assert(std::size(FixedMetadataKindNames) == FixedMetadataKindCount);

constexpr std::string_view FixedBundleTagNames[] = {
    "deopt",        "funclet", "gc-transition",         "cfguardtarget",
    "preallocated", "gc-live", "qorra.arc.attachedcall",
};
static_assert(std::size(FixedBundleTagNames) == FixedBundleTagCount);

// A name's number, or the next free one for a new name.
uint32_t numberFor(detail::StringTable<uint32_t> &table,
                   std::string_view name) {
  return table.insert(name, table.size()).first->value;
}

} // namespace

namespace detail {

TypeArena::~TypeArena() {
  while (slabs_) {
    Slab *next = slabs_->next;
    std::free(slabs_);
    slabs_ = next;
  }
}

void *TypeArena::allocate(size_t size) {
  size = (size + 7) & ~size_t(7);
  bytesAllocated_ += size;
  if (size_t(end_ - current_) >= size) {
    void *result = current_;
    current_ += size;
    return result;
  }
  // A request larger than a regular slab gets a slab of its own, and the
  // current slab stays in use for the small types that follow.
  if (size + sizeof(Slab) > nextSlabSize_) {
    auto *slab = static_cast<Slab *>(allocateOrDie(sizeof(Slab) + size));
    slab->next = slabs_;
    slabs_ = slab;
    ++slabCount_;
    return slab + 1;
  }
  auto *slab = static_cast<Slab *>(allocateOrDie(nextSlabSize_));
  slab->next = slabs_;
  slabs_ = slab;
  ++slabCount_;
  current_ = reinterpret_cast<char *>(slab + 1);
  end_ = reinterpret_cast<char *>(slab) + nextSlabSize_;
  if (nextSlabSize_ < MaxSlabSize)
    nextSlabSize_ *= 2;
  void *result = current_;
  current_ += size;
  return result;
}

bool SmallPointerSet::insert(const void *pointer) {
  if (contains(pointer))
    return false;
  if (inlineCount_ < 4) {
    inline_[inlineCount_++] = pointer;
    return true;
  }
  auto *bucket = overflow_.insert(pointer).first;
  bucket->key = pointer;
  bucket->value = 1;
  return true;
}

bool SmallPointerSet::erase(const void *pointer) {
  for (uint32_t i = 0; i < inlineCount_; ++i) {
    if (inline_[i] == pointer) {
      inline_[i] = inline_[--inlineCount_];
      return true;
    }
  }
  if (auto *bucket = overflow_.find(pointer)) {
    overflow_.erase(bucket);
    return true;
  }
  return false;
}

bool SmallPointerSet::contains(const void *pointer) const {
  for (uint32_t i = 0; i < inlineCount_; ++i)
    if (inline_[i] == pointer)
      return true;
  return overflow_.find(pointer) != nullptr;
}

const void *SmallPointerSet::any() const {
  if (inlineCount_ > 0)
    return inline_[inlineCount_ - 1];
  const void *found = nullptr;
  overflow_.forEach([&](const IdentityBucket<char> &b) {
    if (!found)
      found = b.key;
  });
  return found;
}

} // namespace detail

ContextState::ContextState(IrContext &context)
    : owner(context), voidType(context, TypeKind::Void),
      labelType(context, TypeKind::Label), halfType(context, TypeKind::Half),
      bfloatType(context, TypeKind::BFloat),
      floatType(context, TypeKind::Float),
      doubleType(context, TypeKind::Double),
      metadataType(context, TypeKind::Metadata),
      tokenType(context, TypeKind::Token),
      x86Fp80Type(context, TypeKind::X86Fp80),
      fp128Type(context, TypeKind::Fp128),
      ppcFp128Type(context, TypeKind::PpcFp128),
      x86MmxType(context, TypeKind::X86Mmx),
      x86AmxType(context, TypeKind::X86Amx), int1Type(context, 1),
      int8Type(context, 8), int16Type(context, 16), int32Type(context, 32),
      int64Type(context, 64), int128Type(context, 128) {
  opaquePointers = ir::opaquePointersOption();
  discardValueNames = false;
  for (std::string_view name : FixedMetadataKindNames)
    numberFor(metadataKinds, name);
  for (std::string_view name : FixedBundleTagNames)
    numberFor(bundleTags, name);
  numberFor(syncScopes, "singlethread");
  numberFor(syncScopes, "");
}

void ContextState::deleteRemainingModules() {
  // Each module's destructor removes it from the set; taking it out first
  // keeps the loop finite even for one that does not.
  while (const void *any = modules.any()) {
    auto *module = const_cast<IrModule *>(static_cast<const IrModule *>(any));
    modules.erase(module);
    delete module;
  }
}

ContextState::~ContextState() {
  destroyConstantTables(constantTables);
  integerConstants.forEach([](const detail::ObjectBucket<IrConstantInt> &b) {
    IrUser::destroy(b.object);
  });
  structNames.destroyEntries();
  metadataKinds.destroyEntries();
  bundleTags.destroyEntries();
  syncScopes.destroyEntries();
  // Names of values that outlived their owners: nothing refers to them any
  // more, so free them rather than leak.
  valueNames.forEach([](const IdentityBucket<NameEntry *> &b) {
    NameEntry::destroy(b.value);
  });
}

IrContext::IrContext() : state_(std::make_unique<ContextState>(*this)) {}

IrContext::~IrContext() { state_->deleteRemainingModules(); }

IrType *IrContext::voidType() const { return &state_->voidType; }
IrType *IrContext::labelType() const { return &state_->labelType; }
IrType *IrContext::metadataType() const { return &state_->metadataType; }
IrType *IrContext::tokenType() const { return &state_->tokenType; }
IrType *IrContext::halfType() const { return &state_->halfType; }
IrType *IrContext::bfloatType() const { return &state_->bfloatType; }
IrType *IrContext::floatType() const { return &state_->floatType; }
IrType *IrContext::doubleType() const { return &state_->doubleType; }
IrType *IrContext::x86Fp80Type() const { return &state_->x86Fp80Type; }
IrType *IrContext::fp128Type() const { return &state_->fp128Type; }
IrType *IrContext::ppcFp128Type() const { return &state_->ppcFp128Type; }
IrType *IrContext::x86MmxType() const { return &state_->x86MmxType; }
IrType *IrContext::x86AmxType() const { return &state_->x86AmxType; }
IntTy *IrContext::int1Type() const { return &state_->int1Type; }
IntTy *IrContext::int8Type() const { return &state_->int8Type; }
IntTy *IrContext::int16Type() const { return &state_->int16Type; }
IntTy *IrContext::int32Type() const { return &state_->int32Type; }
IntTy *IrContext::int64Type() const { return &state_->int64Type; }
IntTy *IrContext::int128Type() const { return &state_->int128Type; }

bool IrContext::discardValueNames() const { return state_->discardValueNames; }
bool IrContext::opaquePointers() const { return state_->opaquePointers; }

MetadataKind IrContext::metadataKind(std::string_view name) {
  return numberFor(state_->metadataKinds, name);
}
BundleTag IrContext::bundleTag(std::string_view name) {
  return numberFor(state_->bundleTags, name);
}
SyncScope IrContext::syncScope(std::string_view name) {
  return numberFor(state_->syncScopes, name);
}

void IrContext::registerModule(IrModule *module) {
  state_->modules.insert(module);
}
void IrContext::removeModule(IrModule *module) {
  state_->modules.erase(module);
}
bool IrContext::hasModule(const IrModule *module) const {
  return state_->modules.contains(module);
}
uint32_t IrContext::moduleCount() const { return state_->modules.size(); }

} // namespace vexa
