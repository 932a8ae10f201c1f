/*
 * Block management behind the arena's inline bump allocation: growing the chain when the newest
 * block cannot fit a request, and cutting it back to the oldest.
 */
#include "tools/tessparse/SyntaxTree.h"

namespace tessara {

NodeArena::~NodeArena() {
  release();
  if (current_)
    ::operator delete(current_);
}

void NodeArena::release() {
  if (!current_)
    return;
  while (current_->previous) {
    Block *previous = current_->previous;
    reserved_ -= current_->size;
    ::operator delete(current_);
    current_ = previous;
  }
  // Later allocations overwrite the surviving block, so earlier node pointers are dead.
  used_ = sizeof(Block);
}

void *NodeArena::allocateInNewBlock(std::size_t size, std::size_t alignment) {
  // Room for the header, the worst alignment padding and the request.
  std::size_t needed = sizeof(Block) + alignment + size;
  // A sum that wrapped past the maximum comes out below `size`.
  if (needed < size)
    throw std::bad_alloc();
  std::size_t blockSize = current_ ? current_->size * 2 : firstBlockSize;
  if (blockSize > largestGrowth)
    blockSize = largestGrowth;
  if (blockSize < needed)
    blockSize = needed;
  // May throw, so no member has changed yet.
  auto *block = static_cast<Block *>(::operator new(blockSize));
  block->previous = current_;
  block->size = blockSize;
  current_ = block;
  reserved_ += blockSize;
  used_ = sizeof(Block);
  // Recurses once at most, since `needed` covered header and padding.
  return allocate(size, alignment);
}

} // namespace tessara
