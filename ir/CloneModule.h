// A deep copy of a module into another context.
//
// The JIT compiles a module on a worker thread while the thread that added
// it may go on using the module's context; the copy shares nothing with the
// original (types, constants, attributes and names all belong to the
// destination context), so the two can be used by different threads at once.
//
// Copied: the module's identifier, source file name, triple, data layout and
// inline assembly; every global variable and function with its linkage,
// visibility and the other global facts, attributes, comdat and initializer;
// every block and instruction with names, attributes, operand bundles, tail
// call kinds and fast-math flags. Metadata nodes have no representation of
// their own in this library (they are handled only by address) and belong to
// the source context, so named metadata, debug locations and metadata
// attachments are not carried over.
#pragma once

#include <memory>

namespace vexa {

class IrContext;
class IrModule;

// The source context must not be used by anyone else during the copy; the
// destination context likewise.
std::unique_ptr<IrModule> cloneModule(const IrModule &source,
                                      IrContext &destination);

} // namespace vexa
