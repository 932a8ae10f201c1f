// Its own internal header and a lower layer's public one: accepted.
#pragma once
#include "jit/SessionInternal.h"
#include "support/Error.h"
