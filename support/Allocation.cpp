// Allocation that never returns null: running out of memory ends the process
// through fatalOutOfMemory, so callers need no failure path.
#include "support/Error.h"

#include <cstdlib>

namespace vexa {

void *allocateOrAbort(std::size_t size) {
  void *result = std::malloc(size);
  // malloc(0) may legally return null; one byte keeps the result usable.
  if (!result && size == 0)
    result = std::malloc(1);
  if (!result)
    fatalOutOfMemory("Allocation failed");
  return result;
}

void *allocateZeroedOrAbort(std::size_t count, std::size_t size) {
  void *result = std::calloc(count, size);
  if (!result && (count == 0 || size == 0))
    result = std::malloc(1);
  if (!result)
    fatalOutOfMemory("Allocation failed");
  return result;
}

void *reallocateOrAbort(void *pointer, std::size_t size) {
  void *result = std::realloc(pointer, size);
  // realloc(p, 0) may free p and return null; hand back a fresh byte then.
  if (!result && size == 0)
    result = std::malloc(1);
  if (!result)
    fatalOutOfMemory("Allocation failed");
  return result;
}

} // namespace vexa
