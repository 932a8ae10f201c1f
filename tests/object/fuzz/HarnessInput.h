// The input of a stand-alone fuzzing harness: the one file named on its
// command line, read whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace vexa::test {

// The file's bytes, or nothing (with a message) when there is no file to
// read; a harness then ends with 0, as for any input.
inline std::optional<std::vector<std::uint8_t>> readHarnessInput(int argc,
                                                                 char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <input file>\n", argv[0]);
    return std::nullopt;
  }
  std::FILE *file = std::fopen(argv[1], "rb");
  if (!file) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  std::size_t count;
  while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + count);
  std::fclose(file);
  return bytes;
}

} // namespace vexa::test
