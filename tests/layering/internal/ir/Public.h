// A public header that pulls in an internal one of its own subsystem: refused.
#pragma once
#include "ir/ContextStateInternal.h"
