// Loading the loader benchmark's generated program as a MinGW COFF object,
// timed in the Windows build (run under Wine: Google Benchmark is not
// available there, so this is a plain program).
//
//   bench_loader_coff <object> [loads]
//
// Prints, per load, the median wall-clock time and the process CPU time
// of (a) the loader: open the view, copy the sections into fresh memory,
// resolve the outside names, apply every relocation, set the final
// protections, look up one symbol, free; and (b) the floor for the same
// object: fresh pages, a copy of the section bytes, one trivial 32-bit
// write per relocation, the protection call and the release.
#include "bench/loader/TableResolver.h"
#include "support/PageMemory.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using loader_bench::Bytes;
using loader_bench::fieldAt;
using loader_bench::readFile;

// --- The floor ---------------------------------------------------------------

// The least a loader must do with a COFF object: no symbols, no names, no
// checks. Sections that are not discarded and not link information are
// placed one after the other at their alignment.
void floorLoad(const Bytes &bytes) {
  auto header = fieldAt<IMAGE_FILE_HEADER>(bytes, 0);
  std::size_t first = sizeof(IMAGE_FILE_HEADER) + header.SizeOfOptionalHeader;
  std::vector<IMAGE_SECTION_HEADER> sections(header.NumberOfSections);
  for (unsigned i = 0; i < header.NumberOfSections; ++i)
    sections[i] = fieldAt<IMAGE_SECTION_HEADER>(bytes, first + i * sizeof(IMAGE_SECTION_HEADER));
  auto placedSection = [](const IMAGE_SECTION_HEADER &section) {
    return !(section.Characteristics & (IMAGE_SCN_MEM_DISCARDABLE | IMAGE_SCN_LNK_INFO |
                                        IMAGE_SCN_LNK_REMOVE));
  };
  std::vector<std::size_t> placed(sections.size(), 0);
  std::size_t total = 0;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (!placedSection(sections[i]))
      continue;
    unsigned alignField = (sections[i].Characteristics >> 20) & 0xF;
    std::size_t align = alignField ? std::size_t(1) << (alignField - 1) : 1;
    total = (total + align - 1) / align * align;
    placed[i] = total;
    total += sections[i].SizeOfRawData;
  }
  std::size_t page = vexa::sys::systemPageSize();
  total = (total + page - 1) / page * page;
  unsigned error = 0;
  auto *memory = static_cast<std::uint8_t *>(vexa::sys::allocatePages(
      total, vexa::sys::PageReadable | vexa::sys::PageWritable, {}, error));
  if (!memory)
    std::abort();
  for (std::size_t i = 0; i < sections.size(); ++i)
    if (placedSection(sections[i]) &&
        !(sections[i].Characteristics & IMAGE_SCN_CNT_UNINITIALIZED_DATA))
      std::memcpy(memory + placed[i], bytes.data() + sections[i].PointerToRawData,
                  sections[i].SizeOfRawData);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (!placedSection(sections[i]))
      continue;
    std::uint8_t *target = memory + placed[i];
    for (unsigned r = 0; r < sections[i].NumberOfRelocations; ++r) {
      std::size_t at = sections[i].PointerToRelocations + std::size_t(r) * 10;
      auto offset = fieldAt<std::uint32_t>(bytes, at);
      auto symbol = fieldAt<std::uint32_t>(bytes, at + 4);
      auto value = std::uint32_t(symbol + offset);
      std::memcpy(target + offset, &value, 4);
    }
  }
  if (!vexa::sys::protectPages(memory, total, vexa::sys::PageReadable | vexa::sys::PageExecutable,
                               error))
    std::abort();
  volatile std::uint8_t sink = memory[0];
  (void)sink;
  vexa::sys::releasePages(memory, total, error);
}

// --- Timing ------------------------------------------------------------------

double processSeconds() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto seconds = [](const FILETIME &time) {
    return double((std::uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime) * 1e-7;
  };
  return seconds(kernel) + seconds(user);
}

template <class Operation> void report(const char *name, int loads, Operation &&operation) {
  operation(); // once before timing: first-touch costs of the program itself
  std::vector<double> wall;
  wall.reserve(std::size_t(loads));
  double cpuStart = processSeconds();
  for (int i = 0; i < loads; ++i) {
    auto start = std::chrono::steady_clock::now();
    operation();
    wall.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() -
                                                            start)
                       .count());
  }
  double cpu = (processSeconds() - cpuStart) * 1e6 / loads;
  std::sort(wall.begin(), wall.end());
  std::printf("%-8s %5d loads  median %9.1f us wall  %9.1f us CPU per load\n", name, loads,
              wall[wall.size() / 2], cpu);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_loader_coff <object> [loads]\n");
    return 2;
  }
  int loads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  Bytes object = readFile(argv[1]);
  if (object.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  loader_bench::TableResolver resolver;
  resolver.addNamesOf(object);
  vexa::ObjectImageOptions options;
  options.resolver = &resolver;
  auto load = [&] {
    vexa::ValueOrError<std::unique_ptr<vexa::ObjectImage>> image =
        vexa::ObjectImage::load(vexa::BufferRef(object.data(), object.size()), options);
    if (!image) {
      std::fprintf(stderr, "load failed: %s\n", vexa::describeError(image.takeError()).c_str());
      std::exit(1);
    }
    // One symbol looked up, as a user of the object would.
    volatile bool found = (*image)->symbolAddress("generated_function_0").has_value();
    (void)found;
  };
  std::printf("%s: %zu bytes\n", argv[1], object.size());
  report("loader", loads, load);
  report("floor", loads, [&] { floorLoad(object); });
  return 0;
}
