// Reading plain and gzip-compressed files through ByteSource: the format is
// told by content, members concatenate, header fields are read however the
// input is cut, and damage reads the same with every back end.
#include "input/byte_source.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "gzip_text.h"
#include "test_files.h"

#ifndef _WIN32
#include <sys/ioctl.h>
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

// The optional fields of a member's header that deflateSetHeader writes.
struct HeaderFields {
  std::string extra;
  std::string name;
  std::string comment;
  bool headerCrc = false;
};

// A member of |data| with |fields| in its header, as bgzip (an extra field)
// and gzip (the file name) write them.
std::string gzipWithFields(const std::string& data, HeaderFields fields) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  gz_header header{};
  header.extra = fields.extra.empty() ? Z_NULL : reinterpret_cast<Bytef*>(&fields.extra[0]);
  header.extra_len = static_cast<uInt>(fields.extra.size());
  header.name = fields.name.empty() ? Z_NULL : reinterpret_cast<Bytef*>(&fields.name[0]);
  header.comment = fields.comment.empty() ? Z_NULL : reinterpret_cast<Bytef*>(&fields.comment[0]);
  header.hcrc = fields.headerCrc ? 1 : 0;
  deflateSetHeader(&z, &header);
  return deflateAll(z, data);
}

// A member whose deflate data refers to |dictionary|, which the reader does
// not have: the first match reaches back before the start.
std::string gzipReachingBack(const std::string& data, const std::string& dictionary) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                       static_cast<uInt>(dictionary.size()));
  return gzip("").substr(0, 10) + deflateAll(z, data) + std::string(8, '\0');
}

struct ReadResult {
  std::string content;
  std::string error;
};

// Everything |handle| holds, read |chunk| bytes at a time by a source that
// may use |threads|; |handle| stays open.
ReadResult readThrough(platform::File handle, size_t chunk,
                       InflateBackEnd backEnd = inflateBackEnds().front(), size_t threads = 1) {
  ByteSource source(handle, nullptr, backEnd, kCompressedReadBytes, threads);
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
                     InflateBackEnd backEnd = inflateBackEnds().front(), size_t threads = 1) {
  TempFile file(bytes);
  platform::File handle = file.openForReading();
  ReadResult result = readThrough(handle, chunk, backEnd, threads);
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
    for (size_t threads : {1, 4}) {
      ReadResult r = readWhole(packed + std::string(3, '\0'), chunk, GetParam(), threads);
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.content, "a\tb\n" + text + "G\t1\n")
          << "chunk " << chunk << ", threads " << threads;
    }
  }
}

TEST_P(Gzip, ShortMembersConcatenate) {
  ReadResult r =
      readWhole(gzip("a\tb\n") + gzip("") + gzip("G\t1\n") + std::string(9, '\0'), 7, GetParam());
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.content, "a\tb\nG\t1\n");
}

