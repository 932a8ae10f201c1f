// The C runtime's descriptor calls. Files opened here are binary (no
// line-end translation); their names are UTF-8, converted to UTF-16 for the
// wide open so that any name works whatever the code page.
#include "support/FileIoInternal.h"

#include "support/ConsoleInternal.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>

namespace vexa::sys {

long writeDescriptor(int descriptor, const void *bytes, std::size_t count,
                     int &errorNumber) {
  unsigned piece = count > unsigned(INT_MAX) ? unsigned(INT_MAX) : unsigned(count);
  int written = ::_write(descriptor, bytes, piece);
  if (written < 0)
    errorNumber = errno;
  return long(written);
}

bool isRetryableWriteError(int errorNumber) {
#ifdef EWOULDBLOCK
  if (errorNumber == EWOULDBLOCK)
    return true;
#endif
  return errorNumber == EINTR || errorNumber == EAGAIN;
}

std::int64_t seekDescriptor(int descriptor, std::int64_t offset,
                            int &errorNumber) {
  long long position = ::_lseeki64(descriptor, offset, SEEK_SET);
  if (position < 0)
    errorNumber = errno;
  return std::int64_t(position);
}

std::int64_t currentDescriptorPosition(int descriptor) {
  return std::int64_t(::_lseeki64(descriptor, 0, SEEK_CUR));
}

bool descriptorIsRegularFile(int descriptor) {
  struct _stati64 status;
  return ::_fstati64(descriptor, &status) == 0 &&
         (status.st_mode & _S_IFMT) == _S_IFREG;
}

int closeDescriptor(int descriptor) {
  return ::_close(descriptor) == 0 ? 0 : errno;
}

void setDescriptorBinary(int descriptor) { ::_setmode(descriptor, _O_BINARY); }

int openDescriptorForWrite(std::string_view path, bool append,
                           int &errorNumber) {
  std::u16string wide;
  if (path.find('\0') != std::string_view::npos ||
      !convertUtf8ToUtf16(path, wide)) {
    errorNumber = EINVAL;
    return -1;
  }
  int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT |
              (append ? _O_APPEND : _O_TRUNC);
  int descriptor = ::_wopen(reinterpret_cast<const wchar_t *>(wide.c_str()),
                            flags, _S_IREAD | _S_IWRITE);
  if (descriptor < 0)
    errorNumber = errno;
  return descriptor;
}

int removeFile(std::string_view path) {
  std::u16string wide;
  if (path.find('\0') != std::string_view::npos ||
      !convertUtf8ToUtf16(path, wide))
    return EINVAL;
  return ::_wremove(reinterpret_cast<const wchar_t *>(wide.c_str())) == 0
             ? 0
             : errno;
}

// A drive prefix ("C:name") ends a component as a slash does.
bool isPathSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }

} // namespace vexa::sys
