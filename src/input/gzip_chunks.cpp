// See gzip_chunks.h. A piece is a range of the compressed bytes; its
// transform decodes it without the window, then waits for the piece before
// it to have told where it ended and the window it ended with (the link),
// tells its own, and only then inflates its range again knowing the
// window, so that the workers wait on each other no longer than the link
// takes. The take queues the text in order and checks the trailer; once
// the member ended, or failed, the pieces after it are dropped.
#include "input/gzip_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "input/decoded_queue.h"
#include "input/deflate_blocks.h"
#include "input/inflater.h"
#include "pipeline/ordered_pipeline.h"

namespace {

using deflate_blocks::kWindowBytes;
using deflate_blocks::kWindowSymbol;
using deflate_blocks::Stop;

// The compressed bytes whose text tells whether the member is inflated in
// chunks.
constexpr size_t kSampleBytes = 256 * 1024;
// A range is first read with this much after it, where its last block
// usually ends; a block that goes on further is read on in larger steps.
constexpr size_t kOverlapBytes = 64 * 1024;
// A piece's text stops at the first block boundary past this, so that a
// range of highly compressed bytes stays within memory; the next piece
// then decodes on from there.
constexpr size_t kMostPieceText = 8 << 20;
// The text is handed to the reader in segments of about this size, as
// the other decoders ahead of it hand theirs.
constexpr size_t kSegmentBytes = 256 * 1024;
// Inflated bytes queued for read(); the takes wait beyond this.
constexpr size_t kMostQueuedBytes = 2 << 20;
// The workers, each decoding a piece; the pieces in flight, those decoded
// or being decoded and not yet queued, are held to about this much text,
// as the ratio of text to compressed bytes so far tells it (at first, that
// of the file's first bytes). Eight, not more, leave CPUs to the threads
// that parse or route the text: on 15 CPUs, the split of bench/data's
// Cell Ranger folder took 0.92x to 0.94x the time it took with twelve.
constexpr size_t kMostWorkers = 8;
constexpr size_t kMostTextInFlight = 6 << 20;
constexpr size_t kSpareRanges = 1;

// Where the deflate data of the gzip member at the start of |head| begins;
// 0 when its header is not all in |head| or is one zlib would check or
// refuse (a header CRC, reserved flags), which is left to zlib.
size_t deflateStart(const std::vector<char>& head) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
  const size_t size = head.size();
  if (size < 10 || bytes[0] != 0x1f || bytes[1] != 0x8b || bytes[2] != 8) return 0;
  const unsigned flags = bytes[3];
  if ((flags & (kGzipHeaderCrcFlag | kGzipReservedFlags)) != 0) return 0;
  size_t at = 10;
  if ((flags & kGzipExtraFlag) != 0) {
    if (size < at + 2) return 0;
    at += 2 + (bytes[at] | bytes[at + 1] << 8);
  }
  for (unsigned flag : {kGzipNameFlag, kGzipCommentFlag}) {
    if ((flags & flag) == 0) continue;
    while (at < size && bytes[at] != 0) ++at;
    ++at;
  }
  return at < size ? at : 0;
}

// The text each of the file's first kSampleBytes, a gzip member's start,
// inflates to, in 256ths, as far as they inflate (damage is the chunks' to
// find, as they find it further on); 0 when none do.
uint64_t sampledRatio(platform::File file, InflateBackEnd backEnd) {
  std::vector<unsigned char> compressed(kSampleBytes);
  std::string reason;
  const int64_t got = platform::readAt(file, 0, reinterpret_cast<char*>(compressed.data()),
                                       compressed.size(), &reason);
  if (got <= 0) return 0;
  std::unique_ptr<Inflater> inflater = makeInflater(backEnd);
  std::vector<char> text(kSampleBytes);
  InflateBuffers buffers;
  buffers.in = compressed.data();
  buffers.inSize = static_cast<size_t>(got);
  uint64_t made = 0;
  while (buffers.inSize > 0) {
    buffers.out = text.data();
    buffers.outSize = text.size();
    const size_t inGiven = buffers.inSize;
    const InflateStatus status = inflater->inflate(buffers);
    made += text.size() - buffers.outSize;
    if (status != InflateStatus::more || (buffers.inSize == inGiven && buffers.outSize > 0)) break;
  }
  const uint64_t used = static_cast<uint64_t>(got) - buffers.inSize;
  return used > 0 ? made * 256 / used : 0;
}

