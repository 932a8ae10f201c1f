// Small fixtures shared by the JIT core tests.
#pragma once

#include "jit/Generators.h"
#include "jit/JitErrors.h"
#include "jit/Materialization.h"
#include "jit/Session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexa::dud::testing {

// The target triple is fixed and not taken from the host, so names and messages do not vary with
// the machine. Without a task submitter, work runs in place on the thread that asks for it.
inline std::unique_ptr<JitSession> makeSession() {
  return std::make_unique<JitSession>(
      ProcessControl::create("x86_64-unknown-linux-gnu", 4096));
}

// A source whose materialize runs a test-supplied function.
class TestSource final : public MaterializationSource {
public:
  using Materializer =
      std::function<void(std::unique_ptr<MaterializationResponsibility>)>;

  TestSource(FlagsMap symbols, Materializer materializer,
             std::string name = "test source")
      : MaterializationSource(std::move(symbols)),
        materializer_(std::move(materializer)), name_(std::move(name)) {}
  // The flag is optional. A test that sets it beforehand can see when the source is let go.
  ~TestSource() override {
    if (destroyed)
      destroyed->store(true);
  }

  std::string_view sourceName() const override { return name_; }
  void materialize(
      std::unique_ptr<MaterializationResponsibility> responsibility) override {
    // Counted before the materializer runs, so the start is on record even if that function keeps
    // the responsibility and reports nothing.
    if (materializeCount)
      ++*materializeCount;
    materializer_(std::move(responsibility));
  }

  std::shared_ptr<std::vector<std::string>> discarded =
      std::make_shared<std::vector<std::string>>();
  // Shared because define takes the source away. A test copies this pointer first and reads the
  // count later.
  std::shared_ptr<std::atomic<int>> materializeCount =
      std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> destroyed;

private:
  void discard(JitLibrary &, const PooledName &name) override {
    discarded->push_back(name.str());
  }
  Materializer materializer_;
  std::string name_;
};

// Names are interned in the given session, so the map is meant for that session's libraries only.
inline FlagsMap flagsOf(JitSession &session,
                        std::initializer_list<std::pair<const char *, unsigned>>
                            symbols) {
  FlagsMap map;
  for (const auto &symbol : symbols)
    map.tryEmplace(session.intern(symbol.first), SymbolFlags(symbol.second));
  return map;
}

inline ResolvedMap addressesOf(
    JitSession &session,
    std::initializer_list<std::tuple<const char *, TargetAddress, unsigned>>
        symbols) {
  ResolvedMap map;
  for (const auto &symbol : symbols)
    map.tryEmplace(session.intern(std::get<0>(symbol)),
                   ResolvedSymbol{std::get<1>(symbol),
                                  SymbolFlags(std::get<2>(symbol))});
  return map;
}

// Keeps responsibilities handed to it so that a test can drive them.
struct HeldResponsibilities {
  // Holds pointers, so references returned by holding stay valid while the vector grows, up to
  // failAndRelease or a clear.
  std::vector<std::unique_ptr<MaterializationResponsibility>> held;
  // The returned function captures this object's address. The holder must therefore stay where it
  // is for as long as a source may still call it.
  TestSource::Materializer keeper() {
    return [this](std::unique_ptr<MaterializationResponsibility> r) {
      held.push_back(std::move(r));
    };
  }
  // The held responsibility for `symbol` (a test failure when none is).
  MaterializationResponsibility &holding(const PooledName &symbol) {
    for (auto &r : held)
      if (r && r->symbols().contains(symbol))
        return *r;
    ADD_FAILURE() << "no responsibility for " << symbol.str();
    return *held.front();
  }
  // Fails what the test left unreported and lets go of everything.
  void failAndRelease() {
    for (auto &r : held)
      if (r)
        r->failAll();
    held.clear();
  }
};

// Invalid is the answer for a name the library does not have, so callers need no separate check.
inline SymbolStage stageOf(JitLibrary &library, const PooledName &name) {
  auto info = library.symbolInfo(name);
  return info ? info->entry.stage() : SymbolStage::Invalid;
}

inline SearchOrder searchIn(const LibraryRef &library,
                            LibraryMatch match = LibraryMatch::AllSymbols) {
  return SearchOrder{{library, match}};
}

inline std::string messageOf(ErrorValue error) {
  return describeError(std::move(error));
}
// Takes the error out of the result, so look at error() first and call this once.
template <class T> std::string messageOf(ValueOrError<T> &result) {
  return describeError(result.takeError());
}

constexpr unsigned Exported = SymbolFlags::Exported;
constexpr unsigned Weak = SymbolFlags::Weak;
constexpr unsigned Common = SymbolFlags::Common;
constexpr unsigned Callable = SymbolFlags::Callable;
constexpr unsigned SideEffectsOnly = SymbolFlags::SideEffectsOnly;

// Collects the answer of an asynchronous lookup.
struct Answer {
  bool called = false;
  int calls = 0;
  // Set only on success. On failure it stays empty and the text goes to failure instead.
  std::optional<ResolvedMap> symbols;
  std::string failure;
  // The callback writes through this, so the Answer must neither move nor die before the lookup is
  // answered. Counting the calls lets a test show that the answer came exactly once.
  QueryCallback callback() {
    return [this](ValueOrError<ResolvedMap> result) {
      called = true;
      ++calls;
      if (result)
        symbols = std::move(*result);
      else
        failure = describeError(result.takeError());
    };
  }
};

} // namespace vexa::dud::testing
