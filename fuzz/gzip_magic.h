// Whether fuzz input starts like a gzip file: the program inflates such
// input before splitting it into lines, so the plain-text targets pass over
// it and byte_source_fuzz covers it.
#ifndef CLUSTSPLIT_FUZZ_GZIP_MAGIC_H_
#define CLUSTSPLIT_FUZZ_GZIP_MAGIC_H_

#include <string_view>

inline bool startsLikeGzip(std::string_view bytes) {
  return bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b';
}

#endif  // CLUSTSPLIT_FUZZ_GZIP_MAGIC_H_
