// A sink that keeps what it is given, for the tests of the sinks that
// write into another.
#ifndef CLUSTSPLIT_TESTS_TEXT_SINK_H_
#define CLUSTSPLIT_TESTS_TEXT_SINK_H_

#include <cstddef>
#include <string>

#include "output/output_sink.h"

class TextSink : public OutputSink {
 public:
  explicit TextSink(std::string* text) : text_(text) {}
  void write(const char* data, size_t size) override { text_->append(data, size); }
  bool close(std::string*) override { return true; }

 private:
  std::string* text_;
};

#endif  // CLUSTSPLIT_TESTS_TEXT_SINK_H_
