/* Embedding Vexa from C: parse the command line with the library's options,
 * build the IR of a small function through the C interface, and print it.
 *
 * Build it against an installed Vexa with CMake (CMakeLists.txt beside this
 * file) or with pkg-config (../Makefile). */
#include "vexa-c/CommandLine.h"
#include "vexa-c/Core.h"
#include "vexa-c/Error.h"

#include <stdio.h>

/* Builds
 *   declare i32 @add(i32, i32)
 *   declare i32 @mul(i32, i32)
 *   define i32 @mul_add(i32 %0, i32 %1, i32 %2): mul, then add
 * in a module of its own context. */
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

  /* JIT-COMPILING AND CALLING mul_add: to be added here when the JIT's C
   * interface is on main. */

  VexaShutdown();
  return 0;
}
