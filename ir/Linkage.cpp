#include "ir/Linkage.h"

#include "ir/Value.h"

namespace vexa {

namespace {

constexpr uint32_t LinkageMask = 0xfu;
constexpr unsigned VisibilityShift = 4;
constexpr unsigned UnnamedAddrShift = 6;
constexpr unsigned DllStorageShift = 8;
constexpr unsigned ThreadLocalShift = 10;
constexpr uint32_t DsoLocalBit = 1u << 14;

constexpr std::string_view LinkageNames[] = {
    "external", "available_externally", "linkonce", "linkonce_odr",
    "weak",     "weak_odr",             "appending", "internal",
    "private",  "extern_weak",          "common",
};

uint32_t field(const IrGlobalValue &global, unsigned shift, uint32_t mask) {
  return (global.globalBits() >> shift) & mask;
}

void setField(IrGlobalValue &global, unsigned shift, uint32_t mask,
              uint32_t value) {
  uint32_t bits = global.globalBits() & ~(mask << shift);
  global.setGlobalBits(bits | ((value & mask) << shift));
}

} // namespace

std::string_view linkageName(Linkage linkage) {
  unsigned index = unsigned(linkage);
  return index < std::size(LinkageNames) ? LinkageNames[index] : "";
}

std::string_view visibilityName(Visibility visibility) {
  switch (visibility) {
  case Visibility::Hidden:
    return "hidden";
  case Visibility::Protected:
    return "protected";
  default:
    return "";
  }
}

std::string_view dllStorageName(DllStorageClass storage) {
  switch (storage) {
  case DllStorageClass::Import:
    return "dllimport";
  case DllStorageClass::Export:
    return "dllexport";
  default:
    return "";
  }
}

std::string_view threadLocalModeName(ThreadLocalMode mode) {
  switch (mode) {
  case ThreadLocalMode::GeneralDynamic:
    return "thread_local";
  case ThreadLocalMode::LocalDynamic:
    return "thread_local(localdynamic)";
  case ThreadLocalMode::InitialExec:
    return "thread_local(initialexec)";
  case ThreadLocalMode::LocalExec:
    return "thread_local(localexec)";
  default:
    return "";
  }
}

Linkage linkageOf(const IrGlobalValue &global) {
  return Linkage(field(global, 0, LinkageMask));
}
Visibility visibilityOf(const IrGlobalValue &global) {
  return Visibility(field(global, VisibilityShift, 3));
}
UnnamedAddr unnamedAddrOf(const IrGlobalValue &global) {
  return UnnamedAddr(field(global, UnnamedAddrShift, 3));
}
DllStorageClass dllStorageOf(const IrGlobalValue &global) {
  return DllStorageClass(field(global, DllStorageShift, 3));
}
ThreadLocalMode threadLocalModeOf(const IrGlobalValue &global) {
  return ThreadLocalMode(field(global, ThreadLocalShift, 7));
}
bool isDsoLocal(const IrGlobalValue &global) {
  return (global.globalBits() & DsoLocalBit) != 0;
}
bool hasLocalLinkage(const IrGlobalValue &global) {
  return isLocalLinkage(linkageOf(global));
}

void setLinkage(IrGlobalValue &global, Linkage linkage) {
  setField(global, 0, LinkageMask, uint32_t(linkage));
  if (isLocalLinkage(linkage)) {
    setField(global, VisibilityShift, 3, uint32_t(Visibility::Default));
    setDsoLocal(global, true);
  }
}

void setVisibility(IrGlobalValue &global, Visibility visibility) {
  setField(global, VisibilityShift, 3, uint32_t(visibility));
  if (visibility != Visibility::Default &&
      linkageOf(global) != Linkage::ExternalWeak)
    setDsoLocal(global, true);
}

void setUnnamedAddr(IrGlobalValue &global, UnnamedAddr kind) {
  setField(global, UnnamedAddrShift, 3, uint32_t(kind));
}
void setDllStorage(IrGlobalValue &global, DllStorageClass storage) {
  setField(global, DllStorageShift, 3, uint32_t(storage));
}
void setThreadLocalMode(IrGlobalValue &global, ThreadLocalMode mode) {
  setField(global, ThreadLocalShift, 7, uint32_t(mode));
}
void setDsoLocal(IrGlobalValue &global, bool on) {
  uint32_t bits = global.globalBits();
  global.setGlobalBits(on ? (bits | DsoLocalBit) : (bits & ~DsoLocalBit));
}

bool isDsoLocalImplied(const IrGlobalValue &global) {
  if (hasLocalLinkage(global))
    return true;
  return visibilityOf(global) != Visibility::Default &&
         linkageOf(global) != Linkage::ExternalWeak;
}

} // namespace vexa
