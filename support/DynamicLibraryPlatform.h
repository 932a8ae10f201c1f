// The operating-system side of dynamic-library search: loading, releasing,
// per-module export lookup and the ordered walk over every module of the
// process. One implementation per OS in unix/DynamicLibrary.cpp and
// windows/DynamicLibrary.cpp; the registry and its locking are portable.
#pragma once

#include <string>

namespace vexa::sys {

// Loads the library at `path` (UTF-8) with the system's default search.
// Null on failure, with "<path>: Can't open: ..." or "<path>: Can't convert
// to UTF-16: ..." stored in `errorText` when it is given.
void *openLibrary(const char *path, std::string *errorText);

// Drops one reference taken by openLibrary.
void releaseLibrary(void *module);

// The export `name` of one module, or null.
void *moduleSymbol(void *module, const char *name);

// Every module of the process: the executable first, then the others from
// the most recently loaded to the oldest; the first export named `name`.
void *searchProcessModules(const char *name);

// The export `name` of the module whose image holds `address`, or null.
void *exportOfModuleHolding(const void *address, const char *name);

// The routine compiled code calls to probe the stack before touching a
// large frame, or null where the platform has none.
void *stackProbeRoutine();

} // namespace vexa::sys
