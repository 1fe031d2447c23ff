// A cluster's output behind a large write buffer, and the output of a
// cluster: that and the fields it takes. What is written goes to a sink
// (output/output_sink.h), a file or a format made of the text. Writes to an
// output whose creation failed are dropped; the first write error is kept
// and later writes are dropped too, so a full disk is reported once.
#ifndef CLUSTSPLIT_CLUSTERS_OUTPUT_FILE_H_
#define CLUSTSPLIT_CLUSTERS_OUTPUT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output/output_sink.h"

// Bytes that may be written past what a writer reserved, so that short
// fields can be copied with fixed-size moves.
constexpr size_t kOutputSlack = 32;

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(std::unique_ptr<OutputSink> sink, size_t bufferSize);
  // Moving hands the sink over: the source is left closed, without a buffer,
  // and drops what is written to it.
  OutputFile(OutputFile&& other) noexcept { *this = std::move(other); }
  OutputFile& operator=(OutputFile&& other) noexcept {
    sink_ = std::move(other.sink_);
    buffer_ = std::move(other.buffer_);
    capacity_ = std::exchange(other.capacity_, 0);
    used_ = std::exchange(other.used_, 0);
    handOnAtOnce_ = std::exchange(other.handOnAtOnce_, false);
    return *this;
  }

  bool isOpen() const { return sink_ != nullptr; }

  // See OutputSink::condenseRows.
  size_t condenseRows(char* data, size_t size) const {
    return sink_ != nullptr ? sink_->condenseRows(data, size) : size;
  }

  // See OutputSink::canTakeStoredValues. Stored values are handed on as
  // they come, unbuffered: they are few bytes for the work the sink makes
  // of them, which is then spread over the pass rather than gathered into
  // the flushes of a full buffer and the closing.
  bool canTakeStoredValues() const { return sink_ != nullptr && sink_->canTakeStoredValues(); }
  // See OutputSink::cutShort().
  void cutShort() {
    if (sink_ != nullptr) sink_->cutShort();
  }
  void takeStoredValues() {
    if (sink_ == nullptr) return;
    flush();
    sink_->takeStoredValues();
    handOnAtOnce_ = true;
  }
  // See OutputSink::takeEntries. Entries are buffered as text is: they
  // are many, and the sink makes little of each.
  void takeEntries(const std::vector<std::string_view>* rowNames) {
    if (sink_ == nullptr) return;
    flush();
    sink_->takeEntries(rowNames);
  }

  // Room for |size| bytes (plus kOutputSlack) at the returned pointer, or
  // null when the request is larger than the buffer; commit() then says how
  // many bytes were written there.
  char* reserve(size_t size) {
    if (capacity_ - used_ < size) {
      flush();
      if (capacity_ < size) return nullptr;
    }
    return buffer_.get() + used_;
  }
  void commit(char* end) { used_ = static_cast<size_t>(end - buffer_.get()); }

  void append(std::string_view bytes);

  // Writes out what is buffered and closes the sink. Returns false with
  // |reason| set when a write or the closing failed, or, |*refusedValue|
  // then set, when the format could not take a value of the text.
  bool close(std::string* reason, bool* refusedValue = nullptr);

 private:
  void flush();

  std::unique_ptr<OutputSink> sink_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t used_ = 0;
  bool handOnAtOnce_ = false;  // appends go straight to the sink
};

// One cluster's output: its file and the row fields its cells are at.
struct ClusterOutput {
  int64_t cluster = 0;
  OutputFile outputfile;               // writes are dropped when it is not open
  std::vector<size_t> selectedFields;  // selected field positions, in header order
};

#endif  // CLUSTSPLIT_CLUSTERS_OUTPUT_FILE_H_
