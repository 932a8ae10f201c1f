// Guarded modules, the symbols an added module provides, and the IR layer
// stack (transform layer, compile layer, object transform layer) down to a
// recording object layer, compiled by the fake target.
#include "FakeTarget.h"
#include "JitTestSupport.h"

#include "ir/Block.h"
#include "ir/Constants.h"
#include "ir/InstrBuilder.h"
#include "jit/Compilers.h"
#include "jit/IrLayer.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

using namespace vexa;
using namespace vexa::dud;
using namespace vexa::dud::testing;

namespace {

// Answers every object with made-up addresses and remembers what it got.
class RecordingObjectLayer final : public ObjectLayer {
public:
  using ObjectLayer::ObjectLayer;
  // Stands in for a linker. It claims the symbols still listed in the responsibility, gives them
  // made-up addresses and reports them resolved and then emitted, which lets a waiting lookup
  // finish. Of the object it reads only the identifier.
  void materializeObject(std::unique_ptr<MaterializationResponsibility> r,
                         std::unique_ptr<ObjectBuffer> object) override {
    // The lock is held until the method returns, so the records and the address counter change
    // together, and both reports below are made under it.
    std::lock_guard<std::mutex> guard(mutex);
    identifiers.push_back(object->identifier());
    ResolvedMap resolved;
    std::vector<std::string> names;
    for (const auto &slot : r->symbols()) {
      // The counter is raised before it is used, so the first symbol gets 0x10010 and the next
      // 0x10020, and none gets zero. The flags go back just as the responsibility lists them.
      resolved[slot.first] = ResolvedSymbol{nextAddress += 16, slot.second};
      names.push_back(slot.first.str());
    }
    // Sorting gives the recorded set one fixed order, so a test can compare it with a literal such
    // as f, other.
    std::sort(names.begin(), names.end());
    symbolSets.push_back(names);
    // Resolution has to be reported before emission. If this assertion fails it returns from the
    // method, and emission is not attempted.
    ASSERT_FALSE(bool(r->reportResolved(resolved)));
    ASSERT_FALSE(bool(r->reportEmitted()));
  }
  // The tests here send modules in at the top of the stack and objects arrive through
  // materializeObject, so a direct add gets an error instead of a record.
  ErrorValue addObject(TrackerRef, std::unique_ptr<ObjectBuffer>) override {
    return createMessageError("not here");
  }

