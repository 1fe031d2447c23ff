// See deflate_blocks.h. Codes are read through a table of the next 10 bits,
// with the rare longer codes walked length by length; the bit buffer holds
// at least 56 bits after a refill, enough for a length and a distance with
// their extra bits. A decoding that meets damage, or runs out of bytes,
// inside a block says where the last whole block ended; its text is not
// to be used, and is not taken back.
#include "input/deflate_blocks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

namespace deflate_blocks {
namespace {

constexpr unsigned kFastBits = 10;
constexpr unsigned kMostCodeBits = 15;
constexpr size_t kLitLenSymbols = 288;
constexpr size_t kMostMatch = 258;
// Matches are copied up to 32 bytes at a time, writing up to that far past
// them.
constexpr size_t kCopySlackBytes = 32;
constexpr size_t kEndOfBlock = 256;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

// The bits of a stream, read from the low end of a 64-bit buffer. Past the
// bytes it reads zeros, counting them, so that a caller can tell that what
// it decoded used bits the stream does not have.
class BitReader {
 public:
  BitReader(Bits in, uint64_t bit) : base_(in.bytes), end_(in.bytes + in.size) {
    p_ = base_ + std::min<uint64_t>(bit / 8, in.size);
    padded_ = bit / 8 - static_cast<uint64_t>(p_ - base_);
    refill();
    drop(static_cast<unsigned>(bit % 8));
  }

  void refill() {
    if (end_ - p_ >= 8) {
      uint64_t word;
      std::memcpy(&word, p_, 8);
      buffer_ |= word << count_;
      const unsigned take = (63 - count_) >> 3;
      p_ += take;
      count_ += take * 8;
      return;
    }
    while (count_ <= 56) {
      uint64_t byte = 0;
      if (p_ < end_) {
        byte = *p_++;
      } else {
        ++padded_;
      }
      buffer_ |= byte << count_;
      count_ += 8;
    }
  }
  uint32_t peek(unsigned n) const {
    return static_cast<uint32_t>(buffer_ & ((uint64_t{1} << n) - 1));
  }
  void drop(unsigned n) {
    buffer_ >>= n;
    count_ -= n;
  }
  uint32_t take(unsigned n) {
    const uint32_t value = peek(n);
    drop(n);
    return value;
  }
  // Refills first when fewer than |n| bits are buffered.
  uint32_t read(unsigned n) {
    if (count_ < n) refill();
    return take(n);
  }
  unsigned buffered() const { return count_; }
  uint64_t position() const { return (static_cast<uint64_t>(p_ - base_) + padded_) * 8 - count_; }
  // Whether what was taken reaches past the stream's bytes.
  bool overran() const {
    return padded_ > 0 && position() > static_cast<uint64_t>(end_ - base_) * 8;
  }
  // Takes |size| whole bytes into |out|, the reader at a byte boundary;
  // false when the stream has fewer.
  template <typename T>
  bool takeBytes(T* out, size_t size) {
    while (size > 0 && count_ >= 8) {
      *out++ = static_cast<T>(take(8));
      --size;
    }
    if (overran()) return false;
    if (size == 0) return true;
    // The buffer is empty: the rest comes from the bytes, and the bits the
    // buffer held beyond its count are dropped with it.
    if (static_cast<size_t>(end_ - p_) < size) return false;
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<T>(p_[i]);
    p_ += size;
    buffer_ = 0;
    return true;
  }

