// See member_decoder.h. NUL padding between and after members is skipped,
// as gzip and xz do. A gzip member the faster back end finds damaged, or
// inside which the file ends, is inflated again by zlib from its start,
// reading that start again (a regular file) or from a copy kept while the
// member is short (a pipe; a longer member is handed to zlib once it
// outgrows the copy); zlib's bytes past those already delivered, and its
// report, are what the caller gets. Ahead of the reader, the decoder runs
// as the claims of an ordered pipeline of one worker, on a thread of its
// own: a piece is the next chunk of decoded bytes, taken into a queue the
// reader empties.
#include "input/member_decoder.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>

#include "input/byte_source.h"
#include "input/decoded_queue.h"
#include "input/input_texts.h"
#include "pipeline/ordered_pipeline.h"

namespace {

// The compressed bytes of a member from a pipe kept for zlib to start over
// from: bgzip's members and small files fit.
constexpr size_t kMemberCopyBytes = 4 << 20;
// Room for the output of zlib's new start that was delivered already.
constexpr size_t kSkipBlock = 64 * 1024;

}  // namespace

struct MemberDecoder::State {
  platform::File file;
  InputFormat format = InputFormat::gzip;
  size_t fileReadBytes = 0;
  ReadObserver* progress = nullptr;
  std::unique_ptr<Inflater> fast;       // gzip's faster back end, when one was asked for
  std::unique_ptr<Inflater> reference;  // the format's decoder (zlib for gzip), made when needed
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

  Inflater& referenceDecoder() {
    if (!reference) reference = makeDecoder(format);
    return *reference;
  }
};

// What one call of the member's inflater did.
struct MemberDecoder::Step {
  InflateStatus status;
  bool progressed;  // took input or gave output
};

// Only gzip has a faster back end.
MemberDecoder::MemberDecoder(DecoderStart start) : s_(std::make_unique<State>()) {
  State& dec = *s_;
  dec.file = start.file;
  dec.format = start.format;
  dec.fileReadBytes = start.fileReadBytes;
  dec.progress = start.progress;
  if (start.format == InputFormat::gzip && start.backEnd != InflateBackEnd::zlib) {
    dec.fast = makeInflater(start.backEnd);
    dec.rereadable = platform::fileSize(start.file) >= 0;
  }
  dec.inOffset = start.offset;
  dec.fileRead = start.offset + start.firstBlock.size();
  dec.fileEnded = start.fileEnded;
  dec.buffers.inSize = start.firstBlock.size();
  dec.compressed = std::move(start.firstBlock);
  dec.compressed.resize(std::max(dec.fileReadBytes, dec.buffers.inSize));
  dec.buffers.in = reinterpret_cast<const unsigned char*>(dec.compressed.data());
  if (start.replayFirstMember) {
    dec.rereadable = true;
    dec.inMember = true;
    dec.memberOffset = 0;
    dec.memberDelivered = start.firstMemberDelivered;
    takeOverWithReference();
  }
}

MemberDecoder::~MemberDecoder() = default;

int64_t MemberDecoder::readFile(char* buffer, size_t size) {
  std::string reason;
  int64_t got = platform::readSome(s_->file, buffer, size, &reason);
  if (got < 0) {
    error_ = readErrorProblem(reason);
  } else if (s_->progress != nullptr) {
    s_->progress->bytesRead(static_cast<uint64_t>(got));
  }
  return got;
}

