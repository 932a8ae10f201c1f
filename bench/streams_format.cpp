// Integer formatting: OutputStream (into a string, through an OutputStream
// reference, into a SmallVector and into a buffer) against std::to_chars
// into a stack buffer and against snprintf. The goal is at most 1.5 times
// std::to_chars and faster than snprintf. The string paths also pay for the
// string: append_only measures that destination alone.
#include "support/OutputStream.h"
#include "support/SmallVector.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace vexa;

namespace {

// Values of every length from 1 to 20 digits, so branch prediction cannot
// learn one length.
const std::vector<std::uint64_t> &values() {
  static const std::vector<std::uint64_t> list = [] {
    std::mt19937_64 random(12345);
    std::vector<std::uint64_t> made;
    for (int i = 0; i < 4096; ++i) {
      unsigned bits = 1 + unsigned(random() % 64);
      std::uint64_t v = random();
      made.push_back(bits == 64 ? v : v & ((std::uint64_t(1) << bits) - 1));
    }
    return made;
  }();
  return list;
}

enum class Radix { Decimal, Hex };

// Through an OutputStream reference, the way formatReplacement and error
// texts write: the general path, with the virtual write per number.
template <Radix R> void streamToStringViaBase(benchmark::State &state) {
  const auto &list = values();
  std::string text;
  StringOutputStream stream(text);
  OutputStream &os = stream;
  std::size_t i = 0;
  for (auto _ : state) {
    text.clear();
    if constexpr (R == Radix::Decimal)
      os << list[i];
    else
      os.writeHex(list[i], HexStyle::Lower);
    benchmark::DoNotOptimize(text.data());
    i = (i + 1) & 4095;
  }
}

template <Radix R> void streamToString(benchmark::State &state) {
  const auto &list = values();
  std::string text;
  StringOutputStream os(text);
  std::size_t i = 0;
  for (auto _ : state) {
    text.clear();
    if constexpr (R == Radix::Decimal)
      os << list[i];
    else
      os.writeHex(list[i], HexStyle::Lower);
    benchmark::DoNotOptimize(text.data());
    i = (i + 1) & 4095;
  }
}

// The vector stream writes straight into the vector's spare capacity and
// brings the vector's size up to date when it flushes. Every 256 numbers the
// text is flushed, read back through str() and the vector emptied (through
// vector(), the way a caller changes it), so the vector stays small and the
// work of keeping it complete is counted.
template <Radix R> void streamToVector(benchmark::State &state) {
  const auto &list = values();
  SmallVector<char, 64> text;
  VectorOutputStream os(text);
  std::size_t i = 0;
  for (auto _ : state) {
    if constexpr (R == Radix::Decimal)
      os << list[i];
    else
      os.writeHex(list[i], HexStyle::Lower);
    i = (i + 1) & 4095;
    if ((i & 255) == 0) {
      benchmark::DoNotOptimize(os.str().data());
      os.vector().clear();
    }
  }
  benchmark::DoNotOptimize(os.str().data());
}

// The same with a flush and a read of the vector after every number: the
// cost when a caller needs the vector complete after each write.
template <Radix R> void streamToVectorFlushEach(benchmark::State &state) {
  const auto &list = values();
  SmallVector<char, 64> text;
  VectorOutputStream os(text);
  std::size_t i = 0;
  for (auto _ : state) {
    if ((i & 255) == 0)
      os.vector().clear();
    if constexpr (R == Radix::Decimal)
      os << list[i];
    else
      os.writeHex(list[i], HexStyle::Lower);
    benchmark::DoNotOptimize(os.str().data());
    i = (i + 1) & 4095;
  }
}

// A buffered stream: the formatting itself, with a copy into the buffer and
// a flush every 4096 bytes.
template <Radix R> void streamBuffered(benchmark::State &state) {
  const auto &list = values();
  NullOutputStream os;
  os.setBufferSize(4096);
  std::size_t i = 0;
  for (auto _ : state) {
    if constexpr (R == Radix::Decimal)
      os << list[i];
    else
      os.writeHex(list[i], HexStyle::Lower);
    i = (i + 1) & 4095;
  }
  benchmark::DoNotOptimize(os.tell());
}

template <Radix R> void toChars(benchmark::State &state) {
  const auto &list = values();
  std::size_t i = 0;
  for (auto _ : state) {
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), list[i],
                                R == Radix::Decimal ? 10 : 16);
    benchmark::DoNotOptimize(buffer);
    benchmark::DoNotOptimize(result.ptr);
    i = (i + 1) & 4095;
  }
}

