// See output_file.h.
#include "clusters/output_file.h"

#include <algorithm>
#include <cstring>

OutputFile::OutputFile(platform::File file, size_t bufferSize)
    : file_(file), buffer_(new char[bufferSize + kOutputSlack]), capacity_(bufferSize) {}

void OutputFile::append(std::string_view bytes) {
  // A large piece goes straight to the file: copying it through the buffer
  // would cost more than the write it saves. Below 64 KiB the system's cost
  // per write is the larger (bench: 16 KiB writes take 1.5x the time).
  if (bytes.size() <= std::min<size_t>(capacity_ / 4, 64 << 10)) {
    if (char* room = reserve(bytes.size())) {
      std::memcpy(room, bytes.data(), bytes.size());
      used_ += bytes.size();
      return;
    }
  }
  flush();
  if (error_.empty() && file_.isOpen()) {
    platform::writeAll(file_, bytes.data(), bytes.size(), &error_);
  }
}

void OutputFile::flush() {
  if (used_ > 0 && error_.empty() && file_.isOpen()) {
    platform::writeAll(file_, buffer_.get(), used_, &error_);
  }
  used_ = 0;
}

bool OutputFile::close(std::string* reason) {
  flush();
  std::string closeError;
  bool closed = platform::closeFile(&file_, &closeError);
  if (!error_.empty()) {
    *reason = error_;
    return false;
  }
  if (!closed) {
    *reason = closeError;
    return false;
  }
  return true;
}
