// See byte_source.h. Members (gzip members, xz streams, zstd frames, bzip2
// streams) are decoded one after another (member_decoder.h), on the
// reader's thread or, with threads to spare, ahead of it. Members that say
// their size may be inflated ahead on other threads (gzip_members.h) until
// they stop; the decoding then goes on from the bytes they left.
#include "input/byte_source.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "input/gzip_members.h"
#include "input/input_texts.h"
#include "input/member_decoder.h"

namespace {

constexpr size_t kHeadBytes = 64 * 1024;
// What decodeStaged decodes at a time: well within a core's own cache.
constexpr size_t kStagingBytes = 64 * 1024;

}  // namespace

ByteSource::ByteSource(platform::File file, ReadObserver* progress, InflateBackEnd backEnd,
                       size_t fileReadBytes, size_t inflateThreads, const GzipChunkSettings& chunks)
    : file_(file),
      progress_(progress),
      backEnd_(backEnd),
      fileReadBytes_(fileReadBytes),
      inflateThreads_(inflateThreads),
      chunkSettings_(chunks) {}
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
  if (format_ == InputFormat::gzip && inflateThreads_ > 1 && !members_) {
    chunks_ = GzipChunks::start(file_, head_, progress_, backEnd_, inflateThreads_, chunkSettings_);
  }
  if (!members_ && !chunks_) startDecoding(std::move(head_), 0, false);
  head_.clear();
  refuseCompressedContent();
  if (error_.empty() && decoding_) decodeAheadWhenThreadsAllow();
}

// Decodes the file from |firstBlock|, the bytes read from |offset| on; the
// file is read on after them, unless |fileEnded|.
void ByteSource::startDecoding(std::vector<char> firstBlock, uint64_t offset, bool fileEnded) {
  DecoderStart from = decoderStart(offset);
  from.firstBlock = std::move(firstBlock);
  from.fileEnded = fileEnded;
  decoding_ = std::make_unique<MemberDecoder>(std::move(from));
}

// A decoder of this source's file from |offset| on.
DecoderStart ByteSource::decoderStart(uint64_t offset) const {
  DecoderStart from;
  from.file = file_;
  from.format = format_;
  from.backEnd = backEnd_;
  from.fileReadBytes = fileReadBytes_;
  from.progress = progress_;
  from.offset = offset;
  return from;
}

// Once the first member's chunks stop: the members after it, or, when
// they stopped short of the member's whole end, zlib inflating it again.
void ByteSource::decodeAfterChunks() {
  GzipChunks::Ending ending = chunks_->finish();
  chunks_.reset();
  if (ending.whole) {
    startDecoding(std::move(ending.rest), ending.offset, false);
    return;
  }
  DecoderStart from = decoderStart(ending.offset);
  from.replayFirstMember = true;
  from.firstMemberDelivered = ending.delivered;
  decoding_ = std::make_unique<MemberDecoder>(std::move(from));
}

// With threads to spare, xz, zstd and bzip2 are decoded on a thread of
// their own while the caller works on what it was given: on bench/data's
// matrix their splits then take about what their decompressors alone take
// (bzip2 5.0 s against 7.4 s, xz 0.78 s against 0.97 s). Not gzip: ISA-L
// inflates faster than the copying out of the queue and the waiting for it
// cost (0.176 s against 0.155 s).
void ByteSource::decodeAheadWhenThreadsAllow() {
  if (inflateThreads_ > 1 && format_ != InputFormat::gzip) {
    ahead_ = DecodingAhead::start(decoding_, progress_);
  }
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
  chunks_.reset();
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
  return members_ || chunks_ || decoding_ || ahead_ ? decodeInto(buffer, size)
                                                    : readFile(buffer, size);
}

bool ByteSource::takeDecoded(std::vector<char>& into, size_t* begin, size_t* size) {
  if (generator_) return false;
  if (!started_) start();
  if (headServed_ < head_.size() || !error_.empty()) return false;
  if (members_) return members_->take(into, begin, size);
  if (chunks_) return chunks_->take(into, begin, size);
  return ahead_ && ahead_->take(into, begin, size);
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
    startDecoding(std::move(rest), offset, fileEnded);
  }
  if (chunks_) {
    const size_t got = chunks_->read(buffer, size);
    if (got > 0) return static_cast<int64_t>(got);
    decodeAfterChunks();
  }
  int64_t got = 0;
  if (ahead_) {
    got = ahead_->read(buffer, size);
  } else {
    got = inflateThreads_ > 1 && size > kStagingBytes ? decodeStaged(buffer, size)
                                                      : decoding_->read(buffer, size);
  }
  if (got < 0) error_ = ahead_ ? ahead_->error() : decoding_->error();
  return got;
}

// Decodes into a small buffer, copied out as it fills. Where other threads
// read the blocks a read fills, as they route a split's rows, inflating
// straight into them waits on those threads' caches to give each line up:
// on bench/data's matrix.txt.gz, ISA-L took 71 ms of the split that way,
// 49 ms through this buffer (and the copying 7 ms), about what it takes
// alone.
int64_t ByteSource::decodeStaged(char* buffer, size_t size) {
  if (staging_.empty()) staging_.resize(kStagingBytes);
  size_t have = 0;
  while (have < size) {
    const size_t want = std::min(kStagingBytes, size - have);
    const int64_t got = decoding_->read(staging_.data(), want);
    if (got <= 0) return have > 0 ? static_cast<int64_t>(have) : got;
    std::memcpy(buffer + have, staging_.data(), static_cast<size_t>(got));
    have += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(have);
}
