#include "tools/tessparse/StandardStreams.h"

#include "tools/tessparse/Parser.h"
#include "tools/tessparse/RawInput.h"

#include <cstdio>

namespace tessara {

int StandardInput::underflow() {
  if (atEnd_)
    return -1;
  pendingOutput_.flush();
  std::size_t count = readStandardInput(block_.get(), blockSize);
  if (count == 0) {
    // Once the end was seen nothing more is read: at a terminal another read
    // would wait for the user again.
    atEnd_ = true;
    return -1;
  }
  setSpan(block_.get() + 1, block_.get() + count);
  return static_cast<unsigned char>(block_[0]);
}

int runStandardProgram() {
  FileSink output(stderr);
  StandardInput input(output);
  int status = runProgram(input, output);
  output.flush();
  return status;
}

} // namespace tessara
