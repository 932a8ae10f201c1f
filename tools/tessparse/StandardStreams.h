// The program's own input and output: standard input read in blocks, and
// standard error written through a buffer that is flushed before each read.
#pragma once

#include "tools/tessparse/Lexer.h"
#include "tools/tessparse/TextSink.h"

#include <cstddef>
#include <memory>

namespace tessara {

// The process's standard input, a block at a time. Before each read it
// flushes `pendingOutput`, so whatever the program has written (the prompt
// above all) is out before it may wait for a person's typing.
class StandardInput final : public CharSource {
public:
  static constexpr std::size_t blockSize = std::size_t{1} << 16;

  explicit StandardInput(TextSink &pendingOutput)
      : pendingOutput_(pendingOutput), block_(new char[blockSize]) {}

protected:
  int underflow() override;

private:
  TextSink &pendingOutput_;
  std::unique_ptr<char[]> block_;
  bool atEnd_ = false;
};

// tessparse itself: Tessara text from standard input, the transcript on
// standard error. Returns the exit status.
int runStandardProgram();

} // namespace tessara
