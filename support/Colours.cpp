#include "support/OutputStream.h"

namespace vexa {

OutputStream &OutputStream::changeColour(Colour, bool, bool) { return *this; }
OutputStream &OutputStream::resetColour() { return *this; }
OutputStream &OutputStream::reverseColour() { return *this; }

} // namespace vexa
