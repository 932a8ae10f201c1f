// Another subsystem's internal header: refused, though jit is below loader.
#pragma once
#include "jit/SessionInternal.h"
