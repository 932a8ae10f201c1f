// The C entry to the option parser.
#include "vexa-c/CommandLine.h"

#include "support/CommandLine.h"

extern "C" void VexaParseCommandLine(int argc, const char *const *argv,
                                     const char *overview) {
  using namespace vexa;
  // Messages of the parser itself go nowhere and a failed parse is not an
  // error here: C programs take what could be parsed.
  NullOutputStream discard;
  (void)cl::parseCommandLine(argc, argv, overview ? overview : "", &discard,
                             nullptr, false);
}
