// Whether fuzz input starts like a gzip file, or like a format the program
// refuses (other compressors, zip, UTF-16, HDF5): the program inflates the one and
// refuses the others before splitting anything into lines, so the plain-text
// targets pass over such input and byte_source_fuzz covers it.
#ifndef CLUSTSPLIT_FUZZ_GZIP_MAGIC_H_
#define CLUSTSPLIT_FUZZ_GZIP_MAGIC_H_

#include <string_view>

inline bool startsLikeGzip(std::string_view bytes) {
  return bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b';
}

inline bool startsLikeRefusedFormat(std::string_view bytes) {
  using namespace std::string_view_literals;
  const auto starts = [&](std::string_view magic) {
    return bytes.substr(0, magic.size()) == magic;
  };
  const bool bzip2 = bytes.size() >= 10 && starts("BZh") && bytes[3] >= '1' && bytes[3] <= '9' &&
                     (bytes.substr(4, 6) == "1AY&SY"sv || bytes.substr(4, 6) == "\x17rE8P\x90"sv);
  return bzip2 || starts("\xfd\x37zXZ\0"sv) || starts("\x28\xb5\x2f\xfd"sv) ||
         starts("PK\x03\x04"sv) || starts("PK\x05\x06"sv) || starts("\xff\xfe"sv) ||
         starts("\xfe\xff"sv) || starts("\x89HDF\r\n\x1a\n"sv);
}

// Whether fuzz input starts like what R's saveRDS() or save() writes, which
// the program refuses inside a compressed file (and reads as text outside).
inline bool startsLikeRData(std::string_view bytes) {
  using namespace std::string_view_literals;
  const auto starts = [&](std::string_view magic) {
    return bytes.substr(0, magic.size()) == magic;
  };
  return starts("X\n\0\0\0\x02"sv) || starts("X\n\0\0\0\x03"sv) || starts("RDX2\n"sv) ||
         starts("RDX3\n"sv);
}

inline bool startsLikeNonText(std::string_view bytes) {
  return startsLikeGzip(bytes) || startsLikeRefusedFormat(bytes);
}

// |bytes| without a UTF-8 byte-order mark at their start, which is not text
// of the first line.
inline std::string_view withoutByteOrderMark(std::string_view bytes) {
  return bytes.substr(0, 3) == "\xef\xbb\xbf" ? bytes.substr(3) : bytes;
}

#endif  // CLUSTSPLIT_FUZZ_GZIP_MAGIC_H_
