// See parallel_pass.h. Blocks go round a ring: read and routed by one
// worker, written, free again. Block n is read into slot n mod the ring's
// size once block n - size has been written, so every stage keeps input
// order without anything more than the block's number. Each output file,
// and the tally of short rows, is a lane that takes the routed blocks in
// order; the worker that routed a block takes it into every lane no other
// worker holds, so that no thread waits for a writer.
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
  std::condition_variable blockWritten;  // for the worker that reads, waiting for its slot
  std::unique_ptr<Block[]> ring;
  size_t ringSize = 0;
  std::atomic<bool> stopped{false};  // memory ran out somewhere: every stage stops
  bool outOfMemory = false;          // under mutex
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

  void stop(bool forWantOfMemory) {
    std::lock_guard<std::mutex> lock(mutex);
    stopped.store(true);
    outOfMemory = outOfMemory || forWantOfMemory;
    blockWritten.notify_all();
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

// Reads the next block; false, having read none, at the end of the input
// or when the pipeline stopped.
bool readBlock(Pipeline& pipe, LineReader& reader, uint64_t* number) {
  std::unique_lock<std::mutex> reading = takeReading(pipe);
  if (pipe.readOver || pipe.stopped.load()) return false;
  const uint64_t n = pipe.blocksRead;
  Block& block = pipe.slot(n);
  {
    std::unique_lock<std::mutex> lock(pipe.mutex);
    pipe.blockWritten.wait(lock, [&] {
      return (block.state == Block::State::free && pipe.bytesInFlight < pipe.mostInFlight) ||
             pipe.stopped.load();
    });
    if (pipe.stopped.load()) return false;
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

// A worker: reads the next block, routes it and takes it into the lanes,
// until the input ends. The block is routed by the thread that read it, so
// no block is handed to another thread to route.
void routeBlocks(Pipeline& pipe, LineReader& reader, const std::vector<ClusterOutput>& outputs,
                 const RowRoutes& routes) {
  RowRouter router = makeRowRouter(routes);
  std::vector<OutputPiece*> pieces(outputs.size());
  for (;;) {
    uint64_t n = 0;
    if (!readBlock(pipe, reader, &n)) return;
    Block& block = pipe.slot(n);
    block.pieces.resize(outputs.size());
    for (size_t k = 0; k < outputs.size(); ++k) {
      block.pieces[k].used = 0;
      pieces[k] = outputs[k].outputfile.isOpen() ? &block.pieces[k] : nullptr;
    }
    block.routed = routeLines(router, pieces.data(), outputs, {block.text.data(), block.size});
    block.routedAs.store(n + 1);
    // Each block starts at another lane, so that the routers spread over
    // the files instead of queueing for the same one.
    for (size_t i = 0; i < pipe.laneCount; ++i) {
      drainLane(pipe, pipe.lanes[(n + i) % pipe.laneCount]);
    }
  }
}

// Runs |stage|, stopping the whole pipeline when it runs out of memory.
template <typename Stage>
void guarded(Pipeline& pipe, Stage&& stage) {
  try {
    stage();
  } catch (const std::bad_alloc&) {
    pipe.stop(true);
  }
}

// The stages the pipeline runs on threads of its own.
class StageThreads {
 public:
  explicit StageThreads(size_t most) { stages_.reserve(most); }
  ~StageThreads() {
    for (platform::Thread thread : threads_) platform::joinThread(thread);
  }
  // Starts |stage|; false when the system gives no thread.
  bool start(std::function<void()> stage) {
    stages_.push_back(std::move(stage));
    platform::Thread thread;
    if (!platform::startThread(&run, &stages_.back(), &thread)) {
      stages_.pop_back();
      return false;
    }
    threads_.push_back(thread);
    return true;
  }
  bool empty() const { return threads_.empty(); }
  void joinAll() {
    for (platform::Thread thread : threads_) platform::joinThread(thread);
    threads_.clear();
  }

 private:
  static void run(void* stage) { (*static_cast<std::function<void()>*>(stage))(); }
  std::vector<std::function<void()>> stages_;  // reserved: starting one moves none
  std::vector<platform::Thread> threads_;
};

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

  // The calling thread is one of the workers.
  StageThreads threads(tuning.threads - 1);
  for (size_t t = 1; t < tuning.threads; ++t) {
    if (!threads.start([&] {
          guarded(pipe, [&] { routeBlocks(pipe, pass.matfileReader, outputs, routes); });
        })) {
      break;
    }
  }
  // Without another worker, nothing has been read: the caller routes the
  // rows alone.
  if (threads.empty()) return false;
  guarded(pipe, [&] { routeBlocks(pipe, pass.matfileReader, outputs, routes); });
  threads.joinAll();
  if (pipe.outOfMemory) throw std::bad_alloc();
  return true;
}
