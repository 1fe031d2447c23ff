// See gzip_sink.h.
#include "output/gzip_sink.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#ifdef CLUSTSPLIT_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

namespace {

// A member's header: gzip's, with the extra field "BC" that holds the
// member's size less one; and the trailer's CRC and text size.
constexpr size_t kHeaderBytes = 18;
constexpr size_t kTrailerBytes = 8;
constexpr size_t kMostMemberBytes = 1 << 16;
constexpr size_t kMostDeflated = kMostMemberBytes - kHeaderBytes - kTrailerBytes;

void putLittle16(unsigned char* to, uint32_t value) {
  to[0] = static_cast<unsigned char>(value);
  to[1] = static_cast<unsigned char>(value >> 8);
}

void putLittle32(unsigned char* to, uint32_t value) {
  for (int k = 0; k < 4; ++k) to[k] = static_cast<unsigned char>(value >> (8 * k));
}

void putHeader(unsigned char* to, size_t memberBytes) {
  static const unsigned char kFixed[16] = {0x1f, 0x8b, 8, 4, 0,   0,   0, 0,
                                           0,    0xff, 6, 0, 'B', 'C', 2, 0};
  std::memcpy(to, kFixed, sizeof kFixed);
  putLittle16(to + 16, static_cast<uint32_t>(memberBytes - 1));
}

// A deflate stream of one stored block: for text that deflating would grow
// past what a member holds.
size_t storeBlock(const char* data, size_t size, unsigned char* to) {
  to[0] = 1;  // the last block, stored
  putLittle16(to + 1, static_cast<uint32_t>(size));
  putLittle16(to + 3, static_cast<uint32_t>(~size & 0xffff));
  std::memcpy(to + 5, data, size);
  return size + 5;
}

// What deflating needs, a few hundred KiB: one of each thread's, shared by
// every output the thread writes, since a batch may hold a thousand.
struct Deflater {
  z_stream zlib{};
  bool zlibReady = false;
  std::vector<unsigned char> member = std::vector<unsigned char>(kMostMemberBytes);

  ~Deflater() {
    if (zlibReady) deflateEnd(&zlib);
  }

  // Deflates the text into |to|, which holds |room| bytes; returns the
  // bytes written, or 0 when they do not fit.
  size_t deflate(DeflateBackend backend, const char* data, size_t size, unsigned char* to,
                 size_t room);
};

size_t Deflater::deflate(DeflateBackend backend, const char* data, size_t size, unsigned char* to,
                         size_t room) {
#ifdef CLUSTSPLIT_HAVE_ISAL
  if (backend == DeflateBackend::isal) {
    // Level 0: ISA-L's level 1 (2.30) now and then codes the same text in
    // other bytes on another thread, which would make the files differ
    // from one run to the next; level 0 does not, as fast, for a quarter
    // more bytes.
    isal_zstream stream;
    isal_deflate_init(&stream);
    stream.level = 0;
    stream.end_of_stream = 1;
    stream.flush = NO_FLUSH;
    stream.gzip_flag = IGZIP_DEFLATE;
    stream.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
    stream.avail_in = static_cast<uint32_t>(size);
    stream.next_out = to;
    stream.avail_out = static_cast<uint32_t>(room);
    if (isal_deflate(&stream) != COMP_OK || stream.avail_in != 0 ||
        stream.internal_state.state != ZSTATE_END) {
      return 0;
    }
    return room - stream.avail_out;
  }
#else
  (void)backend;
#endif
  if (!zlibReady) {
    zlibReady = deflateInit2(&zlib, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    if (!zlibReady) return 0;
  } else {
    deflateReset(&zlib);
  }
  zlib.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  zlib.avail_in = static_cast<uInt>(size);
  zlib.next_out = to;
  zlib.avail_out = static_cast<uInt>(room);
  if (::deflate(&zlib, Z_FINISH) != Z_STREAM_END) return 0;
  return room - zlib.avail_out;
}

Deflater& threadDeflater() {
  thread_local Deflater deflater;
  return deflater;
}

}  // namespace

struct GzipMembers::State {
  DeflateBackend backend;
};

GzipMembers::GzipMembers(DeflateBackend backend) : state_(std::make_unique<State>()) {
  state_->backend = haveIsalDeflate() ? backend : DeflateBackend::zlib;
}

GzipMembers::~GzipMembers() = default;

void GzipMembers::addMember(const char* data, size_t size, std::string* out) {
  Deflater& deflater = threadDeflater();
  unsigned char* member = deflater.member.data();
  unsigned char* body = member + kHeaderBytes;
  size_t deflated = deflater.deflate(state_->backend, data, size, body, kMostDeflated);
  if (deflated == 0) deflated = storeBlock(data, size, body);
  const size_t memberBytes = kHeaderBytes + deflated + kTrailerBytes;
  putHeader(member, memberBytes);
  putLittle32(body + deflated, gzipCrc(0, data, size));
  putLittle32(body + deflated + 4, static_cast<uint32_t>(size));
  out->append(reinterpret_cast<const char*>(member), memberBytes);
}

const std::string& GzipMembers::endMember() {
  static const std::string kEnd = [] {
    unsigned char member[kHeaderBytes + 2 + kTrailerBytes] = {};
    putHeader(member, sizeof member);
    member[kHeaderBytes] = 3;  // a last fixed-code block with nothing in it
    return std::string(reinterpret_cast<const char*>(member), sizeof member);
  }();
  return kEnd;
}

uint32_t gzipCrc(uint32_t crc, const char* data, size_t size) {
#ifdef CLUSTSPLIT_HAVE_ISAL
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data), size);
#else
  while (size > 0) {
    const uInt piece = static_cast<uInt>(size < (1u << 30) ? size : (1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(data), piece));
    data += piece;
    size -= piece;
  }
  return crc;
#endif
}

DeflateBackend defaultDeflateBackend() {
  return haveIsalDeflate() ? DeflateBackend::isal : DeflateBackend::zlib;
}

bool haveIsalDeflate() {
#ifdef CLUSTSPLIT_HAVE_ISAL
  return true;
#else
  return false;
#endif
}

namespace {

// The text is gathered into members' worth, each compressed as it fills.
class GzipSink : public OutputSink {
 public:
  GzipSink(std::unique_ptr<OutputSink> to, DeflateBackend backend)
      : to_(std::move(to)), members_(backend) {}

  void write(const char* data, size_t size) override {
    while (size > 0) {
      const size_t piece = std::min(size, kGzipMemberText - text_.size());
      text_.append(data, piece);
      data += piece;
      size -= piece;
      if (text_.size() == kGzipMemberText) compressText();
    }
  }

  bool close(std::string* reason) override {
    if (!text_.empty()) compressText();
    to_->write(GzipMembers::endMember().data(), GzipMembers::endMember().size());
    return to_->close(reason);
  }

 private:
  void compressText() {
    compressed_.clear();
    members_.addMember(text_.data(), text_.size(), &compressed_);
    text_.clear();
    to_->write(compressed_.data(), compressed_.size());
  }

  std::unique_ptr<OutputSink> to_;
  GzipMembers members_;
  std::string text_;
  std::string compressed_;
};

}  // namespace

std::unique_ptr<OutputSink> gzipSink(std::unique_ptr<OutputSink> to, DeflateBackend backend) {
  return std::make_unique<GzipSink>(std::move(to), backend);
}
