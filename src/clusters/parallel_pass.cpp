// See parallel_pass.h. Blocks go round a ring: read and routed by one
// worker, written, free again. Block n is read into slot n mod the ring's
// size once block n - size has been written, so every stage keeps input
// order without anything more than the block's number. Each output file,
// and the tally of short rows, is a lane that takes the routed blocks in
// order; the worker that routed a block takes it into every lane no other
// worker holds, so that no thread waits for a writer. A worker that runs
// out of memory leaves, handing the block it was routing to the others, so
// that the pass goes on with fewer threads; only the last one's failure
// ends it.
#include "clusters/parallel_pass.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "clusters/row_routing.h"
#include "input/line_blocks.h"
#include "input/tab_fields.h"
#include "platform/platform.h"
#include "platform/thread_group.h"

namespace {

struct Block {
  enum class State { free, read };
  State state = State::free;  // under the pipeline's mutex
  std::vector<char> text;     // whole lines, and the slack behind them
  size_t size = 0;
  std::vector<OutputPiece> pieces;  // one per output
  RoutedLines routed;
  // The block's number + 1 once its rows are routed (0 before the first),
  // and the lanes that have still to take it.
  std::atomic<uint64_t> routedAs{0};
  std::atomic<size_t> lanesLeft{0};
};

// What takes the routed blocks in input order: an output file, or the tally
// of lines and short rows. A lane is taken by one thread at a time, any
// thread, so that different files are written on different threads while
// each file gets its pieces in order.
struct Lane {
  std::atomic<bool> busy{false};
  uint64_t next = 0;  // the next block to take, under |busy|
  OutputFile* file = nullptr;
  size_t output = 0;  // the piece the file takes
};

struct Pipeline {
  // The right to read the next block, taken by one worker at a time; a few
  // waiting workers spin for it (spinners, under readMutex's try_lock),
  // since being put to sleep and woken costs more than reading a block on
  // busy machines.
  std::mutex readMutex;
  std::atomic<int> spinners{0};
  uint64_t blocksRead = 0;  // under readMutex
  bool readOver = false;    // under readMutex

  std::mutex mutex;
  // For the worker that reads, waiting for its slot or a block handed back.
  std::condition_variable blockWritten;
  std::unique_ptr<Block[]> ring;
  size_t ringSize = 0;
  std::atomic<bool> stopped{false};  // memory ran out for the last worker: every stage stops
  bool outOfMemory = false;          // under mutex
  // The workers still routing, and the blocks read that a worker who ran
  // out of memory left unrouted, for the others to route; under mutex.
  size_t workers = 1;
  std::vector<uint64_t> unrouted;  // room for a block of each slot, made before
  // Bytes of blocks read and not yet written, and the most there may be
  // before reading waits: lines far longer than a block then go one block
  // at a time, as on one thread, instead of filling the whole ring.
  size_t bytesInFlight = 0;  // under mutex
  size_t mostInFlight = 0;
  size_t blockBytes = 0;

  std::unique_ptr<Lane[]> lanes;  // the open files', then the tally's
  size_t laneCount = 0;
  LineTally* shortRows = nullptr;
  uint64_t firstLine = 2;  // of the tally's next block, 1-based; under its lane

  Block& slot(uint64_t n) { return ring[n % ringSize]; }

  void stop() {
    std::lock_guard<std::mutex> lock(mutex);
    stopped.store(true);
    outOfMemory = true;
    blockWritten.notify_all();
  }

  // Takes a block left unrouted, if there is one; under mutex.
  bool takeUnrouted(uint64_t* number) {
    if (unrouted.empty()) return false;
    *number = unrouted.back();
    unrouted.pop_back();
    return true;
  }

  // The input is read to its end: the worker ends unless a block was left
  // for it to route.
  bool takeUnroutedOrEnd(uint64_t* number) {
    std::lock_guard<std::mutex> lock(mutex);
    if (takeUnrouted(number)) return true;
    --workers;
    return false;
  }