// The cost of the destination alone: to_chars, then appending to a string.
template <Radix R> void toCharsThenAppend(benchmark::State &state) {
  const auto &list = values();
  std::string text;
  std::size_t i = 0;
  for (auto _ : state) {
    text.clear();
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), list[i],
                                R == Radix::Decimal ? 10 : 16);
    text.append(buffer, result.ptr);
    benchmark::DoNotOptimize(text.data());
    i = (i + 1) & 4095;
  }
}

// The destination alone: the same texts, formatted before the loop, appended
// to a string the way the string stream appends them. What the string
// stream costs above this is its formatting.
template <Radix R> void appendOnly(benchmark::State &state) {
  const auto &list = values();
  std::vector<std::string> texts;
  for (std::uint64_t v : list) {
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), v,
                                R == Radix::Decimal ? 10 : 16);
    texts.emplace_back(buffer, result.ptr);
  }
  std::string text;
  std::size_t i = 0;
  for (auto _ : state) {
    text.clear();
    text.append(texts[i].data(), texts[i].size());
    benchmark::DoNotOptimize(text.data());
    i = (i + 1) & 4095;
  }
}

template <Radix R> void withSnprintf(benchmark::State &state) {
  const auto &list = values();
  std::size_t i = 0;
  for (auto _ : state) {
    char buffer[32];
    int length = std::snprintf(buffer, sizeof(buffer),
                               R == Radix::Decimal ? "%llu" : "%llx",
                               static_cast<unsigned long long>(list[i]));
    benchmark::DoNotOptimize(buffer);
    benchmark::DoNotOptimize(length);
    i = (i + 1) & 4095;
  }
}

// Many numbers into one stream, the way diagnostics and printed IR use it.
void streamManyToString(benchmark::State &state) {
  const auto &list = values();
  std::string text;
  for (auto _ : state) {
    text.clear();
    StringOutputStream os(text);
    for (std::uint64_t v : list)
      os << v << ' ';
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) *
                          std::int64_t(list.size()));
}

void toCharsMany(benchmark::State &state) {
  const auto &list = values();
  std::string text;
  for (auto _ : state) {
    text.clear();
    for (std::uint64_t v : list) {
      char buffer[32];
      auto result = std::to_chars(buffer, buffer + sizeof(buffer), v);
      text.append(buffer, result.ptr);
      text += ' ';
    }
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) *
                          std::int64_t(list.size()));
}

void formatFields(benchmark::State &state) {
  std::string text;
  StringOutputStream os(text);
  std::uint64_t v = 0x1234abcd;
  for (auto _ : state) {
    text.clear();
    formatReplacement(os, "{0:x16} {1,-8}|", v, 42);
    benchmark::DoNotOptimize(text.data());
    ++v;
  }
}

} // namespace

BENCHMARK(streamToString<Radix::Decimal>)->Name("decimal/StringOutputStream");
BENCHMARK(streamToStringViaBase<Radix::Decimal>)
    ->Name("decimal/StringOutputStream_via_base");
BENCHMARK(streamToVector<Radix::Decimal>)->Name("decimal/VectorOutputStream");
BENCHMARK(streamToVectorFlushEach<Radix::Decimal>)
    ->Name("decimal/VectorOutputStream_flush_each");
BENCHMARK(streamBuffered<Radix::Decimal>)->Name("decimal/buffered_stream");
BENCHMARK(toChars<Radix::Decimal>)->Name("decimal/to_chars");
BENCHMARK(withSnprintf<Radix::Decimal>)->Name("decimal/snprintf");
BENCHMARK(toCharsThenAppend<Radix::Decimal>)->Name("decimal/to_chars_then_append");
BENCHMARK(appendOnly<Radix::Decimal>)->Name("decimal/append_only");
BENCHMARK(streamToString<Radix::Hex>)->Name("hex/StringOutputStream");
BENCHMARK(streamToStringViaBase<Radix::Hex>)
    ->Name("hex/StringOutputStream_via_base");
BENCHMARK(streamToVector<Radix::Hex>)->Name("hex/VectorOutputStream");
BENCHMARK(streamToVectorFlushEach<Radix::Hex>)
    ->Name("hex/VectorOutputStream_flush_each");
BENCHMARK(streamBuffered<Radix::Hex>)->Name("hex/buffered_stream");
BENCHMARK(toChars<Radix::Hex>)->Name("hex/to_chars");
BENCHMARK(withSnprintf<Radix::Hex>)->Name("hex/snprintf");
BENCHMARK(toCharsThenAppend<Radix::Hex>)->Name("hex/to_chars_then_append");
BENCHMARK(appendOnly<Radix::Hex>)->Name("hex/append_only");
BENCHMARK(streamManyToString)->Name("decimal_many/StringOutputStream");
BENCHMARK(toCharsMany)->Name("decimal_many/to_chars_append");
BENCHMARK(formatFields)->Name("formatReplacement/two_fields");
BENCHMARK_MAIN();
