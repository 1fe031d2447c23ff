// Telling an input's format from its first bytes: every signature, and text
// that merely starts like one.
#include "input/input_format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(InputFormat, SignaturesAndTextThatLooksLikeThem) {
  struct {
    std::string head;
    InputFormat format;
  } cases[] = {
      {"", InputFormat::text},
      {"cell1\tcell2\n", InputFormat::text},
      {"\x1f\x8b\x08\0"s, InputFormat::gzip},
      {"\xfd\x37zXZ\0\0\x04"s, InputFormat::xz},
      {"\xfd\x37zXY\0"s, InputFormat::text},
      {"BZh91AY&SY\x01"s, InputFormat::bzip2},                // a first block
      {"BZh1\x17\x72\x45\x38\x50\x90"s, InputFormat::bzip2},  // an empty stream
      {"BZh9cell1\tcell2\n", InputFormat::text},              // a cell named BZh9...
      {"BZh0"
       "1AY&SY"s,
       InputFormat::text},
      {"BZh91AY&S", InputFormat::text},  // cut short
      {"\x28\xb5\x2f\xfd\x24"s, InputFormat::zstd},
      {"PK\x03\x04\x14\0"s, InputFormat::zip},
      {"PK\x05\x06\0\0"s, InputFormat::zip},
      {"PKcell\t", InputFormat::text},
      {"\xff\xfe"
       "c\0e\0"s,
       InputFormat::utf16le},
      {"\xfe\xff\0c\0e"s, InputFormat::utf16be},
      {"\xef\xbb\xbf"
       "cell"s,
       InputFormat::text},  // UTF-8 with its mark
      {"\x89HDF\r\n\x1a\n\0\0"s, InputFormat::hdf5},
      {"\x89HDF\r\n\x1a"s, InputFormat::text},  // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniffInputFormat(c.head), c.format) << testing::PrintToString(c.head);
  }
}

// xz, zstd and bzip2 are read where the build found their libraries.
TEST(InputFormat, TextAndTheCompressedFormatsOfTheBuildAreRead) {
  for (InputFormat format :
       {InputFormat::zip, InputFormat::utf16le, InputFormat::utf16be, InputFormat::hdf5,
        InputFormat::compressedInside, InputFormat::rData}) {
    EXPECT_FALSE(isReadable(format));
  }
  EXPECT_TRUE(isReadable(InputFormat::text));
  EXPECT_TRUE(isReadable(InputFormat::gzip));
  const bool xz = isReadable(InputFormat::xz);
  const bool zstd = isReadable(InputFormat::zstd);
  const bool bzip2 = isReadable(InputFormat::bzip2);
#ifdef CLUSTSPLIT_HAVE_LZMA
  EXPECT_TRUE(xz);
#else
  EXPECT_FALSE(xz);
#endif
#ifdef CLUSTSPLIT_HAVE_ZSTD
  EXPECT_TRUE(zstd);
#else
  EXPECT_FALSE(zstd);
#endif
#ifdef CLUSTSPLIT_HAVE_BZIP2
  EXPECT_TRUE(bzip2);
#else
  EXPECT_FALSE(bzip2);
#endif
}

// What R's saveRDS() and save() write, once decompressed; a text matrix
// whose header is an X is not.
TEST(InputFormat, RData) {
  EXPECT_TRUE(isRData("X\n\0\0\0\x03\0\x04"s));
  EXPECT_TRUE(isRData("X\n\0\0\0\x02\0\x03"s));
  EXPECT_TRUE(isRData("RDX3\nX\n\0\0"s));
  EXPECT_FALSE(isRData("X\ngene1\t3\n"));
  EXPECT_FALSE(isRData("RDX\n"));
}

TEST(InputFormat, Utf8ByteOrderMark) {
  EXPECT_EQ(utf8ByteOrderMarkLength("\xef\xbb\xbfx"), 3u);
  EXPECT_EQ(utf8ByteOrderMarkLength("\xef\xbb\xbf"), 3u);
  EXPECT_EQ(utf8ByteOrderMarkLength("\xef\xbbx"), 0u);
  EXPECT_EQ(utf8ByteOrderMarkLength("x\xef\xbb\xbf"), 0u);
}

}  // namespace
