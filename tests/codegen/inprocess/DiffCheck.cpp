// The in-process half of the differential test. With "write" it writes the
// reference C of a range of seeds (the host functions, the checksum state
// and every program's reference, one file for one shared library). With
// "check" it opens that library, which a C compiler made of the file, and
// for each seed compiles the program's IR with the back end, loads the
// object into this process, runs its entry and the reference's entry with
// the checksum reset to the seed, and compares results and checksums. It
// prints one line per mismatching seed and "seeds N mismatches M", and
// exits with 0 only when nothing differed.
//
//   diffcheck write <file.c> <first seed> <count>
//   diffcheck check <library> <first seed> <count>
#include "tests/codegen/RandomProgram.h"

#include "codegen/x86-64/CodeGen.h"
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

// One seed: 0 when both sides agree, 1 when they differ, 2 when the
// tested side could not even run.
int checkSeed(uint64_t seed, const DynamicLibrary &library, Checksum state) {
  RandomProgram program(seed);
  IrContext context;
  IrModule module("seed" + std::to_string(seed), context);
  program.buildIr(module, "v_");
  std::string bytes;
  StringOutputStream out(bytes);
  if (ErrorValue error =
          codegen::compileModuleToObject(module, Triple(processTriple()), out)) {
    std::printf("seed %llu: %s\n", (unsigned long long)seed,
                describeError(std::move(error)).c_str());
    return 2;
  }
  out.flush();
  auto image = ObjectImage::load(BufferRef(bytes, module.identifier()));
  if (!image) {
    std::printf("seed %llu: %s\n", (unsigned long long)seed,
                describeError(image.takeError()).c_str());
    return 2;
  }
  using Entry = uint64_t();
  Entry *tested = (*image)->function<Entry>(program.entryName("v_"));
  auto *reference = reinterpret_cast<Entry *>(
      library.addressOf(program.referenceEntryName().c_str()));
  if (!tested || !reference) {
    std::printf("seed %llu: an entry point is missing\n", (unsigned long long)seed);
    return 2;
  }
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

int check(const char *path, uint64_t first, uint64_t count) {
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
  unsigned mismatches = 0;
  for (uint64_t seed = first; seed < first + count; ++seed)
    if (checkSeed(seed, library, state) != 0)
      ++mismatches;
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
  else if (mode == "check")
    result = check(argv[2], first, count);
  std::fflush(stdout);
  shutdownLazyGlobals();
  return result;
}
