#include "support/FileIoInternal.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa::sys {

long writeDescriptor(int descriptor, const void *bytes, std::size_t count,
                     int &errorNumber) {
  ssize_t written = ::write(descriptor, bytes, count);
  if (written < 0)
    errorNumber = errno;
  return long(written);
}

bool isRetryableWriteError(int errorNumber) {
  return errorNumber == EINTR || errorNumber == EAGAIN ||
         errorNumber == EWOULDBLOCK;
}

std::int64_t seekDescriptor(int descriptor, std::int64_t offset,
                            int &errorNumber) {
  off_t position = ::lseek(descriptor, off_t(offset), SEEK_SET);
  if (position < 0)
    errorNumber = errno;
  return std::int64_t(position);
}

std::int64_t currentDescriptorPosition(int descriptor) {
  return std::int64_t(::lseek(descriptor, 0, SEEK_CUR));
}

bool descriptorIsRegularFile(int descriptor) {
  struct stat status;
  return ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

int closeDescriptor(int descriptor) {
  return ::close(descriptor) == 0 ? 0 : errno;
}

void setDescriptorBinary(int) {}

int openDescriptorForWrite(std::string_view path, bool append,
                           int &errorNumber) {
  if (path.find('\0') != std::string_view::npos) {
    errorNumber = EINVAL;
    return -1;
  }
  std::string name(path);
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int descriptor;
  do {
    descriptor = ::open(name.c_str(), flags, 0666);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0)
    errorNumber = errno;
  return descriptor;
}

int removeFile(std::string_view path) {
  std::string terminated(path);
  if (terminated.find('\0') != std::string::npos)
    return EINVAL;
  return ::unlink(terminated.c_str()) == 0 ? 0 : errno;
}

bool isPathSeparator(char c) { return c == '/'; }

} // namespace vexa::sys
