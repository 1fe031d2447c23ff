// See byte_source.h. Members (gzip members, xz streams, zstd frames, bzip2
// streams) are decoded one after another; NUL padding between and after them
// is skipped, as gzip and xz do. A gzip member the faster back end
// finds damaged, or inside which the file ends, is inflated again by zlib
// from its start, reading that start again (a regular file) or from a copy
// kept while the member is short (a pipe; a longer member is handed to zlib
// once it outgrows the copy); zlib's bytes past those already delivered, and
// its report, are what the caller gets. Members that say their size may be
// inflated ahead on other threads (gzip_members.h) until they stop; the
// decoding then goes on from the bytes they left.
#include "input/byte_source.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "input/gzip_members.h"
#include "input/input_texts.h"

namespace {

constexpr size_t kHeadBytes = 64 * 1024;
// The compressed bytes of a member from a pipe kept for zlib to start over
// from: bgzip's members and small files fit.
constexpr size_t kMemberCopyBytes = 4 << 20;
// Room for the output of zlib's new start that was delivered already.
constexpr size_t kSkipBlock = 64 * 1024;

}  // namespace

struct ByteSource::Decoding {
  InputFormat format = InputFormat::gzip;  // gzip, xz, zstd or bzip2
  std::unique_ptr<Inflater> fast;          // gzip's faster back end, when one was asked for
  std::unique_ptr<Inflater> reference;     // the format's decoder (zlib for gzip), made when needed
  Inflater* member = nullptr;              // the one inflating the current member
  bool inMember = false;                   // inside a member: its end has not been seen
  InflateBuffers buffers;                  // the compressed bytes not yet taken
  std::vector<char> compressed;            // the block last read from the file
  uint64_t fileRead = 0;                   // compressed bytes read from the file so far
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

  Inflater& referenceDecoder() {
    if (!reference) reference = makeDecoder(format);
    return *reference;
  }
};

// What one call of the member's inflater did.
struct ByteSource::InflateStep {
  InflateStatus status;
  bool progressed;  // took input or gave output
};

ByteSource::ByteSource(platform::File file, ReadObserver* progress, InflateBackEnd backEnd,
                       size_t fileReadBytes, size_t inflateThreads)
    : file_(file),
      progress_(progress),
      backEnd_(backEnd),
      fileReadBytes_(fileReadBytes),
      inflateThreads_(inflateThreads) {}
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
  if (!isReadable(format_) && error_.empty()) {
    const bool stream = format_ == InputFormat::hdf5 && platform::fileSize(file_) < 0;
    error_ = stream ? hdf5StreamRefusal() : formatRefusal(format_);
  }
  if (!error_.empty()) {
    head_.clear();
    return;
  }
  if (!isCompressed(format_)) return;
  // The file's first bytes, read to tell the format, are the first
  // compressed block.
  const auto* first = reinterpret_cast<const unsigned char*>(head_.data());
  if (format_ == InputFormat::gzip && inflateThreads_ > 1 &&
      sizedMemberBytes(first, head_.size()) > 0) {
    members_ = SizedGzipMembers::start(file_, head_, 0, progress_, backEnd_, fileReadBytes_,
                                       inflateThreads_);
  }
  if (!members_) startDecoding(std::move(head_), 0);
  head_.clear();
  refuseCompressedContent();
}

// Decodes the file from |firstBlock|, the bytes read from |offset| on; the
// file is read on after them. Only gzip has a faster back end.
void ByteSource::startDecoding(std::vector<char> firstBlock, uint64_t offset) {
  decoding_ = std::make_unique<Decoding>();
  Decoding& dec = *decoding_;
  dec.format = format_;
  if (format_ == InputFormat::gzip && backEnd_ != InflateBackEnd::zlib) {
    dec.fast = makeInflater(backEnd_);
    dec.rereadable = platform::fileSize(file_) >= 0;
  }
  dec.inOffset = offset;
  dec.fileRead = offset + firstBlock.size();
  dec.buffers.inSize = firstBlock.size();
  dec.compressed = std::move(firstBlock);
  dec.compressed.resize(std::max(fileReadBytes_, dec.buffers.inSize));
  dec.buffers.in = reinterpret_cast<const unsigned char*>(dec.compressed.data());
}

