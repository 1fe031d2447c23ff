// See gzip_members.h. The pipeline runs on a thread of its own, so that the
// members are inflated while the reader's caller works on what it was
// given: a piece is a run of whole members, claimed by reading the file on
// (its compressed bytes), transformed by inflating each member, and taken
// into a queue of inflated bytes that read() empties. Once a member fails,
// the takes after it keep the compressed bytes instead, from that member on,
// for the reader to decode itself.
#include "input/gzip_members.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <utility>

#include "input/decoded_queue.h"
#include "pipeline/ordered_pipeline.h"

namespace {

// The fixed header, then the extra field's length.
constexpr size_t kFixedHeaderBytes = 12;
constexpr size_t kTrailerBytes = 8;

// A run of members is claimed until it holds this many compressed bytes or
// its trailers say it inflates to this many: large enough that handing it
// over costs little next to inflating it.
constexpr size_t kRunBytes = 512 * 1024;
constexpr size_t kRunTextBytes = 512 * 1024;
// A run that inflates to more than this stops at the member that makes it
// so: the reader, which inflates as it goes, takes such members.
constexpr size_t kMostRunTextBytes = 64 << 20;
// The most one read of a claim asks for: the bytes read past the run's last
// member are copied to the next run, so that reads of the reader's size
// (256 KiB), which a run of bgzip's members takes a tenth of, made the
// copying cost more than a third of the inflating.
constexpr size_t kClaimReadBytes = 64 * 1024;
// The most a member may say it inflates to for one call of the back end to
// inflate it: bgzip's inflate to 64 KiB at most.
constexpr size_t kMostWholeMemberText = 1 << 20;
// Inflated bytes queued for read(); the takes wait beyond this.
constexpr size_t kMostQueuedBytes = 2 << 20;
// The runs the pipeline's ring holds beyond one a worker, so that claims
// and inflating go on while a take waits for room in the queue.
constexpr size_t kSpareRuns = 4;
// Inflating takes half the threads the run may use, at most three: with
// fewer the routing waits for the text, with more the routing's threads
// wait for their CPUs, and each holds its runs (on 15 CPUs, the split of
// all 20 clusters of bench/data's matrix.txt.bgz took 0.90x to 0.97x the
// time with three inflating as with two, and 1.04x that with four; of one
// cluster, 0.74x to 0.77x, then 0.86x).
constexpr size_t kMostWorkers = 3;

// How many bytes of a member header at |bytes| tell whether it gives its
// size: the fixed part, then its extra field.
size_t headerBytesToTell(const unsigned char* bytes, size_t size) {
  if (size < kFixedHeaderBytes) return kFixedHeaderBytes;
  return kFixedHeaderBytes + (bytes[10] | bytes[11] << 8);
}

// A run of whole members, as claimed, and what they inflated to.
struct MemberRun {
  std::vector<unsigned char> compressed;
  uint64_t offset = 0;       // of compressed[0] in the file
  std::vector<size_t> ends;  // of each member in |compressed|
  size_t textHint = 0;       // what the members' trailers say they inflate to
  std::vector<char> text;    // the inflated bytes of the whole members, after the headroom
  size_t textSize = 0;       // the headroom's and theirs
  size_t whole = 0;          // members inflated whole, from the first
};

// Inflates the member |in| in one call of the back end, when it has one,
// into room for the size its trailer says, if that is not too large.
bool inflateWholeMemberAt(InflateBackEnd backEnd, const unsigned char* in, size_t inSize,
                          MemberRun& run) {
  const size_t said = littleEndian32(in + inSize - 4);
  if (said > kMostWholeMemberText) return false;
  if (run.text.size() < run.textSize + said) run.text.resize(run.textSize + said);
  if (!inflateWholeMember(backEnd, in, inSize, run.text.data() + run.textSize, said)) return false;
  run.textSize += said;
  return true;
}

// Inflates the member |in| to the end of run.text; false, with run.text as
// it was, when it is not one whole member.
bool inflateMember(Inflater& inflater, InflateBackEnd backEnd, const unsigned char* in,
                   size_t inSize, MemberRun& run) {
  if (inflateWholeMemberAt(backEnd, in, inSize, run)) return true;
  const size_t start = run.textSize;
  inflater.reset();
  InflateBuffers buffers;
  buffers.in = in;
  buffers.inSize = inSize;
  for (;;) {
    if (run.text.size() == run.textSize) {
      if (run.textSize - kChunkHeadroom >= kMostRunTextBytes) break;
      run.text.resize(std::max<size_t>(2 * run.text.size(), 64 * 1024));
    }
    buffers.out = run.text.data() + run.textSize;
    buffers.outSize = run.text.size() - run.textSize;
    const size_t inGiven = buffers.inSize;
    const size_t outGiven = buffers.outSize;
    const InflateStatus status = inflater.inflate(buffers);
    run.textSize += outGiven - buffers.outSize;
    if (status == InflateStatus::memberEnd && buffers.inSize == 0) return true;
    if (status != InflateStatus::more) break;
    // A call that did nothing is stuck; one that used up the member with
    // room left found it cut short.
    const bool progressed = inGiven != buffers.inSize || outGiven != buffers.outSize;
    if (!progressed || (buffers.inSize == 0 && buffers.outSize > 0)) break;
  }
  run.textSize = start;
  return false;
}

void inflateRun(Inflater& inflater, InflateBackEnd backEnd, MemberRun& run) {
  run.textSize = kChunkHeadroom;
  run.whole = 0;
  const size_t room = kChunkHeadroom + run.textHint + kChunkTailroom;
  if (run.text.size() < room) run.text.resize(room);
  size_t from = 0;
  for (size_t end : run.ends) {
    if (!inflateMember(inflater, backEnd, run.compressed.data() + from, end - from, run)) return;
    ++run.whole;
    from = end;
  }
}

}  // namespace

