/* Failures and shutdown for C callers.
 *
 * A failure reaches C code as an opaque VexaErrorRef; null means success.
 * Every non-null handle must be passed to exactly one consuming function:
 * VexaGetErrorMessage here, or a consuming function of another interface. */
#ifndef VEXA_C_ERROR_H
#define VEXA_C_ERROR_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VexaOpaqueError *VexaErrorRef;

/* Consumes `error` (null is allowed and means success) and returns its
 * description as a new NUL-terminated string: each failure's message, joined
 * with newlines; the empty string for success. Free the result with
 * VexaDisposeErrorMessage. */
char *VexaGetErrorMessage(VexaErrorRef error);

/* Frees a string returned by VexaGetErrorMessage. Null is ignored. */
void VexaDisposeErrorMessage(char *message);

/* Destroys the library's process-wide objects, newest first. Call only when
 * no other thread uses the library; a later use creates them afresh. */
void VexaShutdown(void);

#ifdef __cplusplus
}
#endif

#endif
