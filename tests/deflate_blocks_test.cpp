// The window-free deflate decoding: streams zlib writes in every way it
// writes them decode to their text, from their start and, without the
// window, from the block boundaries zlib reports; streams zlib refuses are
// refused.
#include "input/deflate_blocks.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using deflate_blocks::Bits;
using deflate_blocks::Decoded;
using deflate_blocks::kWindowBytes;
using deflate_blocks::kWindowSymbol;

using deflate_blocks::Stop;

// Rows of a count matrix, mostly zeros.
std::string matrixText(size_t bytes) {
  std::string text;
  uint32_t state = 12345;
  while (text.size() < bytes) {
    text += "gene" + std::to_string(text.size() % 9973);
    for (int cell = 0; cell < 40; ++cell) {
      state = state * 1103515245 + 12345;
      const uint32_t value = (state >> 16) % 23;
      text += '\t';
      text += value < 17 ? "0" : std::to_string(value - 16);
    }
    text += '\n';
  }
  return text;
}

std::string randomBytes(size_t bytes) {
  std::string text(bytes, '\0');
  uint32_t state = 99;
  for (char& c : text) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 23);
  }
  return text;
}

// Runs that repeat every 1 to 70 bytes, 3 to 300 long: matches of every
// short distance, copied in steps of each size and as runs of a period.
std::string repeatsText(size_t bytes) {
  std::string text;
  uint32_t state = 7;
  const auto next = [&](uint32_t range) {
    state = state * 1103515245 + 12345;
    return (state >> 8) % range;
  };
  while (text.size() < bytes) {
    const size_t period = 1 + next(70);
    const size_t length = 3 + next(298);
    const size_t start = text.size();
    for (size_t i = 0; i < period; ++i) text += static_cast<char>('a' + next(26));
    for (size_t i = period; i < length; ++i) text += text[start + i - period];
  }
  return text;
}

struct Writing {
  const char* name;
  int level;
  int strategy;
  size_t flushEvery;  // Z_FULL_FLUSH after so many bytes; 0 for none
  int flush = Z_FULL_FLUSH;
};

const Writing kWritings[] = {
    {"level 6", 6, Z_DEFAULT_STRATEGY, 0},
    {"level 1", 1, Z_DEFAULT_STRATEGY, 0},
    {"level 9", 9, Z_DEFAULT_STRATEGY, 0},
    {"stored", 0, Z_DEFAULT_STRATEGY, 0},
    {"fixed codes", 6, Z_FIXED, 0},
    {"Huffman only", 6, Z_HUFFMAN_ONLY, 0},
    {"runs", 6, Z_RLE, 0},
    {"full flushes", 6, Z_DEFAULT_STRATEGY, 50000},
    {"sync flushes", 6, Z_DEFAULT_STRATEGY, 20000, Z_SYNC_FLUSH},
};

// |text| compressed as |writing| says: raw deflate, or a gzip member.
std::string compress(const std::string& text, const Writing& writing, bool gzip = false) {
  z_stream z{};
  deflateInit2(&z, writing.level, Z_DEFLATED, gzip ? 16 + MAX_WBITS : -MAX_WBITS, 8,
               writing.strategy);
  std::string out(deflateBound(&z, text.size()) + text.size() / 100 + 4096, '\0');
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  const size_t step = writing.flushEvery > 0 ? writing.flushEvery : text.size();
  for (size_t at = 0; at < text.size(); at += step) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
    z.avail_in = static_cast<uInt>(std::min(step, text.size() - at));
    deflate(&z, writing.flushEvery > 0 ? writing.flush : Z_NO_FLUSH);
  }
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A block boundary of a raw stream, as zlib's inflate tells them.
struct Boundary {
  uint64_t bit;
  size_t text;  // the text before it
};

std::vector<Boundary> boundaries(const std::string& stream) {
  std::vector<Boundary> found;
  z_stream z{};
  inflateInit2(&z, -MAX_WBITS);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&z, Z_BLOCK);
    if (result != Z_OK) break;
    // At a boundary, data_type has bit 7 set and its low bits say how many
    // bits of the last byte taken are not used yet.
    if ((z.data_type & 128) != 0 && (z.data_type & 64) == 0) {
      found.push_back({uint64_t{z.total_in} * 8 - (z.data_type & 7), z.total_out});
    }
  }
  inflateEnd(&z);
  return found;
}

std::string textOf(const Decoded& decoded) {
  std::string text;
  for (size_t i = 0; i < decoded.segmentCount; ++i) {
    text.append(decoded.segments[i].data() + 64 * 1024, decoded.ends[i] - 64 * 1024);
  }
  return text;
}

deflate_blocks::Run knownRun(uint64_t startBit, uint64_t stopBit, const std::string& window = "") {
  deflate_blocks::Run run;
  run.startBit = startBit;
  run.stopBit = stopBit;
  run.window = window.data();
  run.windowSize = window.size();
  run.headroom = 64 * 1024;
  run.segmentBytes = 4096;  // many segments, each after the window of the last
  return run;
}

Bits bitsOf(const std::string& stream) {
  return {reinterpret_cast<const unsigned char*>(stream.data()), stream.size()};
}