size_t sizedMemberBytes(const unsigned char* bytes, size_t size) {
  if (size < kFixedHeaderBytes || bytes[0] != 0x1f || bytes[1] != 0x8b || bytes[2] != 8 ||
      (bytes[3] & kGzipExtraFlag) == 0) {
    return 0;
  }
  const size_t headerBytes = headerBytesToTell(bytes, size);
  if (size < headerBytes) return 0;
  // The extra field's subfields: two ID bytes, a length, the data.
  for (size_t at = kFixedHeaderBytes; at + 4 <= headerBytes;) {
    const size_t length = bytes[at + 2] | bytes[at + 3] << 8;
    if (at + 4 + length > headerBytes) break;
    if (bytes[at] == 'B' && bytes[at + 1] == 'C' && length == 2) {
      const size_t member = (bytes[at + 4] | bytes[at + 5] << 8) + size_t{1};
      return member >= headerBytes + kTrailerBytes ? member : 0;
    }
    at += 4 + length;
  }
  return 0;
}

struct SizedGzipMembers::Shared {
  platform::File file;
  ReadObserver* progress;
  InflateBackEnd backEnd;
  size_t fileReadBytes;
  size_t threads;
  platform::Thread thread;
  DecodedQueue queue{kMostQueuedBytes};

  // The claims': the bytes read after the last member claimed.
  std::vector<unsigned char> pending;
  uint64_t pendingOffset = 0;
  bool fileEnded = false;
  // Set once a member failed, or the reader left: no more claims.
  std::atomic<bool> stopClaims{false};
  // The takes', then the reader's once the queue is finished: whether a
  // member failed, and the compressed bytes from it on.
  bool stopped = false;
  std::vector<char> rest;
  uint64_t restOffset = 0;

  // Appends a block read from the file to |bytes|; false at its end or
  // when the read fails (the reader, reading on, reports that).
  bool readMore(std::vector<unsigned char>& bytes) {
    if (fileEnded) return false;
    const size_t have = bytes.size();
    bytes.resize(have + fileReadBytes);
    std::string reason;
    const int64_t got = platform::readSome(file, reinterpret_cast<char*>(bytes.data() + have),
                                           fileReadBytes, &reason);
    bytes.resize(have + static_cast<size_t>(std::max<int64_t>(got, 0)));
    if (got <= 0) {
      fileEnded = got == 0;
      return false;
    }
    queue.countRead(static_cast<uint64_t>(got));
    return true;
  }

  size_t claim(MemberRun& run) {
    if (stopClaims.load()) return 0;
    run.compressed.swap(pending);
    run.offset = pendingOffset;
    run.ends.clear();
    run.textHint = 0;
    std::vector<unsigned char>& bytes = run.compressed;
    size_t at = 0;
    while (at < kRunBytes && run.textHint < kRunTextBytes) {
      if (bytes.size() - at < headerBytesToTell(bytes.data() + at, bytes.size() - at) &&
          readMore(bytes)) {
        continue;
      }
      const size_t size = sizedMemberBytes(bytes.data() + at, bytes.size() - at);
      if (size > 0 && bytes.size() - at < size && readMore(bytes)) continue;
      if (size == 0 || bytes.size() - at < size) {
        stopClaims.store(true);
        break;
      }
      at += size;
      run.ends.push_back(at);
      run.textHint += std::min<size_t>(littleEndian32(bytes.data() + at - 4), kRunTextBytes);
    }
    pending.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    pendingOffset = run.offset + at;
    bytes.resize(at);
    return at;
  }

