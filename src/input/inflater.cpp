// See inflater.h. The zlib back end, with gzip framing only (window bits
// 16 + 15), and the choice between back ends.
#include "input/inflater.h"

#include <zlib.h>

#include <algorithm>

#ifdef CLUSTSPLIT_HAVE_ISAL
// Routes inflating and CRC work to zlib or to the ISA-L functions declared here. Calls that take a
// back end choose by that argument, while gzipCrc32 and inflateZlibStream are settled when the
// build is configured. Without ISA-L, there is no block inflater and no one-call member inflating,
// so callers need another path for both.
std::unique_ptr<Inflater> makeIsalInflater();
bool isalInflateZlibStream(const unsigned char* in, size_t inSize, unsigned char* out,
                           size_t outSize);
bool isalInflateWholeMember(const unsigned char* in, size_t inSize, char* out, size_t outSize);
uint32_t isalCrc32(uint32_t crc, const char* bytes, size_t size);
std::unique_ptr<BlockInflater> makeIsalBlockInflater();
#endif

namespace {

// zlib counts in 32 bits.
constexpr size_t kMaxStep = size_t{1} << 30;

// The one stream carries its place in a member from call to call, so reset() must come before the
// next member's first bytes.
class ZlibInflater : public Inflater {
 public:
  ZlibInflater() { inflateInit2(&stream_, 16 + MAX_WBITS); }
  ~ZlibInflater() override { inflateEnd(&stream_); }

  void reset() override { inflateReset(&stream_); }

  InflateStatus inflate(InflateBuffers& buffers) override {
    stream_.next_in = const_cast<Bytef*>(buffers.in);
    // A larger buffer is offered in part, so a call may stop with input left and the caller has to
    // loop: 3 GiB of input takes at least three calls.
    stream_.avail_in = static_cast<uInt>(std::min(buffers.inSize, kMaxStep));
    stream_.next_out = reinterpret_cast<Bytef*>(buffers.out);
    stream_.avail_out = static_cast<uInt>(std::min(buffers.outSize, kMaxStep));
    const uInt inGiven = stream_.avail_in;
    const uInt outGiven = stream_.avail_out;
    int result = ::inflate(&stream_, Z_NO_FLUSH);
    // Given 100 bytes with 30 left over, the input moves on by 70. This happens before the result
    // is examined, so output made ahead of damage is still counted.
    buffers.in += inGiven - stream_.avail_in;
    buffers.inSize -= inGiven - stream_.avail_in;
    buffers.out += outGiven - stream_.avail_out;
    buffers.outSize -= outGiven - stream_.avail_out;
    if (result == Z_STREAM_END) return InflateStatus::memberEnd;
    // Z_BUF_ERROR only means that no progress was possible, with the input empty or the output
    // full. Callers recognise a stuck call by its unchanged sizes, as inflateMember does.
    if (result == Z_OK || result == Z_BUF_ERROR) return InflateStatus::more;
    damage_ = stream_.msg != nullptr ? stream_.msg : "inflate failed";
    return InflateStatus::damaged;
  }

 private:
  z_stream stream_{};
};

}  // namespace

std::vector<InflateBackEnd> inflateBackEnds() {
#ifdef CLUSTSPLIT_HAVE_ISAL
  return {InflateBackEnd::isal, InflateBackEnd::zlib};
#else
  return {InflateBackEnd::zlib};
#endif
}

std::unique_ptr<BlockInflater> makeBlockInflater(InflateBackEnd backEnd) {
#ifdef CLUSTSPLIT_HAVE_ISAL
  if (backEnd == InflateBackEnd::isal) return makeIsalBlockInflater();
#endif
  (void)backEnd;
  return nullptr;
}

uint32_t gzipCrc32(uint32_t crc, const char* bytes, size_t size) {
#ifdef CLUSTSPLIT_HAVE_ISAL
  return isalCrc32(crc, bytes, size);
#else
  while (size > 0) {
    const size_t n = std::min(size, kMaxStep);
    // Each step's result seeds the next, so the pieces give the CRC of the whole; zero bytes
    // return the seed unchanged.
    crc = static_cast<uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(n)));
    bytes += n;
    size -= n;
  }
  return crc;
#endif
}

bool inflateZlibStream(const unsigned char* in, size_t inSize, unsigned char* out, size_t outSize) {
#ifdef CLUSTSPLIT_HAVE_ISAL
  return isalInflateZlibStream(in, inSize, out, outSize);
#else
  // The single Z_FINISH call below must see the whole stream, so sizes beyond the limit are
  // refused, not cut.
  if (inSize > kMaxStep || outSize > kMaxStep) return false;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = const_cast<Bytef*>(in);
  stream.avail_in = static_cast<uInt>(inSize);
  stream.next_out = out;
  stream.avail_out = static_cast<uInt>(outSize);
  const int result = ::inflate(&stream, Z_FINISH);
  // The text must fill the output exactly: 90 bytes for a 100-byte buffer leave avail_out at 10
  // and fail, and 110 never reach the stream's end.
  const bool whole = result == Z_STREAM_END && stream.avail_out == 0;
  inflateEnd(&stream);
  return whole;
#endif
}

// False does not prove damage: inflateMember then tries the same member in its step-by-step loop.
bool inflateWholeMember(InflateBackEnd backEnd, const unsigned char* in, size_t inSize, char* out,
                        size_t outSize) {
#ifdef CLUSTSPLIT_HAVE_ISAL
  if (backEnd == InflateBackEnd::isal) return isalInflateWholeMember(in, inSize, out, outSize);
#endif
  (void)backEnd, (void)in, (void)inSize, (void)out, (void)outSize;
  return false;
}

std::unique_ptr<Inflater> makeInflater(InflateBackEnd backEnd) {
#ifdef CLUSTSPLIT_HAVE_ISAL
  if (backEnd == InflateBackEnd::isal) return makeIsalInflater();
#endif
  (void)backEnd;
  return std::make_unique<ZlibInflater>();
}
