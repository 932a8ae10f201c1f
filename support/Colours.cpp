// Colour changes. In ANSI mode (always on Unix terminals) they are escape
// sequences written into the stream, so they work on any stream that has
// colours enabled. Otherwise they are console calls, made only for streams
// that are displayed on a console, after flushing what the stream holds so
// that text and colour stay in order.
#include "support/ConsoleInternal.h"
#include "support/OutputStream.h"

namespace vexa {

namespace {
constexpr const char *foregroundSequences[] = {
    "\x1b[0;30m", "\x1b[0;31m", "\x1b[0;32m", "\x1b[0;33m",
    "\x1b[0;34m", "\x1b[0;35m", "\x1b[0;36m", "\x1b[0;37m",
};
constexpr const char *backgroundSequences[] = {
    "\x1b[0;40m", "\x1b[0;41m", "\x1b[0;42m", "\x1b[0;43m",
    "\x1b[0;44m", "\x1b[0;45m", "\x1b[0;46m", "\x1b[0;47m",
};
constexpr const char boldSequence[] = "\x1b[1m";
constexpr const char reverseSequence[] = "\x1b[7m";
constexpr const char resetSequence[] = "\x1b[0m";
} // namespace

void useAnsiColours(bool enable) { sys::setConsoleUsesAnsi(enable); }
bool ansiColoursInUse() { return sys::consoleUsesAnsi(); }

OutputStream &OutputStream::changeColour(Colour colour, bool bold,
                                         bool background) {
  if (!coloursEnabled_)
    return *this;
  unsigned index = unsigned(colour);
  if (sys::consoleUsesAnsi()) {
    // The colour sequences reset attributes, so bold comes after them.
    if (index < 8)
      *this << (background ? backgroundSequences : foregroundSequences)[index];
    if (bold)
      *this << boldSequence;
    return *this;
  }
  if (isDisplayed()) {
    flush();
    sys::consoleChangeColour(index, bold, background);
  }
  return *this;
}

OutputStream &OutputStream::resetColour() {
  if (!coloursEnabled_)
    return *this;
  if (sys::consoleUsesAnsi()) {
    *this << resetSequence;
  } else if (isDisplayed()) {
    flush();
    sys::consoleResetColour();
  }
  return *this;
}

OutputStream &OutputStream::reverseColour() {
  if (!coloursEnabled_)
    return *this;
  if (sys::consoleUsesAnsi()) {
    *this << reverseSequence;
  } else if (isDisplayed()) {
    flush();
    sys::consoleReverseColour();
  }
  return *this;
}

} // namespace vexa
