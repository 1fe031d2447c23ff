// In-memory files for the fuzz targets: bytes behind a memfd, handed to the
// program as a platform::File so that it reads and writes them exactly as it
// does real files.
#ifndef CLUSTSPLIT_FUZZ_MEMORY_FILE_H_
#define CLUSTSPLIT_FUZZ_MEMORY_FILE_H_

#include <string>
#include <string_view>

#include "platform/platform.h"

class MemoryFile {
 public:
  explicit MemoryFile(std::string_view contents = {});
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // The file, positioned at its start for the next reader. The handle stays
  // owned by this object: nobody must close it.
  platform::File rewound() const;
  // A handle of the writer's own, at the start, for a writer that closes it.
  platform::File forWriter() const;
  std::string contents() const;

 private:
  int fd_;
};

#endif  // CLUSTSPLIT_FUZZ_MEMORY_FILE_H_
