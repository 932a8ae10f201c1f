/* Handle types shared by the C interfaces of the library.
 *
 * Every handle is a plain pointer to the library object it names; the
 * structures are never defined, so C code can only pass them on. */
#ifndef VEXA_C_TYPES_H
#define VEXA_C_TYPES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero is true. */
typedef int VexaBool;

typedef struct VexaOpaqueContext *VexaContextRef;
typedef struct VexaOpaqueModule *VexaModuleRef;
typedef struct VexaOpaqueType *VexaTypeRef;
/* Functions, arguments and instructions are values. */
typedef struct VexaOpaqueValue *VexaValueRef;
typedef struct VexaOpaqueBasicBlock *VexaBasicBlockRef;
typedef struct VexaOpaqueBuilder *VexaBuilderRef;
typedef struct VexaOpaquePassRegistry *VexaPassRegistryRef;

#ifdef __cplusplus
}
#endif

#endif
