// Deflate blocks decoded from any block boundary, with or without the 32 KiB
// of text that precede it, so that one gzip member can be inflated in
// chunks on several threads (gzip_chunks.h). Without those bytes, text that
// copies from them is kept as wide symbols that say which byte of the
// window they stand for, until the last 32 KiB decoded hold none; from
// there on the text is plain bytes. A block boundary can be found by trial
// (findDynamicBlock): a chunk's first block is the first place past its
// start whose bits read as a whole dynamic block header.
//
// zlib stays the reference for damaged data: these decoders only say that
// data is not sound (or not all there), and refuse what zlib refuses, so
// that what they deliver of a member is always what zlib would deliver.
#ifndef CLUSTSPLIT_INPUT_DEFLATE_BLOCKS_H_
#define CLUSTSPLIT_INPUT_DEFLATE_BLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace deflate_blocks {

// The most a back-reference reaches.
constexpr size_t kWindowBytes = 32 * 1024;
// A wide symbol at or above this stands for the window's byte
// (symbol - kWindowSymbol), the window being the kWindowBytes before the
// decoding's start.
constexpr uint16_t kWindowSymbol = 256;

// Compressed bytes: bit 0 of the stream is the low bit of bytes[0].
struct Bits {
  const unsigned char* bytes = nullptr;
  size_t size = 0;
};

enum class Stop {
  reached,    // at the first block boundary at or past the stop bit
  streamEnd,  // the stream's last block ended
  full,       // the text reached its most, at a block boundary before the stop bit
  needBytes,  // the bytes ran out inside a block
  damaged,    // not deflate data zlib reads
};

// What a decoding gave, up to the block boundary it stopped at (for
// needBytes and damaged, the last whole block's end; the text is then
// not to be used).
struct Decoded {
  uint64_t endBit = 0;
  uint64_t textSize = 0;  // the symbols decoded
  // With the window unknown: the text's last kWindowBytes symbols, wide (a
  // byte's value, or kWindowSymbol + the window byte it stands for), at
  // wide[wideEnd - kWindowBytes, wideEnd); the text before them is gone.
  std::vector<uint16_t> wide;
  size_t wideEnd = 0;
  // With the window known: the text in the first |segmentCount| segments,
  // each segments[i][headroom, ends[i]), after the headroom whose last
  // kWindowBytes hold the text before it, and with the tailroom after.
  // Segments beyond those are memory to reuse.
  std::vector<std::vector<char>> segments;
  std::vector<size_t> ends;
  size_t segmentCount = 0;
};

// How a decoding goes.
struct Run {
  uint64_t startBit = 0;  // a block boundary
  uint64_t stopBit = 0;   // stops at the first block boundary at or past it
  // The text before the start, when known: its last |windowSize| bytes,
  // at most kWindowBytes (fewer when the stream has given fewer). When
  // |windowKnown| is false the window is unknown.
  bool windowKnown = true;
  const char* window = nullptr;
  size_t windowSize = 0;
  // The segments' layout: at least kWindowBytes of headroom, a new segment
  // once one holds |segmentBytes|.
  size_t headroom = kWindowBytes;
  size_t tailroom = 0;
  size_t segmentBytes = 256 * 1024;
  uint64_t mostText = UINT64_MAX;  // stops at a block boundary once this much is decoded
};

// Decodes |in| as |run| says into |out|, whose memory is reused.
Stop decodeBlocks(Bits in, const Run& run, Decoded& out);

// The first bit in [fromBit, toBit) where |in| holds a whole non-final
// dynamic block header whose codes zlib accepts; toBit when there is none.
uint64_t findDynamicBlock(Bits in, uint64_t fromBit, uint64_t toBit);

}  // namespace deflate_blocks

#endif  // CLUSTSPLIT_INPUT_DEFLATE_BLOCKS_H_
