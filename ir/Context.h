// IrContext: the owner of everything modules share.
//
// A context owns all types, the uniquing tables of types and constants, the
// names of values, the registered metadata-kind names, operand-bundle tags
// and synchronisation-scope names, and knows every module created in it.
// It is used by one thread at a time; nothing here locks.
//
// Destroying a context first deletes every module still registered with it
// and only then its constants, types and tables, so a module must never be
// destroyed after its context.
#pragma once

#include "support/LazyGlobal.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace vexa {

class ContextState;
class IrModule;
class IrType;
class IntTy;

using MetadataKind = uint32_t;
using BundleTag = uint32_t;
using SyncScope = uint32_t;

// Metadata kinds every context knows, with their fixed numbers.
enum FixedMetadataKind : MetadataKind {
  MdDbg = 0,
  MdTbaa = 1,
  MdProf = 2,
  MdFpMath = 3,
  MdRange = 4,
  MdTbaaStruct = 5,
  MdInvariantLoad = 6,
  MdAliasScope = 7,
  MdNoAlias = 8,
  MdNonTemporal = 9,
  MdMemParallelLoopAccess = 10,
  MdNonNull = 11,
  MdDereferenceable = 12,
  MdDereferenceableOrNull = 13,
  MdMakeImplicit = 14,
  MdUnpredictable = 15,
  MdInvariantGroup = 16,
  MdAlign = 17,
  MdLoop = 18,
  MdType = 19,
  MdSectionPrefix = 20,
  MdAbsoluteSymbol = 21,
  MdAssociated = 22,
  MdCallees = 23,
  MdIrrLoop = 24,
  MdAccessGroup = 25,
  MdCallback = 26,
  MdPreserveAccessIndex = 27,
  MdVcallVisibility = 28,
  MdNoUndef = 29,
  MdAnnotation = 30,
  FixedMetadataKindCount = 31,
};

enum FixedBundleTag : BundleTag {
  BundleDeopt = 0,
  BundleFunclet = 1,
  BundleGcTransition = 2,
  BundleCfGuardTarget = 3,
  BundlePreallocated = 4,
  BundleGcLive = 5,
  BundleAttachedCall = 6,
  FixedBundleTagCount = 7,
};

enum FixedSyncScope : SyncScope {
  SyncScopeSingleThread = 0,
  SyncScopeSystem = 1,
};

class IrContext {
public:
  IrContext();
  ~IrContext();
  // Types and values point back at their context: it never moves.
  IrContext(const IrContext &) = delete;
  IrContext &operator=(const IrContext &) = delete;

  ContextState &state() const { return *state_; }

  IrType *voidType() const;
  IrType *labelType() const;
  IrType *metadataType() const;
  IrType *tokenType() const;
  IrType *halfType() const;
  IrType *bfloatType() const;
  IrType *floatType() const;
  IrType *doubleType() const;
  IrType *x86Fp80Type() const;
  IrType *fp128Type() const;
  IrType *ppcFp128Type() const;
  IrType *x86MmxType() const;
  IrType *x86AmxType() const;
  IntTy *int1Type() const;
  IntTy *int8Type() const;
  IntTy *int16Type() const;
  IntTy *int32Type() const;
  IntTy *int64Type() const;
  IntTy *int128Type() const;

  bool discardValueNames() const;
  bool opaquePointers() const;

  // The number registered for the name, registering it under the next free
  // number if it is new.
  MetadataKind metadataKind(std::string_view name);
  BundleTag bundleTag(std::string_view name);
  SyncScope syncScope(std::string_view name);

  // Called only by module creation and destruction.
  void registerModule(IrModule *module);
  void removeModule(IrModule *module);
  bool hasModule(const IrModule *module) const;
  uint32_t moduleCount() const;

private:
  std::unique_ptr<ContextState> state_;
};

// The process's own context, used by the C functions that take none.
// Created on first use, destroyed (with its modules) by shutdownLazyGlobals.
extern LazyGlobal<IrContext> GlobalIrContext;

} // namespace vexa
