#include "support/Error.h"
#include "support/RawIo.h"

#include <string>

namespace vexa {

// Minimal fatal paths; the handler slots and the interrupt clean-up are
// filled in by the errors work.
void fatalError(std::string_view text, bool) {
  std::string line = "VEXA ERROR: ";
  line.append(text);
  line += '\n';
  (void)sys::rawWrite(2, line.data(), line.size());
  sys::abortProcess();
}
void fatalError(const char *text, bool flag) {
  fatalError(std::string_view(text), flag);
}
void fatalError(const std::string &text, bool flag) {
  fatalError(std::string_view(text), flag);
}

} // namespace vexa
