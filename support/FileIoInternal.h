// Descriptor-level file operations for FileOutputStream: the C runtime's
// write, seek and close, with errno-style error numbers (the generic
// category). One implementation per OS in unix/ and windows/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vexa::sys {

// One write of at most `count` bytes: the number written, or -1 with the
// error number in `errorNumber`.
long writeDescriptor(int descriptor, const void *bytes, std::size_t count,
                     int &errorNumber);
// Interrupted, temporarily unavailable or would block: try again.
bool isRetryableWriteError(int errorNumber);
// The new position, or -1 with the error number.
std::int64_t seekDescriptor(int descriptor, std::int64_t offset,
                            int &errorNumber);
std::int64_t currentDescriptorPosition(int descriptor);
bool descriptorIsRegularFile(int descriptor);
// 0, or the error number.
int closeDescriptor(int descriptor);
// No line-end translation (a no-op on Unix).
void setDescriptorBinary(int descriptor);
// A new descriptor for writing the file at the UTF-8 `path`, or -1 with the
// error number.
int openDescriptorForWrite(std::string_view path, bool append,
                           int &errorNumber);
// Removes the file at the UTF-8 `path`: 0, or the error number (ENOENT when
// there is no such file).
int removeFile(std::string_view path);
// Whether `c` separates the components of a path.
bool isPathSeparator(char c);

} // namespace vexa::sys
