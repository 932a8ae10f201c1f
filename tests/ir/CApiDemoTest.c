/* The demo's module built through the C interface alone, compiled as C:
 * the text form must match byte for byte, and names made unique through the
 * interface must come out as documented. Exits with the number of failed
 * checks. */
#include "vexa-c/Core.h"
#include "vexa-c/Error.h"

#include <stdio.h>
#include <string.h>

/* Shared by the three test functions: CHECK and the text comparison add to it and main returns it,
   so a failed check does not stop the ones after it. */
static int failures = 0;

/* The do/while (0) wrapper makes the macro one statement that takes its own semicolon, so it also
   works as the body of an if with an else. The condition is evaluated once, and #condition prints
   its source text. */
#define CHECK(condition)                                                       \
  do {                                                                         \
    if (!(condition)) {                                                        \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,         \
              #condition);                                                     \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* The length is compared first, so memcmp runs only when both names have the same number of bytes
   and cannot read past either one. An unnamed value has length 0 and matches "". */
static int nameIs(VexaValueRef value, const char *expected) {
  unsigned length = 0;
  const char *name = VexaGetValueName(value, &length);
  return length == strlen(expected) && memcmp(name, expected, length) == 0;
}

/* Functions appear in the order they were added to the module. The three parameters have no names
   and print as %0 to %2, while %t and %r keep theirs and use up no number. */
static const char ExpectedDemoText[] =
    "; ModuleID = 'demo'\n"
    "source_filename = \"demo\"\n"
    "\n"
    "declare i32 @add(i32, i32)\n"
    "\n"
    "declare i32 @mul(i32, i32)\n"
    "\n"
    "define i32 @mul_add(i32 %0, i32 %1, i32 %2) {\n"
    "entry:\n"
    "  %t = call i32 @mul(i32 %0, i32 %1)\n"
    "  %r = call i32 @add(i32 %t, i32 %2)\n"
    "  ret i32 %r\n"
    "}\n";

/* The same calls in the same order as the demo program. */
static void demoModuleWritesExactly(void) {
  VexaContextRef context = VexaContextCreate();
  VexaModuleRef module = VexaCreateModuleInContext("demo", context);
  VexaTypeRef i32 = VexaInt32TypeInContext(context);
  VexaTypeRef pair[] = {i32, i32};
  /* The 2 is the number of entries in pair, and the final 0 means that the type takes no variable
     arguments. */
  VexaTypeRef binary = VexaFunctionType(i32, pair, 2, 0);
  VexaValueRef add = VexaAddFunction(module, "add", binary);
  VexaValueRef mul = VexaAddFunction(module, "mul", binary);
  VexaTypeRef triple[] = {i32, i32, i32};
  VexaTypeRef ternary = VexaFunctionType(i32, triple, 3, 0);
  VexaValueRef mulAdd = VexaAddFunction(module, "mul_add", ternary);

  VexaBasicBlockRef entry = VexaAppendBlockInContext(context, mulAdd, "entry");
  VexaBuilderRef builder = VexaCreateBuilderInContext(context);
  VexaPositionBuilderAtEnd(builder, entry);
  VexaValueRef a0 = VexaGetParam(mulAdd, 0);
  VexaValueRef a1 = VexaGetParam(mulAdd, 1);
  VexaValueRef a2 = VexaGetParam(mulAdd, 2);
  VexaValueRef mulArguments[] = {a0, a1};
  VexaValueRef t = VexaBuildCall(builder, binary, mul, mulArguments, 2, "t");
  VexaValueRef addArguments[] = {t, a2};
  VexaValueRef r = VexaBuildCall(builder, binary, add, addArguments, 2, "r");
  VexaValueRef ret = VexaBuildRet(builder, r);
  CHECK(ret != NULL);
  CHECK(nameIs(t, "t"));
  CHECK(nameIs(r, "r"));
  /* A return instruction yields nothing to refer to, so it has an empty name, as do the unnamed
     parameters. */
  CHECK(nameIs(ret, ""));
  CHECK(nameIs(a0, ""));
  /* The index is counted from zero, so 3 is one past the last of three parameters. The answer is
     NULL and the process goes on. */
  CHECK(VexaGetParam(mulAdd, 3) == NULL);

  char *text = VexaPrintModuleToString(module);
  /* Compared by hand instead of with CHECK, so that a mismatch prints the whole text that was
     produced. */
  if (strcmp(text, ExpectedDemoText) != 0) {
    fprintf(stderr, "demo module text differs; got:\n%s", text);
    ++failures;
  }
  VexaDisposeMessage(text);

  /* The demo never disposes its builder; disposing here is allowed too. */
  VexaDisposeBuilder(builder);
  /* The module lives in the context, so it is disposed first. */
  VexaDisposeModule(module);
  VexaContextDispose(context);
}

static void namesAreMadeUnique(void) {
  VexaContextRef context = VexaContextCreate();
  VexaModuleRef module = VexaCreateModuleInContext("names", context);
  VexaTypeRef i32 = VexaInt32TypeInContext(context);
  VexaTypeRef pair[] = {i32, i32};
  VexaTypeRef binary = VexaFunctionType(i32, pair, 2, 0);
  VexaValueRef mul = VexaAddFunction(module, "mul", binary);
  /* Function names are unique within a module. The second "mul" is accepted but renamed with a dot
     and a number, "mul.1", so callers must use the returned handle and not rely on the name they
     asked for. */
  VexaValueRef mul1 = VexaAddFunction(module, "mul", binary);
  CHECK(nameIs(mul, "mul"));
  CHECK(nameIs(mul1, "mul.1"));

  VexaValueRef caller = VexaAddFunction(module, "caller", binary);
  VexaBasicBlockRef entry = VexaAppendBlockInContext(context, caller, "entry");
  VexaBuilderRef builder = VexaCreateBuilderInContext(context);
  VexaPositionBuilderAtEnd(builder, entry);
  VexaValueRef arguments[] = {VexaGetParam(caller, 0), VexaGetParam(caller, 1)};
  VexaValueRef first = VexaBuildCall(builder, binary, mul, arguments, 2, "t");
  /* Inside a function the number follows the name without a dot: the second "t" becomes "t1". */
  VexaValueRef second = VexaBuildCall(builder, binary, mul1, arguments, 2, "t");
  /* An empty name is not made unique. The value stays unnamed and gets a number only in the
     printed text. */
  VexaValueRef unnamed = VexaBuildCall(builder, binary, mul, arguments, 2, "");
  /* A null value builds "ret void" whatever the function's return type is; caller returns i32
     here, and this test only prints the module. */
  VexaBuildRet(builder, NULL);
  CHECK(nameIs(first, "t"));
  CHECK(nameIs(second, "t1"));
  CHECK(nameIs(unnamed, ""));

  char *text = VexaPrintModuleToString(module);
  CHECK(strstr(text, "declare i32 @mul.1(i32, i32)\n") != NULL);
  CHECK(strstr(text, "  %t1 = call i32 @mul.1(i32 %0, i32 %1)\n") != NULL);
  /* The unnamed call is numbered after the two unnamed arguments. */
  CHECK(strstr(text, "  %2 = call i32 @mul(i32 %0, i32 %1)\n") != NULL);
  CHECK(strstr(text, "  ret void\n") != NULL);
  VexaDisposeMessage(text);
  /* The builder is left to shutdown, as the demo leaves it. */
  VexaDisposeModule(module);
  VexaContextDispose(context);
}

/* The forms without a context work on the process-wide one. */
static void globalContextForms(void) {
  VexaContextRef global = VexaGetGlobalContext();
  /* Types are unique within their context, so comparing the handles is enough: the same context
     gives the same handle, another context a different one. */
  CHECK(VexaInt32Type() == VexaInt32TypeInContext(global));
  VexaContextRef own = VexaContextCreate();
  CHECK(VexaInt32TypeInContext(own) != VexaInt32Type());

  VexaModuleRef module = VexaCreateModuleInContext(NULL, global);
  VexaTypeRef fn = VexaFunctionType(VexaInt32Type(), NULL, 0, 0);
  VexaValueRef f = VexaAddFunction(module, "f", fn);
  VexaBasicBlockRef block = VexaAppendBlock(f, "");
  VexaBuilderRef builder = VexaCreateBuilder();
  VexaPositionBuilderAtEnd(builder, block);
  VexaBuildRet(builder, NULL);
  char *text = VexaPrintModuleToString(module);
  /* No identifier or source file name for a null name; an unnamed entry
   * block has no label. */
  CHECK(strcmp(text, "\ndefine i32 @f() {\n  ret void\n}\n") == 0);
  VexaDisposeMessage(text);
  /* Only the module and the private context are disposed. The global context and the builder made
     in it stay until VexaShutdown. */
  VexaDisposeModule(module);
  VexaContextDispose(own);
}

int main(void) {
  demoModuleWritesExactly();
  namesAreMadeUnique();
  globalContextForms();
  /* Runs once, after the last test, because the builders left undisposed above and the global
     context are in use until then. */
  VexaShutdown();
  if (failures)
    fprintf(stderr, "%d check(s) failed\n", failures);
  /* Zero when no check failed, which the caller of the program sees as success. */
  return failures;
}
