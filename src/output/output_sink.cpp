// See output_sink.h.
#include "output/output_sink.h"

#include <cstring>
#include <utility>

namespace {

class FileSink : public OutputSink {
 public:
  explicit FileSink(platform::File file) : file_(file) {}
  ~FileSink() override {
    std::string reason;
    platform::closeFile(&file_, &reason);
  }

  void write(const char* data, size_t size) override {
    if (error_.empty()) platform::writeAll(file_, data, size, &error_);
  }

  bool close(std::string* reason) override {
    std::string closeError;
    const bool closed = platform::closeFile(&file_, &closeError);
    if (!error_.empty()) {
      *reason = error_;
      return false;
    }
    if (!closed) *reason = closeError;
    return closed;
  }

 private:
  platform::File file_;
  std::string error_;
};

// A tab at the end of a piece is held back until the next piece shows
// whether a line end follows it.
class TsvSink : public OutputSink {
 public:
  explicit TsvSink(std::unique_ptr<OutputSink> to) : to_(std::move(to)) {}

  void write(const char* data, size_t size) override {
    if (size == 0) return;
    if (heldTab_) {
      heldTab_ = false;
      if (data[0] != '\n') to_->write("\t", 1);
    }
    const char* end = data + size;
    const char* from = data;
    for (const char* p = data; p < end;) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (lf == nullptr) break;
      if (lf > from && lf[-1] == '\t') {
        to_->write(from, lf - 1 - from);
        from = lf;
      }
      p = lf + 1;
    }
    if (end > from && end[-1] == '\t') {
      heldTab_ = true;
      --end;
    }
    to_->write(from, end - from);
  }

  bool close(std::string* reason) override {
    if (heldTab_) to_->write("\t", 1);
    heldTab_ = false;
    return to_->close(reason);
  }

 private:
  std::unique_ptr<OutputSink> to_;
  bool heldTab_ = false;
};

}  // namespace

std::unique_ptr<OutputSink> fileSink(platform::File file) {
  return std::make_unique<FileSink>(file);
}

std::unique_ptr<OutputSink> tsvSink(std::unique_ptr<OutputSink> to) {
  return std::make_unique<TsvSink>(std::move(to));
}
