#include "tools/tessparse/TextSink.h"

namespace tessara {

void FileSink::flush() {
  if (used_ != 0) {
    std::fwrite(buffer_.get(), 1, used_, file_);
    used_ = 0;
  }
  std::fflush(file_);
}

void FileSink::writeLarge(std::string_view text) {
  flush();
  if (text.size() >= capacity_) {
    std::fwrite(text.data(), 1, text.size(), file_);
    return;
  }
  std::memcpy(buffer_.get(), text.data(), text.size());
  used_ = text.size();
}

} // namespace tessara
