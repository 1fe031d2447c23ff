// See byte_source.h. zlib inflates with gzip framing only (window bits
// 16 + 15), member after member; NUL padding after the last member is
// skipped, as gzip does.
#include "input/byte_source.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "input/read_progress.h"
#include "messages.h"

namespace {

constexpr size_t kHeadBytes = 64 * 1024;
constexpr size_t kCompressedBlock = 256 * 1024;

}  // namespace

struct ByteSource::Gzip {
  z_stream stream{};
  std::vector<char> compressed;
  bool inMember = true;  // inside a member: its end has not been seen
  bool fileEnded = false;
  Gzip() { inflateInit2(&stream, 16 + MAX_WBITS); }
  ~Gzip() { inflateEnd(&stream); }
};

ByteSource::ByteSource(platform::File file, ReadProgress* progress)
    : file_(file), progress_(progress) {}
ByteSource::ByteSource(std::unique_ptr<TextGenerator> generator, ReadProgress* progress)
    : progress_(progress), generator_(std::move(generator)) {}
ByteSource::~ByteSource() = default;
ByteSource::ByteSource(ByteSource&&) noexcept = default;
ByteSource& ByteSource::operator=(ByteSource&&) noexcept = default;

int64_t ByteSource::readFile(char* buffer, size_t size) {
  if (!file_.isOpen()) return 0;
  std::string reason;
  int64_t got = platform::readSome(file_, buffer, size, &reason);
  if (got < 0) {
    error_ = "read error: " + reason;
  } else if (progress_ != nullptr) {
    noteBytesRead(*progress_, static_cast<uint64_t>(got));
  }
  return got;
}

// Reads enough of the file to tell its format.
void ByteSource::start() {
  started_ = true;
  head_.resize(kHeadBytes);
  size_t have = 0;
  while (have < kFormatSignatureBytes) {
    int64_t got = readFile(head_.data() + have, head_.size() - have);
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  head_.resize(have);
  format_ = sniffInputFormat(std::string_view(head_.data(), head_.size()));
  if (!isReadable(format_) && error_.empty()) error_ = formatRefusal(format_);
  if (format_ != InputFormat::gzip) return;
  gzip_ = std::make_unique<Gzip>();
  gzip_->compressed = std::move(head_);
  gzip_->compressed.resize(std::max(kCompressedBlock, have));
  gzip_->stream.next_in = reinterpret_cast<Bytef*>(gzip_->compressed.data());
  gzip_->stream.avail_in = static_cast<uInt>(have);
  head_.clear();
}

int64_t ByteSource::read(char* buffer, size_t size) {
  if (generator_) {
    size_t made = generator_->generate(buffer, size);
    if (progress_ != nullptr) noteBytesRead(*progress_, made);
    return static_cast<int64_t>(made);
  }
  if (!started_) start();
  if (!error_.empty()) return -1;
  if (gzip_) return inflateInto(buffer, size);
  if (headServed_ < head_.size()) {
    size_t n = std::min(size, head_.size() - headServed_);
    std::memcpy(buffer, head_.data() + headServed_, n);
    headServed_ += n;
    return static_cast<int64_t>(n);
  }
  return readFile(buffer, size);
}

// Gives zlib more compressed bytes; false at the end of the file or on error.
bool ByteSource::refillCompressed() {
  Gzip& gz = *gzip_;
  if (gz.fileEnded) return false;
  int64_t got = readFile(gz.compressed.data(), gz.compressed.size());
  if (got <= 0) {
    gz.fileEnded = true;
    return false;
  }
  gz.stream.next_in = reinterpret_cast<Bytef*>(gz.compressed.data());
  gz.stream.avail_in = static_cast<uInt>(got);
  return true;
}

int64_t ByteSource::inflateInto(char* buffer, size_t size) {
  Gzip& gz = *gzip_;
  z_stream& z = gz.stream;
  const uInt room = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
  z.next_out = reinterpret_cast<Bytef*>(buffer);
  z.avail_out = room;
  while (z.avail_out == room) {
    if (z.avail_in == 0 && !refillCompressed()) {
      if (!error_.empty()) return -1;
      if (!gz.inMember) break;
      // zlib may still hold output of input it has taken; what read sizes
      // the caller uses must not change what is delivered.
      int result = inflate(&z, Z_NO_FLUSH);
      if (result == Z_STREAM_END) {
        gz.inMember = false;
        continue;
      }
      if (z.avail_out < room) break;  // the end is reported at the next read
      error_ = "corrupt gzip data: unexpected end of file";
      return -1;
    }
    if (!gz.inMember) {
      // Between members: padding NULs are skipped, anything else starts one.
      while (z.avail_in > 0 && *z.next_in == 0) {
        ++z.next_in;
        --z.avail_in;
      }
      if (z.avail_in == 0) continue;
      inflateReset(&z);
      gz.inMember = true;
    }
    int result = inflate(&z, Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      gz.inMember = false;
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
      error_ = std::string("corrupt gzip data: ") + (z.msg != nullptr ? z.msg : "inflate failed");
      return -1;
    }
  }
  return static_cast<int64_t>(room - z.avail_out);
}