// Where a piece's decoding ended, as the next piece takes it over: the
// member's bit there, in the file, and the last |known| bytes of the text
// (all of it while it is shorter than the window), at the end of |window|.
struct Link {
  enum class State { going, ended, failed } state = State::going;
  uint64_t endBit = 0;
  size_t known = 0;
  std::vector<char> window = std::vector<char>(kWindowBytes);
};

enum class Result { dropped, empty, text, ended, failed };

struct ChunkPiece {
  uint64_t index = 0;
  uint64_t from = 0;  // the range, in the file
  uint64_t to = 0;
  std::vector<unsigned char> compressed;
  uint64_t compressedOffset = 0;  // of compressed[0] in the file
  bool fileEnded = false;         // compressed reaches the file's end

  deflate_blocks::Decoded decoded;
  Link before;  // the link of the piece before, once taken
  bool linkTaken = false;
  bool linkTold = false;

  Result result = Result::dropped;
  uint64_t endBit = 0;
  uint32_t crc = 0;
  char window[kWindowBytes];  // the last of its text, for the link
};

}  // namespace

struct GzipChunks::Shared {
  platform::File file;
  uint64_t fileSize = 0;
  ReadObserver* progress = nullptr;
  size_t chunkBytes = 0;
  InflateBackEnd backEnd = InflateBackEnd::zlib;
  size_t workers = 1;
  platform::Thread thread;
  DecodedQueue queue{kMostQueuedBytes};

  // The text the pieces gave for each compressed byte, in 256ths.
  std::atomic<uint64_t> ratio{256};
  // Segments' memory the reader gave back, for the pieces to decode into.
  std::mutex poolMutex;
  std::vector<std::vector<char>> pool;

  // The claims'.
  uint64_t nextFrom = 0;
  uint64_t nextIndex = 0;
  std::atomic<bool> stopClaims{false};

  // The links: that of piece n - 1 is links[n % 2], told once told > n.
  std::mutex linkMutex;
  std::condition_variable linkTold;
  Link links[2];
  uint64_t told = 1;

  // The takes', then finish()'s.
  bool stopped = false;
  bool whole = false;
  uint64_t counted = 0;  // the file's bytes told to the progress, from its start
  uint64_t delivered = 0;
  uint32_t crc = 0;
  uint64_t wholeEnd = 0;  // after the trailer, when whole

  // Reads the file from |offset| into |piece| up to |end| (or the file's
  // end); false on error.
  bool readRange(ChunkPiece& piece, uint64_t offset, uint64_t end) {
    end = std::min(end, fileSize);
    piece.compressedOffset = offset;
    piece.compressed.resize(static_cast<size_t>(end - offset));
    size_t have = 0;
    while (have < piece.compressed.size()) {
      std::string reason;
      const int64_t got = platform::readAt(file, offset + have,
                                           reinterpret_cast<char*>(piece.compressed.data()) + have,
                                           piece.compressed.size() - have, &reason);
      if (got < 0) return false;
      if (got == 0) break;
      have += static_cast<size_t>(got);
    }
    piece.compressed.resize(have);
    piece.fileEnded = offset + have >= fileSize;
    return true;
  }

  // Decodes |piece| as |run| says, reading on while the bytes run out
  // inside a block.
  Stop decodeReading(ChunkPiece& piece, const deflate_blocks::Run& run) {
    for (;;) {
      const deflate_blocks::Bits bits{piece.compressed.data(), piece.compressed.size()};
      const Stop stop = deflate_blocks::decodeBlocks(bits, run, piece.decoded);
      if (stop != Stop::needBytes || piece.fileEnded) return stop;
      const uint64_t end = piece.compressedOffset + 2 * piece.compressed.size();
      if (!readRange(piece, piece.compressedOffset, end)) return Stop::damaged;
    }
  }

  deflate_blocks::Run runFor(const ChunkPiece& piece, uint64_t startBit) const {
    deflate_blocks::Run run;
    run.startBit = startBit - piece.compressedOffset * 8;
    run.stopBit = (piece.to - piece.compressedOffset) * 8;
    run.headroom = kChunkHeadroom;
    run.tailroom = kChunkTailroom;
    run.segmentBytes = kSegmentBytes;
    run.mostText = kMostPieceText;
    return run;
  }

