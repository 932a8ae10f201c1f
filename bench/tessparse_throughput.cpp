// Throughput of tessparse on generated input of mixed constructs, at several
// sizes up to about 50 MB.
//
// ParseMixedConstructs runs the lexer, parser and prompt loop from memory:
// the input is one block of text handed out again and again, so the input
// itself costs no memory, and the "peak_heap" counter is what parsing holds
// at most, which must not grow with the number of constructs.
//
// ProgramOnFile runs the program itself, as a user does: the same text in a
// file as standard input and standard error into a file, through the
// program's own block reads and buffered output. ReadFileBytes is the floor
// to compare it with: the same file read in the same blocks and every byte
// looked at once. In all of them the bytes per second must stay flat as the
// size grows.
#include "tools/tessparse/Lexer.h"
#include "tools/tessparse/Parser.h"
#include "tools/tessparse/StandardStreams.h"
#include "tools/tessparse/TextSink.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

// Live and peak heap bytes, counted by replacing the global allocation
// functions of this program. The benchmark runs on one thread, so plain
// counters do; atomics would cost more than the parsing being measured.
namespace {
std::size_t liveBytes = 0;
std::size_t peakBytes = 0;
constexpr std::size_t headerSize = 16; // keeps the payload 16-byte aligned

void *allocate(std::size_t size) {
  auto *block = static_cast<unsigned char *>(std::malloc(size + headerSize));
  if (!block)
    throw std::bad_alloc();
  *reinterpret_cast<std::size_t *>(block) = size;
  liveBytes += size;
  if (liveBytes > peakBytes)
    peakBytes = liveBytes;
  return block + headerSize;
}

void release(void *pointer) {
  if (!pointer)
    return;
  auto *block = static_cast<unsigned char *>(pointer) - headerSize;
  liveBytes -= *reinterpret_cast<std::size_t *>(block);
  std::free(block);
}
} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void operator delete(void *pointer) noexcept { release(pointer); }
void operator delete[](void *pointer) noexcept { release(pointer); }
void operator delete(void *pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void *pointer, std::size_t) noexcept { release(pointer); }

namespace {

// Concatenation by appending: GCC 12 warns wrongly (-Wrestrict) about
// "literal" + std::string at -O3.
std::string join(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (std::string_view piece : pieces)
    text.append(piece);
  return text;
}

// About 1 MB of Tessara: definitions, externs, top-level expressions with
// calls and parentheses, comments, stray semicolons, a share of syntax
// errors, and now and then a long chain or a deep nest.
std::string makeBlock() {
  std::mt19937 random(42);
  const char *names[] = {"x", "y", "alpha", "beta2", "count", "f", "g", "sum", "mul_add", "z9"};
  const char *operators[] = {"+", "-", "*", "<"};
  auto name = [&] { return std::string(names[random() % 10]); };
  auto number = [&] { return join({std::to_string(random() % 1000), random() % 2 ? ".5" : ""}); };
  std::function<std::string(int)> expression = [&](int depth) -> std::string {
    std::string text;
    int terms = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < terms; ++i) {
      if (i)
        text += join({" ", operators[random() % 4], " "});
      switch (depth > 3 ? random() % 2 : random() % 4) {
      case 0: text += name(); break;
      case 1: text += number(); break;
      case 2: text += join({"(", expression(depth + 1), ")"}); break;
      default:
        text += join({name(), "(", expression(depth + 1), ", ", expression(depth + 1), ")"});
        break;
      }
    }
    return text;
  };

  std::string block;
  while (block.size() < (1u << 20)) {
    switch (random() % 16) {
    case 0: case 1: case 2: case 3:
      block += join({"def ", name(), "(a b c) ", expression(0), "\n"});
      break;
    case 4: case 5:
      block += join({"extern ", name(), "(", name(), " ", name(), ")\n"});
      break;
    case 6:
      block += join({"# ", name(), " is computed below\n"});
      break;
    case 7:
      block += "def broken(x, y) x\n"; // error in the prototype, then recovery
      break;
    case 8:
      block += join({name(), "(1 2) 4/2;\n"}); // errors inside expressions
      break;
    case 9:
      if (random() % 8 == 0) { // a long chain and a deep nest
        block += "1";
        for (int i = 0; i < 5000; ++i)
          block += "+x";
        block += join({"\n", std::string(2000, '('), "y", std::string(2000, ')'), ";\n"});
        break;
      }
      [[fallthrough]];
    default:
      block += join({expression(0), ";\n"});
      break;
    }
  }
  return block;
}

const std::string &block() {
  static const std::string text = makeBlock();
  return text;
}

// Hands out the block again and again until `total` bytes have gone by.
class RepeatingSource final : public tessara::CharSource {
public:
  RepeatingSource(const std::string &text, std::size_t total) : text_(text), remaining_(total) {}

protected:
  int underflow() override {
    if (remaining_ == 0)
      return -1;
    std::size_t size = text_.size() < remaining_ ? text_.size() : remaining_;
    remaining_ -= size;
    setSpan(text_.data() + 1, text_.data() + size);
    return static_cast<unsigned char>(text_[0]);
  }

private:
  const std::string &text_;
  std::size_t remaining_;
};

