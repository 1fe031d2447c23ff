// The decoders of the other compressed formats clustsplit reads, each behind
// the inflater interface: one xz stream, zstd frame or bzip2 stream is one
// member, so that files of several (cat a.xz b.xz, zstd's frames, pbzip2's
// streams) read as one. Each is built only where its library was found.
#include <algorithm>

#include "input/inflater.h"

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

// bzip2 counts in 32 bits; the others take one step's worth as well.
constexpr size_t kMaxStep = size_t{1} << 30;

#ifdef CLUSTSPLIT_HAVE_LZMA
// liblzma gives codes only; these are xz's own words for them.
const char* lzmaDamage(lzma_ret result) {
  switch (result) {
    case LZMA_FORMAT_ERROR:
      return "file format not recognized";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    case LZMA_DATA_ERROR:
      return "compressed data is corrupt";
    case LZMA_MEM_ERROR:
      return "memory allocation failed";
    default:
      return "internal error (bug)";
  }
}

class XzDecoder : public Inflater {
 public:
  ~XzDecoder() override { lzma_end(&stream_); }

  // A new decoder for each stream: its check and sizes are its own.
  void reset() override { started_ = lzma_stream_decoder(&stream_, UINT64_MAX, 0); }

  InflateStatus inflate(InflateBuffers& buffers) override {
    if (started_ != LZMA_OK) {
      damage_ = lzmaDamage(started_);
      return InflateStatus::damaged;
    }
    stream_.next_in = buffers.in;
    stream_.avail_in = std::min(buffers.inSize, kMaxStep);
    stream_.next_out = reinterpret_cast<uint8_t*>(buffers.out);
    stream_.avail_out = std::min(buffers.outSize, kMaxStep);
    const size_t inGiven = stream_.avail_in;
    const size_t outGiven = stream_.avail_out;
    const lzma_ret result = lzma_code(&stream_, LZMA_RUN);
    advance(buffers, inGiven - stream_.avail_in, outGiven - stream_.avail_out);
    if (result == LZMA_STREAM_END) return InflateStatus::memberEnd;
    if (result == LZMA_OK || result == LZMA_BUF_ERROR) return InflateStatus::more;
    damage_ = lzmaDamage(result);
    return InflateStatus::damaged;
  }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
  lzma_ret started_ = LZMA_OK;  // what starting the stream's decoder gave
};
#endif

#ifdef CLUSTSPLIT_HAVE_ZSTD
class ZstdDecoder : public Inflater {
 public:
  ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }

  void reset() override { ZSTD_DCtx_reset(context_, ZSTD_reset_session_only); }

  // 0 from the library: a frame (or a skippable one) is decoded and flushed.
  InflateStatus inflate(InflateBuffers& buffers) override {
    ZSTD_inBuffer in{buffers.in, std::min(buffers.inSize, kMaxStep), 0};
    ZSTD_outBuffer out{buffers.out, std::min(buffers.outSize, kMaxStep), 0};
    const size_t result = ZSTD_decompressStream(context_, &out, &in);
    advance(buffers, in.pos, out.pos);
    if (ZSTD_isError(result)) {
      damage_ = ZSTD_getErrorName(result);
      return InflateStatus::damaged;
    }
    return result == 0 ? InflateStatus::memberEnd : InflateStatus::more;
  }

 private:
  ZSTD_DCtx* context_ = ZSTD_createDCtx();
};
#endif

#ifdef CLUSTSPLIT_HAVE_BZIP2
// libbz2 gives codes only; these are bzip2's own words for them.
const char* bzip2Damage(int result) {
  switch (result) {
    case BZ_DATA_ERROR:
      return "data integrity (CRC) error in data";
    case BZ_DATA_ERROR_MAGIC:
      return "bad magic number (file not created by bzip2)";
    case BZ_MEM_ERROR:
      return "couldn't allocate enough memory";
    default:
      return "internal error (bug)";
  }
}

class Bzip2Decoder : public Inflater {
 public:
  Bzip2Decoder() { BZ2_bzDecompressInit(&stream_, 0, 0); }
  ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&stream_); }

  void reset() override {
    BZ2_bzDecompressEnd(&stream_);
    stream_ = bz_stream{};
    BZ2_bzDecompressInit(&stream_, 0, 0);
  }

  InflateStatus inflate(InflateBuffers& buffers) override {
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(buffers.in));
    stream_.avail_in = static_cast<unsigned>(std::min(buffers.inSize, kMaxStep));
    stream_.next_out = buffers.out;
    stream_.avail_out = static_cast<unsigned>(std::min(buffers.outSize, kMaxStep));
    const unsigned inGiven = stream_.avail_in;
    const unsigned outGiven = stream_.avail_out;
    const int result = BZ2_bzDecompress(&stream_);
    advance(buffers, inGiven - stream_.avail_in, outGiven - stream_.avail_out);
    if (result == BZ_STREAM_END) return InflateStatus::memberEnd;
    if (result == BZ_OK) return InflateStatus::more;
    damage_ = bzip2Damage(result);
    return InflateStatus::damaged;
  }

 private:
  bz_stream stream_{};
};
#endif

}  // namespace

bool decodes(InputFormat format) {
  switch (format) {
    case InputFormat::gzip:
      return true;
    case InputFormat::xz:
#ifdef CLUSTSPLIT_HAVE_LZMA
      return true;
#else
      return false;
#endif
    case InputFormat::zstd:
#ifdef CLUSTSPLIT_HAVE_ZSTD
      return true;
#else
      return false;
#endif
    case InputFormat::bzip2:
#ifdef CLUSTSPLIT_HAVE_BZIP2
      return true;
#else
      return false;
#endif
    default:
      return false;
  }
}

std::unique_ptr<Inflater> makeDecoder(InputFormat format) {
  std::unique_ptr<Inflater> decoder;
  switch (format) {
#ifdef CLUSTSPLIT_HAVE_LZMA
    case InputFormat::xz:
      decoder = std::make_unique<XzDecoder>();
      break;
#endif
#ifdef CLUSTSPLIT_HAVE_ZSTD
    case InputFormat::zstd:
      decoder = std::make_unique<ZstdDecoder>();
      break;
#endif
#ifdef CLUSTSPLIT_HAVE_BZIP2
    case InputFormat::bzip2:
      decoder = std::make_unique<Bzip2Decoder>();
      break;
#endif
    default:
      return makeInflater(InflateBackEnd::zlib);
  }
  decoder->reset();
  return decoder;
}