  // A worker that ran out of memory leaves the pass to the others, with
  // |held|, the block it was routing, if any; false when it is the last.
  bool leave(const uint64_t* held) {
    std::lock_guard<std::mutex> lock(mutex);
    if (workers == 1) return false;
    --workers;
    if (held != nullptr) unrouted.push_back(*held);
    blockWritten.notify_all();
    return true;
  }
};

// How many workers spin for the right to read, and for how long at most
// before they sleep on it.
constexpr int kMostSpinners = 2;
constexpr auto kSpinTime = std::chrono::milliseconds(1);

void pauseBriefly() {
#if CLUSTSPLIT_HAVE_SSE2
  _mm_pause();
#endif
}

// Takes the right to read, spinning for it first when few others do.
std::unique_lock<std::mutex> takeReading(Pipeline& pipe) {
  std::unique_lock<std::mutex> lock(pipe.readMutex, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  if (pipe.spinners.fetch_add(1) < kMostSpinners) {
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    do {
      for (int k = 0; k < 64; ++k) {
        pauseBriefly();
        if (lock.try_lock()) {
          pipe.spinners.fetch_sub(1);
          return lock;
        }
      }
    } while (std::chrono::steady_clock::now() < until);
  }
  pipe.spinners.fetch_sub(1);
  lock.lock();
  return lock;
}

// What a block may hold before it counts as grown for long lines: tiny
// blocks, as tests use, count as a larger size, so that lines of any usual
// length neither make the pipeline wait for each block nor free and
// allocate its memory each time.
size_t usualBlockBytes(size_t blockBytes) {
  return std::max<size_t>(blockBytes, 1 << 20);
}

// A block that grew for lines far longer than a block gives its memory
// back once written, so that the ring holds such lines only while they
// are in flight.
void releaseLongLines(Block& block, size_t blockBytes) {
  const size_t large = 4 * (usualBlockBytes(blockBytes) + kLineReadSlack);
  if (block.text.size() > large) std::vector<char>().swap(block.text);
  for (OutputPiece& piece : block.pieces) {
    if (piece.capacity > large) piece = OutputPiece();
  }
}

// Takes the next block to route: one a worker left unrouted, else the next
// one read. False, having taken none, at the end of the input or when the
// pipeline stopped.
bool readBlock(Pipeline& pipe, LineReader& reader, uint64_t* number) {
  std::unique_lock<std::mutex> reading = takeReading(pipe);
  if (pipe.stopped.load()) return false;
  const uint64_t n = pipe.blocksRead;
  Block& block = pipe.slot(n);
  {
    std::unique_lock<std::mutex> lock(pipe.mutex);
    pipe.blockWritten.wait(lock, [&] {
      return pipe.readOver || !pipe.unrouted.empty() ||
             (block.state == Block::State::free && pipe.bytesInFlight < pipe.mostInFlight) ||
             pipe.stopped.load();
    });
    if (pipe.stopped.load()) return false;
    if (pipe.takeUnrouted(number)) return true;
    if (pipe.readOver) return false;
  }
  block.size = readLineBlock(reader, block.text, pipe.blockBytes);
  if (block.size == 0) {
    pipe.readOver = true;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(pipe.mutex);
    block.state = Block::State::read;
    pipe.bytesInFlight += block.size;
  }
  block.lanesLeft.store(pipe.laneCount);
  pipe.blocksRead = n + 1;
  *number = n;
  return true;
}

void takeBlock(Pipeline& pipe, Lane& lane, Block& block) {
  if (lane.file != nullptr) {
    std::string_view piece = block.pieces[lane.output].text();
    if (!piece.empty()) lane.file->append(piece);
  } else {
    addShortRows(*pipe.shortRows, block.routed.shortRows, pipe.firstLine);
    pipe.firstLine += block.routed.lines;
  }
  if (block.lanesLeft.fetch_sub(1) != 1) return;
  releaseLongLines(block, pipe.blockBytes);
  std::lock_guard<std::mutex> lock(pipe.mutex);
  pipe.bytesInFlight -= block.size;
  block.state = Block::State::free;
  pipe.blockWritten.notify_one();
}

// Takes every routed block |lane| is waiting for, unless another thread
// holds the lane. Whoever lets a lane go looks again after, so that a
// block routed meanwhile, whose router found the lane taken, is not missed.
void drainLane(Pipeline& pipe, Lane& lane) {
  for (;;) {
    if (lane.busy.exchange(true)) return;
    uint64_t next = lane.next;
    for (;; ++next) {
      Block& block = pipe.slot(next);
      if (block.routedAs.load() != next + 1) break;
      takeBlock(pipe, lane, block);
    }
    lane.next = next;
    lane.busy.store(false);
    if (pipe.slot(next).routedAs.load() != next + 1) return;
  }
}

// Routes block |n|'s rows into its pieces, one per output.
void routeBlock(Pipeline& pipe, uint64_t n, RowRouter& router, std::vector<OutputPiece*>& pieces,
                const std::vector<ClusterOutput>& outputs) {
  Block& block = pipe.slot(n);
  block.pieces.resize(outputs.size());
  for (size_t k = 0; k < outputs.size(); ++k) {
    block.pieces[k].used = 0;
    pieces[k] = outputs[k].outputfile.isOpen() ? &block.pieces[k] : nullptr;
  }
  block.routed = routeLines(router, pieces.data(), outputs, {block.text.data(), block.size});
  block.routedAs.store(n + 1);
}

// Gives back the memory of a block whose routing ran out of it.
void releasePieces(Block& block) {
  for (OutputPiece& piece : block.pieces) piece = OutputPiece();
  block.routed = RoutedLines();
}

// A worker: reads the next block, routes it and takes it into the lanes,
// until the input ends. The block is routed by the thread that read it, but
// for one that a worker who ran out of memory left to the others.
void routeBlocks(Pipeline& pipe, LineReader& reader, const std::vector<ClusterOutput>& outputs,
                 const RowRoutes& routes) {
  uint64_t n = 0;
  bool holding = false;  // block n, taken and not yet routed
  try {
    RowRouter router = makeRowRouter(routes);
    std::vector<OutputPiece*> pieces(outputs.size());
    for (;;) {
      holding = readBlock(pipe, reader, &n) || pipe.takeUnroutedOrEnd(&n);
      if (!holding) return;
      routeBlock(pipe, n, router, pieces, outputs);
      holding = false;
      // Each block starts at another lane, so that the routers spread over
      // the files instead of queueing for the same one.
      for (size_t i = 0; i < pipe.laneCount; ++i) {
        drainLane(pipe, pipe.lanes[(n + i) % pipe.laneCount]);
      }
    }
  } catch (const std::bad_alloc&) {
    if (holding) releasePieces(pipe.slot(n));
    if (!pipe.leave(holding ? &n : nullptr)) pipe.stop();
  }
}

// The ring holds a few blocks more than there are workers, so that reading
// runs ahead of the routing and the largest files' writing behind it (six:
// 6% faster than two on the full split of 20 clusters, for 5 MiB more).
constexpr size_t kBlocksPerWorker = 1;
constexpr size_t kSpareBlocks = 6;

}  // namespace

bool passGeneRowsInParallel(MatrixPass& pass, std::vector<ClusterOutput>& outputs,
                            const PassTuning& tuning) {
  const RowRoutes routes = makeRowRoutes(outputs, pass.fieldsNeeded, pass.rowsEndInTab);
  Pipeline pipe;
  pipe.ringSize = tuning.threads * kBlocksPerWorker + kSpareBlocks;
  pipe.ring.reset(new Block[pipe.ringSize]);
  pipe.blockBytes = tuning.blockBytes;
  pipe.mostInFlight = pipe.ringSize * usualBlockBytes(tuning.blockBytes);
  pipe.lanes.reset(new Lane[outputs.size() + 1]);
  for (size_t k = 0; k < outputs.size(); ++k) {
    if (!outputs[k].outputfile.isOpen()) continue;
    Lane& lane = pipe.lanes[pipe.laneCount++];
    lane.file = &outputs[k].outputfile;
    lane.output = k;
  }
  ++pipe.laneCount;  // the tally's, with no file
  pipe.shortRows = &pass.shortRows;

  pipe.unrouted.reserve(pipe.ringSize);

  // The calling thread is one of the workers. A thread that cannot be had
  // is done without.
  platform::ThreadGroup threads(tuning.threads - 1);
  const auto work = [&] { routeBlocks(pipe, pass.matfileReader, outputs, routes); };
  for (size_t t = 1; t < tuning.threads; ++t) {
    std::lock_guard<std::mutex> lock(pipe.mutex);
    if (!threads.start(work)) break;
    ++pipe.workers;
  }
  // Without another worker, nothing has been read: the caller routes the
  // rows alone.
  if (threads.size() == 0) return false;
  work();
  threads.joinAll();
  if (pipe.outOfMemory) throw std::bad_alloc();
  return true;
}
