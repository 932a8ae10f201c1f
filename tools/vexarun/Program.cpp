// The run of one program.
//
// Order: read and check every input, load the -l libraries, check the link
// (all undefined and duplicate names at once), create the JIT with the
// object platform, attach one archive generator per archive (in
// command-line order) and then the process-symbol generator, add the
// objects, look the entry up (which loads and relocates what it needs),
// load the objects with constructors, run the constructors and the entry,
// then the shut-down. The program's `exit` ends the same way from inside.
//
// The JIT is never destroyed: like a linked program's image, the loaded
// code and data stay until the process ends, since the C library may still
// use them while the process exits (a stream buffer, a handler).
#include "tools/vexarun/Program.h"

#include "tools/vexarun/HostPlatform.h"
#include "tools/vexarun/Inputs.h"
#include "tools/vexarun/LinkCheck.h"

#include "engine/JitInstance.h"
#include "engine/ObjectPlatformSupport.h"
#include "jit/ArchiveGenerator.h"
#include "jit/Generators.h"
#include "loader/ObjectLoadLayer.h"
#include "loader/SectionMemoryManager.h"
#include "support/DynamicLibrary.h"
#include "support/Host.h"
#include "support/OutputStream.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace vexarun {

using namespace vexa;
using namespace vexa::dud;

namespace {

// Where the time goes. The loader's events switch the phase: placing an
// object's sections is loading, everything from then until its memory is
// protected (looking names up, loading what they need, applying
// relocations) is relocation; the program's own code is the run.
class PhaseClock {
public:
  enum Phase { Load, Relocation, Run, Stopped, PhaseCount };

  void enter(Phase phase) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto now = std::chrono::steady_clock::now();
    if (current_ != Stopped)
      totals_[current_] += now - since_;
    current_ = phase;
    since_ = now;
  }
  double milliseconds(Phase phase) const {
    return std::chrono::duration<double, std::milli>(totals_[phase]).count();
  }

private:
  std::mutex mutex_;
  Phase current_ = Stopped;
  std::chrono::steady_clock::time_point since_;
  std::chrono::steady_clock::duration totals_[PhaseCount] = {};
};

struct Statistics {
  PhaseClock clock;
  std::size_t objects = 0;
  std::size_t members = 0;
  std::size_t sections = 0;
  std::size_t relocations = 0;
  std::size_t stubs = 0;
};

// The objects being loaded on this thread, innermost last (an object's
// relocation loads the objects it needs first). Each entry is the object's
// name once the loader has read it. A failure the session reports belongs
// to the innermost one: the objects it needed have finished by then.
thread_local std::vector<std::string *> objectsInProgress;

// The JIT's memory manager (one per object), counting and timing what the
// loader does.
class MeasuringMemoryManager final : public SectionMemoryManager {
public:
  explicit MeasuringMemoryManager(Statistics &statistics) : statistics_(statistics) {}
  ~MeasuringMemoryManager() override { leave(); }

  std::uint8_t *allocateCode(std::uint64_t size, std::uint32_t alignment, std::uint32_t id,
                             std::string_view name) override {
    placing();
    return SectionMemoryManager::allocateCode(size, alignment, id, name);
  }
  std::uint8_t *allocateData(std::uint64_t size, std::uint32_t alignment, std::uint32_t id,
                             std::string_view name, bool readOnly) override {
    placing();
    return SectionMemoryManager::allocateData(size, alignment, id, name, readOnly);
  }
  void objectLoaded(RuntimeDyld &loader, const ObjectView &view) override {
    SectionMemoryManager::objectLoaded(loader, view);
    enter();
    name_ = std::string(view.buffer().identifier);
    ++statistics_.objects;
    for (ObjectSection section : view.sections())
      for (ObjectRelocation relocation : view.relocations(section)) {
        (void)relocation;
        ++statistics_.relocations;
      }
    if (RuntimeDyldImpl *implementation = loader.implementation())
      statistics_.stubs += implementation->stubCount();
    statistics_.clock.enter(PhaseClock::Relocation);
  }
  bool finalizePermissions(std::string *message) override {
    bool failed = SectionMemoryManager::finalizePermissions(message);
    statistics_.clock.enter(PhaseClock::Relocation);
    if (!failed)
      leave();
    return failed;
  }

private:
  void placing() {
    enter();
    ++statistics_.sections;
    statistics_.clock.enter(PhaseClock::Load);
  }
  void enter() {
    if (!entered_) {
      entered_ = true;
      objectsInProgress.push_back(&name_);
    }
  }
  void leave() {
    if (!entered_)
      return;
    entered_ = false;
    std::erase(objectsInProgress, &name_);
  }

