// A foundation header that reaches up into the JIT: the checker must refuse it.
#pragma once
#include "jit/Session.h"
