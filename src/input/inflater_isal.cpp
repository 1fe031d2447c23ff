// See inflater.h. The ISA-L back end: the member's header is read here, in
// whatever pieces it comes, and igzip inflates the deflate data after it and
// checks the trailer. igzip's own header reading is not used: it loses its
// place when a header with a name, an extra field or a comment is cut
// between two inputs.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "input/inflater.h"

std::unique_ptr<Inflater> makeIsalInflater();
bool isalInflateZlibStream(const unsigned char* in, size_t inSize, unsigned char* out,
                           size_t outSize);
bool isalInflateWholeMember(const unsigned char* in, size_t inSize, char* out, size_t outSize);
uint32_t isalCrc32(uint32_t crc, const char* bytes, size_t size);
std::unique_ptr<BlockInflater> makeIsalBlockInflater();

namespace {

// ISA-L counts in 32 bits.
constexpr size_t kMaxStep = size_t{1} << 30;

// The gzip member header of RFC 1952: ten fixed bytes (magic, method,
// flags, time, extra flags, system), then what the flags announce: an extra
// field with its length, a NUL-ended name, a NUL-ended comment, and a CRC of
// the header. It is taken only as zlib takes it: deflate, no reserved flag,
// a header CRC that matches.
class GzipHeader {
 public:
  enum class Result { more, complete, refused };

  void reset() { *this = GzipHeader(); }

  // Takes header bytes from |buffers| until the header is complete or the
  // input runs out; a header that is refused stops there.
  Result read(InflateBuffers& buffers) {
    while (part_ != Part::complete) {
      if (buffers.inSize == 0) return Result::more;
      if (!take(buffers)) return Result::refused;
    }
    return Result::complete;
  }

 private:
  enum class Part { fixed, extraLength, extra, name, comment, headerCrc, complete };

  // |part|, or the first after it that the flags announce.
  Part presentFrom(Part part) const {
    if (part == Part::extraLength && (flags_ & kGzipExtraFlag) == 0) part = Part::name;
    if (part == Part::name && (flags_ & kGzipNameFlag) == 0) part = Part::comment;
    if (part == Part::comment && (flags_ & kGzipCommentFlag) == 0) part = Part::headerCrc;
    if (part == Part::headerCrc && (flags_ & kGzipHeaderCrcFlag) == 0) part = Part::complete;
    return part;
  }

  // Takes the bytes of the current part that |buffers| holds; false when
  // the header is refused.
  bool take(InflateBuffers& buffers) {
    switch (part_) {
      case Part::fixed:
      case Part::extraLength:
      case Part::headerCrc:
        return takeField(buffers);
      case Part::extra:
        takeExtra(buffers);
        return true;
      case Part::name:
      case Part::comment:
        takeText(buffers);
        return true;
      case Part::complete:
        break;
    }
    return true;
  }

  // The fixed-size parts, gathered whole before they are looked at.
  bool takeField(InflateBuffers& buffers) {
    const size_t size = part_ == Part::fixed ? 10 : 2;
    const size_t n = std::min(size - fieldHave_, buffers.inSize);
    std::copy(buffers.in, buffers.in + n, field_ + fieldHave_);
    fieldHave_ += n;
    buffers.in += n;
    buffers.inSize -= n;
    if (fieldHave_ < size) return true;
    fieldHave_ = 0;
    if (part_ == Part::headerCrc) {
      part_ = Part::complete;
      return static_cast<uLong>(field_[0] | (field_[1] << 8)) == (crc_ & 0xffff);
    }
    crc_ = crc32(crc_, field_, static_cast<uInt>(size));
    if (part_ == Part::extraLength) {
      extraLeft_ = field_[0] | (field_[1] << 8);
      part_ = extraLeft_ > 0 ? Part::extra : presentFrom(Part::name);
      return true;
    }
    flags_ = field_[3];
    part_ = presentFrom(Part::extraLength);
    return field_[0] == 0x1f && field_[1] == 0x8b && field_[2] == Z_DEFLATED &&
           (flags_ & kGzipReservedFlags) == 0;
  }

  void takeExtra(InflateBuffers& buffers) {
    const size_t n = std::min(extraLeft_, buffers.inSize);
    consume(buffers, n);
    extraLeft_ -= n;
    if (extraLeft_ == 0) part_ = presentFrom(Part::name);
  }

  // A name or a comment, up to its NUL.
  void takeText(InflateBuffers& buffers) {
    const unsigned char* end = std::find(buffers.in, buffers.in + buffers.inSize, 0);
    const bool ended = end != buffers.in + buffers.inSize;
    consume(buffers, static_cast<size_t>(end - buffers.in) + (ended ? 1 : 0));
    if (ended) part_ = presentFrom(part_ == Part::name ? Part::comment : Part::headerCrc);
  }

  void consume(InflateBuffers& buffers, size_t n) {
    crc_ = crc32(crc_, buffers.in, static_cast<uInt>(n));
    buffers.in += n;
    buffers.inSize -= n;
  }

  Part part_ = Part::fixed;
  unsigned char field_[10] = {};
  size_t fieldHave_ = 0;
  unsigned flags_ = 0;
  size_t extraLeft_ = 0;
  uLong crc_ = 0;  // of the header so far
};

class IsalInflater : public Inflater {
 public:
  IsalInflater() { reset(); }

  void reset() override {
    header_.reset();
    headerRead_ = false;
  }