// Gives the inflater more compressed bytes; false at the end of the file or
// on error.
bool MemberDecoder::refill() {
  State& dec = *s_;
  if (dec.replaying) return replayMember();
  if (dec.fileEnded) return false;
  const bool copying = dec.inMember && dec.member == dec.fast.get() && !dec.rereadable;
  if (copying && dec.memberCopy.size() + dec.compressed.size() > kMemberCopyBytes) {
    takeOverWithReference();
    return replayMember();
  }
  int64_t got = readFile(dec.compressed.data(), dec.fileReadBytes);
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
bool MemberDecoder::replayMember() {
  State& dec = *s_;
  InflateBuffers& z = dec.buffers;
  if (dec.replayNext == dec.replayEnd) {
    dec.replaying = false;
    z.in = dec.pendingIn;
    z.inSize = dec.pendingSize;
    dec.inOffset = dec.replayEnd;
    return z.inSize > 0 || refill();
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
  int64_t got = platform::readAt(dec.file, dec.replayNext, dec.replayBlock.data(), want, &reason);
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
void MemberDecoder::startMember() {
  State& dec = *s_;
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
MemberDecoder::Step MemberDecoder::inflateStep() {
  State& dec = *s_;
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
void MemberDecoder::memberNotWhole(const std::string& reason) {
  if (s_->member == s_->fast.get()) {
    takeOverWithReference();
  } else {
    error_ = corruptDataProblem(s_->format, reason);
  }
}

void MemberDecoder::takeOverWithReference() {
  State& dec = *s_;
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
  if (dec.rereadable) dec.replayBlock.resize(dec.fileReadBytes);
}

int64_t MemberDecoder::read(char* buffer, size_t size) {
  State& dec = *s_;
  InflateBuffers& z = dec.buffers;
  z.out = buffer;
  z.outSize = size;
  while (z.outSize == size && error_.empty()) {
    const bool inputEnded = z.inSize == 0 && !refill();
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
    const Step step = inflateStep();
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

void MemberDecoder::reportTo(ReadObserver* progress) {
  s_->progress = progress;
}

namespace {

// A piece of the decoding ahead: about as much as the reader's caller asks
// of a read, so that the decoder's output is still in the caches when it
// is copied out.
constexpr size_t kAheadChunkBytes = 256 * 1024;
// Decoded bytes queued for the reader; the decoding waits beyond this.
constexpr size_t kMostAheadBytes = 4 << 20;
// The chunks the ring holds beyond the one being decoded.
constexpr size_t kSpareChunks = 2;

struct AheadChunk {
  std::vector<char> bytes;
  size_t size = 0;
};

}  // namespace

struct DecodingAhead::Shared final : ReadObserver {
  std::unique_ptr<MemberDecoder> decoder;
  ReadObserver* progress = nullptr;  // the reader's
  DecodedQueue queue{kMostAheadBytes};
  std::atomic<bool> stop{false};
  std::string error;  // the decoder's, once the queue is finished
  platform::Thread thread;

  void bytesRead(uint64_t bytes) override { queue.countRead(bytes); }

  // Fills the chunk, after its headroom, as far as the decoding goes; 0 at
  // its end.
  size_t claim(AheadChunk& chunk) {
    if (stop.load()) return 0;
    const size_t room = kChunkHeadroom + kAheadChunkBytes + kChunkTailroom;
    if (chunk.bytes.size() < room) chunk.bytes.resize(room);
    char* bytes = chunk.bytes.data() + kChunkHeadroom;
    chunk.size = 0;
    while (chunk.size < kAheadChunkBytes) {
      const int64_t got = decoder->read(bytes + chunk.size, kAheadChunkBytes - chunk.size);
      if (got <= 0) break;
      chunk.size += static_cast<size_t>(got);
    }
    return chunk.size;
  }
};

namespace {

class AheadStages {
 public:
  using Piece = AheadChunk;
  struct Worker {};

  explicit AheadStages(DecodingAhead::Shared& shared) : shared_(shared) {}

  Worker makeWorker() { return {}; }
  size_t claim(AheadChunk& chunk) { return shared_.claim(chunk); }
  void transform(AheadChunk&, Worker&) {}
  size_t outputs() const { return 1; }
  bool take(size_t, AheadChunk& chunk) { return shared_.queue.push(chunk.bytes, chunk.size); }
  void release(AheadChunk&) {}

 private:
  DecodingAhead::Shared& shared_;
};

void decodeAhead(void* context) {
  DecodingAhead::Shared& shared = *static_cast<DecodingAhead::Shared*>(context);
  AheadStages stages(shared);
  pipeline::Settings settings;
  settings.spareSlots = kSpareChunks;
  const std::exception_ptr thrown = pipeline::runOrderedAhead(stages, settings);
  shared.error = shared.decoder->error();
  shared.queue.finish(thrown);
}

}  // namespace

std::unique_ptr<DecodingAhead> DecodingAhead::start(std::unique_ptr<MemberDecoder>& decoder,
                                                    ReadObserver* progress) {
  auto shared = std::make_unique<Shared>();
  shared->progress = progress;
  decoder->reportTo(progress != nullptr ? shared.get() : nullptr);
  shared->decoder = std::move(decoder);
  if (!platform::startThread(&decodeAhead, shared.get(), &shared->thread)) {
    decoder = std::move(shared->decoder);
    decoder->reportTo(progress);
    return nullptr;
  }
  return std::unique_ptr<DecodingAhead>(new DecodingAhead(std::move(shared)));
}

DecodingAhead::DecodingAhead(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

DecodingAhead::~DecodingAhead() {
  shared_->stop.store(true);
  shared_->queue.cancel();
  platform::joinThread(shared_->thread);
}

int64_t DecodingAhead::read(char* buffer, size_t size) {
  if (size == 0) return 0;
  const size_t got = shared_->queue.read(buffer, size, shared_->progress);
  if (got == 0 && !shared_->error.empty()) return -1;
  return static_cast<int64_t>(got);
}

bool DecodingAhead::take(std::vector<char>& into, size_t* begin, size_t* size) {
  return shared_->queue.take(into, begin, size, shared_->progress);
}

const std::string& DecodingAhead::error() const {
  return shared_->error;
}
