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

// Each piece is passed on in one write, without the tabs it drops: the
// text it is handed comes in large pieces, and a write per line would cost
// more than the split. A tab at the end of a piece is held back until the
// next piece shows whether a line end follows it.
class TsvSink : public OutputSink {
 public:
  explicit TsvSink(std::unique_ptr<OutputSink> to) : to_(std::move(to)) {}

  void write(const char* data, size_t size) override {
    if (size == 0) return;
    kept_.clear();
    if (heldTab_ && data[0] != '\n') kept_.push_back('\t');
    heldTab_ = false;
    const char* end = data + size;
    if (end[-1] == '\t') {
      heldTab_ = true;
      --end;
    }
    const char* from = data;
    for (const char* p = data; p < end;) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (lf == nullptr) break;
      if (lf > from && lf[-1] == '\t') {
        kept_.append(from, lf - 1 - from);
        from = lf;
      }
      p = lf + 1;
    }
    kept_.append(from, end - from);
    to_->write(kept_.data(), kept_.size());
  }

  bool close(std::string* reason) override {
    if (heldTab_) to_->write("\t", 1);
    heldTab_ = false;
    return to_->close(reason);
  }

 private:
  std::unique_ptr<OutputSink> to_;
  std::string kept_;  // the piece without its dropped tabs
  bool heldTab_ = false;
};

}  // namespace

std::unique_ptr<OutputSink> fileSink(platform::File file) {
  return std::make_unique<FileSink>(file);
}

std::unique_ptr<OutputSink> tsvSink(std::unique_ptr<OutputSink> to) {
  return std::make_unique<TsvSink>(std::move(to));
}
