// Real GCC objects of every flag set, loaded into this process and run; the
// answers are compared with the same sources compiled into this test. The
// objects are of the test's own architecture: x86-64 natively, i386 and
// AArch64 in the cross builds (run under qemu-user).
#include "LoaderTestSupport.h"

#include "support/PageMemory.h"

#include <cstring>
#include <stdexcept>

// The reference: inputs/*.c compiled into this test as ordinary code.
extern "C" {
extern int fixture_common_counter;
int fixture_initialized(void);
int fixture_sum_of_squares(int);
int fixture_dispatch(int);
const char *fixture_name(int);
double fixture_polynomial(double);
int fixture_sorted_text(char *, int);
int fixture_weak_caller(void);
int fixture_stdout_is_open(void);
int fixture_errno_round_trip(int);
int fixture_environment_count(void);
int peer_b_combined(int);
int fixture_catch_inside(int);
}

namespace vexa {
namespace {

using test::failureText;
using test::readBytes;
using test::TableResolver;

struct FlagSet {
  const char *name;
  // x86-64 non-PIC small-model code: holds 32-bit absolute addresses,
  // which cannot reach a shared library.
  bool absolute32;
};

// Test names show the flag set, not the bytes of its record.
void PrintTo(const FlagSet &set, std::ostream *os) { *os << set.name; }

// The sets tests/loader/CMakeLists.txt compiles the inputs with for this
// architecture.
#if defined(__x86_64__)
const FlagSet flagSets[] = {
    {"o2", false},         {"o2-sections", false},         {"fpic", false},
    {"fpic-sections", false}, {"o0-nopic", true},           {"o0-nopic-sections", true},
    {"fpic-large", false}, {"fpic-large-sections", false}, {"noplt", false},
    {"noplt-sections", false},
};
#elif defined(__i386__)
const FlagSet flagSets[] = {
    {"o2", false},       {"o2-sections", false},       {"fpic", false},
    {"fpic-sections", false}, {"o0-nopic", false},     {"o0-nopic-sections", false},
    {"noplt", false},    {"noplt-sections", false},
};
#elif defined(__aarch64__)
const FlagSet flagSets[] = {
    {"o2", false},       {"o2-sections", false},       {"fpic", false},
    {"fpic-sections", false}, {"o0-nopic", false},     {"o0-nopic-sections", false},
    {"large", false},    {"large-sections", false},
};
#endif

std::string fixturePath(const FlagSet &set, const char *stem) {
  return std::string(VEXA_LOADER_FIXTURES) + "/" + set.name + "/" + stem + ".o";
}

class ElfExecution : public testing::TestWithParam<FlagSet> {
protected:
  ValueOrError<std::unique_ptr<ObjectImage>> load(const char *stem,
                                                  ObjectImageOptions options = {}) {
    bytes_.push_back(readBytes(fixturePath(GetParam(), stem)));
    EXPECT_FALSE(bytes_.back().empty()) << fixturePath(GetParam(), stem);
    return ObjectImage::load(BufferRef(bytes_.back().data(), bytes_.back().size(), stem),
                             options);
  }
  std::unique_ptr<ObjectImage> loadOrFail(const char *stem, ObjectImageOptions options = {}) {
    ValueOrError<std::unique_ptr<ObjectImage>> image = load(stem, options);
    if (!image) {
      ADD_FAILURE() << stem << ": " << failureText(image);
      return nullptr;
    }
    return std::move(*image);
  }