  InflateStatus inflate(InflateBuffers& buffers) override {
    if (!headerRead_) {
      GzipHeader::Result header = header_.read(buffers);
      if (header == GzipHeader::Result::refused) return InflateStatus::damaged;
      if (header == GzipHeader::Result::more) return InflateStatus::more;
      headerRead_ = true;
      isal_inflate_init(&state_);
      state_.crc_flag = ISAL_GZIP_NO_HDR_VER;
    }
    state_.next_in = const_cast<uint8_t*>(buffers.in);
    state_.avail_in = static_cast<uint32_t>(std::min(buffers.inSize, kMaxStep));
    state_.next_out = reinterpret_cast<uint8_t*>(buffers.out);
    state_.avail_out = static_cast<uint32_t>(std::min(buffers.outSize, kMaxStep));
    const uint32_t inGiven = state_.avail_in;
    const uint32_t outGiven = state_.avail_out;
    int result = isal_inflate(&state_);
    buffers.in += inGiven - state_.avail_in;
    buffers.inSize -= inGiven - state_.avail_in;
    buffers.out += outGiven - state_.avail_out;
    buffers.outSize -= outGiven - state_.avail_out;
    if (result < 0) return InflateStatus::damaged;
    if (state_.block_state == ISAL_BLOCK_FINISH) return InflateStatus::memberEnd;
    return InflateStatus::more;
  }

 private:
  GzipHeader header_;
  bool headerRead_ = false;
  inflate_state state_{};
};

// igzip started inside a raw deflate stream: the bits of the start's byte
// before the block are dropped by putting the rest of them in igzip's bit
// buffer, as its own reading of a byte would.
class IsalBlockInflater : public BlockInflater {
 public:
  void start(const unsigned char* in, size_t inSize, uint64_t startBit, const char* window,
             size_t windowSize) override {
    isal_inflate_init(&state_);
    state_.crc_flag = ISAL_DEFLATE;
    failed_ = inSize > kMaxStep ||
              isal_inflate_set_dict(&state_, reinterpret_cast<uint8_t*>(const_cast<char*>(window)),
                                    static_cast<uint32_t>(windowSize)) != COMP_OK;
    const size_t byte = static_cast<size_t>(startBit / 8);
    const unsigned skip = static_cast<unsigned>(startBit % 8);
    state_.next_in = const_cast<uint8_t*>(in + byte);
    state_.avail_in = static_cast<uint32_t>(inSize - byte);
    if (skip != 0 && state_.avail_in > 0) {
      state_.read_in = in[byte] >> skip;
      state_.read_in_length = static_cast<int32_t>(8 - skip);
      ++state_.next_in;
      --state_.avail_in;
    }
  }

  int64_t inflate(char* out, size_t size) override {
    if (failed_) return -1;
    state_.next_out = reinterpret_cast<uint8_t*>(out);
    state_.avail_out = static_cast<uint32_t>(std::min(size, kMaxStep));
    const uint32_t given = state_.avail_out;
    const int result = isal_inflate(&state_);
    if (result != ISAL_DECOMP_OK && result != ISAL_END_INPUT) {
      failed_ = true;
      return -1;
    }
    return given - state_.avail_out;
  }

 private:
  inflate_state state_{};
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<BlockInflater> makeIsalBlockInflater() {
  return std::make_unique<IsalBlockInflater>();
}

std::unique_ptr<Inflater> makeIsalInflater() {
  return std::make_unique<IsalInflater>();
}

// In one stateless call, which writes straight into |out|: a stateful one
// copies its window aside at the end of every call, as much again as a
// member of bgzip's inflates to. The trailer's check is ISA-L's to verify;
// its size is |outSize|, all of which must be filled.
bool isalInflateWholeMember(const unsigned char* in, size_t inSize, char* out, size_t outSize) {
  constexpr size_t kFixed = 12;  // the fixed header and the extra field's length
  if (inSize < kFixed || in[0] != 0x1f || in[1] != 0x8b || in[2] != Z_DEFLATED ||
      in[3] != kGzipExtraFlag) {
    return false;
  }
  const size_t header = kFixed + (in[10] | in[11] << 8);
  if (inSize < header + 8 || inSize > kMaxStep || outSize > kMaxStep) return false;
  inflate_state state;
  isal_inflate_init(&state);
  state.crc_flag = ISAL_GZIP_NO_HDR_VER;
  state.next_in = const_cast<uint8_t*>(in + header);
  state.avail_in = static_cast<uint32_t>(inSize - header);
  state.next_out = reinterpret_cast<uint8_t*>(out);
  state.avail_out = static_cast<uint32_t>(outSize);
  const int result = isal_inflate_stateless(&state);
  return result == ISAL_DECOMP_OK && state.avail_in == 0 && state.avail_out == 0;
}

bool isalInflateZlibStream(const unsigned char* in, size_t inSize, unsigned char* out,
                           size_t outSize) {
  if (inSize > kMaxStep || outSize > kMaxStep) return false;
  inflate_state state;
  isal_inflate_init(&state);
  state.crc_flag = ISAL_ZLIB;
  state.next_in = const_cast<uint8_t*>(in);
  state.avail_in = static_cast<uint32_t>(inSize);
  state.next_out = out;
  state.avail_out = static_cast<uint32_t>(outSize);
  const int result = isal_inflate_stateless(&state);
  return result == ISAL_DECOMP_OK && state.avail_out == 0;
}

uint32_t isalCrc32(uint32_t crc, const char* bytes, size_t size) {
  while (size > 0) {
    const size_t n = std::min(size, kMaxStep);
    crc = crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(bytes), n);
    bytes += n;
    size -= n;
  }
  return crc;
}