  // Decodes the piece from the first block found in its range, not knowing
  // the window: its stop, reached or streamEnd, with the block's bit at
  // |startBit|; damaged when no block was found that decodes past the
  // range.
  Stop decodeSpeculatively(ChunkPiece& piece, uint64_t* startBit) {
    const uint64_t base = piece.compressedOffset * 8;
    const uint64_t limit = (piece.to - piece.compressedOffset) * 8;
    for (uint64_t bit = 0;; ++bit) {
      bit = deflate_blocks::findDynamicBlock({piece.compressed.data(), piece.compressed.size()},
                                             bit, limit);
      if (bit >= limit) return Stop::damaged;
      deflate_blocks::Run run = runFor(piece, base + bit);
      run.windowKnown = false;
      const Stop stop = decodeReading(piece, run);
      if (stop == Stop::reached || stop == Stop::streamEnd) {
        *startBit = base + bit;
        return stop;
      }
      // Bits that read as a header but not as a block were no block.
      if (piece.decoded.endBit != bit) return Stop::damaged;
    }
  }

  // Decodes the piece from the link, knowing the window; the stop.
  Stop decodeFrom(ChunkPiece& piece, const Link& link) {
    if (link.endBit < piece.compressedOffset * 8 &&
        !readRange(piece, link.endBit / 8, piece.to + kOverlapBytes)) {
      return Stop::damaged;
    }
    deflate_blocks::Run run = runFor(piece, link.endBit);
    run.window = link.window.data() + kWindowBytes - link.known;
    run.windowSize = link.known;
    return decodeReading(piece, run);
  }

  void takeLink(ChunkPiece& piece) {
    std::unique_lock<std::mutex> lock(linkMutex);
    linkTold.wait(lock, [&] { return told > piece.index; });
    const Link& link = links[piece.index % 2];
    piece.before.state = link.state;
    piece.before.endBit = link.endBit;
    piece.before.known = link.known;
    std::memcpy(piece.before.window.data(), link.window.data(), kWindowBytes);
    piece.linkTaken = true;
  }

  // Tells the piece's link, once; |window|, when given, holds the last
  // kWindowBytes of the text.
  void tellLink(ChunkPiece& piece, Link::State state, uint64_t endBit = 0,
                const char* window = nullptr, size_t known = 0) {
    if (piece.linkTold) return;
    {
      std::lock_guard<std::mutex> lock(linkMutex);
      Link& link = links[(piece.index + 1) % 2];
      link.state = state;
      link.endBit = endBit;
      link.known = known;
      if (window != nullptr) std::memcpy(link.window.data(), window, kWindowBytes);
      told = piece.index + 2;
    }
    piece.linkTold = true;
    linkTold.notify_all();
  }

  // A piece that fails, memory running out included, tells so, so that
  // the pieces after it do not wait for it.
  void transform(ChunkPiece& piece, BlockInflater* inflater) {
    try {
      piece.result = decodePiece(piece, inflater);
    } catch (...) {
      tellLink(piece, Link::State::failed);
      piece.result = Result::failed;
      throw;
    }
    if (piece.result == Result::failed) tellLink(piece, Link::State::failed);
  }