TEST(DeflateBlocks, DecodeAsZlibInflates) {
  const std::string texts[] = {matrixText(300000), randomBytes(100000), std::string(200000, 'x'),
                               repeatsText(300000)};
  for (const Writing& writing : kWritings) {
    for (const std::string& text : texts) {
      const std::string stream = compress(text, writing);
      Decoded decoded;
      const Stop stop =
          deflate_blocks::decodeBlocks(bitsOf(stream), knownRun(0, UINT64_MAX), decoded);
      EXPECT_EQ(stop, Stop::streamEnd) << writing.name;
      EXPECT_EQ(decoded.textSize, text.size()) << writing.name;
      EXPECT_TRUE(textOf(decoded) == text) << writing.name;
      EXPECT_EQ((decoded.endBit + 7) / 8, stream.size()) << writing.name;
    }
  }
}

// From every dynamic block's boundary that zlib reports, the first found at
// or after a place before it, the decoding without the window ends at the
// first boundary past its stop with the text's last 32 KiB there, told in
// terms of the window before the start.
TEST(DeflateBlocks, FromABoundaryFoundWithoutTheWindow) {
  for (const std::string& text : {matrixText(2000000), repeatsText(2000000)}) {
    for (const Writing& writing : kWritings) {
      const std::string stream = compress(text, writing);
      const std::vector<Boundary> all = boundaries(stream);
      const Bits bits = bitsOf(stream);
      size_t tried = 0;
      for (size_t i = 1; i + 1 < all.size(); ++i) {
        const uint64_t bit = all[i].bit;
        const unsigned type = (bits.bytes[bit / 8] | bits.bytes[bit / 8 + 1] << 8) >> (bit % 8) & 7;
        if (type != 4 || all[i].text < kWindowBytes) continue;  // not final, dynamic
        // Looked for from just after the boundary before, it is found.
        EXPECT_EQ(deflate_blocks::findDynamicBlock(bits, all[i - 1].bit + 1, bit + 1), bit)
            << writing.name << " block " << i;
        const uint64_t stopBit = bit + (all[i + 1].bit - bit) / 2 + 1;
        deflate_blocks::Run run = knownRun(bit, stopBit);
        run.windowKnown = false;
        Decoded decoded;
        ASSERT_EQ(deflate_blocks::decodeBlocks(bits, run, decoded), Stop::reached) << writing.name;
        EXPECT_EQ(decoded.endBit, all[i + 1].bit) << writing.name;
        const size_t end = all[i + 1].text;
        ASSERT_EQ(decoded.textSize, end - all[i].text) << writing.name;
        const char* window = text.data() + all[i].text - kWindowBytes;
        std::string last;
        for (size_t k = decoded.wideEnd - kWindowBytes; k < decoded.wideEnd; ++k) {
          const uint16_t symbol = decoded.wide[k];
          last +=
              symbol < kWindowSymbol ? static_cast<char>(symbol) : window[symbol - kWindowSymbol];
        }
        EXPECT_TRUE(last == text.substr(end - kWindowBytes, kWindowBytes)) << writing.name;
        // Knowing the window, the same end and text.
        const std::string known(window, kWindowBytes);
        Decoded again;
        EXPECT_EQ(deflate_blocks::decodeBlocks(bits, knownRun(bit, stopBit, known), again),
                  Stop::reached);
        EXPECT_TRUE(textOf(again) == text.substr(all[i].text, end - all[i].text)) << writing.name;
        ++tried;
      }
      if (writing.strategy != Z_FIXED && writing.level != 0) {
        EXPECT_GT(tried, 3u) << writing.name;
      }
    }
  }
}

// Bits given least significant first, as deflate packs them.
std::string packed(const std::vector<std::pair<uint32_t, unsigned>>& fields) {
  std::string bytes;
  uint64_t buffer = 0;
  unsigned count = 0;
  for (const auto& [value, bits] : fields) {
    buffer |= uint64_t{value} << count;
    count += bits;
    while (count >= 8) {
      bytes += static_cast<char>(buffer & 0xff);
      buffer >>= 8;
      count -= 8;
    }
  }
  if (count > 0) bytes += static_cast<char>(buffer & 0xff);
  return bytes + std::string(8, '\0');
}

TEST(DeflateBlocks, RefuseWhatZlibRefuses) {
  const std::string valid = compress(matrixText(1000000), kWritings[0]);
  const struct {
    const char* what;
    std::string stream;
  } cases[] = {
      {"block type 3", packed({{1, 1}, {3, 2}})},
      {"stored sizes that disagree", packed({{1, 1}, {0, 2}, {0, 5}, {5, 16}, {5, 16}})},
      // A fixed block whose first symbol is a match: nothing to copy from.
      {"a distance before the start", packed({{1, 1}, {1, 2}, {0x40, 7}, {0, 5}})},
      {"a length code past 285", packed({{1, 1}, {1, 2}, {0x63, 8}})},
  };
  for (const auto& c : cases) {
    Decoded decoded;
    EXPECT_EQ(deflate_blocks::decodeBlocks(bitsOf(c.stream), knownRun(0, UINT64_MAX), decoded),
              Stop::damaged)
        << c.what;
    EXPECT_EQ(decoded.endBit, 0u) << c.what;
  }
  // A stream cut inside a block asks for its bytes; the blocks before stand.
  const std::vector<Boundary> all = boundaries(valid);
  ASSERT_GT(all.size(), 2u);
  const std::string cut = valid.substr(0, static_cast<size_t>(all[1].bit / 8 + 100));
  Decoded decoded;
  EXPECT_EQ(deflate_blocks::decodeBlocks(bitsOf(cut), knownRun(0, UINT64_MAX), decoded),
            Stop::needBytes);
  EXPECT_EQ(decoded.endBit, all[1].bit);
}

}  // namespace
