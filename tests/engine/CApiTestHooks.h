/* What the C interface test needs from outside the C interface: a code
 * generator to create a JIT with (the fake target), and a look at counts
 * the interface does not show. */
#ifndef VEXA_TEST_CAPI_HOOKS_H
#define VEXA_TEST_CAPI_HOOKS_H

#include "vexa-c/Jit.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the fake target; "mul_add" then compiles to a function of this
 * test program. */
void vexaTestInstallFakeTarget(void);
void vexaTestRemoveFakeTarget(void);
/* A builder whose JIT loads nothing: symbols get host addresses. */
VexaJitBuilderRef vexaTestHostBuilder(void);
uint64_t vexaTestNameReferences(VexaPooledNameRef name);
unsigned vexaTestModuleCount(VexaContextRef context);

#ifdef __cplusplus
}
#endif

#endif
