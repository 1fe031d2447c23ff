// See memory_file.h.
#include "memory_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_check.h"

MemoryFile::MemoryFile(std::string_view contents) : fd_(memfd_create("clustsplit_fuzz", 0)) {
  fuzzCheck(fd_ >= 0, "memfd_create failed");
  // The write leaves the offset at the end of the bytes, so handles are given out through
  // rewound().
  fuzzCheck(::write(fd_, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size()),
            "writing the memory file failed");
}

MemoryFile::~MemoryFile() {
  ::close(fd_);
}

platform::File MemoryFile::rewound() const {
  fuzzCheck(::lseek(fd_, 0, SEEK_SET) == 0, "rewinding the memory file failed");
  return platform::File{fd_};
}

platform::File MemoryFile::forWriter() const {
  // dup gives a second descriptor on the same open file: closing it leaves fd_ usable, but both
  // share one offset, so a later rewound() moves this handle too.
  int fd = ::dup(rewound().handle);
  fuzzCheck(fd >= 0, "duplicating the memory file failed");
  return platform::File{fd};
}

std::string MemoryFile::contents() const {
  std::string bytes;
  char block[4096];
  for (off_t at = 0;;) {
    // pread reads at its own position and leaves the shared offset alone.
    ssize_t got = ::pread(fd_, block, sizeof block, at);
    fuzzCheck(got >= 0, "reading the memory file back failed");
    if (got == 0) return bytes;
    bytes.append(block, static_cast<size_t>(got));
    at += got;
  }
}
