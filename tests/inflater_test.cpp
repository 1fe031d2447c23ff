// Inflating a whole zlib stream, as HDF5's deflate filter stores a chunk:
// exactly the bytes compressed, and a refusal of damage and of any other size.
#include "input/inflater.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

// The compressBound size leaves room for the worst case. compress2 then sets size to the length it
// really wrote, and the resize drops the unused tail, so the stream's last four bytes are its
// checksum.
std::vector<unsigned char> zlibCompressed(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<unsigned char> out(size);
  compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()), 4);
  out.resize(size);
  return out;
}

// Bytes from 0 to 12 in a cycle of 13: 0, 7, 1, 8 and so on. Zero bytes are among them.
std::string counts(size_t n) {
  std::string text;
  for (size_t k = 0; k < n; ++k) text += static_cast<char>(k * 7 % 13);
  return text;
}

TEST(InflateZlibStream, GivesTheBytesCompressed) {
  for (size_t n : {size_t{1}, size_t{1000}, size_t{320000}}) {
    const std::string text = counts(n);
    const std::vector<unsigned char> stream = zlibCompressed(text);
    std::vector<unsigned char> out(n);
    ASSERT_TRUE(inflateZlibStream(stream.data(), stream.size(), out.data(), n)) << n;
    EXPECT_EQ(std::string(out.begin(), out.end()), text) << n;
  }
}

TEST(InflateZlibStream, RefusesDamageAndAnotherSize) {
  const std::string text = counts(5000);
  std::vector<unsigned char> stream = zlibCompressed(text);
  // One byte more than the text, so the call that claims the larger size has room for all it may
  // write.
  std::vector<unsigned char> out(text.size() + 1);
  EXPECT_FALSE(inflateZlibStream(stream.data(), stream.size(), out.data(), text.size() + 1));
  EXPECT_FALSE(inflateZlibStream(stream.data(), stream.size(), out.data(), text.size() - 1));
  // Three bytes fewer cut only into the four-byte checksum: the deflated data is still whole.
  EXPECT_FALSE(inflateZlibStream(stream.data(), stream.size() - 3, out.data(), text.size()));
  stream[stream.size() - 1] ^= 1;  // the Adler-32 check
  EXPECT_FALSE(inflateZlibStream(stream.data(), stream.size(), out.data(), text.size()));
}

}  // namespace
