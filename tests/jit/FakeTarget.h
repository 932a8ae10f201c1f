// A stand-in code-generation target for the JIT's tests.
//
// The library has no back end, so the tests register this one: its machine
// "compiles" a module by writing a prepared object file, compiled from C by
// the build's own C compiler (ELF natively, COFF in the MinGW build), that
// defines the same symbols. The object is chosen by the names the module
// defines (FakeObjects::keyOf). A module with no registered object gets no
// bytes at all, which the compile step rejects as not an object file, so it
// doubles as "a module that fails to compile".
//
// The prepared objects live in the build tree (VEXA_JIT_FIXTURES) and are
// read at run time (under Wine through its view of the host file system).
#pragma once

#include "ir/Constants.h"
#include "ir/DataLayout.h"
#include "ir/Function.h"
#include "ir/GlobalVariable.h"
#include "ir/Module.h"
#include "ir/Pass.h"
#include "ir/PassManager.h"
#include "ir/ValueName.h"
#include "jit/Target.h"
#include "support/Host.h"
#include "support/OutputStream.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vexa::dud::testing {

using Bytes = std::vector<std::uint8_t>;

// Stands for the 64-bit value of "__dso_handle" in the prepared object of a
// library's platform module; replaced by the module's real initializer.
constexpr std::uint64_t DsoHandleMarker = 0x1122334455667788ull;

inline bool hostUsesCoff() { return Triple(processTriple()).isOSBinFormatCOFF(); }

inline std::string hostDataLayout() {
  return hostUsesCoff()
             ? "e-m:w-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128"
             : "e-m:e-p270:32:32-p271:32:32-p272:64:64-i64:64-f80:128-n8:16:32:64-S128";
}

#ifdef VEXA_JIT_FIXTURES
// The prepared object `name`.o, or nothing when it was not built.
inline std::optional<Bytes> readFixture(const std::string &name) {
  std::ifstream in(std::string(VEXA_JIT_FIXTURES) + "/" + name + ".o",
                   std::ios::binary);
  if (!in)
    return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
#endif

// Objects by the names a module defines, shared by every machine of the
// process.
class FakeObjects {
public:
  static FakeObjects &instance() {
    static FakeObjects objects;
    return objects;
  }
  // The key of a module: the names of its defined, non-local functions and
  // variables, sorted and joined with ",".
  static std::string keyOf(IrModule &module) {
    std::vector<std::string> names;
    auto visible = [](IrGlobalValue &global) {
      Linkage linkage = linkageOf(global);
      return !isLocalLinkage(linkage) && linkage != Linkage::Appending &&
             linkage != Linkage::AvailableExternally && !nameOf(global).empty();
    };
    for (IrFunction &function : module.functions())
      if (!function.isDeclaration() && visible(function))
        names.emplace_back(nameOf(function));
    for (IrGlobalVariable &variable : module.globals())
      if (!variable.isDeclaration() && visible(variable))
        names.emplace_back(nameOf(variable));
    std::sort(names.begin(), names.end());
    std::string key;
    for (const std::string &name : names)
      key += (key.empty() ? "" : ",") + name;
    return key;
  }
  void add(const std::string &key, Bytes bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    objects_[key] = std::move(bytes);
  }
  // What modules without an object of their own get (by default nothing).
  void setFallback(Bytes bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    fallback_ = std::move(bytes);
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    objects_.clear();
    fallback_.clear();
  }
  // The object for the module, with "__dso_handle" patched in; empty when
  // none is registered.
  Bytes objectFor(IrModule &module) const {
    Bytes bytes;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto found = objects_.find(keyOf(module));
      bytes = found != objects_.end() ? found->second : fallback_;
    }
    if (IrGlobalVariable *dso = module.getGlobalVariable("__dso_handle"))
      if (IrConstantInt *value = asConstantInt(dso->initializer()))
        replaceMarker(bytes, value->zeroExtendedValue());
    return bytes;
  }
  std::atomic<int> compiled{0};

private:
  static void replaceMarker(Bytes &bytes, std::uint64_t value) {
    std::uint8_t marker[8], replacement[8];
    for (int i = 0; i < 8; ++i) {
      marker[i] = std::uint8_t(DsoHandleMarker >> (8 * i));
      replacement[i] = std::uint8_t(value >> (8 * i));
    }
    for (std::size_t at = 0; at + 8 <= bytes.size(); ++at)
      if (std::memcmp(bytes.data() + at, marker, 8) == 0)
        std::memcpy(bytes.data() + at, replacement, 8);
  }

  mutable std::mutex mutex_;
  std::map<std::string, Bytes> objects_;
  Bytes fallback_;
};

class FakeEmitPass final : public ModulePass {
public:
  explicit FakeEmitPass(OutputStream &os) : ModulePass(&ID), os_(os) {}
  std::string_view name() const override { return "Fake object emission"; }
  bool runOnModule(IrModule &module) override {
    Bytes bytes = FakeObjects::instance().objectFor(module);
    os_.writeBytes(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    ++FakeObjects::instance().compiled;
    return false;
  }
  static inline const char ID = 0;

private:
  OutputStream &os_;
};

class FakeMachine final : public TargetMachine {
public:
  explicit FakeMachine(const Triple &triple)
      : TargetMachine(triple, DataLayout(hostDataLayout())) {}
  bool addObjectEmission(PassManager &passes, OutputStream &os, bool) override {
    if (refuseEmission.load())
      return false;
    passes.add(new FakeEmitPass(os));
    return true;
  }
  static inline std::atomic<bool> refuseEmission{false};
  static inline std::atomic<int> created{0};
};

inline bool fakeAcceptsArch(ArchKind arch) { return arch == ArchKind::X86_64; }

inline std::unique_ptr<TargetMachine> createFakeMachine(const TargetRecord &,
                                                        const TargetMachineRequest &request) {
  ++FakeMachine::created;
  return std::make_unique<FakeMachine>(request.triple);
}

// Registers the fake target for the lifetime of the object.
class ScopedFakeTarget {
public:
  ScopedFakeTarget() { TargetRegistry::registerTarget(record_); }
  ~ScopedFakeTarget() {
    TargetRegistry::unregisterTarget(record_);
    FakeObjects::instance().clear();
    FakeMachine::refuseEmission = false;
  }
  ScopedFakeTarget(const ScopedFakeTarget &) = delete;
  ScopedFakeTarget &operator=(const ScopedFakeTarget &) = delete;

private:
  TargetRecord record_{fakeAcceptsArch, "fake-x86-64", createFakeMachine};
};

} // namespace vexa::dud::testing