  // The piece's text, once decoded knowing the window, is told to the
  // link as decoded. A piece whose decoding without the window started at
  // the link tells the link from that decoding first, its window filled
  // in, so that the next piece goes on while this one decodes again.
  Result decodePiece(ChunkPiece& piece, BlockInflater* inflater) {
    if (!readRange(piece, piece.from, piece.to + kOverlapBytes)) return Result::failed;
    takeSegments(piece);
    uint64_t startBit = 0;
    Stop stop = piece.index > 0 ? decodeSpeculatively(piece, &startBit) : Stop::damaged;
    if (!piece.linkTaken) takeLink(piece);
    const Link& before = piece.before;
    if (before.state != Link::State::going) {
      tellLink(piece, before.state);
      return Result::dropped;
    }
    if (before.endBit >= piece.to * 8) {
      tellLink(piece, before.state, before.endBit, before.window.data(), before.known);
      return Result::empty;
    }
    const bool speculated = stop != Stop::damaged && startBit == before.endBit;
    uint64_t endBit = 0;
    if (speculated) {
      endBit = piece.decoded.endBit + piece.compressedOffset * 8;
      if (!resolveWindow(piece)) return Result::failed;
      tellLink(piece, stop == Stop::streamEnd ? Link::State::ended : Link::State::going, endBit,
               piece.window, knownAfter(piece));
    }
    const uint64_t textSize = piece.decoded.textSize;
    if (!speculated || !inflateKnown(piece, inflater, endBit, textSize)) {
      stop = decodeFrom(piece, before);
      if (stop == Stop::damaged || stop == Stop::needBytes) return Result::failed;
    }
    const deflate_blocks::Decoded& text = piece.decoded;
    piece.endBit = text.endBit + piece.compressedOffset * 8;
    if (speculated && piece.endBit != endBit) return Result::failed;
    if (!speculated) {
      const std::vector<char>& last = text.segments[text.segmentCount - 1];
      std::memcpy(piece.window, last.data() + text.ends[text.segmentCount - 1] - kWindowBytes,
                  kWindowBytes);
      tellLink(piece, stop == Stop::streamEnd ? Link::State::ended : Link::State::going,
               piece.endBit, piece.window, knownAfter(piece));
    }
    piece.crc = 0;
    for (size_t i = 0; i < text.segmentCount; ++i) {
      piece.crc = gzipCrc32(piece.crc, text.segments[i].data() + kChunkHeadroom,
                            text.ends[i] - kChunkHeadroom);
    }
    return stop == Stop::streamEnd ? Result::ended : Result::text;
  }

