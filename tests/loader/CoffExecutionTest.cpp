// Real MinGW-w64 objects of every flag set, loaded into this process and
// run under Windows; the answers are compared with the same sources
// compiled into this test. Outside names resolve against this program's own
// symbol table (the C++ runtime and libgcc are linked in statically, and
// export nothing) and then the process's modules.
#include "HandMadeCoff.h"

#include "object/CoffObjectView.h"
#include "support/DynamicLibrary.h"

#include <windows.h>

#include <stdexcept>

extern "C" {
extern int fixture_common_counter;
int fixture_initialized(void);
int fixture_sum_of_squares(int);
int fixture_dispatch(int);
const char *fixture_name(int);
double fixture_polynomial(double);
int fixture_sorted_text(char *, int);
int fixture_weak_caller(void);
int peer_b_combined(int);
int fixture_catch_inside(int);
int fixture_imported_length(const char *);
int fixture_imported_mode(void);
unsigned fixture_process_id(void);
unsigned fixture_process_id_through_data(void);
int fixture_inline_a(int);
int fixture_inline_b(int);
}

namespace vexa {
namespace {

using namespace test;

// The defined symbols of this program's own file, at the addresses the
// program was placed at.
class ProgramSymbols {
public:
  ProgramSymbols() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    bytes_ = readBytes(std::string(path, length));
    ValueOrError<std::unique_ptr<ObjectView>> view = openObjectView(BufferRef(bytes_));
    if (!view) {
      ADD_FAILURE() << failureText(view);
      return;
    }
    const CoffObjectView &image = static_cast<const CoffObjectView &>(**view);
    std::uint64_t base = std::uint64_t(reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr)));
    for (const ObjectSymbol &symbol : image.symbols()) {
      if (image.symbolSectionNumber(symbol) <= 0)
        continue;
      ValueOrError<std::string_view> name = symbol.name();
      ValueOrError<std::uint64_t> address = symbol.address();
      if (name && address)
        addresses_.emplace(std::string(*name), *address - image.imageBase() + base);
    }
  }
  std::uint64_t find(const std::string &name) const {
    auto found = addresses_.find(name);
    return found == addresses_.end() ? 0 : found->second;
  }

private:
  Bytes bytes_;
  std::map<std::string, std::uint64_t, std::less<>> addresses_;
};

const ProgramSymbols &programSymbols() {
  static const ProgramSymbols symbols;
  return symbols;
}

// Other images first, then the program's symbols, then the process.
class ProgramResolver : public LoaderSymbolResolver {
public:
  std::vector<const ObjectImage *> images;
  std::vector<LoaderNameSet> lookups;

  void lookupNames(const LoaderNameSet &names, LookupContinuation done) override {
    lookups.push_back(names);
    LoaderSymbolMap answer;
    for (const std::string &name : names) {
      std::uint64_t address = 0;
      for (const ObjectImage *image : images)
        if (std::optional<std::uint64_t> found = image->symbolAddress(name))
          address = *found;
      if (!address)
        address = programSymbols().find(name);
      if (!address) {
        DynamicLibrary::openPermanent(nullptr);
        address = std::uint64_t(
            reinterpret_cast<std::uintptr_t>(DynamicLibrary::searchForSymbol(name.c_str())));
      }
      if (!address)
        return done(createMessageError("Symbol not found: " + name));
      answer.emplace(name, ResolvedSymbol{address, SymbolFlags(SymbolFlags::Exported)});
    }
    done(std::move(answer));
  }
  ValueOrError<LoaderNameSet> ownedSubset(const LoaderNameSet &names) override {
    return names;
  }
};

class CoffExecution : public testing::TestWithParam<const char *> {
protected:
  std::unique_ptr<ObjectImage> load(const char *stem, ProgramResolver *resolver = nullptr) {
    std::string path = std::string(VEXA_COFF_FIXTURES) + "/" + GetParam() + "/" + stem + ".o";
    bytes_.push_back(readBytes(path));
    EXPECT_FALSE(bytes_.back().empty()) << path;
    ObjectImageOptions options;
    options.resolver = resolver ? resolver : &resolver_;
    ValueOrError<std::unique_ptr<ObjectImage>> image = ObjectImage::load(
        BufferRef(bytes_.back().data(), bytes_.back().size(), stem), options);
    if (!image) {
      ADD_FAILURE() << stem << ": " << failureText(image);
      return nullptr;
    }
    return std::move(*image);
  }

