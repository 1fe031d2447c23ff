// Members that say their size, inflated on several threads, read exactly as
// one thread reads them: the same bytes and the same report, for files as
// bgzip and clustsplit's own gzip outputs make them, whole or damaged, cut
// anywhere by the reads, with every inflater back end; and gzip files
// without size fields read with threads as without.
#include "input/gzip_members.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "gzip_text.h"
#include "input/byte_source.h"
#include "output/gzip_sink.h"
#include "test_files.h"

#ifndef _WIN32
#include <unistd.h>

#include <stdexcept>
#include <thread>
#endif

namespace {

std::string rows(size_t count, uint32_t seed) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    seed = seed * 1103515245 + 12345;
    text += "gene" + std::to_string(i) + "\t" + std::to_string(seed >> 28) + "\t0\t" +
            std::to_string((seed >> 20) % 7) + "\n";
  }
  return text;
}

// One member of |text| with bgzip's size field in its header.
std::string sizedMember(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string extra("BC\2\0\0\0", 6);
  gz_header header{};
  header.extra = reinterpret_cast<Bytef*>(&extra[0]);
  header.extra_len = static_cast<uInt>(extra.size());
  deflateSetHeader(&z, &header);
  std::string out = deflateAll(z, text);
  const size_t size = out.size() - 1;
  out[16] = static_cast<char>(size & 0xff);
  out[17] = static_cast<char>(size >> 8);
  return out;
}

// |text| cut into members of the sizes |cuts| gives in turn.
std::string sizedMembers(const std::string& text, const std::vector<size_t>& cuts) {
  std::string out;
  size_t k = 0;
  for (size_t at = 0; at < text.size(); at += cuts[k++ % cuts.size()]) {
    out += sizedMember(text.substr(at, cuts[k % cuts.size()]));
  }
  return out;
}

// |text| as clustsplit's gzip outputs write it.
std::string ownGzipOutput(const std::string& text) {
  GzipMembers members(defaultDeflateBackend());
  std::string out;
  for (size_t at = 0; at < text.size(); at += kGzipMemberText) {
    const size_t size = std::min(kGzipMemberText, text.size() - at);
    members.addMember(text.data() + at, size, &out);
  }
  return out + GzipMembers::endMember();
}

struct Counted : ReadObserver {
  void bytesRead(uint64_t bytes) override { total += bytes; }
  uint64_t total = 0;
};

struct ReadResult {
  std::string content;
  std::string error;
  uint64_t reported = 0;  // the bytes the progress was told of
};

ReadResult readSource(ByteSource& source, Counted& progress, size_t chunk) {
  ReadResult result;
  std::string buffer(chunk, '\0');
  for (;;) {
    const int64_t got = source.read(&buffer[0], buffer.size());
    if (got < 0) result.error = source.error();
    if (got <= 0) break;
    result.content.append(buffer, 0, static_cast<size_t>(got));
  }
  result.reported = progress.total;
  return result;
}

ReadResult readWith(const std::string& bytes, size_t threads, InflateBackEnd backEnd,
                    size_t fileReadBytes, size_t chunk) {
  TempFile file(bytes);
  platform::File handle = file.openForReading();
  Counted progress;
  ByteSource source(handle, &progress, backEnd, fileReadBytes, threads);
  ReadResult result = readSource(source, progress, chunk);
  std::string ignored;
  platform::closeFile(&handle, &ignored);
  return result;
}

#ifndef _WIN32
ReadResult readFromPipe(const std::string& bytes, size_t threads, InflateBackEnd backEnd) {
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
  std::thread writer([&] {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t wrote =
          ::write(ends[1], bytes.data() + at, std::min<size_t>(bytes.size() - at, 5000));
      if (wrote <= 0) break;
      at += static_cast<size_t>(wrote);
    }
    ::close(ends[1]);
  });
  Counted progress;
  ByteSource source(platform::File{ends[0]}, &progress, backEnd, 4096, threads);
  ReadResult result = readSource(source, progress, 1 << 16);
  // What a reader that stopped early left, so that the writer ends.
  char rest[4096];
  while (::read(ends[0], rest, sizeof rest) > 0) {
  }
  writer.join();
  ::close(ends[0]);
  return result;
}
#endif

std::string flipped(std::string bytes, size_t at, char mask) {
  bytes[at] = static_cast<char>(bytes[at] ^ mask);
  return bytes;
}

// The files read with one thread and with several; each case is a fault
// the members must hand over to the one-thread reading at the right place.
struct Case {
  const char* what;
  std::string bytes;
};

