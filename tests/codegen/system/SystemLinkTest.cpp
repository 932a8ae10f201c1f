// Hand-made modules linked by the system linker into programs with small C
// and C++ drivers, and run: natively with gcc, and for Windows with the
// MinGW-w64 gcc under Wine. This checks the objects (code, data, symbols,
// relocations and unwind tables) independently of our own loader.
#include "tests/codegen/ModuleFixtures.h"

#include "ir/Constants.h"
#include "tests/codegen/system/SystemTestSupport.h"

#include <gtest/gtest.h>

using namespace vexa;
using namespace vexa::test;

namespace {

class SystemLinkTest : public ::testing::TestWithParam<const Platform *> {
protected:
  void SetUp() override {
    std::string missing = missingTools(platform());
    if (!missing.empty())
      GTEST_SKIP() << missing;
  }
  const Platform &platform() const { return *GetParam(); }
  bool windows() const { return platform().runner[0] != 0; }
  // Text as the program prints it: the C runtime of Windows ends each line
  // with a carriage return and a line feed.
  std::string lines(const std::string &text) const {
    if (!windows())
      return text;
    std::string crlf;
    for (char c : text)
      crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
  }

  // Writes the module's object as `name`.o and returns its path.
  std::string object(ModuleMaker &maker, const std::string &name) {
    CompiledObject compiled = compileObject(maker.module(), platform().triple);
    EXPECT_TRUE(compiled.ok()) << compiled.error;
    std::string path = dir.file(name + ".o");
    writeFile(path, compiled.bytes);
    return path;
  }

  // Compiles and links the driver with the objects and runs the program;
  // returns its standard output (the run must succeed).
  std::string linkAndRun(const std::string &driver, bool cplusplus,
                         const std::vector<std::string> &objects,
                         const std::string &extra = "") {
    std::string source = dir.file(cplusplus ? "driver.cpp" : "driver.c");
    writeFile(source, driver);
    std::string program = dir.file(std::string("program") + platform().executableSuffix);
    std::string command = std::string(cplusplus ? platform().cxx : platform().cc) +
                          " -O1 -w " + platform().linkOptions + " -o '" + program + "' '" + source + "'";
    for (const std::string &path : objects)
      command += " '" + path + "'";
    CommandResult link = runCommand(dir, command + " " + extra);
    EXPECT_EQ(link.exitCode, 0) << link.err;
    EXPECT_EQ(link.err, "") << "the linker warned";
    CommandResult run = runCommand(dir, std::string(platform().runner) + "'" + program + "'");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    return run.out;
  }

