// Streams on file descriptors, and the process-wide standard streams.
#include "support/ConsoleInternal.h"
#include "support/FileIoInternal.h"
#include "support/OutputStream.h"

#include <cerrno>

namespace vexa {

FileOutputStream::FileOutputStream(int descriptor, bool shouldClose,
                                   bool unbuffered)
    : OutputStream(unbuffered), descriptor_(descriptor),
      shouldClose_(shouldClose && descriptor > 2) {
  if (descriptor < 0) {
    shouldClose_ = false;
    return;
  }
  isConsole_ = sys::descriptorIsConsole(descriptor);
  std::int64_t position = sys::currentDescriptorPosition(descriptor);
  // Pipes and consoles have no position; count from zero there.
  position_ = position < 0 ? 0 : std::uint64_t(position);
  supportsSeeking_ = sys::descriptorIsRegularFile(descriptor);
}

ValueOrError<std::unique_ptr<FileOutputStream>>
FileOutputStream::open(std::string_view path, bool append) {
  int errorNumber = 0;
  int descriptor = sys::openDescriptorForWrite(path, append, errorNumber);
  if (descriptor < 0)
    return createMessageError(genericCode(errorNumber),
                              "cannot open '" + std::string(path) +
                                  "' for writing: " +
                                  genericCode(errorNumber).message());
  return std::make_unique<FileOutputStream>(descriptor, true);
}

FileOutputStream::~FileOutputStream() {
  if (descriptor_ >= 0) {
    flush();
    if (shouldClose_) {
      if (int failure = sys::closeDescriptor(descriptor_))
        recordError(genericCode(failure));
    }
  }
  // A write that failed and was never looked at would otherwise lose output
  // without a word.
  if (error_)
    fatalError("IO failure on output stream: " + error_.message(), false);
}

void FileOutputStream::close() {
  if (descriptor_ < 0)
    return;
  flush();
  if (shouldClose_) {
    if (int failure = sys::closeDescriptor(descriptor_))
      recordError(genericCode(failure));
  }
  shouldClose_ = false;
  descriptor_ = -1;
}

std::optional<std::uint64_t> FileOutputStream::seek(std::uint64_t offset) {
  flush();
  if (descriptor_ < 0) {
    recordError(genericCode(EBADF));
    return std::nullopt;
  }
  int errorNumber = 0;
  std::int64_t position =
      offset > std::uint64_t(INT64_MAX)
          ? (errorNumber = EINVAL, -1)
          : sys::seekDescriptor(descriptor_, std::int64_t(offset), errorNumber);
  if (position < 0) {
    recordError(genericCode(errorNumber));
    return std::nullopt;
  }
  position_ = std::uint64_t(position);
  return position_;
}

bool FileOutputStream::hasColours() const {
  if (hasColours_ < 0)
    hasColours_ = isDisplayed() ? 1 : 0;
  return hasColours_ == 1;
}

std::size_t FileOutputStream::preferredBufferSize() const {
  return isConsole_ ? 0 : 512;
}

void FileOutputStream::writeImpl(const char *bytes, std::size_t count) {
  position_ += count;
  if (descriptor_ < 0) {
    recordError(genericCode(EBADF));
    return;
  }
  if (isConsole_ && sys::writeConsoleText(descriptor_, bytes, count))
    return;
  // The C runtime takes at most INT_MAX bytes per call.
  constexpr std::size_t largestWrite = 2147483647;
  while (count > 0) {
    std::size_t piece = count < largestWrite ? count : largestWrite;
    int errorNumber = 0;
    long written = sys::writeDescriptor(descriptor_, bytes, piece, errorNumber);
    if (written < 0) {
      if (sys::isRetryableWriteError(errorNumber))
        continue;
      recordError(genericCode(errorNumber));
      return;
    }
    if (written == 0) {
      // Nothing accepted and no error: retrying could spin for ever.
      recordError(genericCode(EIO));
      return;
    }
    bytes += written;
    count -= std::size_t(written);
  }
}

// The standard streams live until exit, when their destructors flush them.
// standardOutput makes sure standardError exists first, so that standard
// error is destroyed after it and is still there if the final flush fails.
OutputStream &standardError() {
  static FileOutputStream stream(2, false, true);
  return stream;
}

OutputStream &standardOutput() {
  static FileOutputStream &stream = []() -> FileOutputStream & {
    (void)standardError();
    sys::setDescriptorBinary(1);
    static FileOutputStream made(1, false);
    return made;
  }();
  return stream;
}

} // namespace vexa
