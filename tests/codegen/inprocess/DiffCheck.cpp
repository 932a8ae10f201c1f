// The in-process half of the differential test. With "write" it writes the
// reference C of a range of seeds (the host functions, the checksum state
// and every program's reference, one file for one shared library). With
// "check" it opens that library, which a C compiler made of the file, and
// for each seed compiles the program's IR with the back end, loads the
// object into this process, runs its entry and the reference's entry with
// the checksum reset to the seed, and compares results and checksums. It
// prints one line per mismatching seed and "seeds N mismatches M", and
// exits with 0 only when nothing differed. "check" loads each object with
// the standalone object image; "check-jit" adds every program as a module
// to one ready-made JIT (the host functions reach it through the process
// symbol search) and looks its entry up there.
//
//   diffcheck write <file.c> <first seed> <count>
//   diffcheck check <library> <first seed> <count>
//   diffcheck check-jit <library> <first seed> <count>
#include "tests/codegen/RandomProgram.h"

#include "codegen/x86-64/CodeGen.h"
#include "engine/JitInstance.h"
#include "jit/Generators.h"
#include "jit/GuardedModule.h"
#include "ir/Context.h"
#include "ir/Module.h"
#include "loader/ObjectImage.h"
#include "support/DynamicLibrary.h"
#include "support/Host.h"
#include "support/LazyGlobal.h"
#include "support/OutputStream.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace vexa;
using namespace vexa::test;

namespace {

int writeReference(const char *path, uint64_t first, uint64_t count) {
  std::string text = hostPreludeC();
  for (uint64_t seed = first; seed < first + count; ++seed) {
    RandomProgram program(seed);
    text += program.hostC();
    text += program.referenceC();
  }
  std::ofstream out(path, std::ios::binary);
  out << text;
  return out ? 0 : 1;
}

struct Checksum {
  uint64_t *acc;
  unsigned *bad;
};

using Entry = uint64_t();

// Runs both entries with the checksum reset to the seed: 0 when they
// agree, 1 when they differ.
int compare(uint64_t seed, Entry *tested, Entry *reference, Checksum state) {
  *state.acc = seed;
  *state.bad = 0;
  uint64_t result = tested();
  uint64_t acc = *state.acc;
  unsigned bad = *state.bad;
  *state.acc = seed;
  *state.bad = 0;
  uint64_t expected = reference();
  if (result == expected && acc == *state.acc && bad == 0 && *state.bad == 0)
    return 0;
  std::printf("mismatch seed %llu: result %llx/%llx checksum %llx/%llx bad "
              "extensions %u/%u\n",
              (unsigned long long)seed, (unsigned long long)result,
              (unsigned long long)expected, (unsigned long long)acc,
              (unsigned long long)*state.acc, bad, *state.bad);
  return 1;
}

int fail(uint64_t seed, ErrorValue error) {
  std::printf("seed %llu: %s\n", (unsigned long long)seed,
              describeError(std::move(error)).c_str());
  return 2;
}

// One seed through the object image: 0 when both sides agree, 1 when they
// differ, 2 when the tested side could not even run.
int checkSeed(uint64_t seed, const DynamicLibrary &library, Checksum state) {
  RandomProgram program(seed);
  IrContext context;
  IrModule module("seed" + std::to_string(seed), context);
  program.buildIr(module, "v_");
  std::string bytes;
  StringOutputStream out(bytes);
  if (ErrorValue error =
          codegen::compileModuleToObject(module, Triple(processTriple()), out))
    return fail(seed, std::move(error));
  out.flush();
  auto image = ObjectImage::load(BufferRef(bytes, module.identifier()));
  if (!image)
    return fail(seed, image.takeError());
  Entry *tested = (*image)->function<Entry>(program.entryName("v_"));
  auto *reference = reinterpret_cast<Entry *>(
      library.addressOf(program.referenceEntryName().c_str()));
  if (!tested || !reference)
    return fail(seed, createMessageError("an entry point is missing"));
  return compare(seed, tested, reference, state);
}

// One seed through the JIT.
int checkSeedInJit(uint64_t seed, const DynamicLibrary &library, Checksum state,
                   dud::JitInstance &jit) {
  RandomProgram program(seed);
  auto context = std::make_unique<IrContext>();
  auto module = std::make_unique<IrModule>("seed" + std::to_string(seed), *context);
  program.buildIr(*module, "v_");
  dud::GuardedContext guarded(std::move(context));
  if (ErrorValue error = jit.addModule(
          jit.mainLibrary(), dud::GuardedModule(std::move(module), guarded)))
    return fail(seed, std::move(error));
  auto found = jit.lookup(program.entryName("v_"));
  if (!found)
    return fail(seed, found.takeError());
  auto *tested = reinterpret_cast<Entry *>(std::uintptr_t(found->address));
  auto *reference = reinterpret_cast<Entry *>(
      library.addressOf(program.referenceEntryName().c_str()));
  if (!reference)
    return fail(seed, createMessageError("the reference entry point is missing"));
  return compare(seed, tested, reference, state);
}

int check(const char *path, uint64_t first, uint64_t count, bool throughJit) {
  std::string error;
  DynamicLibrary library = DynamicLibrary::openPermanent(path, &error);
  if (!library.isValid()) {
    std::printf("%s\n", error.c_str());
    return 1;
  }
  Checksum state{static_cast<uint64_t *>(library.addressOf("vx_acc")),
                 static_cast<unsigned *>(library.addressOf("vx_bad"))};
  if (!state.acc || !state.bad) {
    std::printf("the library has no checksum state\n");
    return 1;
  }
  std::unique_ptr<dud::JitInstance> jit;
  if (throughJit) {
    auto created = dud::JitBuilder().create();
    if (!created) {
      fail(0, created.takeError());
      return 1;
    }
    jit = std::move(*created);
    auto generator = dud::ProcessSymbolsGenerator::forProcess(jit->globalPrefix());
    if (!generator) {
      fail(0, generator.takeError());
      return 1;
    }
    jit->mainLibrary().attachGenerator(std::move(*generator));
  }
  unsigned mismatches = 0;
  for (uint64_t seed = first; seed < first + count; ++seed)
    if ((jit ? checkSeedInJit(seed, library, state, *jit)
             : checkSeed(seed, library, state)) != 0)
      ++mismatches;
  jit.reset();
  std::printf("seeds %llu mismatches %u\n", (unsigned long long)count, mismatches);
  return mismatches != 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s write|check <file> <first> <count>\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  uint64_t first = std::strtoull(argv[3], nullptr, 10);
  uint64_t count = std::strtoull(argv[4], nullptr, 10);
  int result = 2;
  if (mode == "write")
    result = writeReference(argv[2], first, count);
  else if (mode == "check" || mode == "check-jit")
    result = check(argv[2], first, count, mode == "check-jit");
  std::fflush(stdout);
  shutdownLazyGlobals();
  return result;
}
