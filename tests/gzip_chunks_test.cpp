// A gzip member inflated in chunks on several threads reads as one thread
// reads it with zlib: the same text, the same report of damage or of a
// file cut short, the same bytes of the file told to the progress; in
// every way zlib writes members, in chunks small enough to cut every one
// into many.
#include "input/gzip_chunks.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "input/byte_source.h"
#include "test_files.h"

namespace {

// Rows of a count matrix, mostly zeros, or with many values.
std::string matrixText(size_t bytes, unsigned zeros) {
  std::string text = "AAAC-1\tAAAG-1\n";
  uint32_t state = 777;
  while (text.size() < bytes) {
    text += "gene" + std::to_string(text.size() % 9973);
    for (int cell = 0; cell < 30; ++cell) {
      state = state * 1103515245 + 12345;
      const uint32_t value = (state >> 16) % 100;
      text += '\t';
      text += value < zeros ? "0" : std::to_string(value);
    }
    text += '\n';
  }
  return text;
}

// With |fullFlushEvery|, the text is cut into parts, each ended with a
// full flush; with |fixedInTurn| too, every other part is written with
// fixed codes (blocks with text that a search for dynamic blocks skips).
std::string gzipAs(const std::string& text, int level, int strategy, size_t fullFlushEvery = 0,
                   bool fixedInTurn = false) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, strategy);
  std::string out(deflateBound(&z, text.size()) + text.size() / 100 + 4096, '\0');
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  const size_t step = fullFlushEvery > 0 ? fullFlushEvery : text.size();
  for (size_t at = 0; at < text.size(); at += step) {
    if (fixedInTurn) deflateParams(&z, level, at / step % 2 == 1 ? Z_FIXED : strategy);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
    z.avail_in = static_cast<uInt>(std::min(step, text.size() - at));
    deflate(&z, fullFlushEvery > 0 ? (fixedInTurn ? Z_BLOCK : Z_FULL_FLUSH) : Z_NO_FLUSH);
  }
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct ReadResult {
  std::string content;
  std::string error;
  uint64_t reported = 0;
};

struct CountingObserver : ReadObserver {
  uint64_t bytes = 0;
  void bytesRead(uint64_t n) override { bytes += n; }
};

constexpr GzipChunkSettings kSmallChunks{4096, ~0u, 2, 2};

// All of |bytes| as a file, read by a source on |threads|, its first member
// cut into |settings|' chunks; with |whole|, taking what it inflated ahead
// whole between reads.
ReadResult readWhole(const std::string& bytes, size_t threads, bool whole = false,
                     InflateBackEnd backEnd = inflateBackEnds().front(),
                     const GzipChunkSettings& settings = kSmallChunks) {
  TempFile file(bytes);
  platform::File handle = file.openForReading();
  CountingObserver progress;
  ReadResult result;
  ByteSource source(handle, &progress, backEnd, kCompressedReadBytes, threads, settings);
  std::string buffer(4093, '\0');
  std::vector<char> chunk;
  for (size_t k = 0;; ++k) {
    size_t begin = 0;
    size_t size = 0;
    if (whole && k % 2 == 0 && source.takeDecoded(chunk, &begin, &size)) {
      result.content.append(chunk.data() + begin, size);
      continue;
    }
    const int64_t got = source.read(&buffer[0], buffer.size());
    if (got < 0) result.error = source.error();
    if (got <= 0) break;
    result.content.append(buffer, 0, static_cast<size_t>(got));
  }
  result.reported = progress.bytes;
  std::string ignored;
  platform::closeFile(&handle, &ignored);
  return result;
}

bool startsInChunks(const std::string& bytes, const GzipChunkSettings& settings,
                    size_t threads = 8) {
  TempFile file(bytes);
  platform::File handle = file.openForReading();
  const std::vector<char> head(bytes.begin(),
                               bytes.begin() + std::min<size_t>(bytes.size(), 65536));
  const bool started = GzipChunks::start(handle, head, nullptr, inflateBackEnds().front(), threads,
                                         settings) != nullptr;
  std::string ignored;
  platform::closeFile(&handle, &ignored);
  return started;
}

// The text the chunks alone give of the first member of |bytes|, and
// whether they inflated it whole.
struct Chunked {
  std::string text;
  bool whole = false;
};

Chunked inflatedInChunks(const std::string& bytes, InflateBackEnd backEnd) {
  TempFile file(bytes);
  platform::File handle = file.openForReading();
  const std::vector<char> head(bytes.begin(),
                               bytes.begin() + std::min<size_t>(bytes.size(), 65536));
  Chunked chunked;
  std::unique_ptr<GzipChunks> chunks =
      GzipChunks::start(handle, head, nullptr, backEnd, 4, kSmallChunks);
  if (chunks) {
    std::string buffer(65536, '\0');
    for (size_t got; (got = chunks->read(&buffer[0], buffer.size())) > 0;)
      chunked.text.append(buffer, 0, got);
    chunked.whole = chunks->finish().whole;
  }
  std::string ignored;
  platform::closeFile(&handle, &ignored);
  return chunked;
}