  std::mutex mutex;
  std::vector<std::string> identifiers;
  // One sorted name list per object, pushed in step with identifiers, so the same index in both
  // vectors describes the same object.
  std::vector<std::vector<std::string>> symbolSets;
  TargetAddress nextAddress = 0x10000;
};

// A module in its own guarded context, built by the caller's function.
template <class Build>
GuardedModule makeModule(const std::string &identifier, Build build,
                         const std::string &layout = hostDataLayout()) {
  // The module is built inside this context, so the handle has to exist first. Both are moved into
  // the result together.
  GuardedContext context(std::make_unique<IrContext>());
  auto module = std::make_unique<IrModule>(identifier, *context.context());
  // The layout is set before the caller's function runs, so build already sees a module with its
  // final layout.
  module->setDataLayout(layout);
  build(*module);
  return GuardedModule(std::move(module), std::move(context));
}

// Builds the smallest function that counts as a definition: one entry block holding a void return.
// Without the block it would be a mere declaration, which moduleSymbols does not list.
IrFunction *defineVoid(IrModule &module, const std::string &name,
                       Linkage linkage = Linkage::External) {
  IrContext &context = module.context();
  IrFunction *function = IrFunction::create(
      functionType(context.voidType(), {}, false), linkage, name, module);
  InstrBuilder builder(context);
  builder.positionAtEnd(*IrBlock::create(context, "entry", function));
  builder.createRet(nullptr);
  return function;
}

// Creates an appending array of structs, each holding an i32 priority, a function pointer and a
// null i8 pointer. The pointer field takes its type from the first entry, so entries must not be
// empty and its functions need to share one type.
void addCtorTable(IrModule &module, const char *table,
                  std::vector<std::pair<int, IrFunction *>> entries) {
  IrContext &context = module.context();
  IntTy *i32 = context.int32Type();
  auto *i8p = pointerType(context.int8Type());
  auto *fnPointer = static_cast<PtrTy *>(entries.front().second->type());
  StructTy *entryType = literalStructType(context, {i32, fnPointer, i8p});
  std::vector<IrConstant *> elements;
  for (auto &[priority, function] : entries) {
    IrConstant *fields[] = {IrConstantInt::get(i32, uint64_t(priority)), function,
                            IrConstantNull::get(i8p)};
    elements.push_back(IrConstantAggregate::getStruct(entryType, fields));
  }
  ArrayTy *arrayTy = arrayType(entryType, elements.size());
  IrGlobalVariable::create(module, arrayTy, false, Linkage::Appending,
                           IrConstantAggregate::getArray(arrayTy, elements), table);
}

// Name -> flags of the symbols, as text, for comparisons.
std::map<std::string, unsigned> flagTable(const FlagsMap &flags) {
  // An ordered map keyed by plain text makes comparisons independent of the flag table's own order
  // and of the session's interned names.
  std::map<std::string, unsigned> table;
  for (const auto &slot : flags)
    table[slot.first.str()] = slot.second.generic();
  return table;
}

TEST(GuardedModules, ModuleGoesBeforeItsContextWhateverTheOrder) {
  GuardedContext context(std::make_unique<IrContext>());
  IrContext *raw = context.context();
  auto module = std::make_unique<IrModule>("m", *raw);
  // Passing the handle as an lvalue copies it, so the caller and the guarded module now refer to
  // the same context. That is why the raw pointer is still good for comparison once the caller's
  // handle has been emptied.
  GuardedModule guarded(std::move(module), context);
  // Dropping the caller's handle keeps the context for the module.
  context = GuardedContext();
  EXPECT_EQ(guarded.context().context(), raw);
  guarded.withModule([&](IrModule *m) {
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(&m->context(), raw);
    EXPECT_EQ(raw->moduleCount(), 1u);
  });
  GuardedModule moved = std::move(guarded);
  EXPECT_FALSE(bool(guarded));
  // Assigning over a module destroys it first, under its own lock.
  moved = makeModule("other", [](IrModule &) {});
  moved.withModule([](IrModule *m) { EXPECT_EQ(m->identifier(), "other"); });
  // After reset the module and the context handle are both gone, so the object holds on to
  // nothing.
  moved.reset();
  EXPECT_FALSE(bool(moved));
  EXPECT_FALSE(bool(moved.context()));
}

// The module lives in one context and the guard belongs to another, so the guard's lock would not
// cover what the module uses. EXPECT_DEATH runs the statement in a child process and matches the
// text against its error output, which lets the test run go on.
TEST(GuardedModulesDeathTest, ModuleOfAnotherContextIsRefused) {
  GuardedContext a(std::make_unique<IrContext>());
  IrContext other;
  EXPECT_DEATH(GuardedModule(std::make_unique<IrModule>("m", other), a),
               "does not belong to the guarded context");
}

TEST(GuardedModules, CloneLivesInAFreshContext) {
  GuardedModule original = makeModule("m", [](IrModule &m) { defineVoid(m, "f"); });
  GuardedModule copy = cloneIntoNewContext(original);
  ASSERT_TRUE(bool(copy));
  // The handles compare unequal although the contents match, so the copy can be worked on without
  // touching the original's context.
  EXPECT_FALSE(copy.context() == original.context());
  copy.withModule([](IrModule *m) {
    EXPECT_EQ(m->identifier(), "m");
    ASSERT_NE(m->getFunction("f"), nullptr);
    EXPECT_FALSE(m->getFunction("f")->isDeclaration());
  });
  // Cloning an empty guarded module gives an empty one back and is no error.
  EXPECT_FALSE(bool(cloneIntoNewContext(GuardedModule())));
}

// Ten globals go in and five come out. Internal and private ones stay local, the
// available-externally function is only a copy of a definition that lives elsewhere, and the
// function without a body and the variable without an initializer are declarations.
TEST(ModuleSymbolsTest, WhatAModuleProvides) {
  auto session = makeSession();
  GuardedModule module = makeModule("m", [](IrModule &m) {
    IrContext &c = m.context();
    defineVoid(m, "plain");
    setVisibility(*defineVoid(m, "hidden"), Visibility::Hidden);
    defineVoid(m, "weak", Linkage::WeakOdr);
    defineVoid(m, "internal", Linkage::Internal);
    defineVoid(m, "copy", Linkage::AvailableExternally);
    IrFunction::create(functionType(c.voidType(), {}, false), Linkage::External,
                       "declared", m);
    IrGlobalVariable::create(m, c.int32Type(), false, Linkage::External,
                             IrConstantInt::get(c.int32Type(), 1), "data");
    IrGlobalVariable::create(m, c.int32Type(), false, Linkage::External, nullptr,
                             "external_data");
    IrGlobalVariable::create(m, c.int32Type(), false, Linkage::Common,
                             IrConstantInt::get(c.int32Type(), 0), "common");
    IrGlobalVariable::create(m, c.int32Type(), false, Linkage::Private,
                             IrConstantInt::get(c.int32Type(), 0), "private");
  });
  ModuleSymbols symbols = moduleSymbols(*session, module, {});
  // Functions are Callable and variables are not. Hidden visibility drops Exported but keeps the
  // symbol in the list, while weak and common linkage each add their own flag to Exported.
  std::map<std::string, unsigned> expected = {
      {"plain", Exported | Callable}, {"hidden", Callable},
      {"weak", Exported | Weak | Callable}, {"data", Exported},
      {"common", Exported | Common},
  };
  EXPECT_EQ(flagTable(symbols.flags), expected);
  EXPECT_FALSE(bool(symbols.initSymbol));
  // There is no init symbol in this module, so the flag table and the definitions cover the same
  // five names.
  EXPECT_EQ(symbols.definitions.size(), expected.size());
}

// With this layout f becomes _f. A leading \x01 byte switches the prefix off and is itself
// dropped, so the second name comes out as raw. The escape ends before the r because r is not a
// hex digit.
TEST(ModuleSymbolsTest, ManglingFollowsTheDataLayout) {
  auto session = makeSession();
  GuardedModule module = makeModule(
      "m", [](IrModule &m) { defineVoid(m, "f"); defineVoid(m, "\x01raw"); },
      "e-m:o-p:64:64");
  EXPECT_EQ(flagTable(moduleSymbols(*session, module, {}).flags),
            (std::map<std::string, unsigned>{{"_f", Exported | Callable},
                                              {"raw", Exported | Callable}}));
}

// A module with a constructor or destructor table gets one extra symbol, named from the module
// identifier and a counter. It carries SideEffectsOnly and no other flag, so it is neither
// exported nor callable.
TEST(ModuleSymbolsTest, InitSymbolForStaticInitializerTables) {
  auto session = makeSession();
  GuardedModule module = makeModule("m", [](IrModule &m) {
    addCtorTable(m, "vexa.global_ctors", {{1, defineVoid(m, "ctor")}});
  });
  ModuleSymbols symbols = moduleSymbols(*session, module, {});
  EXPECT_EQ(symbols.initSymbol.str(), "$.m.__inits.0");
  EXPECT_EQ(symbols.flags.find(symbols.initSymbol)->generic(), SideEffectsOnly);

  // A global that already has the name pushes the counter on.
  GuardedModule taken = makeModule("m", [](IrModule &m) {
    defineVoid(m, "$.m.__inits.0");
    // A destructor table alone is enough to call for an init symbol.
    addCtorTable(m, "vexa.global_dtors", {{1, defineVoid(m, "dtor")}});
  });
  EXPECT_EQ(moduleSymbols(*session, taken, {}).initSymbol.str(), "$.m.__inits.1");

  // A declared table is no table.
  GuardedModule declared = makeModule("m", [](IrModule &m) {
    IrGlobalVariable::create(m, arrayType(m.context().int8Type(), 1), false,
                             Linkage::External, nullptr, "vexa.global_ctors");
  });
  EXPECT_FALSE(bool(moduleSymbols(*session, declared, {}).initSymbol));
}

TEST(ModuleSymbolsTest, EmulatedThreadLocalStorage) {
  auto session = makeSession();
  GuardedModule module = makeModule("m", [](IrModule &m) {
    IntTy *i32 = m.context().int32Type();
    IrGlobalVariable::create(m, i32, false, Linkage::External,
                             IrConstantInt::get(i32, 0), "zero", nullptr,
                             ThreadLocalMode::GeneralDynamic);
    IrGlobalVariable::create(m, i32, false, Linkage::External,
                             IrConstantInt::get(i32, 3), "three", nullptr,
                             ThreadLocalMode::GeneralDynamic);
  });
  // With emulation on, a thread-local variable is provided as a control variable with the
  // __emutls_v prefix, and one with a non-zero start value also gets an __emutls_t template. The
  // variable zero starts at 0, so it has no template, and the plain names are gone.
  EXPECT_EQ(flagTable(moduleSymbols(*session, module, {true}).flags),
            (std::map<std::string, unsigned>{{"__emutls_v.zero", Exported},
                                              {"__emutls_v.three", Exported},
                                              {"__emutls_t.three", Exported}}));
  EXPECT_EQ(flagTable(moduleSymbols(*session, module, {false}).flags),
            (std::map<std::string, unsigned>{{"zero", Exported}, {"three", Exported}}));
}

// The layer stack of the ready-made JIT below its platform transform:
// transform layer -> compile layer -> object transform -> recording layer.
class LayerStack : public ::testing::Test {
protected:
  // Builds the stack from the bottom up, because each layer is constructed with the one below it.
  void SetUp() override {
    session = makeSession();
    failures = std::make_shared<std::vector<std::string>>();
    // The reporter holds its own shared pointer to the vector. The fixture's members are destroyed
    // in reverse order, failures before session, so a plain reference could dangle if the session
    // reported something while going away.
    session->setFailureReporter([f = failures](ErrorValue e) {
      f->push_back(describeError(std::move(e)));
    });
    main = *session->createLibrary("main");
    objects = std::make_unique<RecordingObjectLayer>(*session);
    objectTransform = std::make_unique<ObjectTransformLayer>(*session, *objects);
    auto machine = TargetMachineBuilder(Triple(processTriple())).newTargetMachine();
    ASSERT_TRUE(bool(machine));
    compile = std::make_unique<ModuleCompileLayer>(
        *session, *objectTransform,
        std::make_unique<OwningCompiler>(std::move(*machine)));
    transform = std::make_unique<TransformLayer>(*session, *compile);
    // Any real object will do: the recording layer does not load it.
    Bytes object = *readFixture("mul_add");
    // The keys match the sorted function names of the modules the tests compile: added,f is module
    // one after its transform has run, and f,shared is weakmod. The name unknown is not among
    // them, and the compile failure test relies on that.
    for (const char *key : {"f", "g", "h", "f,other", "added,f", "f,shared"})
      FakeObjects::instance().add(key, object);
  }
  // Runs before the fixture's members are destroyed, so the session is closed while the layers
  // still exist.
  void TearDown() override {
    ASSERT_FALSE(bool(session->closeSession()));
  }

