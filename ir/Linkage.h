// Linkage, visibility and the other facts packed into a global value's
// 32-bit word:
//
//   bits 0-3 linkage, 4-5 visibility, 6-7 unnamed-address kind,
//   8-9 DLL storage class, 10-12 thread-local mode, 13 reserved name,
//   14 dso-local, 15 has partition, 16-31 data of the object kind.
//
// The setters keep the word consistent: a local linkage cannot have a
// visibility other than default and is always dso-local, and a non-default
// visibility (except on an extern_weak declaration) is dso-local too.
#pragma once

#include <cstdint>
#include <string_view>

namespace vexa {

class IrGlobalValue;

enum class Linkage : uint8_t {
  External = 0,
  AvailableExternally = 1,
  LinkOnceAny = 2,
  LinkOnceOdr = 3,
  WeakAny = 4,
  WeakOdr = 5,
  Appending = 6,
  Internal = 7,
  Private = 8,
  ExternalWeak = 9,
  Common = 10,
};

enum class Visibility : uint8_t { Default = 0, Hidden = 1, Protected = 2 };
enum class UnnamedAddr : uint8_t { None = 0, Local = 1, Global = 2 };
enum class DllStorageClass : uint8_t { Default = 0, Import = 1, Export = 2 };
enum class ThreadLocalMode : uint8_t {
  NotThreadLocal = 0,
  GeneralDynamic = 1,
  LocalDynamic = 2,
  InitialExec = 3,
  LocalExec = 4,
};

constexpr bool isLocalLinkage(Linkage linkage) {
  return linkage == Linkage::Internal || linkage == Linkage::Private;
}

// The IR text names ("external", "linkonce_odr", ...).
std::string_view linkageName(Linkage linkage);
// "", "hidden", "protected".
std::string_view visibilityName(Visibility visibility);
// "", "dllimport", "dllexport".
std::string_view dllStorageName(DllStorageClass storage);
// "", "thread_local", "thread_local(localdynamic)", ...
std::string_view threadLocalModeName(ThreadLocalMode mode);

Linkage linkageOf(const IrGlobalValue &global);
Visibility visibilityOf(const IrGlobalValue &global);
UnnamedAddr unnamedAddrOf(const IrGlobalValue &global);
DllStorageClass dllStorageOf(const IrGlobalValue &global);
ThreadLocalMode threadLocalModeOf(const IrGlobalValue &global);
bool isDsoLocal(const IrGlobalValue &global);
bool hasLocalLinkage(const IrGlobalValue &global);

// A local linkage resets the visibility to default and sets dso-local.
void setLinkage(IrGlobalValue &global, Linkage linkage);
// A non-default visibility sets dso-local unless the linkage is extern_weak.
void setVisibility(IrGlobalValue &global, Visibility visibility);
void setUnnamedAddr(IrGlobalValue &global, UnnamedAddr kind);
void setDllStorage(IrGlobalValue &global, DllStorageClass storage);
void setThreadLocalMode(IrGlobalValue &global, ThreadLocalMode mode);
void setDsoLocal(IrGlobalValue &global, bool on);

// Whether dso-local follows from the linkage and visibility, so the text
// writer need not say it.
bool isDsoLocalImplied(const IrGlobalValue &global);

} // namespace vexa