TEST(GzipChunks, ReadAsOneThreadReadsWithZlib) {
  const std::string sparse = matrixText(600000, 90);
  const std::string dense = matrixText(300000, 20);
  const struct {
    const char* what;
    std::string text;
    std::string member;
  } members[] = {
      {"level 6", sparse, gzipAs(sparse, 6, Z_DEFAULT_STRATEGY)},
      {"level 1, values", dense, gzipAs(dense, 1, Z_DEFAULT_STRATEGY)},
      {"level 9", sparse, gzipAs(sparse, 9, Z_DEFAULT_STRATEGY)},
      {"stored", dense, gzipAs(dense, 0, Z_DEFAULT_STRATEGY)},
      {"fixed codes", dense, gzipAs(dense, 6, Z_FIXED)},
      {"Huffman only", dense, gzipAs(dense, 6, Z_HUFFMAN_ONLY)},
      {"runs", sparse, gzipAs(sparse, 6, Z_RLE)},
      {"full flushes", dense, gzipAs(dense, 6, Z_DEFAULT_STRATEGY, 30000)},
      {"fixed codes in turn", dense, gzipAs(dense, 6, Z_DEFAULT_STRATEGY, 7000, true)},
  };
  for (const auto& m : members) {
    // Whole, the chunks alone inflate it, zlib taking over nowhere.
    for (InflateBackEnd backEnd : inflateBackEnds()) {
      const Chunked chunked = inflatedInChunks(m.member, backEnd);
      EXPECT_TRUE(chunked.whole) << m.what;
      EXPECT_TRUE(chunked.text == m.text) << m.what;
    }
    std::string damaged = m.member;
    damaged[damaged.size() / 3] ^= 0x21;
    std::string badCheck = m.member;
    badCheck[badCheck.size() - 6] ^= 1;
    std::string badSize = m.member;
    badSize[badSize.size() - 2] ^= 1;
    const struct {
      const char* what;
      std::string bytes;
      std::string text;  // when whole
    } cases[] = {
        {"whole", m.member, m.text},
        {"another member after", m.member + gzipAs("a\tb\n", 6, Z_DEFAULT_STRATEGY),
         m.text + "a\tb\n"},
        {"NUL padding after", m.member + std::string(100, '\0'), m.text},
        {"damaged", damaged, ""},
        {"a CRC that does not match", badCheck, ""},
        {"a size that does not match", badSize, ""},
        {"cut short", m.member.substr(0, m.member.size() * 2 / 3), ""},
        {"cut in its trailer", m.member.substr(0, m.member.size() - 3), ""},
        {"other bytes after", m.member + "x\n", ""},
    };
    for (const auto& c : cases) {
      const std::string where = std::string(m.what) + ", " + c.what;
      const ReadResult one = readWhole(c.bytes, 1, false, InflateBackEnd::zlib);
      if (!c.text.empty()) {
        EXPECT_EQ(one.error, "") << where;
        EXPECT_TRUE(one.content == c.text) << where;
        EXPECT_EQ(one.reported, c.bytes.size()) << where;
      } else {
        EXPECT_NE(one.error, "") << where;
      }
      // Inflated again by each back end that has a block inflater, and by
      // deflate_blocks; taken whole or copied out.
      for (InflateBackEnd backEnd : inflateBackEnds()) {
        for (bool whole : {false, true}) {
          const ReadResult chunks = readWhole(c.bytes, 4, whole, backEnd);
          EXPECT_EQ(chunks.error, one.error) << where;
          EXPECT_TRUE(chunks.content == one.content)
              << where << ": " << chunks.content.size() << " bytes, not " << one.content.size();
          EXPECT_EQ(chunks.reported, one.reported) << where;
        }
      }
    }
  }
}

// A member whose text is highly compressed is left to the reader, as is
// one read with fewer threads than pay; one that is not, of the size the
// ranges take, is inflated in chunks.
TEST(GzipChunks, StartOnlyWhereChunksPay) {
  const std::string dense = gzipAs(matrixText(3000000, 20), 6, Z_DEFAULT_STRATEGY);
  const std::string sparse = gzipAs(matrixText(12000000, 99), 6, Z_DEFAULT_STRATEGY);
  ASSERT_GT(sparse.size(), 4 * GzipChunkSettings().chunkBytes);
  // The threads that pay: fewer where ISA-L would inflate it otherwise.
  const GzipChunkSettings settings;
  const size_t least = inflateBackEnds().front() == InflateBackEnd::zlib
                           ? settings.leastThreadsWithZlib
                           : settings.leastThreads;
  EXPECT_TRUE(startsInChunks(dense, settings, least));
  EXPECT_FALSE(startsInChunks(dense, settings, least - 1));
  EXPECT_FALSE(startsInChunks(sparse, GzipChunkSettings()));
  EXPECT_FALSE(
      startsInChunks(dense.substr(0, 4 * GzipChunkSettings().chunkBytes - 1), GzipChunkSettings()));
  // A header CRC is left to zlib to check.
  std::string checked = dense;
  checked[3] |= 0x02;
  EXPECT_FALSE(startsInChunks(checked, GzipChunkSettings()));
  // Read by a source as the run reads it, and left early.
  const ReadResult chunks =
      readWhole(dense, 8, true, inflateBackEnds().front(), GzipChunkSettings());
  EXPECT_TRUE(chunks.content == matrixText(3000000, 20));
  EXPECT_EQ(chunks.error, "");
  readALittleAndLeave(dense, 8);
}

}  // namespace
