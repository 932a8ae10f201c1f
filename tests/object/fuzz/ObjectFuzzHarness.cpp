// Stand-alone driver for coverage-guided fuzzing of the object readers: reads
// one file, opens it as an object and walks everything in it, reading all a
// loader reads. It exits 0 for every input the readers handle soundly; a
// fault shows up as a crash, a sanitizer report, or an abort when a view
// claimed a wrong success (the fuzzer then keeps the input as a finding).

#include "../ObjectWalk.h"
#include "HarnessInput.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv) {
  auto input = vexa::test::readHarnessInput(argc, argv);
  if (!input)
    return 0;
  std::vector<std::uint8_t> &bytes = *input;
  vexa::test::WalkResult result = vexa::test::walkObject(bytes);
  // Printing the summary keeps the walk from being optimised away.
  for (const std::string &what : result.wrongSuccesses)
    std::fprintf(stderr, "wrong success: %s\n", what.c_str());
  if (!result.wrongSuccesses.empty())
    std::abort();
  std::printf("opened %d sections %llu symbols %llu relocations %llu\n",
              int(result.opened), (unsigned long long)result.sections,
              (unsigned long long)result.symbols,
              (unsigned long long)result.relocations);
  return 0;
}
