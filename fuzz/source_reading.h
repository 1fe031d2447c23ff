// A file read whole through a ByteSource, for the fuzz targets that compare
// the readings on threads with the reading on one: the delivered bytes and
// the report.
#ifndef CLUSTSPLIT_FUZZ_SOURCE_READING_H_
#define CLUSTSPLIT_FUZZ_SOURCE_READING_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "input/byte_source.h"

struct Content {
  std::string bytes;
  std::string error;
};

struct SourceReading {
  size_t threads = 1;
  InflateBackEnd backEnd = InflateBackEnd::zlib;
  size_t filePiece = kCompressedReadBytes;  // the file read so many bytes at a time
  // The chunks decoded ahead taken whole, as line blocks take them, between
  // reads.
  bool whole = false;
  GzipChunkSettings chunks;
};

// All of |file|, read as |how| says.
Content readThroughSource(std::string_view file, const SourceReading& how);

#endif  // CLUSTSPLIT_FUZZ_SOURCE_READING_H_