  Statistics &statistics_;
  std::string name_;
  bool entered_ = false;
};

// The one run of this process; the JIT stays alive through this pointer.
JitInstance *keptAlive = nullptr;

std::string joinPath(const std::string &folder, const std::string &name) {
  if (folder.empty() || folder.back() == '/' || folder.back() == pathSeparator())
    return folder + name;
  return folder + pathSeparator() + name;
}

bool fileExists(const std::string &path) {
  if (std::FILE *file = std::fopen(path.c_str(), "rb")) {
    std::fclose(file);
    return true;
  }
  return false;
}

class Run {
public:
  explicit Run(const Settings &settings) : settings_(settings) {}
  int run();

private:
  int fail(const Failures &failures) {
    report(failures);
    return int(failures.code());
  }
  // The session's failures so far, then `text`.
  int loadFailure(std::string text);
  void loadLibraries(Failures &failures);
  ErrorValue createJit();
  ErrorValue addInputs();
  ErrorValue checkMember(const ObjectBuffer &member);
  void setUpArguments();
  // After the shut-down: the statistics, then the status.
  void finish();

  const Settings &settings_;
  Statistics statistics_;
  Triple host_;
  std::vector<InputFile> inputs_;
  std::unique_ptr<JitInstance> jit_;
  ObjectLoadLayer *layer_ = nullptr;
  ObjectPlatformSupport *platform_ = nullptr;
  std::vector<std::string> sessionFailures_;
  std::map<std::string, std::uint64_t, std::less<>> linkOrder_;
  std::vector<std::string> argumentTexts_;
  std::vector<char *> arguments_;
};

int Run::loadFailure(std::string text) {
  Failures failures;
  // The session's own reports say what went wrong; the failed lookup then
  // only repeats which symbols could not be had.
  if (!sessionFailures_.empty())
    text = text.substr(0, text.find(':'));
  for (const std::string &failure : sessionFailures_) {
    std::size_t start = 0;
    while (start <= failure.size()) {
      std::size_t end = failure.find('\n', start);
      std::string line = failure.substr(start, end - start);
      if (!line.empty())
        failures.add(ExitCode::LoadFailed, line);
      if (end == std::string::npos)
        break;
      start = end + 1;
    }
  }
  for (const std::string &failure : sessionFailures_)
    if (failure.find("does not fit in 32 bits against symbol") != std::string::npos) {
      // Code compiled for a position-independent executable reads outside
      // data pc-relatively; only -fPIC code reaches data anywhere.
      failures.add(ExitCode::LoadFailed,
                   "the object reaches that symbol with a 32-bit offset, but it lies too far "
                   "from the loaded code; compile the object with -fPIC");
      break;
    }
  failures.add(ExitCode::LoadFailed, std::move(text));
  return fail(failures);
}

void Run::loadLibraries(Failures &failures) {
  for (const std::string &name : settings_.libraries) {
    std::vector<std::string> candidates;
    if (namesLibraryFile(name)) {
      candidates.push_back(name);
    } else {
      for (const std::string &folder : settings_.libraryFolders)
        for (const std::string &file : libraryFileNames(name))
          if (fileExists(joinPath(folder, file)))
            candidates.push_back(joinPath(folder, file));
      // Then the system's own search.
      for (const std::string &file : libraryFileNames(name))
        candidates.push_back(file);
    }
    std::string problem;
    bool loaded = false;
    for (const std::string &candidate : candidates) {
      std::string text;
      if (DynamicLibrary::openPermanent(candidate.c_str(), &text).isValid()) {
        loaded = true;
        break;
      }
      if (problem.empty())
        problem = text;
    }
    if (!loaded)
      failures.add(ExitCode::CannotRead, "cannot load library '" + name + "': " + problem);
  }
}

