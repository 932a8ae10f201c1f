// Fixtures of the ready-made JIT's tests: the fake target (tests/jit), an
// object layer that answers symbols with addresses of this test program's
// own functions (so the layers above the loader can be tested on any host),
// and module builders.
#pragma once

#include "tests/jit/FakeTarget.h"

#include "engine/JitInstance.h"
#include "ir/Block.h"
#include "ir/Constants.h"
#include "ir/InstrBuilder.h"
#include "jit/JitErrors.h"
#include "loader/SectionMemoryManager.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vexa::dud::testing {

// "Loads" an object by reporting, for every symbol of the responsibility,
// the address registered for its name; a symbol without one fails the
// object. The bytes are not looked at.
class HostObjectLayer final : public ObjectLayer {
public:
  using ObjectLayer::ObjectLayer;

  static void define(const std::string &name, TargetAddress address) {
    std::lock_guard<std::mutex> guard(tableMutex());
    table()[name] = address;
  }
  template <class F> static void defineFunction(const std::string &name, F *function) {
    define(name, TargetAddress(reinterpret_cast<std::uintptr_t>(function)));
  }
  static void reset() {
    std::lock_guard<std::mutex> guard(tableMutex());
    table().clear();
  }

  void materializeObject(std::unique_ptr<MaterializationResponsibility> r,
                         std::unique_ptr<ObjectBuffer> object) override {
    ResolvedMap resolved;
    for (const auto &slot : r->symbols()) {
      if (slot.second.has(SymbolFlags::SideEffectsOnly)) {
        resolved[slot.first] = ResolvedSymbol{0, slot.second};
        continue;
      }
      TargetAddress address = 0;
      {
        std::lock_guard<std::mutex> guard(tableMutex());
        auto found = table().find(slot.first.str());
        if (found != table().end())
          address = found->second;
      }
      if (!address) {
        std::string name = slot.first.str(); // failAll empties the map
        r->failAll();
        session().reportFailure(createMessageError("no host address for " + name));
        return;
      }
      resolved[slot.first] = ResolvedSymbol{address, slot.second};
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      loaded_.push_back(object->identifier());
    }
    if (ErrorValue failure = r->reportResolved(resolved)) {
      r->failAll();
      session().reportFailure(std::move(failure));
      return;
    }
    if (ErrorValue failure = r->reportEmitted()) {
      r->failAll();
      session().reportFailure(std::move(failure));
    }
  }
  ErrorValue addObject(TrackerRef, std::unique_ptr<ObjectBuffer>) override {
    return createMessageError("HostObjectLayer does not add objects");
  }

  std::vector<std::string> loaded() {
    std::lock_guard<std::mutex> guard(mutex_);
    return loaded_;
  }

private:
  static std::map<std::string, TargetAddress> &table() {
    static std::map<std::string, TargetAddress> names;
    return names;
  }
  static std::mutex &tableMutex() {
    static std::mutex mutex;
    return mutex;
  }
  std::mutex mutex_;
  std::vector<std::string> loaded_;
};

// A builder for the fake target and the host object layer; `layer`, when
// given, receives the layer the JIT made.
inline JitBuilder hostBuilder(HostObjectLayer **layer = nullptr) {
  JitBuilder builder;
  builder.setObjectLayerFactory(
      [layer](JitSession &session, const Triple &) -> ValueOrError<std::unique_ptr<ObjectLayer>> {
        auto made = std::make_unique<HostObjectLayer>(session);
        if (layer)
          *layer = made.get();
        return std::unique_ptr<ObjectLayer>(std::move(made));
      });
  return builder;
}

// Failures the session reports, collected.
struct ReportedFailures {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> texts =
      std::make_shared<std::vector<std::string>>();
  void attach(JitSession &session) {
    session.setFailureReporter([m = mutex, t = texts](ErrorValue e) {
      std::lock_guard<std::mutex> guard(*m);
      t->push_back(describeError(std::move(e)));
    });
  }
  std::vector<std::string> get() const {
    std::lock_guard<std::mutex> guard(*mutex);
    return *texts;
  }
};

// A module in its own guarded context.
template <class Build>
GuardedModule guardedModule(const std::string &identifier, Build build) {
  GuardedContext context(std::make_unique<IrContext>());
  auto module = std::make_unique<IrModule>(identifier, *context.context());
  build(*module);
  return GuardedModule(std::move(module), std::move(context));
}

inline IrFunction *defineVoidFunction(IrModule &module, const std::string &name) {
  IrContext &context = module.context();
  IrFunction *function = IrFunction::create(functionType(context.voidType(), {}, false),
                                            Linkage::External, name, module);
  InstrBuilder builder(context);
  builder.positionAtEnd(*IrBlock::create(context, "entry", function));
  builder.createRet(nullptr);
  return function;
}

// int mul_add(int a, int b, int c) { return add(mul(a, b), c); } in IR.
inline void buildMulAdd(IrModule &module, const std::string &name = "mul_add") {
  IrContext &context = module.context();
  IntTy *i32 = context.int32Type();
  FnTy *binary = functionType(i32, {i32, i32}, false);
  IrFunction *add = module.getFunction("add");
  if (!add)
    add = IrFunction::create(binary, Linkage::External, "add", module);
  IrFunction *mul = module.getFunction("mul");
  if (!mul)
    mul = IrFunction::create(binary, Linkage::External, "mul", module);
  IrFunction *mulAdd =
      IrFunction::create(functionType(i32, {i32, i32, i32}, false), Linkage::External, name, module);
  InstrBuilder builder(context);
  builder.positionAtEnd(*IrBlock::create(context, "entry", mulAdd));
  IrValue *first[] = {mulAdd->argument(0), mulAdd->argument(1)};
  CallInstr *t = builder.createCall(binary, mul, first, "t");
  IrValue *second[] = {t, mulAdd->argument(2)};
  builder.createRet(builder.createCall(binary, add, second, "r"));
}

// Appends a { i32, void ()*, i8* } table named `table` listing the entries.
inline void addInitializerTable(IrModule &module, const char *table,
                                const std::vector<std::pair<int, IrConstant *>> &entries) {
  IrContext &context = module.context();
  IntTy *i32 = context.int32Type();
  PtrTy *bytePointer = pointerType(context.int8Type());
  PtrTy *fnPointer = pointerType(functionType(context.voidType(), {}, false));
  StructTy *entryType = literalStructType(context, {i32, fnPointer, bytePointer});
  std::vector<IrConstant *> elements;
  for (const auto &[priority, function] : entries) {
    IrConstant *fields[] = {IrConstantInt::get(i32, std::uint64_t(priority)),
                            function ? function : IrConstantNull::get(fnPointer),
                            IrConstantNull::get(bytePointer)};
    elements.push_back(IrConstantAggregate::getStruct(entryType, fields));
  }
  ArrayTy *tableType = arrayType(entryType, elements.size());
  IrGlobalVariable::create(module, tableType, false, Linkage::Appending,
                           IrConstantAggregate::getArray(tableType, elements), table);
}

// Whether this build can load objects of its own format yet (the Windows
// build waits for a COFF x86-64 loader).
inline bool hostObjectsLoad() {
  if (!hostUsesCoff())
    return true;
  SectionMemoryManager probe;
  return createCoffLoader(ArchKind::X86_64, probe, probe) != nullptr;
}

inline std::string failureText(ErrorValue error) { return describeError(std::move(error)); }
template <class T> std::string failureText(ValueOrError<T> &result) {
  return describeError(result.takeError());
}

} // namespace vexa::dud::testing
