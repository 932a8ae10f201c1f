// The C view of failures: a VexaErrorRef is the payload itself, released
// from its ErrorValue (see releaseToHandle in support/Error.h).
#include "vexa-c/Error.h"

#include "support/Error.h"
#include "support/LazyGlobal.h"

#include <cstring>

using namespace vexa;

char *VexaGetErrorMessage(VexaErrorRef error) {
  std::string text = describeError(
      takeFromHandle(reinterpret_cast<ErrorPayload *>(error)));
  char *copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void VexaDisposeErrorMessage(char *message) { delete[] message; }

void VexaShutdown(void) { shutdownLazyGlobals(); }
