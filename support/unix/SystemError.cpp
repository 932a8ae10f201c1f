// errno is the system error number on Unix, and the generic category's
// condition numbers are errno values too, so mapping is the identity.
#include "support/SystemError.h"

#include "support/Error.h"

#include <cerrno>
#include <cstring>

namespace vexa::sys {

unsigned lastSystemErrorNumber() { return unsigned(errno); }

void setLastSystemErrorNumber(unsigned number) { errno = int(number); }

bool systemErrorText(unsigned number, std::string &text) {
  // strerrordesc_np answers null for numbers without a text, where strerror
  // would invent "Unknown error N".
  const char *description = ::strerrordesc_np(int(number));
  if (!description)
    return false;
  text = description;
  return true;
}

const char *systemCategoryName() { return "system"; }

std::string systemCategoryMessage(int value) {
  std::string text;
  if (value < 0 || !systemErrorText(unsigned(value), text))
    return "Unknown error";
  return text;
}

} // namespace vexa::sys

namespace vexa {

ErrorCode mapSystemErrorCode(unsigned number) {
  return ErrorCode(int(number), genericCategory());
}

} // namespace vexa