// Every back end reports damage as zlib does, in its words, after the same
// bytes, whatever the size of the reads.
TEST_P(Gzip, DamageReadsAsZlibReadsIt) {
  const std::string text = sampleText();
  const std::string packed = gzip(text);
  const auto changed = [&](size_t at, char mask) {
    std::string bytes = packed;
    bytes[at] = static_cast<char>(bytes[at] ^ mask);
    return bytes;
  };
  std::string withHeaderCrc = gzipWithFields(text, {"", "m.txt", "", true});
  withHeaderCrc[16] ^= 0x01;  // the header CRC, after the ten fixed bytes and the name
  const std::string header = packed.substr(0, 10);
  struct {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"cut in half", packed.substr(0, packed.size() / 2), "unexpected end of file"},
      {"cut in the trailer", packed.substr(0, packed.size() - 3), "unexpected end of file"},
      {"cut in the last line", packed.substr(0, packed.size() - 11), "unexpected end of file"},
      {"the header alone", header, "unexpected end of file"},
      {"the magic number alone", packed.substr(0, 2), "unexpected end of file"},
      {"a reserved flag", changed(3, 0x20), "unknown header flags set"},
      {"another reserved flag", changed(3, static_cast<char>(0x80)), "unknown header flags set"},
      {"not deflate", changed(2, 0x0f), "unknown compression method"},
      {"a header CRC that does not match", withHeaderCrc, "header crc mismatch"},
      {"a data CRC that does not match", changed(packed.size() - 6, 0x55), "incorrect data check"},
      {"a length that does not match", changed(packed.size() - 2, 0x01), "incorrect length check"},
      {"junk after the member", packed + "junk", "incorrect header check"},
      {"a stored block of wrong lengths", header + std::string("\x01\x05\x00\x00\x00", 5) + "abcde",
       "invalid stored block lengths"},
      {"a reserved block type", header + "\x07" + std::string(20, '\0'), "invalid block type"},
      {"a distance before the start", gzipReachingBack(text, text.substr(0, 4000)),
       "invalid distance too far back"},
      {"a damaged second member", gzip("a\tb\n") + changed(packed.size() / 3, 0x10), ""},
  };
  for (const auto& c : cases) {
    const ReadResult reference = readWhole(c.bytes, 1 << 20, InflateBackEnd::zlib);
    if (!c.error.empty()) {
      EXPECT_EQ(reference.error, "corrupt gzip data: " + c.error) << c.what;
    }
    EXPECT_NE(reference.error, "") << c.what;
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      const ReadResult r = readWhole(c.bytes, chunk, GetParam());
      EXPECT_EQ(r.error, reference.error) << c.what << ", chunk " << chunk;
      EXPECT_EQ(r.content, reference.content) << c.what << ", chunk " << chunk;
    }
    // With threads, reads larger than its staging buffer are inflated
    // through it.
    const ReadResult staged = readWhole(c.bytes, 1 << 20, GetParam(), 4);
    EXPECT_EQ(staged.error, reference.error) << c.what << ", with threads";
    EXPECT_EQ(staged.content, reference.content) << c.what << ", with threads";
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
      {gzip(gzip(sampleText())), InputFormat::compressedInside, "gzip-compressed twice"},
      {gzip(gzip("")), InputFormat::compressedInside, "(gzip -d)"},
      {gzip("BZh91AY&SY" + sampleText()), InputFormat::compressedInside,
       "(gzip -d, then bzip2 -d)"},
      {gzip("PK\x03\x04"), InputFormat::compressedInside, "(gzip -d, then unzip)"},
      {gzip("\xff\xfe" + sampleText()), InputFormat::utf16le, "save it as UTF-8"},
  };
  for (const auto& c : cases) {
    // Those this build reads are read by the compressed formats' tests.
    if (isReadable(c.format)) continue;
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
// |bytes| through a pipe in two writes, the first |cut| bytes alone: the
// second is made once the reader has taken the first, so that a read ends
// at |cut|, as it may from a pipe or a slow disk.
ReadResult readFromPipeInTwoWrites(const std::string& bytes, size_t cut, InflateBackEnd backEnd) {
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
  std::thread writer([&] {
    bool written = ::write(ends[1], bytes.data(), cut) == static_cast<ssize_t>(cut);
    for (int waiting = 1; waiting > 0;) {
      if (::ioctl(ends[0], FIONREAD, &waiting) != 0) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    size_t rest = bytes.size() - cut;
    written = written && ::write(ends[1], bytes.data() + cut, rest) == static_cast<ssize_t>(rest);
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
    ReadResult r = readFromPipeInTwoWrites(bytes, 1, GetParam());
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.content, bytes.compare(0, 4, "BZh9") == 0 ? bytes : text);
  }
  // Refused, or read and found damaged where the build reads bzip2.
  ReadResult refused = readFromPipeInTwoWrites("BZh91AY&SY" + text, 1, GetParam());
  EXPECT_NE(refused.error.find(isReadable(InputFormat::bzip2) ? "corrupt bzip2 data"
                                                              : "bzip2-compressed"),
            std::string::npos);
}

// A header with an extra field (bgzip's), a long file name, a comment or a
// header CRC is read whichever of its bytes a read ends at.
TEST_P(Gzip, HeaderFieldsCutByAReadAreRead) {
  const std::string text = sampleText();
  const std::string bgzip =
      gzipWithFields(text.substr(0, 100), {std::string("BC\2\0\x42\0", 6), "", "", false});
  const std::string named =
      gzipWithFields(text, {"", std::string(300, 'n') + ".txt", "made by gzip -c", false});
  const std::string checked = gzipWithFields("G\t1\n", {"", "x", "", true});
  const std::string members = bgzip + named + checked;
  for (size_t cut = 1; cut < bgzip.size() + 340; ++cut) {
    ReadResult r = readFromPipeInTwoWrites(members, cut, GetParam());
    ASSERT_EQ(r.error, "") << "cut at " << cut;
    ASSERT_EQ(r.content, text.substr(0, 100) + text + "G\t1\n") << "cut at " << cut;
  }
  for (size_t cut = members.size() - checked.size(); cut < members.size(); ++cut) {
    ReadResult r = readFromPipeInTwoWrites(members, cut, GetParam());
    ASSERT_EQ(r.error, "") << "cut at " << cut;
  }
}

// From a pipe, which cannot be read again, a damaged or truncated member
// still reads as zlib reads it, even one longer than the copy kept of it.
TEST_P(Gzip, DamageFromAPipeReadsAsZlibReadsIt) {
  std::string noise;
  uint32_t state = 12345;
  for (int i = 0; i < (6 << 20); ++i) {
    state = state * 1103515245 + 12345;
    noise += static_cast<char>('0' + (state >> 16) % 64);
  }
  for (const std::string& text : {sampleText(), noise}) {
    const std::string packed = gzip(text);
    for (const std::string& bytes : {packed, packed.substr(0, packed.size() - 1000)}) {
      const ReadResult reference = readWhole(bytes, 1 << 20, InflateBackEnd::zlib);
      const ReadResult r = readFromPipeInTwoWrites(bytes, bytes.size() / 3, GetParam());
      EXPECT_EQ(r.error, reference.error) << text.size() << " bytes, " << bytes.size();
      EXPECT_TRUE(r.content == reference.content) << text.size() << " bytes, " << bytes.size();
    }
  }
}
#endif

}  // namespace
