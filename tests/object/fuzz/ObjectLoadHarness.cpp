// Stand-alone driver for coverage-guided fuzzing of the loader behind the
// object readers: reads one file and, when a view opens over it, loads it
// into this process the way a program using the loader would, without ever
// running any of its code. Every outside name resolves to one address inside
// this program, so loads get past resolution and apply their relocations.
// It exits 0 whether the load succeeds or fails with a clear error; a fault
// shows up as a crash or a sanitizer report instead.

#include "loader/ObjectImage.h"
#include "loader/RuntimeDyld.h"
#include "object/ObjectView.h"
#include "HarnessInput.h"

#include <cstdio>
#include <vector>

namespace {

char resolvedTarget[64];

// Answers every name with the address of `resolvedTarget`, and owns none.
class AnyNameResolver final : public vexa::LoaderSymbolResolver {
public:
  void lookupNames(const vexa::LoaderNameSet &names,
                   vexa::LookupContinuation done) override {
    vexa::LoaderSymbolMap answer;
    for (const std::string &name : names)
      answer.emplace(name, vexa::ResolvedSymbol{
                               vexa::dud::TargetAddress(reinterpret_cast<std::uintptr_t>(
                                   resolvedTarget)),
                               vexa::SymbolFlags(vexa::SymbolFlags::Exported)});
    done(std::move(answer));
  }
  vexa::ValueOrError<vexa::LoaderNameSet>
  ownedSubset(const vexa::LoaderNameSet &) override {
    return vexa::LoaderNameSet();
  }
};

} // namespace

int main(int argc, char **argv) {
  auto input = vexa::test::readHarnessInput(argc, argv);
  if (!input)
    return 0;
  std::vector<std::uint8_t> &bytes = *input;

  vexa::BufferRef buffer(bytes.data(), bytes.size(), argv[1]);
  // Only what the readers accept goes on to the loader.
  auto view = vexa::openObjectView(buffer);
  if (!view) {
    std::printf("not an object: %s\n", vexa::describeError(view.takeError()).c_str());
    return 0;
  }
  AnyNameResolver resolver;
  vexa::ObjectImageOptions options;
  options.resolver = &resolver;
  auto image = vexa::ObjectImage::load(buffer, options);
  if (!image) {
    std::printf("not loaded: %s\n", vexa::describeError(image.takeError()).c_str());
    return 0;
  }
  std::printf("loaded\n");
  return 0;
}
