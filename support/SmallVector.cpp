#include "support/SmallVector.h"

#include <limits>
#include <string>

namespace vexa::detail {

template <class SizeT>
SizeT smallVectorNewCapacity(std::uint64_t minimum, std::uint64_t capacity) {
  constexpr std::uint64_t largest = std::numeric_limits<SizeT>::max();
  if (minimum > largest)
    fatalError("SmallVector unable to grow. Requested capacity (" +
               std::to_string(minimum) +
               ") is larger than maximum value for size type (" +
               std::to_string(largest) + ")");
  if (capacity == largest)
    fatalError("SmallVector capacity unable to grow. Already at maximum size " +
               std::to_string(largest));
  // 2 * capacity + 1 cannot overflow 64 bits here: capacity < largest, and
  // for the 64-bit size type the doubling is clamped below.
  std::uint64_t doubled =
      capacity > (largest - 1) / 2 ? largest : 2 * capacity + 1;
  std::uint64_t grown = std::max(minimum, doubled);
  return SizeT(std::min(grown, largest));
}

template std::uint32_t smallVectorNewCapacity<std::uint32_t>(std::uint64_t,
                                                             std::uint64_t);
template std::uint64_t smallVectorNewCapacity<std::uint64_t>(std::uint64_t,
                                                             std::uint64_t);

static std::size_t bytesFor(std::size_t count, std::size_t elementSize) {
  if (elementSize != 0 &&
      count > std::numeric_limits<std::size_t>::max() / elementSize)
    fatalOutOfMemory("Allocation failed");
  return count * elementSize;
}

void *smallVectorGrowTrivial(void *begin, void *inlineBuffer,
                             std::size_t size, std::size_t newCapacity,
                             std::size_t elementSize) {
  std::size_t bytes = bytesFor(newCapacity, elementSize);
  if (begin != inlineBuffer)
    return reallocateOrAbort(begin, bytes);
  void *fresh = allocateOrAbort(bytes);
  if (size != 0)
    std::memcpy(fresh, begin, size * elementSize);
  return fresh;
}

} // namespace vexa::detail
