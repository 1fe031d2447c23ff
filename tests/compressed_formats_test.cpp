// Reading xz, zstd and bzip2 files through ByteSource, in the builds that
// have their libraries: each reads as the text it holds, streams or frames
// one after another read as one, and a file cut short or damaged gives a
// start of the text and the library's report, the same when it is decoded
// ahead on a thread of its own. A build without a library refuses that
// format, which the refusal tests check.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "input/byte_source.h"
#include "test_files.h"

#ifdef CLUSTSPLIT_HAVE_LZMA
#include <lzma.h>
#endif
#ifdef CLUSTSPLIT_HAVE_ZSTD
#include <zstd.h>
#endif
#ifdef CLUSTSPLIT_HAVE_BZIP2
#include <bzlib.h>
#endif

namespace {

struct Format {
  const char* name;
  std::function<std::string(const std::string&)> compress;
  std::string padding;  // what may follow a stream and is skipped
};

// How GoogleTest shows a format.
void PrintTo(const Format& format, std::ostream* os) {
  *os << format.name;
}

std::vector<Format> formatsRead() {
  std::vector<Format> formats;
#ifdef CLUSTSPLIT_HAVE_LZMA
  formats.push_back({"xz",
                     [](const std::string& data) {
                       std::string out(lzma_stream_buffer_bound(data.size()), '\0');
                       size_t size = 0;
                       lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                                               reinterpret_cast<const uint8_t*>(data.data()),
                                               data.size(), reinterpret_cast<uint8_t*>(&out[0]),
                                               &size, out.size());
                       out.resize(size);
                       return out;
                     },
                     std::string(8, '\0')});
#endif
#ifdef CLUSTSPLIT_HAVE_ZSTD
  // With a checksum, as the zstd command writes frames; a skippable frame,
  // as some writers put between them, follows each.
  formats.push_back({"zstd",
                     [](const std::string& data) {
                       std::string out(ZSTD_compressBound(data.size()), '\0');
                       ZSTD_CCtx* context = ZSTD_createCCtx();
                       ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
                       size_t size =
                           ZSTD_compress2(context, &out[0], out.size(), data.data(), data.size());
                       ZSTD_freeCCtx(context);
                       out.resize(size);
                       return out;
                     },
                     std::string("\x50\x2a\x4d\x18\x03\0\0\0abc", 11)});
#endif
#ifdef CLUSTSPLIT_HAVE_BZIP2
  formats.push_back({"bzip2",
                     [](const std::string& data) {
                       std::string out(data.size() + data.size() / 100 + 600, '\0');
                       unsigned size = static_cast<unsigned>(out.size());
                       BZ2_bzBuffToBuffCompress(&out[0], &size, const_cast<char*>(data.data()),
                                                static_cast<unsigned>(data.size()), 9, 0, 0);
                       out.resize(size);
                       return out;
                     },
                     ""});
#endif
  return formats;
}

struct ReadResult {
  std::string content;
  std::string error;
  uint64_t reported = 0;  // file bytes told to the progress
};

struct CountingObserver : ReadObserver {
  uint64_t bytes = 0;
  void bytesRead(uint64_t n) override { bytes += n; }
};

// All of |bytes| as a file read |chunk| bytes at a time, the file itself
// |fileReadBytes| at a time, by a source that may use |threads|.
ReadResult readWhole(const std::string& bytes, size_t chunk, size_t fileReadBytes,
                     size_t threads = 1) {
  TempFile file(bytes);
  platform::File handle = file.openForReading();
  CountingObserver progress;
  ReadResult result;
  ByteSource source(handle, &progress, inflateBackEnds().front(), fileReadBytes, threads);
  std::string buffer(chunk, '\0');
  for (int64_t got; (got = source.read(&buffer[0], buffer.size())) != 0;) {
    if (got < 0) {
      result.error = source.error();
      break;
    }
    result.content.append(buffer, 0, static_cast<size_t>(got));
  }
  result.reported = progress.bytes;
  std::string ignored;
  platform::closeFile(&handle, &ignored);
  return result;
}

std::string sampleText() {
  std::string text = "AAAC-1\tAAAG-1\n";
  for (int i = 0; i < 20000; ++i) text += "gene" + std::to_string(i * 7919 % 10007) + "\t0\t1\n";
  return text;
}

class CompressedFormats : public testing::TestWithParam<Format> {};