  // Inflates the piece again, from the link to |endBit|, where the
  // decoding without the window found |textSize| bytes, by |inflater|
  // into the piece's segments; false, to be decoded by deflate_blocks
  // instead, when there is no such inflater or it does not give those
  // bytes.
  bool inflateKnown(ChunkPiece& piece, BlockInflater* inflater, uint64_t endBit,
                    uint64_t textSize) {
    if (inflater == nullptr) return false;
    const Link& before = piece.before;
    const uint64_t base = piece.compressedOffset * 8;
    inflater->start(piece.compressed.data(), static_cast<size_t>((endBit - base + 7) / 8),
                    before.endBit - base, before.window.data() + kWindowBytes - before.known,
                    before.known);
    deflate_blocks::Decoded& text = piece.decoded;
    text.segmentCount = 0;
    uint64_t made = 0;
    while (made < textSize) {
      if (text.segments.size() == text.segmentCount) text.segments.emplace_back();
      if (text.ends.size() == text.segmentCount) text.ends.push_back(0);
      std::vector<char>& segment = text.segments[text.segmentCount];
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kSegmentBytes, textSize - made));
      if (segment.size() < kChunkHeadroom + want + kChunkTailroom) {
        segment.resize(kChunkHeadroom + kSegmentBytes + kChunkTailroom);
      }
      size_t have = 0;
      while (have < want) {
        const int64_t got = inflater->inflate(segment.data() + kChunkHeadroom + have, want - have);
        if (got <= 0) return false;
        have += static_cast<size_t>(got);
      }
      text.ends[text.segmentCount++] = kChunkHeadroom + have;
      made += have;
    }
    // No more text before the end.
    char extra;
    if (inflater->inflate(&extra, 1) != 0) return false;
    text.endBit = endBit - base;
    text.textSize = made;
    return true;
  }

  // The text's bytes known at its end: the window, once it is full.
  static size_t knownAfter(const ChunkPiece& piece) {
    return static_cast<size_t>(
        std::min<uint64_t>(kWindowBytes, piece.before.known + piece.decoded.textSize));
  }

  // Fills in piece.window, the last kWindowBytes of the text before and of
  // the piece's, from the wide symbols its decoding without the window
  // ended with; false when they refer to bytes before the member's start.
  static bool resolveWindow(ChunkPiece& piece) {
    const deflate_blocks::Decoded& text = piece.decoded;
    const uint16_t* wide = text.wide.data() + text.wideEnd - kWindowBytes;
    const Link& before = piece.before;
    const size_t unknown = kWindowBytes - before.known;
    for (size_t i = 0; i < kWindowBytes; ++i) {
      const uint16_t symbol = wide[i];
      if (symbol < kWindowSymbol) {
        piece.window[i] = static_cast<char>(symbol);
        continue;
      }
      const size_t at = symbol - kWindowSymbol;
      // Before a text shorter than the window, its start: no byte.
      if (at < unknown && i >= kWindowBytes - std::min<uint64_t>(text.textSize, kWindowBytes)) {
        return false;
      }
      piece.window[i] = before.window[at];
    }
    return true;
  }

  // Tells the progress of the file's bytes up to |end| not told yet.
  void countTo(uint64_t end) {
    if (end > counted) {
      queue.countRead(end - counted);
      counted = end;
    }
  }

  // Queues the piece's text in order; false once the reader left.
  bool take(ChunkPiece& piece) {
    if (stopped) return true;
    if (piece.result == Result::failed || piece.result == Result::dropped) {
      stopped = true;
      stopClaims.store(true);
      return true;
    }
    if (piece.result == Result::empty) {
      countTo(piece.to);
      return true;
    }
    deflate_blocks::Decoded& text = piece.decoded;
    crc = static_cast<uint32_t>(crc32_combine(crc, piece.crc, static_cast<z_off_t>(text.textSize)));
    if (piece.result == Result::ended) {
      stopped = true;
      stopClaims.store(true);
      whole = trailerMatches(piece.endBit, delivered + text.textSize);
      if (!whole) return true;
      countTo(wholeEnd);
    } else {
      countTo(piece.to);
    }
    delivered += text.textSize;
    ratio.store(std::max<uint64_t>(256, delivered * 256 / std::max<uint64_t>(1, counted)));
    // Each segment follows its headroom, as the queue's chunks do; the
    // window the headroom holds is the reader's to overwrite.
    for (size_t i = 0; i < text.segmentCount; ++i) {
      const size_t size = text.ends[i] - kChunkHeadroom;
      if (size > 0 && !queue.push(text.segments[i], size)) return false;
    }
    return true;
  }

  // Whether the member's trailer, after its deflate data's end at
  // |endBit|, holds the CRC and size of its |size| bytes; sets wholeEnd.
  bool trailerMatches(uint64_t endBit, uint64_t size) {
    const uint64_t at = (endBit + 7) / 8;
    unsigned char trailer[8];
    std::string reason;
    if (platform::readAt(file, at, reinterpret_cast<char*>(trailer), 8, &reason) != 8) return false;
    wholeEnd = at + 8;
    return littleEndian32(trailer) == crc &&
           littleEndian32(trailer + 4) == static_cast<uint32_t>(size);
  }

  size_t claim(ChunkPiece& piece) {
    if (stopClaims.load() || nextFrom >= fileSize) return 0;
    piece.index = nextIndex++;
    piece.from = nextFrom;
    piece.to = std::min<uint64_t>(nextFrom + chunkBytes, fileSize);
    piece.linkTaken = false;
    piece.linkTold = false;
    nextFrom = piece.to;
    return static_cast<size_t>(std::max<uint64_t>(1, (piece.to - piece.from) * ratio.load() / 256));
  }

  // The piece's segments go back to the pool; those it decodes into next
  // come from it.
  void release(ChunkPiece& piece) {
    std::vector<std::vector<char>>& segments = piece.decoded.segments;
    std::lock_guard<std::mutex> lock(poolMutex);
    for (std::vector<char>& segment : segments) pool.push_back(std::move(segment));
    segments.clear();
  }
  void takeSegments(ChunkPiece& piece) {
    const uint64_t text = (piece.to - piece.from) * ratio.load() / 256;
    const size_t want = static_cast<size_t>(text / kSegmentBytes + 2);
    std::vector<std::vector<char>>& segments = piece.decoded.segments;
    std::lock_guard<std::mutex> lock(poolMutex);
    while (segments.size() < want && !pool.empty()) {
      segments.push_back(std::move(pool.back()));
      pool.pop_back();
    }
  }
};

namespace {

class ChunkStages {
 public:
  using Piece = ChunkPiece;
  using Worker = std::unique_ptr<BlockInflater>;