  // Searches main with the default AllSymbols match, so symbols that are not exported are found
  // too.
  ValueOrError<ResolvedSymbol> lookup(const char *name) {
    return session->lookup(searchIn(main), session->intern(name));
  }

  // Declared first, so it is constructed before the session and the layers and destroyed after
  // them.
  ScopedFakeTarget target;
  std::unique_ptr<JitSession> session;
  std::shared_ptr<std::vector<std::string>> failures;
  LibraryRef main;
  std::unique_ptr<RecordingObjectLayer> objects;
  std::unique_ptr<ObjectTransformLayer> objectTransform;
  std::unique_ptr<ModuleCompileLayer> compile;
  std::unique_ptr<TransformLayer> transform;
};

// Adding a module only defines its symbols, and the first lookup starts the compiler. The module
// is compiled as a whole, so asking for other makes f as well.
TEST_F(LayerStack, FirstLookupCompilesAndHandsTheObjectOn) {
  ASSERT_FALSE(bool(transform->add(*main, makeModule("mod", [](IrModule &m) {
    defineVoid(m, "f");
    defineVoid(m, "other");
  }))));
  EXPECT_TRUE(objects->identifiers.empty()); // nothing before a lookup
  auto found = lookup("other");
  ASSERT_TRUE(bool(found)) << messageOf(found);
  ASSERT_EQ(objects->identifiers.size(), 1u);
  // The object takes the module's identifier with a suffix appended.
  // ObjectTransformCanReplaceOrFailTheObject depends on the module name coming first.
  EXPECT_EQ(objects->identifiers[0], "mod-jitted-objectbuffer");
  EXPECT_EQ(objects->symbolSets[0], (std::vector<std::string>{"f", "other"}));
  EXPECT_NE(found->address, 0u);
  // The other symbol came with it.
  EXPECT_TRUE(bool(lookup("f")));
  EXPECT_EQ(objects->identifiers.size(), 1u);
  EXPECT_TRUE(failures->empty());
}

// A declaration and an internal function provide no symbols, so there is nothing to define in the
// library. The add has to succeed all the same.
TEST_F(LayerStack, ModuleThatDefinesNothingIsAccepted) {
  ASSERT_FALSE(bool(transform->add(*main, makeModule("decls", [](IrModule &m) {
    IrFunction::create(functionType(m.context().voidType(), {}, false),
                       Linkage::External, "only_declared", m);
    defineVoid(m, "local", Linkage::Internal);
  }))));
  EXPECT_EQ(main->symbolCount(), 0u);
}

// Covers two ways to fail: emission that yields no recognizable object, and a target that refuses
// to emit. Either way the lookup gets only the general materialization failure, and the cause goes
// to the session's failure reporter.
TEST_F(LayerStack, CompileFailuresFailTheSymbolsAndAreReported) {
  struct Case {
    const char *function;
    bool refuse;
    const char *reported;
  };
  const Case cases[] = {
      // The fake target writes nothing for a module it has no object for.
      {"unknown", false, "The file was not recognized as a valid object file"},
      {"f", true, "Target does not support MC emission"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reported);
    failures->clear();
    FakeMachine::refuseEmission = c.refuse;
    // A tracker for each case lets the loop remove the failed symbol at the end, since a failed
    // symbol otherwise stays in the library.
    TrackerRef tracker = main->createResourceTracker();
    ASSERT_FALSE(bool(transform->add(
        tracker, makeModule("bad", [&](IrModule &m) { defineVoid(m, c.function); }))));
    auto found = lookup(c.function);
    ASSERT_FALSE(bool(found));
    EXPECT_EQ(messageOf(found), std::string("Failed to materialize symbols: { (main, { ") +
                                    c.function + " }) }");
    ASSERT_EQ(failures->size(), 1u);
    EXPECT_EQ((*failures)[0], c.reported);
    ASSERT_FALSE(bool(tracker->remove()));
  }
  // Neither failure got as far as the recording layer.
  EXPECT_TRUE(objects->identifiers.empty());
}

TEST_F(LayerStack, TransformRewritesOrFailsTheModule) {
  std::vector<std::string> seen;
  transform->setTransform([&](GuardedModule module, MaterializationResponsibility &r)
                              -> ValueOrError<GuardedModule> {
    // The decision is made inside withModule but acted on after it, because the error must be
    // returned from the outer lambda and the responsibility must be called with the context lock
    // released.
    bool refuse = false;
    module.withModule([&](IrModule *m) {
      seen.push_back(m->identifier());
      refuse = m->getFunction("g") != nullptr;
      // Symbols the transform adds are answered for like the module's own.
      if (!refuse)
        defineVoid(*m, "added");
    });
    if (refuse)
      return createMessageError("transform refused");
    // Responsibility operations happen with no context lock held.
    VEXA_TRY(r.addMaterializingSymbols(
        flagsOf(*session, {{"added", Exported | Callable}})));
    return module;
  });
  ASSERT_FALSE(bool(transform->add(*main, makeModule("one", [](IrModule &m) {
    defineVoid(m, "f");
  }))));
  ASSERT_FALSE(bool(transform->add(*main, makeModule("two", [](IrModule &m) {
    defineVoid(m, "g");
  }))));
  ASSERT_TRUE(bool(lookup("f")));
  // The transform claimed added during materialization, so it reaches the recording layer along
  // with f and sorts ahead of it.
  EXPECT_EQ(objects->symbolSets.back(), (std::vector<std::string>{"added", "f"}));
  EXPECT_TRUE(bool(lookup("added")));

  auto failed = lookup("g");
  ASSERT_FALSE(bool(failed));
  EXPECT_EQ(*failures, std::vector<std::string>{"transform refused"});
  // Each module passed through the transform once. Looking up added started nothing new, because
  // module one had already provided it.
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

// The module still has a body for shared when it is compiled, but main already has a stronger
// definition. The function is therefore switched to AvailableExternally, which lets the compiler
// use the body without putting the symbol in the object, and the responsibility is left with f
// alone.
TEST_F(LayerStack, OverriddenWeakDefinitionIsKeptButNotEmitted) {
  std::vector<Linkage> linkages;
  compile->setCompiledCallback([&](MaterializationResponsibility &, GuardedModule module) {
    module.withModule([&](IrModule *m) {
      linkages.push_back(linkageOf(*m->getFunction("shared")));
    });
  });
  ASSERT_FALSE(bool(transform->add(*main, makeModule("weakmod", [](IrModule &m) {
    defineVoid(m, "f");
    defineVoid(m, "shared", Linkage::WeakAny);
  }))));
  // A strong definition replaces the weak one before it was looked up.
  ASSERT_FALSE(bool(main->defineAbsolute(
      addressesOf(*session, {{"shared", 0x1234, Exported | Callable}}))));
  ASSERT_TRUE(bool(lookup("f")));
  EXPECT_EQ(linkages, std::vector<Linkage>{Linkage::AvailableExternally});
  EXPECT_EQ(objects->symbolSets.back(), std::vector<std::string>{"f"});
  EXPECT_EQ(lookup("shared")->address, 0x1234u);
}

TEST_F(LayerStack, CloneOnEmitCompilesACopy) {
  transform->setCloneOnEmit(true);
  GuardedModule module = makeModule("cloned", [](IrModule &m) { defineVoid(m, "f"); });
  // Taken before the module is moved away. This handle keeps the source context alive, so it can
  // be compared with and inspected after the lookup.
  GuardedContext original = module.context();
  std::vector<bool> sameContext;
  compile->setCompiledCallback([&](MaterializationResponsibility &, GuardedModule m) {
    sameContext.push_back(m.context() == original);
  });
  ASSERT_FALSE(bool(transform->add(*main, std::move(module))));
  ASSERT_TRUE(bool(lookup("f")));
  // A single false entry says that one module was compiled and that it lived in a context other
  // than the source's.
  EXPECT_EQ(sameContext, std::vector<bool>{false});
  // The added module went away with its source; only the handle is left.
  EXPECT_EQ(original.context()->moduleCount(), 0u);
}

TEST_F(LayerStack, ObjectTransformCanReplaceOrFailTheObject) {
  objectTransform->setTransform([](std::unique_ptr<ObjectBuffer> object)
                                    -> ValueOrError<std::unique_ptr<ObjectBuffer>> {
    // Searching backwards from position 0 is a starts-with test, so it matches an identifier made
    // from module fail but not one with that word further in.
    if (object->identifier().rfind("fail", 0) == 0)
      return createMessageError("object transform refused");
    // The bytes stay the same and only the identifier changes, which shows that the recording
    // layer got the replacement.
    return ObjectBuffer::copyOf(object->bytes(), "renamed");
  });
  ASSERT_FALSE(bool(transform->add(*main, makeModule("ok", [](IrModule &m) {
    defineVoid(m, "f");
  }))));
  ASSERT_FALSE(bool(transform->add(*main, makeModule("fail", [](IrModule &m) {
    defineVoid(m, "g");
  }))));
  ASSERT_TRUE(bool(lookup("f")));
  EXPECT_EQ(objects->identifiers, std::vector<std::string>{"renamed"});
  EXPECT_FALSE(bool(lookup("g")));
  EXPECT_EQ(*failures, std::vector<std::string>{"object transform refused"});
}

TEST_F(LayerStack, ConcurrentCompilerMakesOneMachinePerModule) {
  // The count is shared by all fake machines and SetUp has already made one, so only the
  // difference means anything.
  int before = FakeMachine::created.load();
  // The transform layer refers to the compile layer it was built with, so both are replaced before
  // a module is added.
  compile = std::make_unique<ModuleCompileLayer>(
      *session, *objectTransform,
      std::make_unique<ConcurrentCompiler>(TargetMachineBuilder(Triple(processTriple()))));
  transform = std::make_unique<TransformLayer>(*session, *compile);
  ASSERT_FALSE(bool(transform->add(*main, makeModule("a", [](IrModule &m) { defineVoid(m, "f"); }))));
  ASSERT_FALSE(bool(transform->add(*main, makeModule("b", [](IrModule &m) { defineVoid(m, "g"); }))));
  ASSERT_TRUE(bool(lookup("f")));
  ASSERT_TRUE(bool(lookup("g")));
  EXPECT_EQ(FakeMachine::created.load() - before, 2);

  // A machine that cannot be made is the compile result.
  TargetRegistry::unregisterTarget(const_cast<TargetRecord &>(*TargetRegistry::head()));
  // The add still succeeds, because the machine is made only when the module is compiled. The
  // lookup is what fails, and the reporter gets the registry's message.
  ASSERT_FALSE(bool(transform->add(*main, makeModule("c", [](IrModule &m) {
    defineVoid(m, "h");
  }))));
  EXPECT_FALSE(bool(lookup("h")));
  EXPECT_EQ(*failures, std::vector<std::string>{
                           "Unable to find target for this triple (no targets are registered)"});
}

} // namespace
