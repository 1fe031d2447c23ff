// See output_file.h.
#include "clusters/output_file.h"

#include <algorithm>
#include <cstring>

OutputFile::OutputFile(std::unique_ptr<OutputSink> sink, size_t bufferSize)
    : sink_(std::move(sink)), buffer_(new char[bufferSize + kOutputSlack]), capacity_(bufferSize) {}

void OutputFile::append(std::string_view bytes) {
  // A large piece goes straight to the file: copying it through the buffer
  // would cost more than the write it saves. Below 64 KiB the system's cost
  // per write is the larger (bench: 16 KiB writes take 1.5x the time).
  if (!handOnAtOnce_ && bytes.size() <= std::min<size_t>(capacity_ / 4, 64 << 10)) {
    if (char* room = reserve(bytes.size())) {
      std::memcpy(room, bytes.data(), bytes.size());
      used_ += bytes.size();
      return;
    }
  }
  flush();
  if (sink_ != nullptr) sink_->write(bytes.data(), bytes.size());
}

void OutputFile::flush() {
  if (used_ > 0 && sink_ != nullptr) sink_->write(buffer_.get(), used_);
  used_ = 0;
}

bool OutputFile::close(std::string* reason, bool* refusedValue) {
  flush();
  if (sink_ == nullptr) return true;
  const bool closed = sink_->close(reason);
  if (refusedValue != nullptr) *refusedValue = !closed && sink_->refusedValue();
  sink_.reset();
  return closed;
}