  TempDir dir;
};

// A C++ exception thrown by host code passes through two frames of
// generated code (one of them large enough for stack probes) and is caught
// by the host code that called it.
TEST_P(SystemLinkTest, ExceptionsPassThroughGeneratedFrames) {
  ModuleMaker m;
  buildThroughFrames(m, "identity", "thrower");
  std::string out = linkAndRun(R"(
#include <cstdio>
extern "C" int outer(int);
extern "C" int identity(int x) { return x; }
extern "C" int thrower(int x) { if (x > 40) throw x + 1; return x; }
int main() {
  std::printf("%d\n", outer(7));
  try {
    outer(41);
    std::printf("not thrown\n");
  } catch (int value) {
    std::printf("caught %d\n", value);
  }
  return 0;
}
)", true, {object(m, "module")});
  EXPECT_EQ(out, lines("7\ncaught 42\n"));
}

// Narrow results are widened by their attribute whatever the upper bits
// of the value were; the driver sees the whole register.
TEST_P(SystemLinkTest, NarrowResultsAreExtended) {
  ModuleMaker m;
  struct Result {
    const char *name;
    unsigned width;
    AttrKind kind;
  } results[] = {{"ret_s8", 8, AttrKind::SignExt},
                 {"ret_z8", 8, AttrKind::ZeroExt},
                 {"ret_s16", 16, AttrKind::SignExt},
                 {"ret_z16", 16, AttrKind::ZeroExt},
                 {"ret_s32", 32, AttrKind::SignExt},
                 {"ret_b", 1, AttrKind::ZeroExt},
                 {"ret_plain8", 8, AttrKind::None}};
  for (const Result &r : results) {
    IrFunction *f = m.define(r.name, m.fn(m.i(r.width), {m.i(r.width)}));
    if (r.kind != AttrKind::None)
      m.addAttribute(f, 0, r.kind);
    m.ret(f->argument(0));
  }
  std::string out = linkAndRun(R"(
#include <stdint.h>
#include <stdio.h>
typedef uint64_t (*raw)(uint64_t);
uint8_t ret_s8(uint8_t), ret_z8(uint8_t), ret_plain8(uint8_t), ret_b(uint8_t);
uint16_t ret_s16(uint16_t), ret_z16(uint16_t);
uint32_t ret_s32(uint32_t);
int main(void) {
  uint64_t garbage = 0xa5a5a5a5a5a5a500ull;
  printf("%016llx\n", (unsigned long long)((raw)ret_s8)(garbage | 0x80));
  printf("%016llx\n", (unsigned long long)((raw)ret_z8)(garbage | 0x80));
  printf("%016llx\n", (unsigned long long)((raw)ret_s16)(0xa5a5a5a5a5a58001ull));
  printf("%016llx\n", (unsigned long long)((raw)ret_z16)(0xa5a5a5a5a5a58001ull));
  printf("%016llx\n", (unsigned long long)((raw)ret_s32)(0xa5a5a5a580000001ull));
  printf("%016llx\n", (unsigned long long)((raw)ret_b)(garbage | 0xff));
  printf("%016llx\n", (unsigned long long)((raw)ret_plain8)(garbage | 0x80));
  return 0;
}
)", false, {object(m, "module")});
  std::string expected = "ffffffffffffff80\n0000000000000080\nffffffffffff8001\n"
                         "0000000000008001\nffffffff80000001\n0000000000000001\n"
                         "0000000000000080\n";
  EXPECT_EQ(out, lines(expected));
}

// Weak and linkonce definitions in two objects link into one copy; a weak
// declaration nobody defines is null; common variables merge with the
// driver's; address initializers point at functions and variables of any
// linkage; variadic and indirect calls reach the host.
TEST_P(SystemLinkTest, LinkageAcrossObjects) {
  auto makeModule = [&](const std::string &which) {
    auto maker = std::make_unique<ModuleMaker>(which);
    ModuleMaker &m = *maker;
    FnTy *address = m.fn(m.ptr(), {});
    IrFunction *shared = m.define("shared_fn", m.fn(m.i(32), {}), Linkage::LinkOnceOdr);
    m.ret(m.constant(32, 7));
    IrGlobalVariable *weak =
        m.global("weak_data", m.i(64), m.constant(64, 99), Linkage::WeakAny);
    IrGlobalVariable *common =
        m.global("shared_common", m.i(64), m.constant(64, 0), Linkage::Common);
    m.define(which + "_shared", address);
    m.ret(shared);
    m.define(which + "_weak", address);
    m.ret(weak);
    m.define(which + "_common", address);
    m.ret(common);
    return maker;
  };
  auto a = makeModule("a");
  auto b = makeModule("b");

  ModuleMaker &m = *a;
  IrFunction *missing = m.declare("missing_fn", m.fn(m.voidType(), {}),
                                  Linkage::ExternalWeak);
  m.define("a_missing", m.fn(m.ptr(), {}));
  m.ret(missing);
  IrFunction *privateFn = m.define("private_fn", m.fn(m.i(32), {}), Linkage::Private);
  m.ret(m.constant(32, 11));
  IrGlobalVariable *privateData =
      m.global("private_data", m.i(32), m.constant(32, 12), Linkage::Private);
  m.global("p_private_fn", m.ptr(privateFn->functionType()), privateFn,
           Linkage::External, true);
  m.global("p_private_data", m.ptr(m.i(32)), privateData);
  // Aggregates laid out as C lays out the same types, null pointers, and
  // an all-zero array (zero-filled).
  PtrTy *intPointer = m.ptr(m.i(32));
  IrConstant *tableElements[] = {privateData, IrConstantNull::get(intPointer)};
  ArrayTy *tableType = arrayType(intPointer, 2);
  m.global("table", tableType,
           IrConstantAggregate::getArray(tableType, tableElements),
           Linkage::External, true);
  IrConstant *shorts[] = {m.constant(16, 7), m.constant(16, 8), m.constant(16, 9)};
  ArrayTy *shortsType = arrayType(m.i(16), 3);
  StructTy *recordType =
      literalStructType(m.context(), {m.i(8), m.i(32), intPointer, shortsType});
  IrConstant *fields[] = {m.constant(8, 1), m.constant(32, 0x12345678),
                          privateData,
                          IrConstantAggregate::getArray(shortsType, shorts)};
  m.global("record", recordType, IrConstantAggregate::getStruct(recordType, fields));
  IrConstant *zero = m.constant(32, 0);
  IrConstant *zeros[] = {zero, zero, zero, zero};
  ArrayTy *zerosType = arrayType(m.i(32), 4);
  m.global("zeros", zerosType, IrConstantAggregate::getArray(zerosType, zeros));
  m.global("null_pointer", intPointer, IrConstantNull::get(intPointer));
  m.define("get_null", m.fn(intPointer, {}));
  m.ret(IrConstantNull::get(intPointer));
  FnTy *unary = m.fn(m.i(32), {m.i(32)});
  IrFunction *apply = m.define("apply", m.fn(m.i(32), {m.ptr(unary), m.i(32)}));
  m.ret(m.call(unary, apply->argument(0), {apply->argument(1)}));
  IrFunction *vsum = m.declare("vsum", m.fn(m.i(64), {m.i(32)}, true));
  m.define("call_vsum", m.fn(m.i(64), {}));
  m.ret(m.call(vsum, {m.constant(32, 3), m.constant(64, 1ull << 40),
                      m.constant(64, 2), m.constant(64, 3)}));

  std::string out = linkAndRun(R"(
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
void *a_shared(void), *b_shared(void), *a_weak(void), *b_weak(void);
void *a_common(void), *b_common(void), *a_missing(void);
int shared_fn(void);
extern int64_t weak_data;
int64_t shared_common;
extern int (*const p_private_fn)(void);
extern int *p_private_data;
int apply(int (*)(int), int);
int64_t call_vsum(void);
struct record { uint8_t a; uint32_t b; int *c; uint16_t d[3]; };
extern struct record record;
extern int *const table[2];
extern int zeros[4];
extern int *null_pointer;
int *get_null(void);
static int twice(int x) { return 2 * x; }
int64_t vsum(int n, ...) {
  va_list list;
  va_start(list, n);
  int64_t sum = 0;
  for (int i = 0; i < n; ++i)
    sum += va_arg(list, int64_t);
  va_end(list);
  return sum;
}
int main(void) {
  printf("%d %d %d\n", a_shared() == b_shared(), a_shared() == (void *)shared_fn,
         shared_fn());
  printf("%d %d\n", a_weak() == b_weak(), (int)weak_data);
  printf("%d %d\n", a_common() == b_common(), a_common() == (void *)&shared_common);
  printf("%d\n", a_missing() == 0);
  printf("%d %d\n", p_private_fn(), *p_private_data);
  printf("%d %lld\n", apply(twice, 21), (long long)call_vsum());
  printf("%d %x %d %d %d %d\n", record.a, record.b, *record.c, record.d[0],
         record.d[1], record.d[2]);
  printf("%d %d %d %d %d\n", *table[0], table[1] == 0, zeros[0] + zeros[3],
         null_pointer == 0, get_null() == 0);
  return 0;
}
)", false, {object(*a, "a"), object(*b, "b")}, "-fcommon");
  std::string expected = "1 1 7\n1 99\n1 1\n1\n11 12\n42 1099511627781\n"
                         "1 12345678 12 7 8 9\n12 1 0 1 1\n";
  EXPECT_EQ(out, lines(expected));
}

INSTANTIATE_TEST_SUITE_P(Platforms, SystemLinkTest,
                         ::testing::ValuesIn(allPlatforms()),
                         [](const auto &info) { return std::string(info.param->name); });

} // namespace
