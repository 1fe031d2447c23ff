// See byte_source.h. Members are inflated one after another; NUL padding
// after the last member is skipped, as gzip does.
#include "input/byte_source.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "console/messages.h"
#include "console/read_progress.h"

namespace {

constexpr size_t kHeadBytes = 64 * 1024;
constexpr size_t kCompressedBlock = 256 * 1024;

}  // namespace

struct ByteSource::Gzip {
  std::unique_ptr<Inflater> inflater;
  InflateBuffers buffers;  // the compressed bytes not yet taken
  std::vector<char> compressed;
  bool inMember = true;  // inside a member: its end has not been seen
  bool fileEnded = false;
};

ByteSource::ByteSource(platform::File file, ReadProgress* progress, InflateBackEnd backEnd)
    : file_(file), progress_(progress), backEnd_(backEnd) {}
ByteSource::ByteSource(std::unique_ptr<TextGenerator> generator, ReadProgress* progress)
    : progress_(progress), backEnd_(inflateBackEnds().front()), generator_(std::move(generator)) {}
ByteSource ByteSource::unopened(const std::string& reason) {
  ByteSource source;
  source.started_ = true;
  source.error_ = unopenedFileProblem(reason);
  return source;
}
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
  gzip_->inflater = makeInflater(backEnd_);
  gzip_->compressed = std::move(head_);
  gzip_->compressed.resize(std::max(kCompressedBlock, have));
  gzip_->buffers.in = reinterpret_cast<const unsigned char*>(gzip_->compressed.data());
  gzip_->buffers.inSize = have;
  head_.clear();
}

InputFormat ByteSource::readFormat() {
  if (!generator_ && !started_) start();
  return format_;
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

// Gives the inflater more compressed bytes; false at the end of the file or
// on error.
bool ByteSource::refillCompressed() {
  Gzip& gz = *gzip_;
  if (gz.fileEnded) return false;
  int64_t got = readFile(gz.compressed.data(), gz.compressed.size());
  if (got <= 0) {
    gz.fileEnded = true;
    return false;
  }
  gz.buffers.in = reinterpret_cast<const unsigned char*>(gz.compressed.data());
  gz.buffers.inSize = static_cast<size_t>(got);
  return true;
}

int64_t ByteSource::inflateInto(char* buffer, size_t size) {
  Gzip& gz = *gzip_;
  InflateBuffers& z = gz.buffers;
  z.out = buffer;
  z.outSize = size;
  while (z.outSize == size) {
    if (z.inSize == 0 && !refillCompressed()) {
      if (!error_.empty()) return -1;
      if (!gz.inMember) break;
      // The inflater may still hold output of input it has taken; what read
      // sizes the caller uses must not change what is delivered.
      InflateStatus status = gz.inflater->inflate(z);
      if (status == InflateStatus::memberEnd) {
        gz.inMember = false;
        continue;
      }
      if (z.outSize < size) break;  // the end is reported at the next read
      error_ = "corrupt gzip data: unexpected end of file";
      return -1;
    }
    if (!gz.inMember) {
      // Between members: padding NULs are skipped, anything else starts one.
      while (z.inSize > 0 && *z.in == 0) {
        ++z.in;
        --z.inSize;
      }
      if (z.inSize == 0) continue;
      gz.inflater->reset();
      gz.inMember = true;
    }
    InflateStatus status = gz.inflater->inflate(z);
    if (status == InflateStatus::memberEnd) {
      gz.inMember = false;
    } else if (status == InflateStatus::damaged) {
      error_ = "corrupt gzip data: " + gz.inflater->damage();
      return -1;
    }
  }
  return static_cast<int64_t>(size - z.outSize);
}