// Decodes the content's first bytes to tell their format in turn: a
// compressed file or an archive inside the compressed one is refused, as is
// UTF-16 text. They are kept, to be delivered first.
void ByteSource::refuseCompressedContent() {
  head_.resize(kFormatSignatureBytes);
  size_t have = 0;
  while (have < head_.size()) {
    int64_t got = decodeInto(head_.data() + have, head_.size() - have);
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  head_.resize(have);
  const std::string_view content(head_.data(), head_.size());
  InputFormat inner = sniffInputFormat(content);
  if (inner == InputFormat::text && isRData(content)) inner = InputFormat::rData;
  if (inner == InputFormat::text) return;
  // UTF-16 text and R's data are refused as they would be uncompressed.
  const bool asItself =
      inner == InputFormat::utf16le || inner == InputFormat::utf16be || inner == InputFormat::rData;
  error_ = asItself ? formatRefusal(inner) : compressedInsideRefusal(format_, inner);
  members_.reset();
  format_ = asItself ? inner : InputFormat::compressedInside;
  head_.clear();
}

InputFormat ByteSource::readFormat() {
  if (!generator_ && !started_) start();
  return format_;
}

platform::File ByteSource::plainFile() const {
  const bool plain = !generator_ && started_ && error_.empty() && format_ == InputFormat::text &&
                     platform::fileSize(file_) >= 0;
  return plain ? file_ : platform::File{};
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
  return members_ || decoding_ ? decodeInto(buffer, size) : readFile(buffer, size);
}

// The members inflated ahead while they last, then the decoding from the
// bytes they left.
int64_t ByteSource::decodeInto(char* buffer, size_t size) {
  if (members_) {
    const size_t got = members_->read(buffer, size);
    if (got > 0) return static_cast<int64_t>(got);
    uint64_t offset = 0;
    bool fileEnded = false;
    std::vector<char> rest = members_->takeRest(&offset, &fileEnded);
    members_.reset();
    startDecoding(std::move(rest), offset);
    decoding_->fileEnded = fileEnded;
  }
  return inflateInto(buffer, size);
}

// Gives the inflater more compressed bytes; false at the end of the file or
// on error.
bool ByteSource::refillCompressed() {
  Decoding& dec = *decoding_;
  if (dec.replaying) return replayMember();
  if (dec.fileEnded) return false;
  const bool copying = dec.inMember && dec.member == dec.fast.get() && !dec.rereadable;
  if (copying && dec.memberCopy.size() + dec.compressed.size() > kMemberCopyBytes) {
    takeOverWithReference();
    return replayMember();
  }
  int64_t got = readFile(dec.compressed.data(), fileReadBytes_);
  if (got <= 0) {
    dec.fileEnded = true;
    return false;
  }
  dec.buffers.in = reinterpret_cast<const unsigned char*>(dec.compressed.data());
  dec.buffers.inSize = static_cast<size_t>(got);
  dec.inOffset = dec.fileRead;
  dec.fileRead += static_cast<uint64_t>(got);
  if (copying) dec.memberCopy.insert(dec.memberCopy.end(), dec.buffers.in, dec.buffers.in + got);
  return true;
}

// Gives zlib the next block of the member's bytes that the faster back end
// took, then the rest of the block it stopped in; false on error.
bool ByteSource::replayMember() {
  Decoding& dec = *decoding_;
  InflateBuffers& z = dec.buffers;
  if (dec.replayNext == dec.replayEnd) {
    dec.replaying = false;
    z.in = dec.pendingIn;
    z.inSize = dec.pendingSize;
    dec.inOffset = dec.replayEnd;
    return z.inSize > 0 || refillCompressed();
  }
  dec.inOffset = dec.replayNext;
  if (!dec.rereadable) {
    z.in = dec.memberCopy.data() + (dec.replayNext - dec.memberOffset);
    z.inSize = static_cast<size_t>(dec.replayEnd - dec.replayNext);
    dec.replayNext = dec.replayEnd;
    return true;
  }
  const size_t want = static_cast<size_t>(
      std::min<uint64_t>(dec.replayBlock.size(), dec.replayEnd - dec.replayNext));
  std::string reason;
  int64_t got = platform::readAt(file_, dec.replayNext, dec.replayBlock.data(), want, &reason);
  if (got <= 0) {
    // A file that got shorter since ends where it ends now.
    error_ = got < 0 ? readErrorProblem(reason)
                     : corruptDataProblem(dec.format, "unexpected end of file");
    return false;
  }
  z.in = reinterpret_cast<const unsigned char*>(dec.replayBlock.data());
  z.inSize = static_cast<size_t>(got);
  dec.replayNext += static_cast<uint64_t>(got);
  return true;
}

// The faster back end takes every member but those that start in bytes
// given to zlib again.
void ByteSource::startMember() {
  Decoding& dec = *decoding_;
  dec.inMember = true;
  dec.memberOffset = dec.inOffset;
  dec.memberDelivered = 0;
  dec.skip = 0;
  dec.member = dec.fast && !dec.replaying ? dec.fast.get() : &dec.referenceDecoder();
  dec.member->reset();
  if (dec.member == dec.fast.get() && !dec.rereadable) {
    dec.memberCopy.assign(dec.buffers.in, dec.buffers.in + dec.buffers.inSize);
  }
}

// One call of the member's inflater; output zlib gives again goes to the
// skipped room, not the caller's. The faster back end may have written bytes
// past the damage it reports, so the output of that call is dropped: zlib
// gives what is sound of it.
ByteSource::InflateStep ByteSource::inflateStep() {
  Decoding& dec = *decoding_;
  InflateBuffers& z = dec.buffers;
  InflateBuffers step = z;
  if (dec.skip > 0) {
    step.out = dec.skipped.data();
    step.outSize = static_cast<size_t>(std::min<uint64_t>(dec.skipped.size(), dec.skip));
  }
  const size_t inGiven = step.inSize;
  const size_t outGiven = step.outSize;
  const InflateStatus status = dec.member->inflate(step);
  const size_t used = inGiven - step.inSize;
  const size_t made = outGiven - step.outSize;
  z.in = step.in;
  z.inSize = step.inSize;
  dec.inOffset += used;
  if (dec.skip > 0) {
    dec.skip -= made;
  } else if (dec.member != dec.fast.get() || status != InflateStatus::damaged) {
    z.out = step.out;
    z.outSize = step.outSize;
    if (dec.member == dec.fast.get()) dec.memberDelivered += made;
  }
  return {status, used + made > 0};
}

// The member is damaged or cut short: zlib, if it was not inflating it,
// starts it over, and says what is wrong.
void ByteSource::memberNotWhole(const std::string& reason) {
  if (decoding_->member == decoding_->fast.get()) {
    takeOverWithReference();
  } else {
    error_ = corruptDataProblem(decoding_->format, reason);
  }
}

void ByteSource::takeOverWithReference() {
  Decoding& dec = *decoding_;
  dec.member = &dec.referenceDecoder();
  dec.member->reset();
  dec.replaying = true;
  dec.replayNext = dec.memberOffset;
  dec.replayEnd = dec.inOffset;
  dec.pendingIn = dec.buffers.in;
  dec.pendingSize = dec.buffers.inSize;
  dec.buffers.inSize = 0;
  dec.skip = dec.memberDelivered;
  dec.skipped.resize(kSkipBlock);
  if (dec.rereadable) dec.replayBlock.resize(fileReadBytes_);
}

int64_t ByteSource::inflateInto(char* buffer, size_t size) {
  Decoding& dec = *decoding_;
  InflateBuffers& z = dec.buffers;
  z.out = buffer;
  z.outSize = size;
  while (z.outSize == size && error_.empty()) {
    const bool inputEnded = z.inSize == 0 && !refillCompressed();
    if (!error_.empty()) break;
    if (!dec.inMember) {
      // Between members: padding NULs are skipped, anything else starts one.
      while (z.inSize > 0 && *z.in == 0) {
        ++z.in;
        --z.inSize;
        ++dec.inOffset;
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
      dec.inMember = false;
    } else if (step.status == InflateStatus::damaged) {
      memberNotWhole(dec.member->damage());
    } else if (inputEnded && !step.progressed) {
      memberNotWhole("unexpected end of file");
    }
  }
  const size_t made = size - z.outSize;
  if (made == 0 && !error_.empty()) return -1;
  return static_cast<int64_t>(made);
}