 private:
  const unsigned char* base_;
  const unsigned char* end_;
  const unsigned char* p_;
  uint64_t padded_ = 0;
  uint64_t buffer_ = 0;
  unsigned count_ = 0;
};

// A canonical Huffman code: the codes of up to FastBits bits by the next
// FastBits bits of the stream, and the counts and symbols, in code order,
// that the longer ones are walked through.
template <unsigned FastBits>
struct CodeOf {
  static constexpr unsigned kFast = FastBits;
  uint32_t fast[1 << FastBits];  // (length << 16) | symbol; 0 for a longer or unused code
  uint16_t counts[kMostCodeBits + 1];
  uint16_t symbols[kLitLenSymbols];
  // For the codes of literals and lengths, and of distances, once packed
  // (packCode): what each symbol of up to FastBits bits means, so that the
  // blocks' decoding needs one look-up a symbol (a PackedEntry); 0 for a
  // longer or unused code, which decodeSymbol reads.
  uint32_t packed[1 << FastBits];
};
using Code = CodeOf<kFastBits>;
// The code-length code's codes have at most 7 bits; its table is made for
// every block header tried while a block is looked for.
using LengthCode = CodeOf<7>;

enum class CodeKind { codeLengths, litLen, distance };

unsigned reversed(unsigned code, unsigned length) {
  unsigned result = 0;
  for (unsigned i = 0; i < length; ++i) {
    result = (result << 1) | (code & 1);
    code >>= 1;
  }
  return result;
}

// Whether zlib accepts a code of these counts of each length: none
// over-subscribed, and none incomplete but a single code of one bit for
// literals and lengths or distances. A code with no codes at all is taken,
// as zlib takes it; every code then reads as unused.
bool acceptedCounts(const uint16_t* counts, CodeKind kind) {
  unsigned most = kMostCodeBits;
  while (most > 0 && counts[most] == 0) --most;
  if (most == 0) return true;
  int left = 1;
  for (unsigned length = 1; length <= kMostCodeBits; ++length) {
    left = (left << 1) - counts[length];
    if (left < 0) return false;
  }
  return left == 0 || (kind != CodeKind::codeLengths && most == 1);
}

template <typename Code>
bool buildCode(const uint8_t* lengths, size_t n, CodeKind kind, Code& code) {
  std::memset(code.counts, 0, sizeof code.counts);
  for (size_t i = 0; i < n; ++i) ++code.counts[lengths[i]];
  code.counts[0] = 0;
  if (!acceptedCounts(code.counts, kind)) return false;
  uint16_t offsets[kMostCodeBits + 2] = {};
  for (unsigned length = 1; length <= kMostCodeBits; ++length) {
    offsets[length + 1] = static_cast<uint16_t>(offsets[length] + code.counts[length]);
  }
  for (size_t i = 0; i < n; ++i) {
    if (lengths[i] != 0) code.symbols[offsets[lengths[i]]++] = static_cast<uint16_t>(i);
  }
  std::memset(code.fast, 0, sizeof code.fast);
  unsigned next = 0;
  size_t at = 0;  // in code.symbols
  for (unsigned length = 1; length <= Code::kFast; ++length) {
    for (unsigned i = 0; i < code.counts[length]; ++i, ++next) {
      const uint32_t entry = length << 16 | code.symbols[at++];
      for (unsigned slot = reversed(next, length); slot < (1u << Code::kFast);
           slot += 1u << length) {
        code.fast[slot] = entry;
      }
    }
    next <<= 1;
  }
  return true;
}

// A packed entry: the code's length in its low four bits, the extra bits
// that follow the code in the next four, one of these kinds, and the
// literal's byte or the length's or distance's base in the high 16 bits.
enum PackedEntry : uint32_t {
  kPackedLiteral = 1u << 8,
  kPackedBase = 1u << 9,      // a length, or a distance
  kPackedEnd = 1u << 10,      // the end of the block
  kPackedInvalid = 1u << 11,  // a length or distance symbol that has none
};

uint32_t packedEntry(uint32_t symbol, CodeKind kind) {
  if (kind == CodeKind::distance) {
    if (symbol >= 30) return kPackedInvalid;
    return uint32_t{kDistanceBase[symbol]} << 16 | uint32_t{kDistanceExtra[symbol]} << 4 |
           kPackedBase;
  }
  if (symbol < kEndOfBlock) return symbol << 16 | kPackedLiteral;
  if (symbol == kEndOfBlock) return kPackedEnd;
  const uint32_t lengthCode = symbol - 257;
  if (lengthCode >= 29) return kPackedInvalid;
  return uint32_t{kLengthBase[lengthCode]} << 16 | uint32_t{kLengthExtra[lengthCode]} << 4 |
         kPackedBase;
}

// Fills code.packed for a code of literals and lengths, or of distances.
void packCode(Code& code, CodeKind kind) {
  for (size_t slot = 0; slot < (size_t{1} << Code::kFast); ++slot) {
    const uint32_t entry = code.fast[slot];
    code.packed[slot] = entry == 0 ? 0 : packedEntry(entry & 0xffff, kind) | entry >> 16;
  }
}

// The next symbol of |code|, or -1 for a code it does not have. The reader
// holds at least kMostCodeBits bits.
template <typename Code>
inline int decodeSymbol(BitReader& reader, const Code& code) {
  const uint32_t entry = code.fast[reader.peek(Code::kFast)];
  if (entry != 0) {
    reader.drop(entry >> 16);
    return static_cast<int>(entry & 0xffff);
  }
  int first = 0;
  int index = 0;
  int value = 0;
  for (unsigned length = 1; length <= kMostCodeBits; ++length) {
    value |= static_cast<int>((reader.peek(length) >> (length - 1)) & 1);
    const int count = code.counts[length];
    if (value - first < count) {
      reader.drop(length);
      return code.symbols[index + value - first];
    }
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return -1;
}

const Code& fixedLitLen() {
  static const Code code = [] {
    uint8_t lengths[kLitLenSymbols];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    Code built;
    buildCode(lengths, kLitLenSymbols, CodeKind::litLen, built);
    packCode(built, CodeKind::litLen);
    return built;
  }();
  return code;
}

const Code& fixedDistance() {
  static const Code code = [] {
    // Codes 30 and 31 are in the code, but no distance.
    uint8_t lengths[32];
    std::fill(lengths, lengths + 32, 5);
    Code built;
    buildCode(lengths, 32, CodeKind::distance, built);
    packCode(built, CodeKind::distance);
    return built;
  }();
  return code;
}

// Whether the |lengthCodes| 3-bit lengths of a dynamic header's
// code-length code, from the low end of |lengths|, make a complete code,
// as zlib requires of it: their 2^-length sum to one, added up four
// lengths at a time.
bool completeCodeLengthCode(uint64_t lengths, unsigned lengthCodes) {
  static const auto sums = [] {
    std::array<uint16_t, 4096> table{};
    for (unsigned v = 0; v < table.size(); ++v) {
      for (unsigned field = 0; field < 4; ++field) {
        const unsigned length = (v >> (3 * field)) & 7;
        if (length != 0) table[v] = static_cast<uint16_t>(table[v] + (128u >> length));
      }
    }
    return table;
  }();
  lengths &= (uint64_t{1} << (3 * lengthCodes)) - 1;
  const unsigned sum = sums[lengths & 0xfff] + sums[(lengths >> 12) & 0xfff] +
                       sums[(lengths >> 24) & 0xfff] + sums[(lengths >> 36) & 0xfff] +
                       sums[(lengths >> 48) & 0xfff];
  return sum == 128;
}

// Which of the four bits at the low end of 16 bits can start a dynamic
// block zlib takes (bit k of the entry for the start k): not final,
// dynamic, at most 286 literal and length codes and 30 distance codes, as
// the 13 bits from there tell.
const std::array<uint8_t, 65536>& dynamicHeaderStarts() {
  static const auto table = [] {
    std::array<uint8_t, 65536> starts{};
    for (unsigned v = 0; v < starts.size(); ++v) {
      for (unsigned k = 0; k < 4; ++k) {
        const unsigned header = (v >> k) & 0x1fff;
        const bool dynamic =
            (header & 7) == 4 && ((header >> 3) & 31) <= 29 && ((header >> 8) & 31) <= 29;
        starts[v] = static_cast<uint8_t>(starts[v] | unsigned{dynamic} << k);
      }
    }
    return starts;
  }();
  return table;
}

// The 64 bits of |in| from |bit| on, zeros past its end.
uint64_t bitsAt(Bits in, uint64_t bit) {
  const size_t byte = static_cast<size_t>(bit / 8);
  uint64_t word = 0;
  if (byte + 8 <= in.size) {
    std::memcpy(&word, in.bytes + byte, 8);
  } else if (byte < in.size) {
    std::memcpy(&word, in.bytes + byte, in.size - byte);
  }
  return word >> (bit % 8);
}

// Reads a dynamic block's codes, after its three header bits; false when
// zlib would refuse them.
bool readDynamicCodes(BitReader& reader, Code& litLen, Code& distance) {
  reader.refill();
  const unsigned litLens = reader.take(5) + 257;
  const unsigned distances = reader.take(5) + 1;
  const unsigned lengthCodes = reader.take(4) + 4;
  if (litLens > 286 || distances > 30) return false;
  uint8_t codeLengths[19] = {};
  for (unsigned i = 0; i < lengthCodes; ++i) codeLengths[kCodeLengthOrder[i]] = reader.read(3);
  LengthCode lengthCode;
  if (!buildCode(codeLengths, 19, CodeKind::codeLengths, lengthCode)) return false;
  uint8_t lengths[286 + 30];
  const unsigned total = litLens + distances;
  for (unsigned i = 0; i < total;) {
    reader.refill();
    const int symbol = decodeSymbol(reader, lengthCode);
    if (symbol < 0) return false;
    if (symbol < 16) {
      lengths[i++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint8_t value = 0;
    unsigned repeat = 0;
    if (symbol == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + reader.take(2);
    } else if (symbol == 17) {
      repeat = 3 + reader.take(3);
    } else {
      repeat = 11 + reader.take(7);
    }
    if (i + repeat > total) return false;
    std::fill(lengths + i, lengths + i + repeat, value);
    i += repeat;
  }
  if (lengths[kEndOfBlock] == 0) return false;
  return buildCode(lengths, litLens, CodeKind::litLen, litLen) &&
         buildCode(lengths + litLens, distances, CodeKind::distance, distance);
}

// Copies [out, end) from |from| on, |Bytes| at a time, writing up to
// |Bytes| past |end|; |from| is at least |Bytes| before |out|.
template <size_t Bytes, typename T>
inline void copySteps(T* out, const T* from, T* end) {
  do {
    std::memcpy(out, from, Bytes);
    out += Bytes / sizeof(T);
    from += Bytes / sizeof(T);
  } while (out < end);
}

// Copies |length| symbols from |distance| back to |out|; the text has
// kCopySlackBytes of room past them.
template <typename T>
inline void copyMatch(T* out, size_t distance, size_t length) {
  const T* from = out - distance;
  T* const end = out + length;
  // Copies of as many bytes as the distance allows, up to kCopySlackBytes,
  // each from bytes written before it.
  if (distance * sizeof(T) >= kCopySlackBytes) {
    copySteps<kCopySlackBytes>(out, from, end);
    return;
  }
  if (distance * sizeof(T) >= kCopySlackBytes / 2) {
    copySteps<kCopySlackBytes / 2>(out, from, end);
    return;
  }
  // A run repeating every |distance| symbols, as text's runs of "0\t" are:
  // its first kStep symbols one at a time, then the rest from as many
  // whole periods back as make at least kStep.
  constexpr size_t kStep = kCopySlackBytes / 2 / sizeof(T);
  const size_t first = std::min(length, kStep);
  for (size_t i = 0; i < first; ++i) out[i] = from[i];
  if (length == first) return;
  const size_t periods = (kStep + distance - 1) / distance * distance;
  out += first;
  copySteps<kCopySlackBytes / 2>(out, out - periods, end);
}

enum class BlockEnd { whole, damaged, needBytes };

// Text with the window unknown, in wide symbols: only its last
// kWindowBytes are kept, at the end of a buffer that moves them back to
// its start when it fills.
struct WideText {
  static constexpr size_t kBufferSymbols = 4 * kWindowBytes;
  Decoded& out;
  uint16_t* data;
  size_t end;
  size_t floor = 0;
  uint64_t before = 0;  // symbols moved out of the buffer

  explicit WideText(Decoded& decoded) : out(decoded) {
    const size_t size = kWindowBytes + kBufferSymbols + kMostMatch + kCopySlackBytes;
    if (out.wide.size() < size) out.wide.resize(size);
    data = out.wide.data();
    for (size_t i = 0; i < kWindowBytes; ++i) data[i] = static_cast<uint16_t>(kWindowSymbol + i);
    end = kWindowBytes;
  }
  size_t limit() const { return kWindowBytes + kBufferSymbols; }
  void makeRoom() {
    std::memmove(data, data + end - kWindowBytes, kWindowBytes * sizeof(uint16_t));
    before += end - kWindowBytes;
    end = kWindowBytes;
  }
  uint64_t produced() const { return before + end - kWindowBytes; }
  void finish() {
    out.wideEnd = end;
    out.textSize = produced();
  }
};

// Text with the window known, in bytes, in segments.
struct ByteText {
  Decoded& out;
  const Run& run;
  char* data = nullptr;
  size_t end = 0;
  size_t floor = 0;
  uint64_t before = 0;  // in the segments before

  ByteText(Decoded& decoded, const Run& settings) : out(decoded), run(settings) {
    out.segmentCount = 0;
    open();
    if (run.windowSize > 0) {
      std::memcpy(data + run.headroom - run.windowSize, run.window, run.windowSize);
    }
    floor = run.headroom - run.windowSize;
  }
  size_t limit() const { return run.headroom + run.segmentBytes; }
  // Starts the next segment.
  void open() {
    if (out.segments.size() == out.segmentCount) out.segments.emplace_back();
    if (out.ends.size() == out.segmentCount) out.ends.push_back(0);
    std::vector<char>& segment = out.segments[out.segmentCount++];
    const size_t size =
        run.headroom + run.segmentBytes + kMostMatch + kCopySlackBytes + run.tailroom;
    if (segment.size() < size) segment.resize(size);
    data = segment.data();
    end = run.headroom;
  }
  void makeRoom() {
    const char* last = data + end - kWindowBytes;
    out.ends[out.segmentCount - 1] = end;
    before += end - run.headroom;
    open();
    std::memcpy(data + run.headroom - kWindowBytes, last, kWindowBytes);
    const uint64_t history = before + run.windowSize;
    floor = run.headroom - static_cast<size_t>(std::min<uint64_t>(history, kWindowBytes));
  }
  uint64_t produced() const { return before + end - run.headroom; }
  void finish() {
    out.ends[out.segmentCount - 1] = end;
    out.textSize = produced();
  }
};

template <typename Text>
BlockEnd decodeCodedBlock(BitReader& reader, const Code& litLen, const Code& distance, Text& text) {
  using Symbol = std::remove_reference_t<decltype(*text.data)>;
  auto* data = text.data;
  size_t end = text.end;
  size_t floor = text.floor;
  const size_t limit = text.limit();
  BlockEnd result = BlockEnd::damaged;
  for (;;) {
    if (end > limit) {
      text.end = end;
      text.makeRoom();
      data = text.data;
      end = text.end;
      floor = text.floor;
    }
    reader.refill();
    if (reader.overran()) {
      result = BlockEnd::needBytes;
      break;
    }
    uint32_t entry = litLen.packed[reader.peek(kFastBits)];
    if (entry & kPackedLiteral) {
      // A refill holds bits for three codes of up to kFastBits; a match
      // after them waits for the next.
      for (int more = 2;; --more) {
        reader.drop(entry & 15);
        data[end++] = static_cast<Symbol>(entry >> 16);
        if (more == 0) break;
        entry = litLen.packed[reader.peek(kFastBits)];
        if (!(entry & kPackedLiteral)) break;
      }
      continue;
    }
    size_t length = 0;
    if (entry & kPackedBase) {
      reader.drop(entry & 15);
      length = (entry >> 16) + reader.take((entry >> 4) & 15);
    } else if (entry & kPackedEnd) {
      reader.drop(entry & 15);
      result = BlockEnd::whole;
      break;
    } else if (entry != 0) {
      break;
    } else {
      const int symbol = decodeSymbol(reader, litLen);
      if (symbol < 0) break;
      if (symbol < static_cast<int>(kEndOfBlock)) {
        data[end++] = static_cast<Symbol>(symbol);
        continue;
      }
      if (symbol == static_cast<int>(kEndOfBlock)) {
        result = BlockEnd::whole;
        break;
      }
      const unsigned lengthCode = static_cast<unsigned>(symbol) - 257;
      if (lengthCode >= 29) break;
      length = kLengthBase[lengthCode] + reader.take(kLengthExtra[lengthCode]);
    }
    const uint32_t far = distance.packed[reader.peek(kFastBits)];
    size_t back = 0;
    if (far & kPackedBase) {
      reader.drop(far & 15);
      back = (far >> 16) + reader.take((far >> 4) & 15);
    } else if (far != 0) {
      break;
    } else {
      const int distanceCode = decodeSymbol(reader, distance);
      if (distanceCode < 0 || distanceCode >= 30) break;
      back = kDistanceBase[distanceCode] + reader.take(kDistanceExtra[distanceCode]);
    }
    if (back > end - floor) break;
    copyMatch(data + end, back, length);
    end += length;
  }
  text.end = end;
  if (result != BlockEnd::needBytes && reader.overran()) result = BlockEnd::needBytes;
  return result;
}

template <typename Text>
BlockEnd decodeStoredBlock(BitReader& reader, Text& text) {
  reader.read(static_cast<unsigned>((8 - reader.position() % 8) % 8));
  const uint32_t size = reader.read(16);
  const uint32_t check = reader.read(16);
  if (reader.overran()) return BlockEnd::needBytes;
  if (size != (~check & 0xffff)) return BlockEnd::damaged;
  // In runs no longer than a match, so that the text's room is a match's.
  for (size_t left = size; left > 0;) {
    if (text.end > text.limit()) text.makeRoom();
    const size_t n = std::min(left, kMostMatch);
    if (!reader.takeBytes(text.data + text.end, n)) return BlockEnd::needBytes;
    text.end += n;
    left -= n;
  }
  return BlockEnd::whole;
}

// One block, after its first bit, into |text|.
template <typename Text>
BlockEnd decodeBlock(BitReader& reader, Text& text) {
  const uint32_t type = reader.read(2);
  if (type == 0) return decodeStoredBlock(reader, text);
  if (type == 1) return decodeCodedBlock(reader, fixedLitLen(), fixedDistance(), text);
  if (type == 3) return reader.overran() ? BlockEnd::needBytes : BlockEnd::damaged;
  Code litLen;
  Code distance;
  if (!readDynamicCodes(reader, litLen, distance)) {
    return reader.overran() ? BlockEnd::needBytes : BlockEnd::damaged;
  }
  packCode(litLen, CodeKind::litLen);
  packCode(distance, CodeKind::distance);
  return decodeCodedBlock(reader, litLen, distance, text);
}

template <typename Text>
Stop decodeInto(BitReader& reader, const Run& run, Text& text, Decoded& out) {
  out.endBit = run.startBit;
  Stop stop = Stop::reached;
  for (;;) {
    const bool last = reader.read(1) == 1;
    const BlockEnd block = decodeBlock(reader, text);
    if (block != BlockEnd::whole) {
      stop = block == BlockEnd::damaged ? Stop::damaged : Stop::needBytes;
      break;
    }
    out.endBit = reader.position();
    if (last) {
      stop = Stop::streamEnd;
      break;
    }
    if (out.endBit >= run.stopBit) break;
    if (text.produced() >= run.mostText) {
      stop = Stop::full;
      break;
    }
  }
  text.finish();
  return stop;
}

}  // namespace

Stop decodeBlocks(Bits in, const Run& run, Decoded& out) {
  BitReader reader(in, run.startBit);
  if (run.windowKnown) {
    ByteText text(out, run);
    return decodeInto(reader, run, text, out);
  }
  WideText text(out);
  return decodeInto(reader, run, text, out);
}

// The bits are tried a byte at a time: the eight starts in a byte are
// told from two looks at a table, and only those that pass are tried
// further.
uint64_t findDynamicBlock(Bits in, uint64_t fromBit, uint64_t toBit) {
  const uint64_t bits = static_cast<uint64_t>(in.size) * 8;
  toBit = std::min(toBit, bits);
  const std::array<uint8_t, 65536>& starts = dynamicHeaderStarts();
  Code litLen;
  Code distance;
  for (uint64_t byte = fromBit / 8; byte * 8 < toBit; ++byte) {
    const uint64_t word = bitsAt(in, byte * 8);
    unsigned candidates = starts[word & 0xffff] | starts[(word >> 4) & 0xffff] << 4;
    // Only the starts in [fromBit, toBit).
    if (byte * 8 < fromBit) candidates &= 0xffu << (fromBit - byte * 8);
    if (byte * 8 + 8 > toBit) candidates &= 0xffu >> (byte * 8 + 8 - toBit);
    while (candidates != 0) {
      const uint64_t bit = byte * 8 + static_cast<unsigned>(__builtin_ctz(candidates));
      candidates &= candidates - 1;
      const unsigned lengthCodes = static_cast<unsigned>((bitsAt(in, bit) >> 13) & 15) + 4;
      if (!completeCodeLengthCode(bitsAt(in, bit + 17), lengthCodes)) continue;
      BitReader reader(in, bit + 3);
      if (readDynamicCodes(reader, litLen, distance) && !reader.overran()) return bit;
    }
  }
  return toBit;
}

}  // namespace deflate_blocks