ErrorValue Run::checkMember(const ObjectBuffer &member) {
  VEXA_TRY_ASSIGN(std::unique_ptr<ObjectView> view, openObjectView(member.ref()));
  Failures failures;
  if (checkObject(*view, member.identifier(), host_, failures))
    return ErrorValue::success();
  return createMessageError(failures.entries.front().text);
}

ErrorValue Run::createJit() {
  JitBuilder builder;
  // vexarun compiles nothing: the process's triple is all the target it
  // needs, without probing the processor for features no code uses.
  builder.setTargetMachineBuilder(TargetMachineBuilder(host_));
  builder.setObjectLayerFactory([this](JitSession &session, const Triple &triple)
                                    -> ValueOrError<std::unique_ptr<ObjectLayer>> {
    auto layer = std::make_unique<ObjectLoadLayer>(session, [this] {
      return std::unique_ptr<LoaderMemoryManager>(
          std::make_unique<MeasuringMemoryManager>(statistics_));
    });
    // As the ready-made JIT's own layer: COFF objects never mark their
    // symbols exported, and define some beyond what they say.
    if (triple.isOSBinFormatCOFF()) {
      layer->setOverrideObjectFlags(true);
      layer->setAutoClaimObjectSymbols(true);
    }
    layer_ = layer.get();
    return std::unique_ptr<ObjectLayer>(std::move(layer));
  });
  builder.setPlatformSetup([this](JitInstance &jit) -> ErrorValue {
    VEXA_TRY_ASSIGN(std::unique_ptr<ObjectPlatformSupport> platform,
                    ObjectPlatformSupport::create(jit, *layer_));
    platform_ = platform.get();
    jit.setPlatformSupport(std::move(platform));
    return ErrorValue::success();
  });
  VEXA_TRY_ASSIGN(jit_, builder.create());
  jit_->session().setFailureReporter([this](ErrorValue failure) {
    std::string text = describeError(std::move(failure));
    if (!objectsInProgress.empty() && !objectsInProgress.back()->empty())
      text = *objectsInProgress.back() + ": " + text;
    sessionFailures_.push_back(std::move(text));
  });
  platform_->setLinkOrder([this](std::string_view identifier) {
    auto found = linkOrder_.find(identifier);
    return found == linkOrder_.end() ? ~std::uint64_t(0) : found->second;
  });
  return ErrorValue::success();
}

ErrorValue Run::addInputs() {
  JitLibrary &main = jit_->mainLibrary();
  for (InputFile &input : inputs_) {
    std::uint64_t rank = std::uint64_t(input.position) << 32;
    if (input.kind == InputFile::Kind::Archive) {
      input.archive.reset();
      auto bytes = std::make_unique<ObjectBuffer>(std::move(input.bytes), input.path);
      VEXA_TRY_ASSIGN(std::unique_ptr<ArchiveGenerator> generator,
                      ArchiveGenerator::create(jit_->objectLayer(), std::move(bytes)));
      generator->setMemberCheck([this](const ObjectBuffer &member) { return checkMember(member); });
      // Members take the archive's place in the link, in the order they
      // come in.
      generator->setMemberAdded([this, rank](const ObjectBuffer &member, const PooledName &) {
        ++statistics_.members;
        linkOrder_[member.identifier()] = rank + statistics_.members;
      });
      main.attachGenerator(std::shared_ptr<ArchiveGenerator>(std::move(generator)));
      continue;
    }
    input.object.reset();
    linkOrder_[input.path] = rank;
    VEXA_TRY(jit_->addObjectFile(main, std::make_unique<ObjectBuffer>(std::move(input.bytes),
                                                                     input.path)));
  }
  VEXA_TRY_ASSIGN(std::unique_ptr<ProcessSymbolsGenerator> process,
                  ProcessSymbolsGenerator::forProcess(jit_->globalPrefix()));
  main.attachGenerator(std::shared_ptr<ProcessSymbolsGenerator>(std::move(process)));
  return ErrorValue::success();
}

