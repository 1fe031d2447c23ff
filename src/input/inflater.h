// Inflating gzip members, behind one interface with two back ends: ISA-L's
// igzip, several times faster, where the build found it, and zlib everywhere.
// zlib is the reference: what it delivers of a damaged or truncated member,
// and its words for the damage ("incorrect data check", "incorrect header
// check", ...), are what is reported. A faster back end only finds that a
// member is not whole; ByteSource has zlib inflate that member again.
// The same interface decodes xz, zstd and bzip2 where the build has their
// libraries, each with one decoder and the library's words for damage.
#ifndef CLUSTSPLIT_INPUT_INFLATER_H_
#define CLUSTSPLIT_INPUT_INFLATER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "input/input_format.h"

enum class InflateBackEnd { zlib, isal };

// What one call works on; inflate() advances both sides past what it used.
struct InflateBuffers {
  const unsigned char* in = nullptr;
  size_t inSize = 0;
  char* out = nullptr;
  size_t outSize = 0;
};

enum class InflateStatus {
  more,       // went as far as the buffers allow; the member goes on
  memberEnd,  // the member and its trailer are complete
  damaged,    // for zlib, damage() says what is wrong
};

class Inflater {
 public:
  virtual ~Inflater() = default;
  // Forgets the member so far: the next input starts a new member's header.
  virtual void reset() = 0;
  virtual InflateStatus inflate(InflateBuffers& buffers) = 0;
  // The reason for the last damaged status; empty for ISA-L.
  const std::string& damage() const { return damage_; }

 protected:
  // Moves |buffers| past the |used| input and the |made| output.
  static void advance(InflateBuffers& buffers, size_t used, size_t made) {
    buffers.in += used;
    buffers.inSize -= used;
    buffers.out += made;
    buffers.outSize -= made;
  }

  std::string damage_;
};

// The back ends this build has, the fastest first.
std::vector<InflateBackEnd> inflateBackEnds();

// An inflater of |backEnd|, which must be one of inflateBackEnds().
std::unique_ptr<Inflater> makeInflater(InflateBackEnd backEnd);

// Inflates the whole zlib stream |in| (as HDF5's deflate filter stores a
// chunk) into exactly |outSize| bytes at |out|, by the fastest back end.
// False when the stream is damaged or holds another size.
bool inflateZlibStream(const unsigned char* in, size_t inSize, unsigned char* out, size_t outSize);

// Inflates |in|, one gzip member whose header has an extra field and no
// other optional field, into exactly |outSize| bytes at |out|, in one call
// by a back end that can (ISA-L's); false when the member is not whole and
// of that size, or the back end cannot, and the member is then to be
// inflated by an Inflater of the back end. What the one call takes, the
// Inflater takes too.
bool inflateWholeMember(InflateBackEnd backEnd, const unsigned char* in, size_t inSize, char* out,
                        size_t outSize);

// Deflate blocks inflated from a block boundary inside a stream, the text
// before it given, by a back end that can (ISA-L's): a chunk of a gzip
// member whose start and end gzip_chunks.h found.
class BlockInflater {
 public:
  virtual ~BlockInflater() = default;
  // Starts at bit |startBit| of |in|, whose |inSize| bytes end with those
  // of the last block to inflate (its last byte may hold the next block's
  // first bits), after the |windowSize| bytes of text at |window|, at most
  // 32 KiB.
  virtual void start(const unsigned char* in, size_t inSize, uint64_t startBit, const char* window,
                     size_t windowSize) = 0;
  // Inflates into |out|, up to |size| bytes: how many, fewer only at the
  // end of the blocks; -1 when they are damaged.
  virtual int64_t inflate(char* out, size_t size) = 0;
};

// The block inflater of |backEnd|; null for one that has none (zlib's,
// which inflates no faster than deflate_blocks.h).
std::unique_ptr<BlockInflater> makeBlockInflater(InflateBackEnd backEnd);

// The CRC-32 a gzip trailer holds, of |size| more bytes after those |crc|
// is of (0 for none), by the fastest back end.
uint32_t gzipCrc32(uint32_t crc, const char* bytes, size_t size);

// The flags of a gzip member's header (RFC 1952): the fields it has, and
// the bits that must be clear.
constexpr unsigned kGzipHeaderCrcFlag = 0x02;
constexpr unsigned kGzipExtraFlag = 0x04;
constexpr unsigned kGzipNameFlag = 0x08;
constexpr unsigned kGzipCommentFlag = 0x10;
constexpr unsigned kGzipReservedFlags = 0xe0;

// A 32-bit field of gzip's, little-endian: the trailer's CRC and size, or
// bgzip's member size.
inline uint32_t littleEndian32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Whether this build decodes |format|: gzip always; xz, zstd and bzip2 where
// their libraries were found.
bool decodes(InputFormat format);

// The decoder of |format|, one decodes() accepts; for gzip, zlib.
std::unique_ptr<Inflater> makeDecoder(InputFormat format);

#endif  // CLUSTSPLIT_INPUT_INFLATER_H_