class CountingSink final : public tessara::TextSink {
public:
  void write(std::string_view text) override { bytes += text.size(); }
  std::size_t bytes = 0;
};

void ParseMixedConstructs(benchmark::State &state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  const std::string &text = block();
  std::size_t peakDuringRuns = 0;
  std::size_t outputBytes = 0;
  for (auto _ : state) {
    std::size_t before = liveBytes;
    peakBytes = before;
    RepeatingSource source(text, total);
    tessara::Lexer lexer(source);
    CountingSink sink;
    tessara::Parser parser(lexer, sink);
    parser.run();
    outputBytes = sink.bytes;
    std::size_t peak = peakBytes - before;
    if (peak > peakDuringRuns)
      peakDuringRuns = peak;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["peak_heap"] = benchmark::Counter(static_cast<double>(peakDuringRuns),
                                                   benchmark::Counter::kDefaults,
                                                   benchmark::Counter::kIs1024);
  state.counters["output"] = static_cast<double>(outputBytes);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["max_rss_kb"] = static_cast<double>(usage.ru_maxrss);
}

// One construct nested N levels deep through calls, parentheses and
// operators; the time must grow linearly with N too.
void ParseDeepNesting(benchmark::State &state) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  std::string text;
  for (std::size_t i = 0; i < depth; ++i)
    text += "f(1, (x+";
  text += "y";
  for (std::size_t i = 0; i < depth; ++i)
    text += "))";
  text += "\n";
  for (auto _ : state) {
    tessara::MemorySource source(text);
    CountingSink sink;
    tessara::runProgram(source, sink);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(static_cast<std::int64_t>(depth));
}

// The generated text of `mebibytes` MiB in a file, written once per size.
const std::string &inputFile(std::size_t mebibytes) {
  static std::string paths[64];
  std::string &path = paths[mebibytes % 64];
  if (!path.empty())
    return path;
  const char *directory = std::getenv("TMPDIR");
  std::string pattern = std::string(directory && *directory ? directory : "/tmp") + "/tessparse-bench-XXXXXX";
  int descriptor = mkstemp(pattern.data());
  if (descriptor < 0)
    return path;
  std::size_t remaining = mebibytes << 20;
  while (remaining) {
    std::size_t size = block().size() < remaining ? block().size() : remaining;
    if (write(descriptor, block().data(), size) != static_cast<ssize_t>(size))
      break;
    remaining -= size;
  }
  close(descriptor);
  path = pattern;
  std::atexit([] {
    for (const std::string &written : paths)
      if (!written.empty())
        unlink(written.c_str());
  });
  return path;
}

// Puts `path` in place of descriptor `target` until destroyed.
class Redirection {
public:
  Redirection(int target, const char *path, int flags) : target_(target), saved_(dup(target)) {
    int descriptor = open(path, flags, 0600);
    dup2(descriptor, target);
    close(descriptor);
  }
  ~Redirection() {
    dup2(saved_, target_);
    close(saved_);
  }
  Redirection(const Redirection &) = delete;
  Redirection &operator=(const Redirection &) = delete;

private:
  int target_;
  int saved_;
};

void ProgramOnFile(benchmark::State &state) {
  const auto mebibytes = static_cast<std::size_t>(state.range(0));
  const std::string &input = inputFile(mebibytes);
  if (input.empty()) {
    state.SkipWithError("cannot write the input file");
    return;
  }
  const std::string output = input + ".stderr";
  std::size_t peakDuringRuns = 0;
  int status = 0;
  for (auto _ : state) {
    std::size_t before = liveBytes;
    peakBytes = before;
    {
      std::fflush(stderr);
      Redirection standardInput(0, input.c_str(), O_RDONLY);
      Redirection standardError(2, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
      status = tessara::runStandardProgram();
    }
    std::size_t peak = peakBytes - before;
    if (peak > peakDuringRuns)
      peakDuringRuns = peak;
  }
  unlink(output.c_str());
  if (status != 0)
    state.SkipWithError("tessparse failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (mebibytes << 20)));
  state.counters["peak_heap"] = benchmark::Counter(static_cast<double>(peakDuringRuns),
                                                   benchmark::Counter::kDefaults,
                                                   benchmark::Counter::kIs1024);
}

void ReadFileBytes(benchmark::State &state) {
  const auto mebibytes = static_cast<std::size_t>(state.range(0));
  const std::string &input = inputFile(mebibytes);
  if (input.empty()) {
    state.SkipWithError("cannot write the input file");
    return;
  }
  std::unique_ptr<char[]> buffer(new char[tessara::StandardInput::blockSize]);
  for (auto _ : state) {
    int descriptor = open(input.c_str(), O_RDONLY);
    std::uint64_t sum = 0;
    ssize_t count;
    while ((count = read(descriptor, buffer.get(), tessara::StandardInput::blockSize)) > 0)
      for (ssize_t i = 0; i < count; ++i)
        sum += static_cast<unsigned char>(buffer[static_cast<std::size_t>(i)]);
    close(descriptor);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (mebibytes << 20)));
}

} // namespace

BENCHMARK(ProgramOnFile)->Arg(5)->Arg(10)->Arg(25)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReadFileBytes)->Arg(5)->Arg(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ParseMixedConstructs)->Arg(5)->Arg(10)->Arg(25)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(ParseDeepNesting)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
