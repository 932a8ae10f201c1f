// The ready-made JIT.
//
// Lock order: addModule reads and fixes the module's data layout under the
// module's context lock and releases it before the module is added (which
// defines symbols under the session lock). No context lock is held while
// this file calls into the session.
#include "engine/JitInstance.h"

#include "engine/PlatformSupport.h"
#include "ir/Module.h"
#include "support/Host.h"

namespace vexa::dud {

PlatformSupport::~PlatformSupport() = default;

// --- JitBuilder ----------------------------------------------------------------

JitBuilder::JitBuilder() = default;
JitBuilder::~JitBuilder() = default;
JitBuilder::JitBuilder(JitBuilder &&) noexcept = default;
JitBuilder &JitBuilder::operator=(JitBuilder &&) noexcept = default;

JitBuilder &JitBuilder::setProcessControl(std::unique_ptr<ProcessControl> control) {
  processControl_ = std::move(control);
  session_.reset();
  return *this;
}

JitBuilder &JitBuilder::setSession(std::unique_ptr<JitSession> session) {
  session_ = std::move(session);
  processControl_.reset();
  return *this;
}

JitBuilder &JitBuilder::setTargetMachineBuilder(TargetMachineBuilder builder) {
  targetMachineBuilder_ = std::move(builder);
  return *this;
}

JitBuilder &JitBuilder::setDataLayout(DataLayout layout) {
  dataLayout_ = std::move(layout);
  return *this;
}

JitBuilder &JitBuilder::setObjectLayerFactory(ObjectLayerFactory factory) {
  objectLayerFactory_ = std::move(factory);
  return *this;
}

JitBuilder &JitBuilder::setCompileFunctionFactory(CompileFunctionFactory factory) {
  compileFunctionFactory_ = std::move(factory);
  return *this;
}

JitBuilder &JitBuilder::setPlatformSetup(PlatformSetup setup) {
  platformSetup_ = std::move(setup);
  return *this;
}

JitBuilder &JitBuilder::setCompileThreads(unsigned threads) {
  compileThreads_ = threads;
  return *this;
}

namespace {
ValueOrError<std::unique_ptr<ProcessControl>> controlForThisProcess() {
  VEXA_TRY_ASSIGN(std::uint32_t page, pageSize());
  return ProcessControl::create(processTriple(), page);
}
} // namespace

ErrorValue JitBuilder::prepare() {
  if (!targetMachineBuilder_) {
    VEXA_TRY_ASSIGN(targetMachineBuilder_, TargetMachineBuilder::forHost());
  }
  if (!session_ && !processControl_) {
    VEXA_TRY_ASSIGN(processControl_, controlForThisProcess());
  }
  const Triple &triple = targetMachineBuilder_->triple();
  if (!objectLayerFactory_ && triple.isOSBinFormatMachO() &&
      (triple.arch() == ArchKind::Aarch64 || triple.arch() == ArchKind::X86_64)) {
    // The graph-based linker is not part of this library; Mach-O hosts use
    // the object loader, with the code model that linker would want.
    targetMachineBuilder_->setRelocationModel(RelocationModel::PositionIndependent);
    targetMachineBuilder_->setCodeModel(CodeModel::Small);
  }
  return ErrorValue::success();
}

ValueOrError<std::unique_ptr<JitInstance>> JitBuilder::create() {
  VEXA_TRY(prepare());
  std::unique_ptr<JitInstance> jit(new JitInstance());
  // A failure destroys what was built so far with the instance.
  VEXA_TRY(jit->construct(*this));
  return jit;
}

// --- JitInstance ---------------------------------------------------------------

ErrorValue JitInstance::construct(JitBuilder &builder) {
  TargetMachineBuilder &machineBuilder = *builder.targetMachineBuilder_;
  dataLayout_ = DataLayout();
  triple_ = machineBuilder.triple();

  if (builder.processControl_) {
    session_ = std::make_unique<JitSession>(std::move(builder.processControl_));
  } else if (builder.session_) {
    session_ = std::move(builder.session_);
  } else {
    VEXA_TRY_ASSIGN(std::unique_ptr<ProcessControl> control, controlForThisProcess());
    session_ = std::make_unique<JitSession>(std::move(control));
  }

  VEXA_TRY_ASSIGN(mainLibrary_, session_->createLibrary("main"));

  if (builder.dataLayout_) {
    dataLayout_ = *builder.dataLayout_;
  } else {
    VEXA_TRY_ASSIGN(dataLayout_, machineBuilder.defaultDataLayout());
  }

  if (builder.objectLayerFactory_) {
    VEXA_TRY_ASSIGN(objectLayer_, builder.objectLayerFactory_(*session_, triple_));
  } else {
    VEXA_TRY_ASSIGN(objectLayer_, createDefaultObjectLayer(*session_, triple_));
  }
  objectTransformLayer_ = std::make_unique<ObjectTransformLayer>(*session_, *objectLayer_);

  std::unique_ptr<IrCompiler> compiler;
  if (builder.compileFunctionFactory_) {
    VEXA_TRY_ASSIGN(compiler, builder.compileFunctionFactory_(machineBuilder));
  } else if (builder.compileThreads_ > 0) {
    compiler = std::make_unique<ConcurrentCompiler>(machineBuilder);
  } else {
    VEXA_TRY_ASSIGN(std::unique_ptr<TargetMachine> machine,
                    machineBuilder.newTargetMachine());
    compiler = std::make_unique<OwningCompiler>(std::move(machine));
  }
  compileLayer_ = std::make_unique<ModuleCompileLayer>(*session_, *objectTransformLayer_,
                                                       std::move(compiler));
  transformLayer_ = std::make_unique<TransformLayer>(*session_, *compileLayer_);
  initHelperLayer_ = std::make_unique<TransformLayer>(*session_, *transformLayer_);

  if (builder.compileThreads_ > 0) {
    initHelperLayer_->setCloneOnEmit(true);
    ThreadCountPolicy policy;
    policy.requestedThreads = builder.compileThreads_;
    compilePool_ = std::make_unique<TaskPool>(policy);
    TaskPool *pool = compilePool_.get();
    session_->setTaskSubmitter([pool](std::unique_ptr<Task> task) {
      // The pool's queue copies its callables; the task rides in a shared
      // owner and is destroyed by the worker right after it ran.
      std::shared_ptr<Task> shared(std::move(task));
      pool->queueTask([shared]() mutable {
        shared->run();
        shared.reset();
      });
    });
  }

  if (builder.platformSetup_) {
    VEXA_TRY(builder.platformSetup_(*this));
  } else {
    setPlatformSupport(GenericVXJITIRPlatformSupport::create(*this));
  }
  return ErrorValue::success();
}

JitInstance::~JitInstance() {
  if (compilePool_)
    compilePool_->waitIdle();
  if (session_) {
    if (ErrorValue failure = session_->closeSession())
      session_->reportFailure(std::move(failure));
    // Ending the session may have queued more work (failed queries
    // answering); let it finish while the layers still exist, and send
    // whatever comes later to this thread rather than a pool that is
    // about to go.
    if (compilePool_)
      compilePool_->waitIdle();
    session_->setTaskSubmitter({});
  }
  initHelperLayer_.reset();
  transformLayer_.reset();
  compileLayer_.reset();
  objectTransformLayer_.reset();
  objectLayer_.reset();
  compilePool_.reset();
  triple_ = Triple();
  dataLayout_ = DataLayout();
  mainLibrary_ = LibraryRef();
  platformSupport_.reset();
  session_.reset();
}

std::string JitInstance::mangle(std::string_view name) const {
  return mangleForLayout(dataLayout_, name);
}

PooledName JitInstance::mangleAndIntern(std::string_view name) const {
  return session_->intern(mangle(name));
}

ErrorValue JitInstance::addModule(TrackerRef tracker, GuardedModule module) {
  if (!module)
    return createMessageError("Cannot add a null module");
  if (!tracker)
    return createMessageError("Cannot add a module without a library or tracker");
  ErrorValue layoutFailure = module.withModule([&](IrModule *m) -> ErrorValue {
    if (m->dataLayout().stringRepresentation().empty())
      m->setDataLayout(dataLayout_);
    if (!layoutsEqual(m->dataLayout(), dataLayout_))
      return createMessageError("Added modules have incompatible data layouts: " +
                                m->dataLayout().stringRepresentation() +
                                " (module) vs " + dataLayout_.stringRepresentation() +
                                " (jit)");
    return ErrorValue::success();
  });
  VEXA_TRY(std::move(layoutFailure));
  return initHelperLayer_->add(std::move(tracker), std::move(module));
}

ErrorValue JitInstance::addModule(JitLibrary &library, GuardedModule module) {
  return addModule(library.defaultTracker(), std::move(module));
}

ErrorValue JitInstance::addObjectFile(TrackerRef tracker,
                                      std::unique_ptr<ObjectBuffer> object) {
  if (!object)
    return createMessageError("Cannot add a null object");
  if (!tracker)
    return createMessageError("Cannot add an object without a library or tracker");
  return objectLayer_->addObject(std::move(tracker), std::move(object));
}

ErrorValue JitInstance::addObjectFile(JitLibrary &library,
                                      std::unique_ptr<ObjectBuffer> object) {
  return addObjectFile(library.defaultTracker(), std::move(object));
}

ValueOrError<ResolvedSymbol> JitInstance::lookupMangled(JitLibrary &library,
                                                        const PooledName &name) {
  return session_->lookup(SearchOrder{{LibraryRef(&library), LibraryMatch::AllSymbols}},
                          name, SymbolStage::Ready);
}

ValueOrError<ResolvedSymbol> JitInstance::lookupMangled(JitLibrary &library,
                                                        std::string_view name) {
  return lookupMangled(library, session_->intern(name));
}

ValueOrError<ResolvedSymbol> JitInstance::lookup(JitLibrary &library,
                                                 std::string_view name) {
  return lookupMangled(library, mangle(name));
}

ErrorValue JitInstance::initialize(JitLibrary &library) {
  if (!platformSupport_)
    return createMessageError("No platform support is installed to run initializers");
  return platformSupport_->initialize(library);
}

ErrorValue JitInstance::deinitialize(JitLibrary &library) {
  if (!platformSupport_)
    return createMessageError("No platform support is installed to run deinitializers");
  return platformSupport_->deinitialize(library);
}

void JitInstance::setPlatformSupport(std::unique_ptr<PlatformSupport> support) {
  platformSupport_ = std::move(support);
}

} // namespace vexa::dud