std::vector<Case> cases() {
  const std::string text = rows(20000, 7);
  const std::string odd = sizedMembers(text, {1, 7, 1000, 65280, 4093, 2, 30001});
  const std::string whole = sizedMembers(text, {65280});
  const std::string end = sizedMember("");
  const std::string first = sizedMember(text.substr(0, 50000));
  const std::string second = sizedMember(text.substr(50000, 50000));
  const std::string third = sizedMember(text.substr(100000));
  std::string longer = second;  // says one byte more than it holds
  longer[16] = static_cast<char>(longer[16] + 1);
  std::string shorter = second;
  shorter[16] = static_cast<char>(shorter[16] - 1);
  const std::string plain = gzip(text.substr(0, 60000));
  std::string beyond = third;  // says more than the file holds
  beyond[17] = static_cast<char>(0xff);
  return {
      {"members cut at odd places", odd + end},
      {"as clustsplit writes them", ownGzipOutput(text)},
      {"empty members between", first + end + end + second + end + third + end},
      {"only empty members", end + end},
      {"the last member cut short", whole.substr(0, whole.size() - 5000)},
      {"cut in the last member's header", first + second.substr(0, 14)},
      {"cut in the last trailer", first + second.substr(0, second.size() - 3)},
      {"a damaged member in the middle", first + flipped(second, second.size() / 2, 0x10) + third},
      {"a data check that fails", first + flipped(second, second.size() - 6, 0x55) + third},
      {"a length check that fails", first + flipped(second, second.size() - 2, 0x01) + third},
      {"a size that says a byte more", first + longer + third + end},
      {"a size that says a byte less", first + shorter + third + end},
      {"a size past the end of the file", first + second + beyond},
      {"junk after the members", first + second + end + "junk"},
      {"padding after the members", first + second + std::string(100, '\0')},
      {"padding between the members", first + std::string(3, '\0') + second + third},
      {"a plain member between", first + gzip(text.substr(0, 3000)) + second + third},
      {"a plain member first", gzip(text.substr(0, 3000)) + first + second},
      {"gzip inside", sizedMember(first + second) + end},
      // Without size fields: the reader inflates them itself.
      {"one plain member", plain},
      {"plain members", plain + gzip("") + gzip(text.substr(0, 7000))},
      {"a plain member cut short", plain.substr(0, plain.size() / 2)},
      {"a plain member damaged", flipped(plain, plain.size() / 3, 0x08)},
      {"junk after a plain member", plain + "junk"},
      {"gzip inside a plain member", gzip(plain)},
  };
}

class SizedMembers : public testing::TestWithParam<InflateBackEnd> {};

INSTANTIATE_TEST_SUITE_P(BackEnds, SizedMembers, testing::ValuesIn(inflateBackEnds()),
                         [](const testing::TestParamInfo<InflateBackEnd>& info) {
                           return info.param == InflateBackEnd::isal ? "isal" : "zlib";
                         });

TEST_P(SizedMembers, ReadOnThreadsAsOnOne) {
  for (const Case& c : cases()) {
    const ReadResult serial = readWith(c.bytes, 1, InflateBackEnd::zlib, 1 << 20, 1 << 20);
    for (size_t fileReadBytes : {size_t{7}, size_t{4096}, kCompressedReadBytes}) {
      for (size_t threads : {size_t{2}, size_t{8}}) {
        const ReadResult r = readWith(c.bytes, threads, GetParam(), fileReadBytes, 100000);
        EXPECT_EQ(r.error, serial.error) << c.what << ", reads of " << fileReadBytes;
        EXPECT_TRUE(r.content == serial.content) << c.what << ", reads of " << fileReadBytes;
        // Every byte read is told of once; a read that stops early reads less.
        if (r.error.empty()) {
          EXPECT_EQ(r.reported, c.bytes.size()) << c.what << ", reads of " << fileReadBytes;
        }
        EXPECT_LE(r.reported, c.bytes.size()) << c.what << ", reads of " << fileReadBytes;
      }
    }
  }
}

#ifndef _WIN32
TEST_P(SizedMembers, ReadFromAPipeOnThreadsAsOnOne) {
  for (const Case& c : cases()) {
    const ReadResult serial = readWith(c.bytes, 1, InflateBackEnd::zlib, 1 << 20, 1 << 20);
    const ReadResult r = readFromPipe(c.bytes, 4, GetParam());
    EXPECT_EQ(r.error, serial.error) << c.what;
    EXPECT_TRUE(r.content == serial.content) << c.what;
  }
}
#endif

// A reader that stops early leaves the workers stopped, not waiting.
TEST(SizedMembersThreads, StopWhenTheReaderLeaves) {
  readALittleAndLeave(ownGzipOutput(rows(200000, 3)), 4);
}

TEST(SizedMemberBytes, TellsTheSizeOnlyOfAHeaderWithIt) {
  const std::string member = sizedMember("a\tb\n");
  const auto* bytes = reinterpret_cast<const unsigned char*>(member.data());
  EXPECT_EQ(sizedMemberBytes(bytes, member.size()), member.size());
  EXPECT_EQ(sizedMemberBytes(bytes, 17), 0u);  // the size is cut off
  const std::string plain = gzip("a\tb\n");
  EXPECT_EQ(sizedMemberBytes(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()),
            0u);
  // Another subfield first, then BC.
  std::string extra("XY\1\0zBC\2\0\0\0", 11);
  std::string header = std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff", 10) + '\x0b' + '\0' + extra;
  header[12 + 5 + 4] = 40;
  EXPECT_EQ(sizedMemberBytes(reinterpret_cast<const unsigned char*>(header.data()), header.size()),
            41u);
}

}  // namespace