TEST_P(CompressedFormats, ReadAsTheTextTheyHold) {
  const Format& format = GetParam();
  const std::string text = sampleText();
  const std::string whole = format.compress(text);
  std::string damaged = whole;
  damaged[damaged.size() / 2] ^= 0x55;
  const std::string corrupt = std::string("corrupt ") + format.name + " data: ";
  // What is delivered: all the text, a start of it (bytes cut off give what
  // came before them, all of it when only a check is cut), or anything
  // (damage may be found only at a check).
  enum class Delivered { all, start, any };
  struct {
    const char* what;
    std::string bytes;
    std::string content;
    Delivered delivered;
    std::string error;  // its start
  } cases[] = {
      {"plain", whole, text, Delivered::all, ""},
      {"empty", format.compress(""), "", Delivered::all, ""},
      {"several streams",
       format.compress("a\tb\n") + format.padding + format.compress("") + format.compress(text) +
           format.padding,
       "a\tb\n" + text, Delivered::all, ""},
      {"cut short", whole.substr(0, whole.size() / 2), text, Delivered::start,
       corrupt + "unexpected end of file"},
      {"cut in its last bytes", whole.substr(0, whole.size() - 1), text, Delivered::start,
       corrupt + "unexpected end of file"},
      {"damaged", damaged, text, Delivered::any, corrupt},
      {"followed by other bytes", whole + "x\n", text, Delivered::all, corrupt},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{4096}}) {
      for (size_t fileReadBytes : {size_t{7}, kCompressedReadBytes}) {
        const ReadResult r = readWhole(c.bytes, chunk, fileReadBytes);
        const std::string where = std::string(c.what) + ", chunk " + std::to_string(chunk) +
                                  ", file reads " + std::to_string(fileReadBytes);
        if (c.error.empty()) {
          EXPECT_EQ(r.error, "") << where;
        } else {
          EXPECT_EQ(r.error.compare(0, c.error.size(), c.error), 0) << where << ": " << r.error;
          EXPECT_GT(r.error.size(), corrupt.size()) << where;
        }
        if (c.delivered == Delivered::all) {
          EXPECT_EQ(r.content, c.content) << where;
        } else if (c.delivered == Delivered::start) {
          EXPECT_LE(r.content.size(), c.content.size()) << where;
          EXPECT_EQ(c.content.compare(0, r.content.size(), r.content), 0) << where;
        }
        // Decoded ahead, the same report and bytes (of damage found in a
        // block, zstd gives what comes before it as its output's room
        // allows), and the same bytes of the file told to the progress:
        // each once, all of a whole file.
        const ReadResult ahead = readWhole(c.bytes, chunk, fileReadBytes, 4);
        EXPECT_EQ(ahead.error, r.error) << where;
        if (c.delivered != Delivered::any) {
          EXPECT_TRUE(ahead.content == r.content) << where;
        }
        EXPECT_EQ(ahead.reported, r.reported) << where;
        if (r.error.empty()) {
          EXPECT_EQ(r.reported, c.bytes.size()) << where;
        }
      }
    }
  }
}

// A reader that stops early leaves the decoding stopped, not waiting for
// room: the file holds more than the decoding keeps ready.
TEST_P(CompressedFormats, DecodingAheadStopsWhenTheReaderLeaves) {
  std::string text;
  for (int i = 0; i < 600000; ++i) text += "gene\t0\t1\t2\n";
  readALittleAndLeave(GetParam().compress(text), 4);
}

// The content's own format is told as gzip's is: a second layer is refused,
// and so are an HDF5 file and R's data inside.
TEST_P(CompressedFormats, ACompressedFileInsideIsRefused) {
  const Format& format = GetParam();
  const std::string name = format.name;
  struct {
    std::string content;
    std::string advice;
  } cases[] = {
      {format.compress("a\tb\n"), name + "-compressed twice; "},
      {"\x1f\x8b\x08", "gzip-compressed inside " + name + "; "},
      {"PK\x03\x04", "(" + name + " -d, then unzip)"},
      {std::string("\x89HDF\r\n\x1a\n\0\0", 10), "an HDF5 file inside " + name + "; "},
      {std::string("X\n\0\0\0\x03\0\x04\x02\0", 10), "an R data file: "},
  };
  for (const auto& c : cases) {
    const ReadResult r = readWhole(format.compress(c.content), 64, kCompressedReadBytes);
    EXPECT_EQ(r.content, "");
    EXPECT_NE(r.error.find(c.advice), std::string::npos) << r.error;
  }
}

std::string formatName(const testing::TestParamInfo<Format>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Read, CompressedFormats, testing::ValuesIn(formatsRead()), formatName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CompressedFormats);

}  // namespace
