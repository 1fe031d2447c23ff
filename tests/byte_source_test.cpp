// Reading plain and gzip-compressed files through ByteSource: the format is
// told by content, members concatenate, damage is reported.
#include "input/byte_source.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "test_files.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

const char* backEndName(InflateBackEnd backEnd) {
  return backEnd == InflateBackEnd::isal ? "isal" : "zlib";
}

}  // namespace

// How GoogleTest shows a back end in test names.
void PrintTo(InflateBackEnd backEnd, std::ostream* os) {
  *os << backEndName(backEnd);
}

namespace {

std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct ReadResult {
  std::string content;
  std::string error;
};

// Everything |handle| holds, read |chunk| bytes at a time; |handle| stays open.
ReadResult readThrough(platform::File handle, size_t chunk,
                       InflateBackEnd backEnd = inflateBackEnds().front()) {
  ByteSource source(handle, nullptr, backEnd);
  ReadResult result;
  std::string buffer(chunk, '\0');
  for (;;) {
    int64_t got = source.read(&buffer[0], buffer.size());
    if (got < 0) {
      result.error = source.error();
      break;
    }
    if (got == 0) break;
    result.content.append(buffer, 0, static_cast<size_t>(got));
  }
  return result;
}

ReadResult readWhole(const std::string& bytes, size_t chunk = 7,
                     InflateBackEnd backEnd = inflateBackEnds().front()) {
  TempFile file(bytes);
  platform::File handle = file.openForReading();
  ReadResult result = readThrough(handle, chunk, backEnd);
  std::string ignored;
  platform::closeFile(&handle, &ignored);
  return result;
}

std::string sampleText() {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "gene" + std::to_string(i) + "\t0\t1\t2\n";
  return text;
}

TEST(ByteSource, PlainFilesPassUnchanged) {
  for (std::string plain :
       {std::string(""), std::string("\x1f"), std::string("\x1f!x"), std::string("\x8b\x1f"),
        "BZh9" + sampleText(), "\xef\xbb\xbf" + sampleText(), sampleText()}) {
    ReadResult r = readWhole(plain);
    EXPECT_EQ(r.content, plain);
    EXPECT_EQ(r.error, "");
  }
}

// The gzip cases run against every inflater back end of the build.
class Gzip : public testing::TestWithParam<InflateBackEnd> {};

INSTANTIATE_TEST_SUITE_P(BackEnds, Gzip, testing::ValuesIn(inflateBackEnds()),
                         [](const testing::TestParamInfo<InflateBackEnd>& info) {
                           return backEndName(info.param);
                         });

TEST_P(Gzip, IsInflatedWhateverTheReadSize) {
  std::string text = sampleText();
  for (size_t chunk : {size_t{1}, size_t{4096}, size_t{1} << 20}) {
    ReadResult r = readWhole(gzip(text), chunk, GetParam());
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.content, text) << "chunk " << chunk;
  }
}

TEST_P(Gzip, MembersConcatenateAndPaddingIsSkipped) {
  const std::string text = sampleText();
  const std::string packed =
      gzip("a\tb\n") + gzip("") + gzip(text) + std::string(9, '\0') + gzip("G\t1\n");
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    ReadResult r = readWhole(packed + std::string(3, '\0'), chunk, GetParam());
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.content, "a\tb\n" + text + "G\t1\n") << "chunk " << chunk;
  }
}

TEST_P(Gzip, ShortMembersConcatenate) {
  ReadResult r =
      readWhole(gzip("a\tb\n") + gzip("") + gzip("G\t1\n") + std::string(9, '\0'), 7, GetParam());
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.content, "a\tb\nG\t1\n");
}

TEST_P(Gzip, DamageIsReported) {
  std::string packed = gzip(sampleText());
  std::string truncated = packed.substr(0, packed.size() / 2);
  std::string badCheck = packed;
  badCheck[badCheck.size() - 6] ^= 0x55;  // the CRC of the trailer
  std::string trailingJunk = packed + "junk";
  std::string headerAlone = packed.substr(0, 10);
  struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {truncated, "corrupt gzip data: unexpected end of file"},
      {badCheck, "corrupt gzip data: incorrect data check"},
      {trailingJunk, "corrupt gzip data: incorrect header check"},
      {headerAlone, "corrupt gzip data: unexpected end of file"},
      {packed.substr(0, 2), "corrupt gzip data: unexpected end of file"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      EXPECT_EQ(readWhole(c.bytes, chunk, GetParam()).error, c.error) << "chunk " << chunk;
    }
  }
}

TEST(ByteSource, FormatsNotReadAreRefusedWithAdvice) {
  struct {
    std::string bytes;
    InputFormat format;
    std::string advice;
  } cases[] = {
      {std::string("\xfd\x37zXZ\0\0", 8) + sampleText(), InputFormat::xz, "(xz -d)"},
      {"BZh91AY&SY" + sampleText(), InputFormat::bzip2, "(bzip2 -d)"},
      {"\x28\xb5\x2f\xfd", InputFormat::zstd, "(zstd -d)"},
      {"PK\x03\x04", InputFormat::zip, "(unzip)"},
      {"\xff\xfe" + sampleText(), InputFormat::utf16le, "save it as UTF-8"},
  };
  for (const auto& c : cases) {
    TempFile file(c.bytes);
    platform::File handle = file.openForReading();
    ByteSource source(handle);
    char buffer[64];
    EXPECT_EQ(source.read(buffer, sizeof buffer), -1);
    EXPECT_EQ(source.format(), c.format);
    EXPECT_NE(source.error().find(c.advice), std::string::npos) << source.error();
    std::string ignored;
    platform::closeFile(&handle, &ignored);
  }
}

TEST(ByteSource, AbsentFileIsEmpty) {
  ByteSource source;
  char buffer[8];
  EXPECT_EQ(source.read(buffer, sizeof buffer), 0);
}

#ifndef _WIN32
// |bytes| through a pipe in two writes, the first byte alone, so that the
// first read gets a single byte, as it may from a pipe or a slow disk.
ReadResult readFromPipeFirstByteAlone(const std::string& bytes, InflateBackEnd backEnd) {
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
  std::thread writer([&] {
    bool written = ::write(ends[1], bytes.data(), 1) == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ssize_t rest = static_cast<ssize_t>(bytes.size() - 1);
    written = written && ::write(ends[1], bytes.data() + 1, bytes.size() - 1) == rest;
    ::close(ends[1]);
    EXPECT_TRUE(written);
  });
  ReadResult result = readThrough(platform::File{ends[0]}, 4096, backEnd);
  writer.join();
  ::close(ends[0]);
  return result;
}

TEST_P(Gzip, FormatIsToldWhenTheFirstReadGetsOneByte) {
  const std::string text = "a\tb\nG\t1\t2\n";
  for (const std::string& bytes : {text, gzip(text), "BZh9" + text}) {
    ReadResult r = readFromPipeFirstByteAlone(bytes, GetParam());
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.content, bytes.compare(0, 4, "BZh9") == 0 ? bytes : text);
  }
  ReadResult refused = readFromPipeFirstByteAlone("BZh91AY&SY" + text, GetParam());
  EXPECT_NE(refused.error.find("bzip2-compressed"), std::string::npos);
}
#endif

}  // namespace
