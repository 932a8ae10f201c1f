/* filterjit: builds a three-instruction module, lets the JIT resolve outside
 * names against the running process (only "mul" and "add"), compiles and
 * calls "mul_add" and prints the result. It uses the C interface alone. */
#include "vexa-c/CommandLine.h"
#include "vexa-c/Core.h"
#include "vexa-c/Error.h"
#include "vexa-c/Jit.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* The allow-list is an array of pooled names ending with null; a name is
 * allowed when it is one of them (the same handle, not an equal text). */
static int allowFilter(void *context, VexaPooledNameRef name) {
  VexaPooledNameRef *allowed = (VexaPooledNameRef *)context;
  for (; *allowed; ++allowed)
    if (*allowed == name)
      return 1;
  return 0;
}

static int printError(VexaErrorRef error) {
  char *message = VexaGetErrorMessage(error);
  fprintf(stderr, "Error: %s\n", message);
  VexaDisposeErrorMessage(message);
  return 1;
}

int main(int argc, char *argv[]) {
  int result = 0;
  VexaJitRef jit;
  VexaErrorRef error;

  VexaParseCommandLine(argc, (const char *const *)argv, "");
  VexaInitializeCore(VexaGetGlobalPassRegistry());

  error = VexaCreateJit(&jit, NULL);
  if (error) {
    result = printError(error);
    goto shutdown;
  }

  {
    VexaPooledNameRef allowList[3];
    VexaDefinitionGeneratorRef generator;
    allowList[0] = VexaJitMangleAndIntern(jit, "mul");
    allowList[1] = VexaJitMangleAndIntern(jit, "add");
    allowList[2] = NULL;

    error = VexaCreateProcessSymbolsGenerator(&generator, VexaJitGetGlobalPrefix(jit),
                                              allowFilter, allowList);
    if (error) {
      result = printError(error);
      goto release;
    }
    VexaLibraryAddGenerator(VexaJitGetMainLibrary(jit), generator);

    {
      VexaGuardedContextRef guardedContext = VexaCreateGuardedContext();
      VexaContextRef context = VexaGuardedContextGetContext(guardedContext);
      VexaModuleRef module = VexaCreateModuleInContext("demo", context);
      VexaTypeRef i32 = VexaInt32TypeInContext(context);
      VexaTypeRef binaryParameters[2];
      VexaTypeRef ternaryParameters[3];
      VexaTypeRef binary, ternary;
      VexaValueRef add, mul, mulAdd, t, r;
      VexaValueRef arguments[2];
      VexaBasicBlockRef entry;
      VexaBuilderRef builder;
      VexaGuardedModuleRef guardedModule;
      VexaJitTargetAddress address;

      binaryParameters[0] = binaryParameters[1] = i32;
      binary = VexaFunctionType(i32, binaryParameters, 2, 0);
      add = VexaAddFunction(module, "add", binary);
      mul = VexaAddFunction(module, "mul", binary);
      ternaryParameters[0] = ternaryParameters[1] = ternaryParameters[2] = i32;
      ternary = VexaFunctionType(i32, ternaryParameters, 3, 0);
      mulAdd = VexaAddFunction(module, "mul_add", ternary);

      entry = VexaAppendBlockInContext(context, mulAdd, "entry");
      builder = VexaCreateBuilderInContext(context);
      VexaPositionBuilderAtEnd(builder, entry);
      arguments[0] = VexaGetParam(mulAdd, 0);
      arguments[1] = VexaGetParam(mulAdd, 1);
      t = VexaBuildCall(builder, binary, mul, arguments, 2, "t");
      arguments[0] = t;
      arguments[1] = VexaGetParam(mulAdd, 2);
      r = VexaBuildCall(builder, binary, add, arguments, 2, "r");
      VexaBuildRet(builder, r);

      guardedModule = VexaCreateGuardedModule(module, guardedContext);
      VexaDisposeGuardedContext(guardedContext);

      /* The JIT takes the guarded module whether this succeeds or not. */
      error = VexaJitAddModule(jit, VexaJitGetMainLibrary(jit), guardedModule);
      if (error) {
        result = printError(error);
        goto release;
      }
      error = VexaJitLookup(jit, &address, "mul_add");
      if (error) {
        result = printError(error);
        goto release;
      }
      {
        int32_t (*function)(int32_t, int32_t, int32_t) =
            (int32_t(*)(int32_t, int32_t, int32_t))(uintptr_t)address;
        printf("3 * 4 + 5 = %i\n", function(3, 4, 5));
      }
    }

  release:
    for (int i = 0; i < 3; ++i)
      if (allowList[i])
        VexaReleasePooledName(allowList[i]);
  }
  VexaDisposeJit(jit);

shutdown:
  VexaShutdown();
  return result;
}