  ProgramResolver resolver_;
  std::vector<Bytes> bytes_;
};

TEST_P(CoffExecution, PlainCodeRunsAsCompiledNormally) {
  std::unique_ptr<ObjectImage> image = load("basic");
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

  std::optional<std::uint64_t> counter = image->symbolAddress("fixture_common_counter");
  ASSERT_TRUE(counter);
  EXPECT_NE(*counter, std::uint64_t(reinterpret_cast<std::uintptr_t>(&fixture_common_counter)));
  EXPECT_EQ(*reinterpret_cast<int *>(std::uintptr_t(*counter)), 10);
}

TEST_P(CoffExecution, StaticConstructorsAndDestructorsRunOnRequest) {
  std::unique_ptr<ObjectImage> image = load("basic");
  ASSERT_TRUE(image);
  auto initialized = image->function<int()>("fixture_initialized");
  auto finalized = image->function<int()>("fixture_finalized");
  ASSERT_TRUE(initialized && finalized);
  EXPECT_EQ(initialized(), 0);
  image->runStaticConstructors();
  EXPECT_EQ(initialized(), fixture_initialized());
  image->runStaticDestructors();
  EXPECT_EQ(finalized(), 7);
}

TEST_P(CoffExecution, MemoryIsNeverWritableAndExecutable) {
  std::unique_ptr<ObjectImage> image = load("basic");
  ASSERT_TRUE(image);
  EXPECT_EQ(protectionAt(*image->symbolAddress("fixture_dispatch")), "r-x");
  EXPECT_EQ(protectionAt(*image->symbolAddress("fixture_constant_table")), "r--");
  EXPECT_EQ(protectionAt(*image->symbolAddress("fixture_data_value")), "rw-");
}

TEST_P(CoffExecution, SystemLibrariesAreReachedThroughImportSlots) {
  std::unique_ptr<ObjectImage> image = load("coff_imports");
  ASSERT_TRUE(image);
  auto length = image->function<int(const char *)>("fixture_imported_length");
  auto mode = image->function<int()>("fixture_imported_mode");
  auto pid = image->function<unsigned()>("fixture_process_id");
  auto pidThroughData = image->function<unsigned()>("fixture_process_id_through_data");
  ASSERT_TRUE(length && mode && pid && pidThroughData);
  EXPECT_EQ(length("seven!!"), fixture_imported_length("seven!!"));
  EXPECT_EQ(mode(), fixture_imported_mode());
  EXPECT_EQ(pid(), fixture_process_id());
  EXPECT_EQ(pidThroughData(), fixture_process_id_through_data());
}

TEST_P(CoffExecution, OneObjectCallsAnother) {
  std::unique_ptr<ObjectImage> first = load("peer_a");
  ASSERT_TRUE(first);
  ProgramResolver resolver;
  resolver.images = {first.get()};
  std::unique_ptr<ObjectImage> second = load("peer_b", &resolver);
  ASSERT_TRUE(second);
  auto combined = second->function<int(int)>("peer_b_combined");
  ASSERT_TRUE(combined);
  EXPECT_EQ(combined(14), peer_b_combined(14));
}

TEST_P(CoffExecution, InlineFunctionsOfTwoObjectsEachRun) {
  std::unique_ptr<ObjectImage> a = load("coff_inline_a");
  std::unique_ptr<ObjectImage> b = load("coff_inline_b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->function<int(int)>("fixture_inline_a")(6), fixture_inline_a(6));
  EXPECT_EQ(b->function<int(int)>("fixture_inline_b")(6), fixture_inline_b(6));
}

int hostThrows(int x) {
  if (x < 0)
    throw std::out_of_range("host");
  if (x > 100)
    throw std::logic_error("host logic");
  return x;
}

TEST_P(CoffExecution, ExceptionsCrossLoadedFrames) {
  std::unique_ptr<ObjectImage> image = load("exceptions");
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->memory().registeredFunctionTables().empty());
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

INSTANTIATE_TEST_SUITE_P(FlagSets, CoffExecution,
                         testing::Values("o2", "o0", "o2-sections"),
                         [](const testing::TestParamInfo<const char *> &info) {
                           std::string name = info.param;
                           for (char &c : name)
                             if (c == '-')
                               c = '_';
                           return name;
                         });

} // namespace
} // namespace vexa
