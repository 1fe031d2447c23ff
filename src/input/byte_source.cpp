// See byte_source.h. Members are inflated one after another; NUL padding
// after the last member is skipped, as gzip does. A member the faster back end
// finds damaged, or inside which the file ends, is inflated again by zlib
// from its start, reading that start again (a regular file) or from a copy
// kept while the member is short (a pipe; a longer member is handed to zlib
// once it outgrows the copy); zlib's bytes past those already delivered, and
// its report, are what the caller gets.
#include "input/byte_source.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "input/input_texts.h"

namespace {

constexpr size_t kHeadBytes = 64 * 1024;
// The compressed bytes of a member from a pipe kept for zlib to start over
// from: bgzip's members and small files fit.
constexpr size_t kMemberCopyBytes = 4 << 20;
// Room for the output of zlib's new start that was delivered already.
constexpr size_t kSkipBlock = 64 * 1024;

}  // namespace

struct ByteSource::Gzip {
  std::unique_ptr<Inflater> fast;       // the faster back end, when one was asked for
  std::unique_ptr<Inflater> reference;  // zlib, made when needed
  Inflater* member = nullptr;           // the one inflating the current member
  bool inMember = false;                // inside a member: its end has not been seen
  InflateBuffers buffers;               // the compressed bytes not yet taken
  std::vector<char> compressed;         // the block last read from the file
  uint64_t fileRead = 0;                // compressed bytes read from the file so far
  bool fileEnded = false;
  uint64_t inOffset = 0;  // where buffers.in is in the file

  // What zlib needs to take a member over from the faster back end.
  bool rereadable = false;  // a regular file, which can be read again at an offset
  uint64_t memberOffset = 0;
  uint64_t memberDelivered = 0;           // by the faster back end
  std::vector<unsigned char> memberCopy;  // from memberOffset on, when not rereadable
  bool replaying = false;                 // zlib is given the member's start again
  uint64_t replayNext = 0;
  uint64_t replayEnd = 0;                    // where the faster back end stopped
  const unsigned char* pendingIn = nullptr;  // the bytes of the block after replayEnd
  size_t pendingSize = 0;
  std::vector<char> replayBlock;
  uint64_t skip = 0;  // zlib's output that was delivered already
  std::vector<char> skipped;

  Inflater& zlib() {
    if (!reference) reference = makeInflater(InflateBackEnd::zlib);
    return *reference;
  }
};

// What one call of the member's inflater did.
struct ByteSource::InflateStep {
  InflateStatus status;
  bool progressed;  // took input or gave output
};

ByteSource::ByteSource(platform::File file, ReadObserver* progress, InflateBackEnd backEnd,
                       size_t fileReadBytes)
    : file_(file), progress_(progress), backEnd_(backEnd), fileReadBytes_(fileReadBytes) {}
ByteSource::ByteSource(std::unique_ptr<TextGenerator> generator, ReadObserver* progress)
    : progress_(progress),
      backEnd_(inflateBackEnds().front()),
      fileReadBytes_(kCompressedReadBytes),
      generator_(std::move(generator)) {}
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
    error_ = readErrorProblem(reason);
  } else if (progress_ != nullptr) {
    progress_->bytesRead(static_cast<uint64_t>(got));
  }
  return got;
}

