// A source file with its own subsystem's internal header and a lower
// layer's public one: accepted.
#include "jit/SessionInternal.h"
#include "support/Error.h"
