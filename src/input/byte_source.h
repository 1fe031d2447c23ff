// The bytes of an input file, inflated on the way when the file is
// gzip-compressed. Compression is recognised by the file's first two bytes,
// never by its name; concatenated gzip members read as one stream.
#ifndef CLUSTSPLIT_INPUT_BYTE_SOURCE_H_
#define CLUSTSPLIT_INPUT_BYTE_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "input/inflater.h"
#include "platform/platform.h"

struct ReadProgress;

class ByteSource {
 public:
  // |file| may be none: the source is then empty. |progress|, when given,
  // is told of every block read from the file. A compressed file is inflated
  // by |backEnd|, the fastest there is unless a test asks for another.
  explicit ByteSource(platform::File file = {}, ReadProgress* progress = nullptr,
                      InflateBackEnd backEnd = inflateBackEnds().front());
  ~ByteSource();
  ByteSource(ByteSource&&) noexcept;
  ByteSource& operator=(ByteSource&&) noexcept;

  // Reads up to |size| bytes of content. Returns the number read, 0 at the
  // end, or -1 when reading failed or the compressed data is damaged; error()
  // then says why ("read error: ...", "corrupt gzip data: ...").
  int64_t read(char* buffer, size_t size);
  const std::string& error() const { return error_; }

 private:
  struct Gzip;

  int64_t readFile(char* buffer, size_t size);
  void start();
  int64_t inflateInto(char* buffer, size_t size);
  bool refillCompressed();

  platform::File file_;
  ReadProgress* progress_;
  InflateBackEnd backEnd_;
  bool started_ = false;
  std::vector<char> head_;  // the first bytes, read to tell the format
  size_t headServed_ = 0;
  std::unique_ptr<Gzip> gzip_;
  std::string error_;
};

#endif  // CLUSTSPLIT_INPUT_BYTE_SOURCE_H_