  // Queues the run's inflated bytes, or, from its first member that failed
  // on, keeps its compressed bytes; false once the reader left.
  bool take(MemberRun& run) {
    if (!stopped && run.textSize > kChunkHeadroom) {
      const size_t room = run.textSize + kChunkTailroom;
      if (run.text.size() < room) run.text.resize(room);
      if (!queue.push(run.text, run.textSize - kChunkHeadroom)) return false;
    }
    if (stopped || run.whole < run.ends.size()) {
      const size_t from = stopped || run.whole == 0 ? 0 : run.ends[run.whole - 1];
      if (!stopped) restOffset = run.offset + from;
      stopped = true;
      rest.insert(rest.end(), run.compressed.begin() + static_cast<std::ptrdiff_t>(from),
                  run.compressed.end());
    }
    return true;
  }

  // What is left once the pipeline ended: the bytes read after the last
  // member claimed.
  void finish(std::exception_ptr thrown) {
    if (!stopped) restOffset = pendingOffset;
    stopped = true;
    rest.insert(rest.end(), pending.begin(), pending.end());
    queue.finish(thrown);
  }
};

namespace {

class MemberStages {
 public:
  using Piece = MemberRun;
  using Worker = std::unique_ptr<Inflater>;

  explicit MemberStages(SizedGzipMembers::Shared& shared) : shared_(shared) {}

  Worker makeWorker() { return makeInflater(shared_.backEnd); }
  size_t claim(MemberRun& run) { return shared_.claim(run); }
  void transform(MemberRun& run, Worker& inflater) {
    inflateRun(*inflater, shared_.backEnd, run);
    if (run.whole < run.ends.size()) shared_.stopClaims.store(true);
  }
  size_t outputs() const { return 1; }
  bool take(size_t, MemberRun& run) { return shared_.take(run); }
  void release(MemberRun&) {}

 private:
  SizedGzipMembers::Shared& shared_;
};

void inflateMembers(void* context) {
  SizedGzipMembers::Shared& shared = *static_cast<SizedGzipMembers::Shared*>(context);
  MemberStages stages(shared);
  pipeline::Settings settings;
  settings.workers = shared.threads;
  settings.spareSlots = kSpareRuns;
  const std::exception_ptr thrown = pipeline::runOrderedAhead(stages, settings);
  shared.finish(thrown);
}

}  // namespace

std::unique_ptr<SizedGzipMembers> SizedGzipMembers::start(
    platform::File file, std::vector<char> head, uint64_t headOffset, ReadObserver* progress,
    InflateBackEnd backEnd, size_t fileReadBytes, size_t threads) {
  auto shared = std::make_unique<Shared>();
  shared->file = file;
  shared->progress = progress;
  shared->backEnd = backEnd;
  shared->fileReadBytes = std::min(fileReadBytes, kClaimReadBytes);
  shared->threads = std::clamp<size_t>(threads / 2, 1, kMostWorkers);
  shared->pending.assign(head.begin(), head.end());
  shared->pendingOffset = headOffset;
  if (!platform::startThread(&inflateMembers, shared.get(), &shared->thread)) return nullptr;
  return std::unique_ptr<SizedGzipMembers>(new SizedGzipMembers(std::move(shared)));
}

SizedGzipMembers::SizedGzipMembers(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

SizedGzipMembers::~SizedGzipMembers() {
  shared_->stopClaims.store(true);
  shared_->queue.cancel();
  platform::joinThread(shared_->thread);
}

size_t SizedGzipMembers::read(char* buffer, size_t size) {
  return shared_->queue.read(buffer, size, shared_->progress);
}

bool SizedGzipMembers::take(std::vector<char>& into, size_t* begin, size_t* size) {
  return shared_->queue.take(into, begin, size, shared_->progress);
}

std::vector<char> SizedGzipMembers::takeRest(uint64_t* offset, bool* fileEnded) {
  *offset = shared_->restOffset;
  *fileEnded = shared_->fileEnded;
  return std::move(shared_->rest);
}