  std::vector<test::Bytes> bytes_;
};

TEST_P(ElfExecution, PlainCodeRunsAsCompiledNormally) {
  std::unique_ptr<ObjectImage> image = loadOrFail("basic");
  ASSERT_TRUE(image);
  auto sum = image->function<int(int)>("fixture_sum_of_squares");
  auto dispatch = image->function<int(int)>("fixture_dispatch");
  auto name = image->function<const char *(int)>("fixture_name");
  auto polynomial = image->function<double(double)>("fixture_polynomial");
  auto sorted = image->function<int(char *, int)>("fixture_sorted_text");
  auto weak = image->function<int()>("fixture_weak_caller");
  ASSERT_TRUE(sum && dispatch && name && polynomial && sorted && weak);

  EXPECT_EQ(sum(10), fixture_sum_of_squares(10));
  for (int selector = -1; selector < 11; ++selector)
    EXPECT_EQ(dispatch(selector), fixture_dispatch(selector)) << selector;
  for (int index = 0; index < 6; ++index)
    EXPECT_STREQ(name(index), fixture_name(index));
  EXPECT_EQ(polynomial(2.5), fixture_polynomial(2.5));
  char loaded[64] = {}, native[64] = {};
  EXPECT_EQ(sorted(loaded, sizeof loaded), fixture_sorted_text(native, sizeof native));
  EXPECT_STREQ(loaded, native);
  EXPECT_EQ(weak(), fixture_weak_caller());

  // The common symbol got zeroed room of its own in the loaded object.
  std::optional<std::uint64_t> counter = image->symbolAddress("fixture_common_counter");
  ASSERT_TRUE(counter);
  EXPECT_NE(*counter, std::uint64_t(reinterpret_cast<std::uintptr_t>(&fixture_common_counter)));
  EXPECT_EQ(*reinterpret_cast<int *>(std::uintptr_t(*counter)), 10);
}

TEST_P(ElfExecution, StaticConstructorsAndDestructorsRunOnRequest) {
  std::unique_ptr<ObjectImage> image = loadOrFail("basic");
  ASSERT_TRUE(image);
  auto initialized = image->function<int()>("fixture_initialized");
  auto finalized = image->function<int()>("fixture_finalized");
  ASSERT_TRUE(initialized && finalized);
  EXPECT_EQ(initialized(), 0);
  image->runStaticConstructors();
  EXPECT_EQ(initialized(), fixture_initialized());
  EXPECT_EQ(finalized(), 0);
  image->runStaticDestructors();
  EXPECT_EQ(finalized(), 7);
}

TEST_P(ElfExecution, MemoryIsNeverWritableAndExecutable) {
  std::unique_ptr<ObjectImage> image = loadOrFail("basic");
  ASSERT_TRUE(image);
  EXPECT_EQ(test::protectionAt(*image->symbolAddress("fixture_dispatch")), "r-x");
  EXPECT_EQ(test::protectionAt(*image->symbolAddress("fixture_constant_table")), "r--");
  EXPECT_EQ(test::protectionAt(*image->symbolAddress("fixture_data_value")), "rw-");
  EXPECT_EQ(*reinterpret_cast<int *>(std::uintptr_t(*image->symbolAddress("fixture_data_value"))), 5);
}

TEST_P(ElfExecution, LibcDataIsReachable) {
  std::unique_ptr<ObjectImage> image = loadOrFail("libc_data");
  ASSERT_TRUE(image);
  auto open = image->function<int()>("fixture_stdout_is_open");
  auto roundTrip = image->function<int(int)>("fixture_errno_round_trip");
  auto environment = image->function<int()>("fixture_environment_count");
  ASSERT_TRUE(open && roundTrip && environment);
  EXPECT_EQ(open(), fixture_stdout_is_open());
  EXPECT_EQ(roundTrip(34), fixture_errno_round_trip(34));
  EXPECT_EQ(environment(), fixture_environment_count());
}

TEST_P(ElfExecution, OneObjectCallsAnother) {
  std::unique_ptr<ObjectImage> first = loadOrFail("peer_a");
  ASSERT_TRUE(first);
  TableResolver resolver;
  resolver.images = {first.get()};
  resolver.process = true;
  ObjectImageOptions options;
  options.resolver = &resolver;
  std::unique_ptr<ObjectImage> second = loadOrFail("peer_b", options);
  ASSERT_TRUE(second);
  auto combined = second->function<int(int)>("peer_b_combined");
  ASSERT_TRUE(combined);
  EXPECT_EQ(combined(14), peer_b_combined(14));
  ASSERT_EQ(resolver.lookups.size(), 1u);
  EXPECT_EQ(resolver.lookups[0], (LoaderNameSet{"peer_a_offset", "peer_a_scale"}));
}

int hostThrows(int x) {
  if (x < 0)
    throw std::out_of_range("host");
  if (x > 100)
    throw std::logic_error("host logic");
  return x;
}

TEST_P(ElfExecution, ExceptionsCrossLoadedFrames) {
  ValueOrError<std::unique_ptr<ObjectImage>> loaded = load("exceptions");
  if (GetParam().absolute32) {
    // Non-PIC C++ code names the C++ runtime's type information and
    // personality routine with 32-bit absolute addresses, which cannot
    // reach a shared library: the load fails and says why.
    ASSERT_FALSE(loaded);
    std::string text = failureText(loaded);
    EXPECT_NE(text.find("R_X86_64_32"), std::string::npos) << text;
    EXPECT_NE(text.find("does not fit in 32 bits against symbol '"), std::string::npos)
        << text;
    return;
  }
  ASSERT_TRUE(loaded) << failureText(loaded);
  std::unique_ptr<ObjectImage> image = std::move(*loaded);
  auto catchInside = image->function<int(int)>("fixture_catch_inside");
  auto throwOut = image->function<int(int)>("fixture_throw_out");
  auto callHost = image->function<int(int (*)(int), int)>("fixture_call_host");
  ASSERT_TRUE(catchInside && throwOut && callHost);

  EXPECT_EQ(catchInside(5), fixture_catch_inside(5));
  EXPECT_EQ(catchInside(20), fixture_catch_inside(20));
  EXPECT_THROW(throwOut(-1), std::invalid_argument);
  try {
    throwOut(30);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error &error) {
    EXPECT_STREQ(error.what(), "failure 30");
  }
  EXPECT_EQ(throwOut(3), 6);
  EXPECT_EQ(callHost(&hostThrows, 4), 5);
  EXPECT_EQ(callHost(&hostThrows, -4), -1);
  EXPECT_THROW(callHost(&hostThrows, 400), std::logic_error);
}

TEST_P(ElfExecution, ThreadLocalVariablesFailClearly) {
  ValueOrError<std::unique_ptr<ObjectImage>> image = load("tls");
  ASSERT_FALSE(image);
  EXPECT_EQ(failureText(image), "allocation of TLS not implemented\n");
}

#if defined(__x86_64__)
// Pages below 2 GiB: more than 2 GiB away from the C library.
class LowPageMapper final : public PageMapper {
public:
  PageBlock mapPages(PoolKind kind, std::size_t size, const PageBlock *nearBlock,
                     std::uint32_t flags, ErrorCode &error) override {
    return systemPageMapper().mapPages(kind, size, nearBlock, flags | LowAddressHint, error);
  }
  ErrorCode protectMappedPages(const PageBlock &block, std::uint32_t flags) override {
    return systemPageMapper().protectMappedPages(block, flags);
  }
  ErrorCode unmapPages(PageBlock &block) override {
    return systemPageMapper().unmapPages(block);
  }
};

TEST_P(ElfExecution, CodeFarFromTheCLibrary) {
  LowPageMapper mapper;
  ObjectImageOptions options;
  options.mapper = &mapper;
  // Calls into the C library go through stubs holding 64-bit addresses.
  std::unique_ptr<ObjectImage> image = loadOrFail("basic", options);
  ASSERT_TRUE(image);
  std::uint64_t code = *image->symbolAddress("fixture_sorted_text");
  ASSERT_LT(code, std::uint64_t(1) << 31);
  char loaded[64] = {}, native[64] = {};
  EXPECT_EQ(image->function<int(char *, int)>("fixture_sorted_text")(loaded, sizeof loaded),
            fixture_sorted_text(native, sizeof native));
  EXPECT_STREQ(loaded, native);

  // PIE code reads the C library's data pc-relative: out of reach.
  ValueOrError<std::unique_ptr<ObjectImage>> data = load("libc_data", options);
  bool direct = std::string_view(GetParam().name).substr(0, 2) == "o2" ||
                std::string_view(GetParam().name).substr(0, 5) == "noplt" ||
                std::string_view(GetParam().name).substr(0, 8) == "o0-nopic";
  if (!direct) {
    EXPECT_TRUE(data) << failureText(data);
    return;
  }
  ASSERT_FALSE(data);
  std::string text = failureText(data);
  EXPECT_NE(text.find("relocation R_X86_64_PC32 at offset "), std::string::npos) << text;
  EXPECT_NE(text.find("does not fit in 32 bits against symbol 'environ'"),
            std::string::npos)
      << text;
}

#elif defined(__aarch64__)
// Pages more than 4 GiB away from the C library's data: beyond the reach of
// adrp. Each block goes right after the previous one, so the object's
// sections stay within reach of one another.
class FarPageMapper final : public PageMapper {
public:
  explicit FarPageMapper(std::uintptr_t at) {
    last_.address = reinterpret_cast<void *>(at);
  }
  PageBlock mapPages(PoolKind kind, std::size_t size, const PageBlock *,
                     std::uint32_t flags, ErrorCode &error) override {
    PageBlock block = systemPageMapper().mapPages(kind, size, &last_, flags, error);
    if (!block.empty())
      last_ = block;
    return block;
  }
  ErrorCode protectMappedPages(const PageBlock &block, std::uint32_t flags) override {
    return systemPageMapper().protectMappedPages(block, flags);
  }
  ErrorCode unmapPages(PageBlock &block) override {
    return systemPageMapper().unmapPages(block);
  }

private:
  PageBlock last_;
};

TEST_P(ElfExecution, CodeFarFromTheCLibrary) {
  DynamicLibrary::openPermanent(nullptr);
  auto environment = std::uintptr_t(DynamicLibrary::searchForSymbol("environ"));
  ASSERT_NE(environment, 0u);
  constexpr std::uintptr_t gib = std::uintptr_t(1) << 30;
  FarPageMapper mapper((environment + 16 * gib) & ~(gib - 1));
  ObjectImageOptions options;
  options.mapper = &mapper;
  // Calls into the C library always go through stubs holding 64-bit
  // addresses.
  std::unique_ptr<ObjectImage> image = loadOrFail("basic", options);
  ASSERT_TRUE(image);
  std::uint64_t code = *image->symbolAddress("fixture_sorted_text");
  if (code < environment + 8 * gib)
    GTEST_SKIP() << "no memory far from the C library here";
  char loaded[64] = {}, native[64] = {};
  EXPECT_EQ(image->function<int(char *, int)>("fixture_sorted_text")(loaded, sizeof loaded),
            fixture_sorted_text(native, sizeof native));
  EXPECT_STREQ(loaded, native);

  // Code without PIC addresses the C library's data with adrp directly: out
  // of reach. PIC code goes through the GOT, the large model through
  // 64-bit literals.
  ValueOrError<std::unique_ptr<ObjectImage>> data = load("libc_data", options);
  if (std::string_view(GetParam().name).substr(0, 8) != "o0-nopic") {
    ASSERT_TRUE(data) << failureText(data);
    EXPECT_EQ((*data)->function<int(int)>("fixture_errno_round_trip")(34),
              fixture_errno_round_trip(34));
    return;
  }
  ASSERT_FALSE(data);
  std::string text = failureText(data);
  EXPECT_NE(text.find("relocation R_AARCH64_ADR_PREL_PG_HI21 at offset "), std::string::npos)
      << text;
  EXPECT_NE(text.find("does not fit in 33 bits against symbol '"), std::string::npos) << text;
}
#endif

INSTANTIATE_TEST_SUITE_P(FlagSets, ElfExecution, testing::ValuesIn(flagSets),
                         [](const testing::TestParamInfo<FlagSet> &info) {
                           std::string name = info.param.name;
                           for (char &c : name)
                             if (c == '-')
                               c = '_';
                           return name;
                         });

} // namespace
} // namespace vexa