void Run::setUpArguments() {
  argumentTexts_.push_back(settings_.inputs.empty() ? "vexarun" : settings_.inputs.front());
  for (const InputFile &input : inputs_)
    if (input.kind == InputFile::Kind::Object) {
      argumentTexts_.front() = input.path;
      break;
    }
  argumentTexts_.insert(argumentTexts_.end(), settings_.programArguments.begin(),
                        settings_.programArguments.end());
  for (std::string &text : argumentTexts_)
    arguments_.push_back(text.data());
  arguments_.push_back(nullptr);
}

void Run::finish() {
  statistics_.clock.enter(PhaseClock::Stopped);
  std::fflush(nullptr);
  if (!settings_.stats)
    return;
  ObjectPlatformSupport::Counts counts = platform_->counts();
  char line[256];
  std::snprintf(line, sizeof line,
                "vexarun: load %.3f ms, relocation %.3f ms, run %.3f ms\n"
                "vexarun: %zu objects (%zu from archives), %zu sections, %zu relocations, "
                "%zu stubs\n"
                "vexarun: %zu constructors, %zu at-exit handlers, %zu destructors\n",
                statistics_.clock.milliseconds(PhaseClock::Load),
                statistics_.clock.milliseconds(PhaseClock::Relocation),
                statistics_.clock.milliseconds(PhaseClock::Run), statistics_.objects,
                statistics_.members, statistics_.sections, statistics_.relocations,
                statistics_.stubs, counts.constructors, counts.handlers, counts.destructors);
  OutputStream &errors = standardError();
  errors << line;
  errors.flush();
}

int Run::run() {
  statistics_.clock.enter(PhaseClock::Load);
  keepRuntimeDataNear();
  host_ = Triple(processTriple());

  Failures failures;
  inputs_ = readInputs(settings_.inputs, host_, failures);
  if (!failures.empty())
    return fail(failures);
  loadLibraries(failures);
  if (!failures.empty())
    return fail(failures);

  std::string processProblem;
  if (!DynamicLibrary::openPermanent(nullptr, &processProblem).isValid())
    return loadFailure("cannot search this process's symbols: " + processProblem);
  LinkCheckInput check;
  check.inputs = &inputs_;
  check.host = host_;
  check.entry = settings_.entry;
  for (std::string_view name : ObjectPlatformSupport::runtimeNames())
    check.runtimeNames.emplace(name);
  check.processHas = [](const std::string &name) {
    return DynamicLibrary::searchForSymbol(name.c_str()) != nullptr;
  };
  checkLink(check, failures);
  if (!failures.empty())
    return fail(failures);

  if (ErrorValue failure = createJit())
    return loadFailure("cannot create the JIT: " + describeError(std::move(failure)));
  if (ErrorValue failure = addInputs())
    return loadFailure(describeError(std::move(failure)));
  setUpArguments();

  ValueOrError<ResolvedSymbol> entry = jit_->lookup(settings_.entry);
  if (!entry)
    return loadFailure("cannot load the program: " + describeError(entry.takeError()));
  if (ErrorValue failure = platform_->loadInitializers(jit_->mainLibrary()))
    return loadFailure("cannot load the program: " + describeError(std::move(failure)));

  keptAlive = jit_.release();
  platform_->setExitHandler([this](int) { finish(); });
  statistics_.clock.enter(PhaseClock::Run);
  if (ErrorValue failure = keptAlive->initialize(keptAlive->mainLibrary()))
    return loadFailure("cannot start the program: " + describeError(std::move(failure)));
  using EntryFunction = int (*)(int, char **, char **);
  auto function = reinterpret_cast<EntryFunction>(std::uintptr_t(entry->address));
  int status = function(int(arguments_.size() - 1), arguments_.data(), processEnvironment());
  (void)keptAlive->deinitialize(keptAlive->mainLibrary());
  finish();
  return status;
}

} // namespace

int runProgram(const Settings &settings) {
  auto run = std::make_unique<Run>(settings);
  int status = run->run();
  // Once the program started, the run outlives this call like the JIT
  // (whose exit handler reaches it): the program may exit from inside, and
  // what it left with the C library may still reach its arguments.
  if (keptAlive)
    (void)run.release();
  return status;
}

} // namespace vexarun
