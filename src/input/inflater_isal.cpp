// See inflater.h. The ISA-L back end: igzip's streaming inflate, which
// parses the gzip header and checks the trailer itself. Its findings are
// put in zlib's words, so that a damaged file reads the same either way.
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>

#include "input/inflater.h"

std::unique_ptr<Inflater> makeIsalInflater();

namespace {

// ISA-L counts in 32 bits.
constexpr size_t kMaxStep = size_t{1} << 30;

const char* damageText(int result) {
  switch (result) {
    case ISAL_INVALID_WRAPPER:
      return "incorrect header check";
    case ISAL_UNSUPPORTED_METHOD:
      return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM:
      return "incorrect data check";
    case ISAL_INVALID_LOOKBACK:
      return "invalid distance too far back";
    case ISAL_INVALID_SYMBOL:
      return "invalid literal/length code";
    default:
      return "invalid block type";
  }
}

class IsalInflater : public Inflater {
 public:
  IsalInflater() { reset(); }

  void reset() override {
    isal_inflate_init(&state_);
    state_.crc_flag = ISAL_GZIP;
    magicSeen_ = 0;
  }

  InflateStatus inflate(InflateBuffers& buffers) override {
    // igzip waits for the whole header before it looks at it; zlib, and so
    // the reports, reject a wrong magic number at its first byte.
    static const unsigned char kMagic[2] = {0x1f, 0x8b};
    for (size_t k = 0; magicSeen_ + k < 2 && k < buffers.inSize; ++k) {
      if (buffers.in[k] != kMagic[magicSeen_ + k]) {
        damage_ = "incorrect header check";
        return InflateStatus::damaged;
      }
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
    magicSeen_ = std::min<size_t>(2, magicSeen_ + (inGiven - state_.avail_in));
    if (result < 0) {
      damage_ = damageText(result);
      return InflateStatus::damaged;
    }
    if (state_.block_state == ISAL_BLOCK_FINISH) return InflateStatus::memberEnd;
    return InflateStatus::more;
  }

 private:
  inflate_state state_{};
  size_t magicSeen_ = 0;  // bytes of the member's magic number taken, all right
};

}  // namespace

std::unique_ptr<Inflater> makeIsalInflater() {
  return std::make_unique<IsalInflater>();
}