// Reads enough of the file to tell its format.
void ByteSource::start() {
  started_ = true;
  head_.resize(kHeadBytes);
  size_t have = 0;
  while (have < kFormatSignatureBytes) {
    int64_t got = readFile(head_.data() + have, std::min(head_.size() - have, fileReadBytes_));
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  head_.resize(have);
  format_ = sniffInputFormat(std::string_view(head_.data(), head_.size()));
  if (!isReadable(format_) && error_.empty()) error_ = formatRefusal(format_);
  if (!error_.empty()) {
    head_.clear();
    return;
  }
  if (format_ == InputFormat::gzip) startGzip();
}

// The file's first bytes, read to tell the format, are the first compressed
// block.
void ByteSource::startGzip() {
  gzip_ = std::make_unique<Gzip>();
  Gzip& gz = *gzip_;
  if (backEnd_ != InflateBackEnd::zlib) {
    gz.fast = makeInflater(backEnd_);
    gz.rereadable = platform::fileSize(file_) >= 0;
  }
  gz.fileRead = head_.size();
  gz.buffers.inSize = head_.size();
  gz.compressed = std::move(head_);
  gz.compressed.resize(std::max(fileReadBytes_, gz.buffers.inSize));
  gz.buffers.in = reinterpret_cast<const unsigned char*>(gz.compressed.data());
  head_.clear();
  refuseCompressedContent();
}

// Inflates the content's first bytes to tell their format in turn: a
// compressed file or an archive inside the gzip one is refused, as is UTF-16
// text. They are kept, to be delivered first.
void ByteSource::refuseCompressedContent() {
  head_.resize(kFormatSignatureBytes);
  size_t have = 0;
  while (have < head_.size()) {
    int64_t got = inflateInto(head_.data() + have, head_.size() - have);
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  head_.resize(have);
  const InputFormat content = sniffInputFormat(std::string_view(head_.data(), head_.size()));
  if (content == InputFormat::text) return;
  const bool utf16 = content == InputFormat::utf16le || content == InputFormat::utf16be;
  format_ = utf16 ? content : InputFormat::compressedInGzip;
  error_ = utf16 ? formatRefusal(content) : compressedInGzipRefusal(content);
  head_.clear();
}

InputFormat ByteSource::readFormat() {
  if (!generator_ && !started_) start();
  return format_;
}

int64_t ByteSource::read(char* buffer, size_t size) {
  if (generator_) {
    size_t made = generator_->generate(buffer, size);
    if (progress_ != nullptr) progress_->bytesRead(made);
    return static_cast<int64_t>(made);
  }
  if (!started_) start();
  if (headServed_ < head_.size()) {
    size_t n = std::min(size, head_.size() - headServed_);
    std::memcpy(buffer, head_.data() + headServed_, n);
    headServed_ += n;
    return static_cast<int64_t>(n);
  }
  if (!error_.empty()) return -1;
  return gzip_ ? inflateInto(buffer, size) : readFile(buffer, size);
}

// Gives the inflater more compressed bytes; false at the end of the file or
// on error.
bool ByteSource::refillCompressed() {
  Gzip& gz = *gzip_;
  if (gz.replaying) return replayMember();
  if (gz.fileEnded) return false;
  const bool copying = gz.inMember && gz.member == gz.fast.get() && !gz.rereadable;
  if (copying && gz.memberCopy.size() + gz.compressed.size() > kMemberCopyBytes) {
    takeOverWithReference();
    return replayMember();
  }
  int64_t got = readFile(gz.compressed.data(), fileReadBytes_);
  if (got <= 0) {
    gz.fileEnded = true;
    return false;
  }
  gz.buffers.in = reinterpret_cast<const unsigned char*>(gz.compressed.data());
  gz.buffers.inSize = static_cast<size_t>(got);
  gz.inOffset = gz.fileRead;
  gz.fileRead += static_cast<uint64_t>(got);
  if (copying) gz.memberCopy.insert(gz.memberCopy.end(), gz.buffers.in, gz.buffers.in + got);
  return true;
}

// Gives zlib the next block of the member's bytes that the faster back end
// took, then the rest of the block it stopped in; false on error.
bool ByteSource::replayMember() {
  Gzip& gz = *gzip_;
  InflateBuffers& z = gz.buffers;
  if (gz.replayNext == gz.replayEnd) {
    gz.replaying = false;
    z.in = gz.pendingIn;
    z.inSize = gz.pendingSize;
    gz.inOffset = gz.replayEnd;
    return z.inSize > 0 || refillCompressed();
  }
  gz.inOffset = gz.replayNext;
  if (!gz.rereadable) {
    z.in = gz.memberCopy.data() + (gz.replayNext - gz.memberOffset);
    z.inSize = static_cast<size_t>(gz.replayEnd - gz.replayNext);
    gz.replayNext = gz.replayEnd;
    return true;
  }
  const size_t want =
      static_cast<size_t>(std::min<uint64_t>(gz.replayBlock.size(), gz.replayEnd - gz.replayNext));
  std::string reason;
  int64_t got = platform::readAt(file_, gz.replayNext, gz.replayBlock.data(), want, &reason);
  if (got <= 0) {
    // A file that got shorter since ends where it ends now.
    error_ = got < 0 ? readErrorProblem(reason) : corruptGzipProblem("unexpected end of file");
    return false;
  }
  z.in = reinterpret_cast<const unsigned char*>(gz.replayBlock.data());
  z.inSize = static_cast<size_t>(got);
  gz.replayNext += static_cast<uint64_t>(got);
  return true;
}

// The faster back end takes every member but those that start in bytes
// given to zlib again.
void ByteSource::startMember() {
  Gzip& gz = *gzip_;
  gz.inMember = true;
  gz.memberOffset = gz.inOffset;
  gz.memberDelivered = 0;
  gz.skip = 0;
  gz.member = gz.fast && !gz.replaying ? gz.fast.get() : &gz.zlib();
  gz.member->reset();
  if (gz.member == gz.fast.get() && !gz.rereadable) {
    gz.memberCopy.assign(gz.buffers.in, gz.buffers.in + gz.buffers.inSize);
  }
}

// One call of the member's inflater; output zlib gives again goes to the
// skipped room, not the caller's. The faster back end may have written bytes
// past the damage it reports, so the output of that call is dropped: zlib
// gives what is sound of it.
ByteSource::InflateStep ByteSource::inflateStep() {
  Gzip& gz = *gzip_;
  InflateBuffers& z = gz.buffers;
  InflateBuffers step = z;
  if (gz.skip > 0) {
    step.out = gz.skipped.data();
    step.outSize = static_cast<size_t>(std::min<uint64_t>(gz.skipped.size(), gz.skip));
  }
  const size_t inGiven = step.inSize;
  const size_t outGiven = step.outSize;
  const InflateStatus status = gz.member->inflate(step);
  const size_t used = inGiven - step.inSize;
  const size_t made = outGiven - step.outSize;
  z.in = step.in;
  z.inSize = step.inSize;
  gz.inOffset += used;
  if (gz.skip > 0) {
    gz.skip -= made;
  } else if (gz.member != gz.fast.get() || status != InflateStatus::damaged) {
    z.out = step.out;
    z.outSize = step.outSize;
    if (gz.member == gz.fast.get()) gz.memberDelivered += made;
  }
  return {status, used + made > 0};
}

// The member is damaged or cut short: zlib, if it was not inflating it,
// starts it over, and says what is wrong.
void ByteSource::memberNotWhole(const std::string& reason) {
  if (gzip_->member == gzip_->fast.get()) {
    takeOverWithReference();
  } else {
    error_ = corruptGzipProblem(reason);
  }
}

void ByteSource::takeOverWithReference() {
  Gzip& gz = *gzip_;
  gz.member = &gz.zlib();
  gz.member->reset();
  gz.replaying = true;
  gz.replayNext = gz.memberOffset;
  gz.replayEnd = gz.inOffset;
  gz.pendingIn = gz.buffers.in;
  gz.pendingSize = gz.buffers.inSize;
  gz.buffers.inSize = 0;
  gz.skip = gz.memberDelivered;
  gz.skipped.resize(kSkipBlock);
  if (gz.rereadable) gz.replayBlock.resize(fileReadBytes_);
}

int64_t ByteSource::inflateInto(char* buffer, size_t size) {
  Gzip& gz = *gzip_;
  InflateBuffers& z = gz.buffers;
  z.out = buffer;
  z.outSize = size;
  while (z.outSize == size && error_.empty()) {
    const bool inputEnded = z.inSize == 0 && !refillCompressed();
    if (!error_.empty()) break;
    if (!gz.inMember) {
      // Between members: padding NULs are skipped, anything else starts one.
      while (z.inSize > 0 && *z.in == 0) {
        ++z.in;
        --z.inSize;
        ++gz.inOffset;
      }
      if (z.inSize == 0) {
        if (inputEnded) break;
        continue;
      }
      startMember();
    }
    // At the end of the input the inflater may still hold output of input
    // it has taken.
    const InflateStep step = inflateStep();
    if (step.status == InflateStatus::memberEnd) {
      gz.inMember = false;
    } else if (step.status == InflateStatus::damaged) {
      memberNotWhole(gz.member->damage());
    } else if (inputEnded && !step.progressed) {
      memberNotWhole("unexpected end of file");
    }
  }
  const size_t made = size - z.outSize;
  if (made == 0 && !error_.empty()) return -1;
  return static_cast<int64_t>(made);
}
