// Reading plain and gzip-compressed files through ByteSource: the format is
// told by content, members concatenate, damage is reported.
#include "input/byte_source.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "test_files.h"

#ifndef _WIN32
#include <unistd.h>
#endif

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
ReadResult readThrough(platform::File handle, size_t chunk) {
  ByteSource source(handle);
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

ReadResult readWhole(const std::string& bytes, size_t chunk = 7) {
  TempFile file(bytes);
  platform::File handle = file.openForReading();
  ReadResult result = readThrough(handle, chunk);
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

TEST(ByteSource, GzipIsInflatedWhateverTheReadSize) {
  std::string text = sampleText();
  for (size_t chunk : {size_t{1}, size_t{4096}, size_t{1} << 20}) {
    ReadResult r = readWhole(gzip(text), chunk);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.content, text) << "chunk " << chunk;
  }
}

TEST(ByteSource, MembersConcatenateAndPaddingIsSkipped) {
  ReadResult r = readWhole(gzip("a\tb\n") + gzip("") + gzip("G\t1\n") + std::string(9, '\0'));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.content, "a\tb\nG\t1\n");
}

TEST(ByteSource, DamagedGzipIsReported) {
  std::string packed = gzip(sampleText());
  std::string truncated = packed.substr(0, packed.size() / 2);
  std::string badCheck = packed;
  badCheck[badCheck.size() - 6] ^= 0x55;  // the CRC of the trailer
  std::string trailingJunk = packed + "junk";
  struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {truncated, "corrupt gzip data: unexpected end of file"},
      {badCheck, "corrupt gzip data: incorrect data check"},
      {trailingJunk, "corrupt gzip data: incorrect header check"},
  };
  for (const auto& c : cases) EXPECT_EQ(readWhole(c.bytes).error, c.error);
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
ReadResult readFromPipeFirstByteAlone(const std::string& bytes) {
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
  ReadResult result = readThrough(platform::File{ends[0]}, 4096);
  writer.join();
  ::close(ends[0]);
  return result;
}

TEST(ByteSource, FormatIsToldWhenTheFirstReadGetsOneByte) {
  const std::string text = "a\tb\nG\t1\t2\n";
  for (const std::string& bytes : {text, gzip(text), "BZh9" + text}) {
    ReadResult r = readFromPipeFirstByteAlone(bytes);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.content, bytes.compare(0, 4, "BZh9") == 0 ? bytes : text);
  }
  ReadResult refused = readFromPipeFirstByteAlone("BZh91AY&SY" + text);
  EXPECT_NE(refused.error.find("bzip2-compressed"), std::string::npos);
}
#endif

}  // namespace
