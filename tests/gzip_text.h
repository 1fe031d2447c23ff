// Gzip text made with zlib for the tests of the readers: members as gzip
// and bgzip write them.
#ifndef CLUSTSPLIT_TESTS_GZIP_TEXT_H_
#define CLUSTSPLIT_TESTS_GZIP_TEXT_H_

#include <zlib.h>

#include <string>

// Compresses all of |data| with the stream |z| set up, and ends it.
inline std::string deflateAll(z_stream& z, const std::string& data) {
  std::string out(deflateBound(&z, data.size()) + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One gzip member of |data|, as gzip writes it.
inline std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  return deflateAll(z, data);
}

#endif  // CLUSTSPLIT_TESTS_GZIP_TEXT_H_
