#include "jit/Target.h"

#include "ir/PassManager.h"
#include "support/Host.h"
#include "support/OutputStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vexa;
using namespace vexa::dud;

namespace {

// Registers a record for the lifetime of the object.
class ScopedTarget {
public:
  explicit ScopedTarget(TargetRecord &record) : record_(record) {
    TargetRegistry::registerTarget(record_);
  }
  ~ScopedTarget() { TargetRegistry::unregisterTarget(record_); }

private:
  TargetRecord &record_;
};

bool acceptsX86_64(ArchKind arch) { return arch == ArchKind::X86_64; }
bool acceptsAarch64(ArchKind arch) { return arch == ArchKind::Aarch64; }

class RecordingMachine final : public TargetMachine {
public:
  explicit RecordingMachine(const Triple &triple)
      : TargetMachine(triple, DataLayout("e-m:w-p:64:64-i64:64-n8:16:32:64-S128")) {}
  bool addObjectEmission(PassManager &, OutputStream &, bool) override {
    return false;
  }
};

// What the last factory call received.
struct FactoryCall {
  int calls = 0;
  const TargetRecord *record = nullptr;
  std::string triple, cpu, features;
  TargetOptions options;
  std::optional<RelocationModel> relocationModel;
  std::optional<CodeModel> codeModel;
  OptimizationLevel level = OptimizationLevel::None;
  bool jit = false;
};
FactoryCall lastCall;

std::unique_ptr<TargetMachine> recordingFactory(const TargetRecord &record,
                                                const TargetMachineRequest &request) {
  ++lastCall.calls;
  lastCall.record = &record;
  lastCall.triple = request.triple.str();
  lastCall.cpu = std::string(request.cpu);
  lastCall.features = std::string(request.features);
  lastCall.options = request.options;
  lastCall.relocationModel = request.relocationModel;
  lastCall.codeModel = request.codeModel;
  lastCall.level = request.optimizationLevel;
  lastCall.jit = request.jit;
  return std::make_unique<RecordingMachine>(request.triple);
}

std::unique_ptr<TargetMachine> nullFactory(const TargetRecord &,
                                           const TargetMachineRequest &) {
  return nullptr;
}

std::string failureText(ErrorValue error) { return describeError(std::move(error)); }

TEST(TargetRegistry, EmptyRegistryFailsForEveryTriple) {
  ASSERT_EQ(TargetRegistry::head(), nullptr);
  for (const char *triple : {"x86_64-pc-windows-msvc", "aarch64-unknown-linux-gnu",
                             "", "garbage"}) {
    SCOPED_TRACE(triple);
    std::string errorText;
    EXPECT_EQ(TargetRegistry::findTarget(triple, errorText), nullptr);
    EXPECT_EQ(errorText,
              "Unable to find target for this triple (no targets are registered)");
    TargetMachineBuilder builder{Triple(triple)};
    auto machine = builder.newTargetMachine();
    ASSERT_FALSE(machine);
    EXPECT_EQ(failureText(machine.takeError()),
              "Unable to find target for this triple (no targets are registered)");
    auto layout = builder.defaultDataLayout();
    ASSERT_FALSE(layout);
    EXPECT_EQ(failureText(layout.takeError()),
              "Unable to find target for this triple (no targets are registered)");
  }
}

TEST(TargetRegistry, TwoMatchingTargetsAreNamedInListOrder) {
  TargetRecord first{acceptsX86_64, "first", recordingFactory};
  TargetRecord second{acceptsX86_64, "second", recordingFactory};
  ScopedTarget a(first);
  ScopedTarget b(second); // now at the head
  std::string errorText;
  EXPECT_EQ(TargetRegistry::findTarget("x86_64-pc-windows-msvc", errorText), nullptr);
  EXPECT_EQ(errorText, "Cannot choose between targets \"second\" and \"first\"");
  auto machine = TargetMachineBuilder(Triple("x86_64-pc-windows-msvc")).newTargetMachine();
  ASSERT_FALSE(machine);
  EXPECT_EQ(failureText(machine.takeError()),
            "Cannot choose between targets \"second\" and \"first\"");
}

TEST(TargetRegistry, NoCompatibleTargetNamesTheTriple) {
  TargetRecord arm{acceptsAarch64, "arm64", recordingFactory};
  ScopedTarget scoped(arm);
  std::string errorText;
  EXPECT_EQ(TargetRegistry::findTarget("x86_64-pc-windows-msvc", errorText), nullptr);
  EXPECT_EQ(errorText,
            "No available targets are compatible with triple \"x86_64-pc-windows-msvc\"");
  // A record without a predicate accepts nothing.
  TargetRecord blind{nullptr, "blind", recordingFactory};
  ScopedTarget scopedBlind(blind);
  EXPECT_EQ(TargetRegistry::findTarget("x86_64-pc-windows-msvc", errorText), nullptr);
  EXPECT_EQ(errorText,
            "No available targets are compatible with triple \"x86_64-pc-windows-msvc\"");
  // The matching one is found past the others.
  EXPECT_EQ(TargetRegistry::findTarget("aarch64-unknown-linux-gnu", errorText), &arm);
}

TEST(TargetRegistry, UnregisterUnlinksFromAnywhereInTheList) {
  TargetRecord a{acceptsX86_64, "a", nullptr}, b{acceptsX86_64, "b", nullptr},
      c{acceptsX86_64, "c", nullptr};
  TargetRegistry::registerTarget(a);
  TargetRegistry::registerTarget(b);
  TargetRegistry::registerTarget(c); // c -> b -> a
  TargetRegistry::unregisterTarget(b);
  EXPECT_EQ(TargetRegistry::head(), &c);
  EXPECT_EQ(c.next, &a);
  TargetRegistry::unregisterTarget(c);
  EXPECT_EQ(TargetRegistry::head(), &a);
  TargetRegistry::unregisterTarget(a);
  EXPECT_EQ(TargetRegistry::head(), nullptr);
}

TEST(TargetMachineCreation, FactoryReceivesTheBuilderUnchanged) {
  TargetRecord record{acceptsX86_64, "x86-64", recordingFactory};
  ScopedTarget scoped(record);
  lastCall = {};
  TargetOptions options;
  options.functionSections = true;
  TargetMachineBuilder builder{Triple("x86_64-unknown-linux-gnu")};
  builder.setCpu("skylake").appendFeature("avx2").appendFeature("sse4a", false);
  builder.setOptions(options);
  builder.setRelocationModel(RelocationModel::PositionIndependent);
  builder.setCodeModel(CodeModel::Small);

  auto machine = builder.newTargetMachine();
  ASSERT_TRUE(machine) << failureText(machine.takeError());
  EXPECT_EQ(lastCall.calls, 1);
  EXPECT_EQ(lastCall.record, &record);
  EXPECT_EQ(lastCall.triple, "x86_64-unknown-linux-gnu");
  EXPECT_EQ(lastCall.cpu, "skylake");
  EXPECT_EQ(lastCall.features, "+avx2,-sse4a");
  EXPECT_EQ(lastCall.options, options);
  EXPECT_EQ(lastCall.relocationModel, RelocationModel::PositionIndependent);
  EXPECT_EQ(lastCall.codeModel, CodeModel::Small);
  EXPECT_EQ(lastCall.level, OptimizationLevel::Default);
  EXPECT_TRUE(lastCall.jit);
  EXPECT_EQ((*machine)->triple().str(), "x86_64-unknown-linux-gnu");

  // A plain builder leaves the optional settings empty.
  lastCall = {};
  ASSERT_TRUE(TargetMachineBuilder(Triple("x86_64-unknown-linux-gnu")).newTargetMachine());
  EXPECT_FALSE(lastCall.relocationModel.has_value());
  EXPECT_FALSE(lastCall.codeModel.has_value());
  EXPECT_EQ(lastCall.features, "");
  EXPECT_EQ(lastCall.cpu, "");
}

TEST(TargetMachineCreation, MissingOrFailingFactoryCannotAllocate) {
  for (TargetMachineFactory factory : {TargetMachineFactory(nullptr), &nullFactory}) {
    TargetRecord record{acceptsX86_64, "x86-64", factory};
    ScopedTarget scoped(record);
    TargetMachineBuilder builder{Triple("x86_64-pc-windows-msvc")};
    auto machine = builder.newTargetMachine();
    ASSERT_FALSE(machine);
    EXPECT_EQ(failureText(machine.takeError()), "Could not allocate target machine");
    auto layout = builder.defaultDataLayout();
    ASSERT_FALSE(layout);
    EXPECT_EQ(failureText(layout.takeError()), "Could not allocate target machine");
  }
}

TEST(TargetMachineCreation, DefaultDataLayoutIsTheMachines) {
  TargetRecord record{acceptsX86_64, "x86-64", recordingFactory};
  ScopedTarget scoped(record);
  auto layout = TargetMachineBuilder(Triple("x86_64-pc-windows-msvc")).defaultDataLayout();
  ASSERT_TRUE(layout) << failureText(layout.takeError());
  EXPECT_EQ(layout->stringRepresentation(), "e-m:w-p:64:64-i64:64-n8:16:32:64-S128");
  EXPECT_EQ(layout->manglingMode(), ManglingMode::WinCoff);
}

TEST(TargetMachineBuilderFeatures, SignsAndJoining) {
  struct Case {
    const char *name;
    bool enabled;
    const char *expected;
  };
  const Case cases[] = {
      {"avx2", true, "+avx2"},   {"sse4.2", false, "-sse4.2"},
      {"+fma", false, "+fma"},   {"-bmi", true, "-bmi"},
  };
  TargetMachineBuilder builder{Triple("x86_64-pc-windows-msvc")};
  std::string joined;
  for (const Case &c : cases) {
    builder.appendFeature(c.name, c.enabled);
    EXPECT_EQ(builder.features().back(), c.expected) << c.name;
    if (!joined.empty())
      joined += ',';
    joined += c.expected;
  }
  EXPECT_EQ(builder.featureString(), joined);
  EXPECT_EQ(TargetMachineBuilder(Triple()).featureString(), "");
}

TEST(TargetMachineBuilderFeatures, ForHostDescribesThisMachine) {
  auto host = TargetMachineBuilder::forHost();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->triple().str(), processTriple());
  EXPECT_EQ(host->cpu(), hostCpuName());
  CpuFeatureMap features;
  std::vector<std::string> expected;
  if (hostCpuFeatures(features))
    for (const auto &[name, present] : features)
      expected.push_back((present ? "+" : "-") + name);
  EXPECT_EQ(host->features(), expected);
  EXPECT_FALSE(host->relocationModel().has_value());
  EXPECT_FALSE(host->codeModel().has_value());
  EXPECT_EQ(host->optimizationLevel(), OptimizationLevel::Default);
}

} // namespace

namespace {

TEST(TargetMangling, PrefixEscapeAndDecoratedNames) {
  struct Case {
    const char *layout;
    const char *name;
    const char *expected;
  };
  const Case cases[] = {
      {"e-m:w-p:64:64", "mul", "mul"},      // x86-64 COFF: no prefix
      {"e-m:w-p:64:64", "?f@@YAXXZ", "?f@@YAXXZ"},
      {"e-m:x-p:32:32", "mul", "_mul"},     // 32-bit x86 COFF
      {"e-m:x-p:32:32", "?f@@YAXXZ", "?f@@YAXXZ"},
      {"e-m:o-p:64:64", "mul", "_mul"},     // Mach-O
      {"e-m:o-p:64:64", "?odd", "_?odd"},   // only COFF keeps "?" names
      {"e-m:e-p:64:64", "mul", "mul"},      // ELF
      {"e-m:o-p:64:64", "\x01raw", "raw"},  // verbatim marker
      {"e-m:x-p:32:32", "\x01", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(mangleForLayout(DataLayout(c.layout), c.name), c.expected)
        << c.layout << " " << c.name;
}

} // namespace
