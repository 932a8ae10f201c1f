// Windows error numbers come from GetLastError and their texts from the
// system message table. mapSystemErrorCode folds the numbers that have a
// portable meaning into the C runtime's errno conditions (the generic
// category); the rest keep their Windows number in the system category.
#include "support/SystemError.h"

#include "support/Error.h"

#include <cerrno>
#include <windows.h>

namespace vexa::sys {

unsigned lastSystemErrorNumber() { return unsigned(::GetLastError()); }

void setLastSystemErrorNumber(unsigned number) { ::SetLastError(DWORD(number)); }

bool systemErrorText(unsigned number, std::string &text) {
  char *buffer = nullptr;
  DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, DWORD(number), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<char *>(&buffer), 0, nullptr);
  if (length == 0 || !buffer) {
    if (buffer)
      ::LocalFree(buffer);
    return false;
  }
  // With line breaks suppressed the text still ends in a space.
  while (length > 0 && (buffer[length - 1] == ' ' || buffer[length - 1] == '\r' ||
                        buffer[length - 1] == '\n'))
    --length;
  text.assign(buffer, length);
  ::LocalFree(buffer);
  return true;
}

const char *systemCategoryName() { return "system"; }

std::string systemCategoryMessage(int value) {
  std::string text;
  if (!systemErrorText(unsigned(value), text))
    return "Unknown error";
  return text;
}

} // namespace vexa::sys

namespace vexa {

namespace {
struct SystemErrorMapping {
  unsigned number;
  int condition;
};

// Windows error numbers (winerror.h and winsock) with a portable meaning.
const SystemErrorMapping systemErrorMappings[] = {
    {1, ENOSYS},        // invalid function
    {2, ENOENT},        // file not found
    {3, ENOENT},        // path not found
    {53, ENOENT},       // bad network path
    {161, ENOENT},      // bad path name
    {4, EMFILE},        // too many open files
    {10024, EMFILE},    // WSAEMFILE
    {5, EACCES},        // access denied
    {12, EACCES},       // invalid access
    {16, EACCES},       // current directory
    {19, EACCES},       // write protect
    {32, EACCES},       // sharing violation
    {82, EACCES},       // cannot make
    {998, EACCES},      // no access
    {10013, EACCES},    // WSAEACCES
    {6, EINVAL},        // invalid handle
    {87, EINVAL},       // invalid parameter
    {123, EINVAL},      // invalid name
    {131, EINVAL},      // negative seek
    {267, EINVAL},      // directory name invalid
    {4393, EINVAL},     // not a reparse point
    {10022, EINVAL},    // WSAEINVAL
    {8, ENOMEM},        // not enough memory
    {14, ENOMEM},       // out of memory
    {15, ENODEV},       // invalid drive
    {20, ENODEV},       // bad unit
    {55, ENODEV},       // device not available
    {21, EAGAIN},       // not ready
    {1237, EAGAIN},     // retry
    {25, EIO},          // seek
    {29, EIO},          // write fault
    {30, EIO},          // read fault
    {110, EIO},         // open failed
    {1011, EIO},        // cannot open registry key
    {1012, EIO},        // cannot read registry key
    {1013, EIO},        // cannot write registry key
    {33, ENOLCK},       // lock violation
    {212, ENOLCK},      // locked
    {39, ENOSPC},       // disk full
    {112, ENOSPC},      // disk full
    {50, ENOTSUP},      // not supported
    {80, EEXIST},       // file exists
    {183, EEXIST},      // already exists
    {109, EPIPE},       // broken pipe
    {111, ENAMETOOLONG}, // buffer overflow
    {10063, ENAMETOOLONG}, // WSAENAMETOOLONG
    {142, EBUSY},       // busy drive
    {170, EBUSY},       // busy
    {2401, EBUSY},      // open files
    {2404, EBUSY},      // device in use
    {145, ENOTEMPTY},   // directory not empty
    {10004, EINTR},     // WSAEINTR
    {10009, EBADF},     // WSAEBADF
    {10014, EFAULT},    // WSAEFAULT
};
} // namespace

ErrorCode mapSystemErrorCode(unsigned number) {
  for (const auto &mapping : systemErrorMappings)
    if (mapping.number == number)
      return ErrorCode(mapping.condition, genericCategory());
  return ErrorCode(int(number), systemCategory());
}

} // namespace vexa