  explicit ChunkStages(GzipChunks::Shared& shared) : shared_(shared) {}

  Worker makeWorker() { return makeBlockInflater(shared_.backEnd); }
  size_t claim(ChunkPiece& piece) { return shared_.claim(piece); }
  void transform(ChunkPiece& piece, Worker& inflater) { shared_.transform(piece, inflater.get()); }
  size_t outputs() const { return 1; }
  bool take(size_t, ChunkPiece& piece) { return shared_.take(piece); }
  void release(ChunkPiece& piece) { shared_.release(piece); }

 private:
  GzipChunks::Shared& shared_;
};

void inflateChunks(void* context) {
  GzipChunks::Shared& shared = *static_cast<GzipChunks::Shared*>(context);
  ChunkStages stages(shared);
  pipeline::Settings settings;
  settings.workers = shared.workers;
  settings.spareSlots = kSpareRanges;
  settings.mostWeightInFlight = kMostTextInFlight;
  const std::exception_ptr thrown = pipeline::runOrderedAhead(stages, settings);
  // Pieces claimed but not taken (the reader left, or a stage threw) end
  // the decoding as a failure would.
  shared.stopped = true;
  shared.queue.finish(thrown);
}

}  // namespace

std::unique_ptr<GzipChunks> GzipChunks::start(platform::File file, const std::vector<char>& head,
                                              ReadObserver* progress, InflateBackEnd backEnd,
                                              size_t threads, const GzipChunkSettings& settings) {
  const int64_t fileSize = platform::fileSize(file);
  const size_t begin = deflateStart(head);
  const size_t leastThreads =
      backEnd == InflateBackEnd::zlib ? settings.leastThreadsWithZlib : settings.leastThreads;
  if (threads < leastThreads || fileSize < 0 ||
      static_cast<uint64_t>(fileSize) < 4 * settings.chunkBytes || begin == 0) {
    return nullptr;
  }
  const uint64_t ratio = sampledRatio(file, backEnd);
  if (ratio == 0 || ratio > uint64_t{settings.mostRatio} * 256) return nullptr;
  auto shared = std::make_unique<Shared>();
  shared->file = file;
  shared->fileSize = static_cast<uint64_t>(fileSize);
  shared->progress = progress;
  shared->chunkBytes = settings.chunkBytes;
  shared->backEnd = backEnd;
  shared->ratio.store(std::max<uint64_t>(ratio, 256));
  shared->workers = std::clamp<size_t>(threads, 1, kMostWorkers);
  shared->nextFrom = begin;
  shared->counted = head.size();
  shared->links[0].endBit = begin * 8;
  if (!platform::startThread(&inflateChunks, shared.get(), &shared->thread)) return nullptr;
  return std::unique_ptr<GzipChunks>(new GzipChunks(std::move(shared)));
}

GzipChunks::GzipChunks(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}

GzipChunks::~GzipChunks() {
  if (!shared_) return;
  shared_->stopClaims.store(true);
  shared_->queue.cancel();
  platform::joinThread(shared_->thread);
}

size_t GzipChunks::read(char* buffer, size_t size) {
  return shared_->queue.read(buffer, size, shared_->progress);
}

bool GzipChunks::take(std::vector<char>& into, size_t* begin, size_t* size) {
  return shared_->queue.take(into, begin, size, shared_->progress);
}

GzipChunks::Ending GzipChunks::finish() {
  platform::joinThread(shared_->thread);
  Shared& s = *shared_;
  Ending ending;
  ending.whole = s.whole;
  ending.delivered = s.delivered;
  std::string reason;
  if (s.whole) {
    // The bytes already told to the progress past the member are read
    // again, to be decoded, but not told again.
    ending.offset = s.wholeEnd;
    if (s.counted > s.wholeEnd) {
      ending.rest.resize(static_cast<size_t>(s.counted - s.wholeEnd));
      const int64_t got =
          platform::readAt(s.file, s.wholeEnd, ending.rest.data(), ending.rest.size(), &reason);
      ending.rest.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    }
    platform::seekTo(s.file, ending.offset + ending.rest.size(), &reason);
  } else {
    ending.offset = s.counted;
    platform::seekTo(s.file, s.counted, &reason);
  }
  shared_.reset();
  return ending;
}
