/* The JIT's C interface from C alone: creation without and with a code
 * generator, pooled names, guarded contexts and modules with their
 * ownership rules, generators and lookups. Exits with the number of failed
 * checks. (Run under AddressSanitizer, a second disposal or a leak fails.) */
#include "CApiTestHooks.h"

#include "vexa-c/Core.h"
#include "vexa-c/Error.h"
#include "vexa-c/Jit.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(condition)                                                       \
  do {                                                                         \
    if (!(condition)) {                                                        \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,         \
              #condition);                                                     \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* Consumes the error; true when its text is `expected`. */
static int errorIs(VexaErrorRef error, const char *expected) {
  char *message = VexaGetErrorMessage(error);
  int same = error != NULL && strcmp(message, expected) == 0;
  if (!same)
    fprintf(stderr, "  error text: \"%s\"\n", message);
  VexaDisposeErrorMessage(message);
  return same;
}

/* A guarded module "m" defining mul_add, built in `context`. */
static VexaModuleRef buildMulAdd(VexaContextRef context) {
  VexaModuleRef module = VexaCreateModuleInContext("m", context);
  VexaTypeRef i32 = VexaInt32TypeInContext(context);
  VexaTypeRef two[] = {i32, i32};
  VexaTypeRef three[] = {i32, i32, i32};
  VexaTypeRef binary = VexaFunctionType(i32, two, 2, 0);
  VexaValueRef add = VexaAddFunction(module, "add", binary);
  VexaValueRef mul = VexaAddFunction(module, "mul", binary);
  VexaValueRef mulAdd = VexaAddFunction(module, "mul_add", VexaFunctionType(i32, three, 3, 0));
  VexaBuilderRef builder = VexaCreateBuilderInContext(context);
  VexaValueRef arguments[2];
  VexaValueRef t;
  VexaPositionBuilderAtEnd(builder, VexaAppendBlockInContext(context, mulAdd, "entry"));
  arguments[0] = VexaGetParam(mulAdd, 0);
  arguments[1] = VexaGetParam(mulAdd, 1);
  t = VexaBuildCall(builder, binary, mul, arguments, 2, "t");
  arguments[0] = t;
  arguments[1] = VexaGetParam(mulAdd, 2);
  VexaBuildRet(builder, VexaBuildCall(builder, binary, add, arguments, 2, "r"));
  VexaDisposeBuilder(builder);
  return module;
}

static void creationWithoutACodeGenerator(void) {
  VexaJitRef jit = (VexaJitRef)&failures; /* must stay as it is */
  CHECK(errorIs(VexaCreateJit(&jit, NULL),
                "Unable to find target for this triple (no targets are registered)"));
  CHECK(jit == (VexaJitRef)&failures);
  /* A builder is consumed on failure too. */
  CHECK(errorIs(VexaCreateJit(&jit, VexaCreateJitBuilder()),
                "Unable to find target for this triple (no targets are registered)"));
  CHECK(VexaDisposeJit(NULL) == NULL);
  VexaDisposeJitBuilder(NULL);
}

static void namesAreCountedHandles(VexaJitRef jit, VexaJitRef other) {
  VexaPooledNameRef a = VexaJitMangleAndIntern(jit, "mul");
  VexaPooledNameRef b = VexaJitMangleAndIntern(jit, "mul");
  VexaPooledNameRef elsewhere = VexaJitMangleAndIntern(other, "mul");
  CHECK(a == b);
  CHECK(a != elsewhere); /* equal texts of two pools are different names */
  CHECK(vexaTestNameReferences(a) == 2);
  VexaReleasePooledName(a);
  CHECK(vexaTestNameReferences(b) == 1);
  VexaReleasePooledName(b);
  CHECK(vexaTestNameReferences(b) == 0);
  VexaReleasePooledName(elsewhere);
  VexaReleasePooledName(NULL);
}

static void guardedModulesAndLookups(VexaJitRef jit) {
  VexaGuardedContextRef guarded = VexaCreateGuardedContext();
  VexaContextRef context = VexaGuardedContextGetContext(guarded);
  VexaGuardedModuleRef module;
  VexaJitTargetAddress address = 1;
  CHECK(context != NULL);
  module = VexaCreateGuardedModule(buildMulAdd(context), guarded);
  /* The module keeps the context alive without the caller's handle. */
  VexaDisposeGuardedContext(guarded);
  CHECK(vexaTestModuleCount(context) == 1);
  CHECK(VexaJitAddModule(jit, VexaJitGetMainLibrary(jit), module) == NULL);
  CHECK(VexaJitLookup(jit, &address, "mul_add") == NULL);
  CHECK(address != 0);
  if (address) {
    int (*mulAdd)(int, int, int) = (int (*)(int, int, int))(uintptr_t)address;
    CHECK(mulAdd(3, 4, 5) == 17);
  }

  address = 1;
  CHECK(errorIs(VexaJitLookup(jit, &address, "nowhere"), "Symbols not found: [ nowhere ]"));
  CHECK(address == 0);
}

static void addModuleConsumesOnFailure(VexaJitRef jit) {
  VexaGuardedContextRef guarded = VexaCreateGuardedContext();
  VexaContextRef context = VexaGuardedContextGetContext(guarded);
  VexaGuardedModuleRef module = VexaCreateGuardedModule(buildMulAdd(context), guarded);
  /* A null library is refused, and the module is destroyed right there. */
  CHECK(errorIs(VexaJitAddModule(jit, NULL, module), "VexaJitAddModule: null library handle"));
  CHECK(vexaTestModuleCount(context) == 0);
  CHECK(errorIs(VexaJitAddModule(jit, VexaJitGetMainLibrary(jit), NULL),
                "VexaJitAddModule: null guarded module handle"));
  /* A module name defined twice: the second add fails, its module goes. */
  module = VexaCreateGuardedModule(buildMulAdd(context), guarded);
  CHECK(errorIs(VexaJitAddModule(jit, VexaJitGetMainLibrary(jit), module),
                "Duplicate definition of symbol 'mul_add'"));
  CHECK(vexaTestModuleCount(context) == 0);
  /* Disposing what the caller still owns. */
  VexaDisposeGuardedModule(VexaCreateGuardedModule(buildMulAdd(context), guarded));
  CHECK(vexaTestModuleCount(context) == 0);
  VexaDisposeGuardedModule(NULL);
  VexaDisposeGuardedContext(guarded);
  VexaDisposeGuardedContext(NULL);
  CHECK(VexaGuardedContextGetContext(NULL) == NULL);
}

/* The allow filter sees the candidate names as handles of the JIT's pool. */
static VexaPooledNameRef allowed;
static int filterCalls;
static int allowOne(void *context, VexaPooledNameRef name) {
  ++filterCalls;
  return context == &allowed && name == allowed;
}

static void processSymbols(VexaJitRef jit) {
  VexaDefinitionGeneratorRef generator = (VexaDefinitionGeneratorRef)&failures;
  VexaJitTargetAddress address = 0;
  allowed = VexaJitMangleAndIntern(jit, "strlen");
  CHECK(VexaCreateProcessSymbolsGenerator(&generator, VexaJitGetGlobalPrefix(jit), allowOne,
                                          &allowed) == NULL);
  CHECK(generator != NULL && generator != (VexaDefinitionGeneratorRef)&failures);
  VexaLibraryAddGenerator(VexaJitGetMainLibrary(jit), generator);
  CHECK(VexaJitLookup(jit, &address, "strlen") == NULL);
  CHECK(address != 0);
  CHECK(filterCalls == 1);
  CHECK(errorIs(VexaJitLookup(jit, &address, "strcmp"), "Symbols not found: [ strcmp ]"));
  CHECK(filterCalls == 2);
  VexaReleasePooledName(allowed);
}

static void unfilteredProcessSymbols(VexaJitRef jit) {
  VexaDefinitionGeneratorRef generator;
  VexaJitTargetAddress address = 0;
  CHECK(VexaCreateProcessSymbolsGenerator(&generator, VexaJitGetGlobalPrefix(jit), NULL,
                                          NULL) == NULL);
  VexaLibraryAddGenerator(VexaJitGetMainLibrary(jit), generator);
  CHECK(VexaJitLookup(jit, &address, "strcmp") == NULL);
  CHECK(address != 0);
}

int main(void) {
  VexaJitRef jit = NULL, other = NULL;
  VexaInitializeCore(VexaGetGlobalPassRegistry());
  creationWithoutACodeGenerator();

  vexaTestInstallFakeTarget();
  CHECK(VexaCreateJit(&jit, vexaTestHostBuilder()) == NULL);
  CHECK(VexaCreateJit(&other, vexaTestHostBuilder()) == NULL);
  if (jit && other) {
    CHECK(VexaJitGetGlobalPrefix(jit) == 0);
    namesAreCountedHandles(jit, other);
    guardedModulesAndLookups(jit);
    addModuleConsumesOnFailure(jit);
    processSymbols(jit);
    unfilteredProcessSymbols(other);
  }
  CHECK(VexaDisposeJit(jit) == NULL);
  CHECK(VexaDisposeJit(other) == NULL);
  vexaTestRemoveFakeTarget();
  VexaShutdown();
  if (failures)
    fprintf(stderr, "%d checks failed\n", failures);
  return failures;
}
