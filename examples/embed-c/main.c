/* Embedding Vexa from C: parse the command line with the library's options,
 * build the IR of a small function through the C interface, print it, then
 * compile it with the JIT and call it. The function calls "mul" and "add",
 * which this program defines and exports; the JIT finds them among the
 * process's symbols, and only those two.
 *
 * Build it against an installed Vexa with CMake (CMakeLists.txt beside this
 * file) or with pkg-config (../Makefile). Creating the JIT needs a
 * code-generation back end linked into the program; without one it fails
 * with "Unable to find target for this triple (no targets are registered)",
 * which the program reports like any other failure. */
#include "vexa-c/CommandLine.h"
#include "vexa-c/Core.h"
#include "vexa-c/Error.h"
#include "vexa-c/Jit.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* Exported, so that the process's symbol search finds them. */
#ifdef _WIN32
#define EXPORTED __declspec(dllexport)
#else
#define EXPORTED __attribute__((visibility("default")))
#endif
EXPORTED int32_t add(int32_t a, int32_t b) { return a + b; }
EXPORTED int32_t mul(int32_t a, int32_t b) { return a * b; }

/* Builds
 *   declare i32 @add(i32, i32)
 *   declare i32 @mul(i32, i32)
 *   define i32 @mul_add(i32 %0, i32 %1, i32 %2): mul, then add
 * in `context`. */
static VexaModuleRef buildMulAdd(VexaContextRef context) {
  VexaModuleRef module = VexaCreateModuleInContext("demo", context);
  VexaTypeRef i32 = VexaInt32TypeInContext(context);
  VexaTypeRef two[] = {i32, i32};
  VexaTypeRef binary = VexaFunctionType(i32, two, 2, 0);
  VexaValueRef add = VexaAddFunction(module, "add", binary);
  VexaValueRef mul = VexaAddFunction(module, "mul", binary);
  VexaTypeRef three[] = {i32, i32, i32};
  VexaValueRef mulAdd =
      VexaAddFunction(module, "mul_add", VexaFunctionType(i32, three, 3, 0));

  VexaBuilderRef builder = VexaCreateBuilderInContext(context);
  VexaPositionBuilderAtEnd(builder,
                           VexaAppendBlockInContext(context, mulAdd, "entry"));
  VexaValueRef product[] = {VexaGetParam(mulAdd, 0), VexaGetParam(mulAdd, 1)};
  VexaValueRef t = VexaBuildCall(builder, binary, mul, product, 2, "t");
  VexaValueRef sum[] = {t, VexaGetParam(mulAdd, 2)};
  VexaValueRef r = VexaBuildCall(builder, binary, add, sum, 2, "r");
  VexaBuildRet(builder, r);
  VexaDisposeBuilder(builder);
  return module;
}

/* Consumes the failure: prints its text and gives the exit code. */
static int report(VexaErrorRef error) {
  char *message = VexaGetErrorMessage(error);
  fprintf(stderr, "Error: %s\n", message);
  VexaDisposeErrorMessage(message);
  return 1;
}

/* The process may lend the JIT a name only when it is on this list (the
 * same pooled-name handle; the list ends with null). */
static int allowed(void *context, VexaPooledNameRef name) {
  for (VexaPooledNameRef *entry = context; *entry; ++entry)
    if (*entry == name)
      return 1;
  return 0;
}

/* Compiles mul_add and calls it. */
static int runWithJit(VexaJitRef jit) {
  VexaPooledNameRef allowList[] = {VexaJitMangleAndIntern(jit, "mul"),
                                   VexaJitMangleAndIntern(jit, "add"), NULL};
  int result = 0;
  VexaDefinitionGeneratorRef generator;
  VexaErrorRef error = VexaCreateProcessSymbolsGenerator(
      &generator, VexaJitGetGlobalPrefix(jit), allowed, allowList);
  if (error) {
    result = report(error);
  } else {
    VexaLibraryAddGenerator(VexaJitGetMainLibrary(jit), generator);

    VexaGuardedContextRef guarded = VexaCreateGuardedContext();
    VexaModuleRef module = buildMulAdd(VexaGuardedContextGetContext(guarded));
    VexaGuardedModuleRef guardedModule = VexaCreateGuardedModule(module, guarded);
    VexaDisposeGuardedContext(guarded);
    /* The JIT takes the guarded module, whether this succeeds or not. */
    error = VexaJitAddModule(jit, VexaJitGetMainLibrary(jit), guardedModule);

    VexaJitTargetAddress address = 0;
    if (!error)
      error = VexaJitLookup(jit, &address, "mul_add");
    if (error) {
      result = report(error);
    } else {
      int32_t (*mulAdd)(int32_t, int32_t, int32_t) =
          (int32_t(*)(int32_t, int32_t, int32_t))(uintptr_t)address;
      printf("3 * 4 + 5 = %i\n", mulAdd(3, 4, 5));
    }
  }
  for (size_t i = 0; allowList[i]; ++i)
    VexaReleasePooledName(allowList[i]);
  return result;
}

int main(int argc, char **argv) {
  VexaParseCommandLine(argc, (const char *const *)argv,
                       "Vexa embedding example (C)");
  VexaInitializeCore(VexaGetGlobalPassRegistry());

  VexaContextRef context = VexaContextCreate();
  VexaModuleRef module = buildMulAdd(context);
  char *text = VexaPrintModuleToString(module);
  fputs(text, stdout);
  VexaDisposeMessage(text);
  VexaDisposeModule(module);
  VexaContextDispose(context);
  fflush(stdout);

  VexaJitRef jit;
  int result;
  VexaErrorRef error = VexaCreateJit(&jit, NULL);
  if (error) {
    result = report(error);
  } else {
    result = runWithJit(jit);
    VexaDisposeJit(jit);
  }

  VexaShutdown();
  return result;
}
