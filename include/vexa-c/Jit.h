/* The ready-made JIT for C programs.
 *
 * Handles are plain pointers to the library's objects. Failures come back
 * as error handles (vexa-c/Error.h; null means success) that the caller
 * must consume, for example with VexaGetErrorMessage. Each function says
 * which of its arguments it consumes; everything else stays the caller's.
 * A null JIT handle or result pointer is a programming error and ends the
 * process with a "VEXA ERROR: " message.
 *
 * Typical use:
 *   VexaJitRef jit;  VexaCreateJit(&jit, NULL);
 *   generator: VexaCreateProcessSymbolsGenerator, VexaLibraryAddGenerator
 *   VexaGuardedContextRef gc = VexaCreateGuardedContext();
 *   module = VexaCreateModuleInContext("m", VexaGuardedContextGetContext(gc));
 *   ... build it ...
 *   VexaGuardedModuleRef gm = VexaCreateGuardedModule(module, gc);
 *   VexaDisposeGuardedContext(gc);
 *   VexaJitAddModule(jit, VexaJitGetMainLibrary(jit), gm);
 *   VexaJitLookup(jit, &address, "function");
 *   VexaDisposeJit(jit);
 */
#ifndef VEXA_C_JIT_H
#define VEXA_C_JIT_H

#include "vexa-c/Error.h"
#include "vexa-c/Types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t VexaJitTargetAddress;

typedef struct VexaOpaqueJit *VexaJitRef;
typedef struct VexaOpaqueJitBuilder *VexaJitBuilderRef;
typedef struct VexaOpaqueJitLibrary *VexaJitLibraryRef;
/* One counted reference to an interned symbol name. Two handles are equal
 * exactly when they name the same entry of the same JIT's name pool. */
typedef struct VexaOpaquePooledName *VexaPooledNameRef;
typedef struct VexaOpaqueDefinitionGenerator *VexaDefinitionGeneratorRef;
typedef struct VexaOpaqueGuardedContext *VexaGuardedContextRef;
typedef struct VexaOpaqueGuardedModule *VexaGuardedModuleRef;

/* Decides whether the process symbol `name` may be reflected into a
 * library: non-zero allows it. `name` is borrowed for the call. */
typedef int (*VexaSymbolAllowCallback)(void *context, VexaPooledNameRef name);

/* --- The JIT ------------------------------------------------------------- */

/* A builder with nothing set (no compile threads), owned by the caller until
 * VexaCreateJit or VexaDisposeJitBuilder. */
VexaJitBuilderRef VexaCreateJitBuilder(void);
void VexaDisposeJitBuilder(VexaJitBuilderRef builder);

/* Creates a JIT for this process from `builder` (null: a default builder).
 * Consumes the builder in every case. On success stores the JIT in `*result`
 * and returns null; on failure leaves `*result` untouched and returns the
 * failure ("Unable to find target for this triple (no targets are
 * registered)" when no code generator is linked in). */
VexaErrorRef VexaCreateJit(VexaJitRef *result, VexaJitBuilderRef builder);

/* Destroys the JIT (null is ignored). A failure while ending its session is
 * printed under "JIT session error: "; the result is always null. */
VexaErrorRef VexaDisposeJit(VexaJitRef jit);

/* The library "main"; it belongs to the JIT. */
VexaJitLibraryRef VexaJitGetMainLibrary(VexaJitRef jit);

/* '_' when the JIT's data layout prefixes global names, else 0. */
char VexaJitGetGlobalPrefix(VexaJitRef jit);

/* The JIT's symbol name for the IR name `name` (NUL-terminated, not empty),
 * interned; the caller owns one reference. */
VexaPooledNameRef VexaJitMangleAndIntern(VexaJitRef jit, const char *name);

/* Drops one reference (null is ignored). The name pool keeps its entries
 * while the JIT lives, so this may happen before or after VexaDisposeJit. */
void VexaReleasePooledName(VexaPooledNameRef name);

/* --- Symbols of the process ----------------------------------------------- */

/* A generator that answers lookups with the symbols of the running process,
 * for names that carry `globalPrefix` (0 for none) in front of the process's
 * names and that `filter` allows (null: every name). `filterContext` is
 * passed to the filter and must live as long as the generator. On success
 * stores the generator in `*result` (owned by the caller until added to a
 * library) and returns null; on failure stores null and returns the
 * failure. */
VexaErrorRef VexaCreateProcessSymbolsGenerator(VexaDefinitionGeneratorRef *result,
                                               char globalPrefix,
                                               VexaSymbolAllowCallback filter,
                                               void *filterContext);

/* Appends the generator to the library's generators; consumes the
 * generator. */
void VexaLibraryAddGenerator(VexaJitLibraryRef library,
                             VexaDefinitionGeneratorRef generator);

/* --- Guarded modules ------------------------------------------------------ */

/* A new IR context with its lock; the handle holds one reference. */
VexaGuardedContextRef VexaCreateGuardedContext(void);

/* The IR context inside (borrowed), to build modules in. */
VexaContextRef VexaGuardedContextGetContext(VexaGuardedContextRef context);

/* Drops the handle's reference (null is ignored). The IR context lives on
 * while a guarded module still uses it. */
void VexaDisposeGuardedContext(VexaGuardedContextRef context);

/* Wraps `module`, which must have been created in `context`'s IR context,
 * and consumes it; the context handle stays the caller's. A null module or
 * context, or a module of another context, ends the process with a
 * message. */
VexaGuardedModuleRef VexaCreateGuardedModule(VexaModuleRef module,
                                             VexaGuardedContextRef context);

/* Destroys the module under its context's lock and drops its reference to
 * the context (null is ignored). */
void VexaDisposeGuardedModule(VexaGuardedModuleRef module);

/* Adds the module to `library`: its definitions are compiled on first
 * lookup. Consumes the guarded module whether it succeeds or fails (on
 * failure the module is already destroyed). A null library or guarded
 * module is a failure. */
VexaErrorRef VexaJitAddModule(VexaJitRef jit, VexaJitLibraryRef library,
                              VexaGuardedModuleRef module);

/* Looks the IR name `name` up in the main library, compiling and loading
 * what it needs, and stores its address in `*result` (0 on failure). */
VexaErrorRef VexaJitLookup(VexaJitRef jit, VexaJitTargetAddress *result,
                           const char *name);

#ifdef __cplusplus
}
#endif

#endif
