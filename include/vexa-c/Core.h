/* Building IR from C, and the core passes.
 *
 * Objects of one module must all come from the module's context; nothing
 * here checks that they do. Construction never fails and checks no types:
 * a call with the wrong arguments or a block without terminator is accepted
 * and left to the module verifier. Names are NUL-terminated; the empty
 * string (or null) means no name. A type that must be a function type but
 * is not, or a null array with a non-zero count, ends the process with a
 * message. */
#ifndef VEXA_C_CORE_H
#define VEXA_C_CORE_H

#include "vexa-c/Types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- Contexts ----------------------------------------------------------- */

/* A new context, owned by the caller until VexaContextDispose. */
VexaContextRef VexaContextCreate(void);
/* Destroys the context and every module still in it. Null is ignored. */
void VexaContextDispose(VexaContextRef context);
/* The process-wide context used by the functions without a context
 * argument; created on first use, destroyed by VexaShutdown. */
VexaContextRef VexaGetGlobalContext(void);

/* --- Modules ------------------------------------------------------------ */

/* A new module whose identifier and source file name are `name` (null gives
 * empty texts). The caller owns it until it hands it on. */
VexaModuleRef VexaCreateModuleInContext(const char *name,
                                        VexaContextRef context);
/* Destroys a module the caller still owns. Null is ignored. */
void VexaDisposeModule(VexaModuleRef module);
/* The module's text form as a new string; free it with
 * VexaDisposeMessage. */
char *VexaPrintModuleToString(VexaModuleRef module);
/* Frees a string returned by this interface. Null is ignored. */
void VexaDisposeMessage(char *message);

/* --- Types -------------------------------------------------------------- */

VexaTypeRef VexaInt32TypeInContext(VexaContextRef context);
/* The 32-bit integer type of the process-wide context. */
VexaTypeRef VexaInt32Type(void);
/* The function type returning `returnType` with `parameterCount` parameters
 * (`parameterTypes` may be null when the count is 0); in the return type's
 * context. */
VexaTypeRef VexaFunctionType(VexaTypeRef returnType, VexaTypeRef *parameterTypes,
                             unsigned parameterCount, VexaBool isVarArg);

/* --- Functions and blocks ----------------------------------------------- */

/* An external function of `functionType` appended to the module; a name
 * already used there gets "." and a number appended. */
VexaValueRef VexaAddFunction(VexaModuleRef module, const char *name,
                             VexaTypeRef functionType);
/* Argument `index` of the function; null when the index is not below the
 * function's parameter count or the value is no function. */
VexaValueRef VexaGetParam(VexaValueRef function, unsigned index);
/* A block of `context`'s label type, appended to the function and named in
 * the function's table. */
VexaBasicBlockRef VexaAppendBlockInContext(VexaContextRef context,
                                           VexaValueRef function,
                                           const char *name);
VexaBasicBlockRef VexaAppendBlock(VexaValueRef function, const char *name);

/* The value's name (empty when it has none), valid until the value is
 * renamed or destroyed. */
const char *VexaGetValueName(VexaValueRef value, unsigned *length);

/* --- Builders ----------------------------------------------------------- */

/* A new builder that is not positioned. Builders live until
 * VexaDisposeBuilder or, at the latest, VexaShutdown. */
VexaBuilderRef VexaCreateBuilderInContext(VexaContextRef context);
VexaBuilderRef VexaCreateBuilder(void);
void VexaDisposeBuilder(VexaBuilderRef builder);
/* New instructions go to the end of `block`. */
void VexaPositionBuilderAtEnd(VexaBuilderRef builder, VexaBasicBlockRef block);
/* A call of `callee` with `functionType` (the callee's own type is not
 * looked at) and `argumentCount` arguments, named `name`. */
VexaValueRef VexaBuildCall(VexaBuilderRef builder, VexaTypeRef functionType,
                           VexaValueRef callee, VexaValueRef *arguments,
                           unsigned argumentCount, const char *name);
/* A return of `value`; null gives a return without value. */
VexaValueRef VexaBuildRet(VexaBuilderRef builder, VexaValueRef value);

/* --- Passes ------------------------------------------------------------- */

/* The process-wide pass registry; created on first use, destroyed by
 * VexaShutdown. */
VexaPassRegistryRef VexaGetGlobalPassRegistry(void);
/* Registers the core passes ("domtree", "print-module", "print-function",
 * "verify-safepoint-ir", "verify") once per process, into the registry
 * given on the first call. */
void VexaInitializeCore(VexaPassRegistryRef registry);

#ifdef __cplusplus
}
#endif

#endif
