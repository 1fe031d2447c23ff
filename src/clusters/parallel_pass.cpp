// See parallel_pass.h. Blocks go round a ring: read, routed, written, free
// again. Block n is read into slot n mod the ring's size once block
// n - size has been written, so every stage keeps input order without
// anything more than the block's number.
#include "clusters/parallel_pass.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <string_view>

#include "clusters/row_routing.h"
#include "input/line_blocks.h"
#include "input/tab_fields.h"
#include "platform/platform.h"

namespace {

struct Block {
  enum class State { free, read, routed };
  State state = State::free;
  std::vector<char> text;  // whole lines, and the slack behind them
  size_t size = 0;
  std::vector<OutputPiece> pieces;  // one per output
  RoutedLines routed;
};

struct Pipeline {
  std::mutex mutex;
  std::condition_variable blockRead;     // for the workers
  std::condition_variable blockRouted;   // for the writer
  std::condition_variable blockWritten;  // for the reader
  std::vector<Block> ring;
  uint64_t blocksRead = 0;
  bool readOver = false;  // blocksRead is the number of blocks there are
  uint64_t nextToRoute = 0;
  bool stopped = false;  // memory ran out somewhere: every stage stops
  bool outOfMemory = false;
  // Bytes of blocks read and not yet written, and the most there may be
  // before the reader waits: lines far longer than a block then go one
  // block at a time, as on one thread, instead of filling the whole ring.
  size_t bytesInFlight = 0;
  size_t mostInFlight = 0;

  Block& slot(uint64_t n) { return ring[n % ring.size()]; }

  void stop(bool forWantOfMemory) {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    outOfMemory = outOfMemory || forWantOfMemory;
    blockRead.notify_all();
    blockRouted.notify_all();
    blockWritten.notify_all();
  }
};

void readBlocks(Pipeline& pipe, LineReader& reader, size_t blockBytes) {
  for (uint64_t n = 0;; ++n) {
    Block& block = pipe.slot(n);
    {
      std::unique_lock<std::mutex> lock(pipe.mutex);
      pipe.blockWritten.wait(lock, [&] {
        return (block.state == Block::State::free && pipe.bytesInFlight < pipe.mostInFlight) ||
               pipe.stopped;
      });
      if (pipe.stopped) return;
    }
    block.size = readLineBlock(reader, block.text, blockBytes);
    std::lock_guard<std::mutex> lock(pipe.mutex);
    if (block.size == 0) {
      pipe.readOver = true;
      pipe.blockRead.notify_all();
      pipe.blockRouted.notify_all();
      return;
    }
    block.state = Block::State::read;
    pipe.bytesInFlight += block.size;
    pipe.blocksRead = n + 1;
    pipe.blockRead.notify_one();
  }
}

void routeBlocks(Pipeline& pipe, const std::vector<ClusterOutput>& outputs,
                 const RowRoutes& routes) {
  RowRouter router = makeRowRouter(routes);
  std::vector<OutputPiece*> pieces(outputs.size());
  for (;;) {
    uint64_t n;
    {
      std::unique_lock<std::mutex> lock(pipe.mutex);
      pipe.blockRead.wait(lock, [&] {
        return pipe.nextToRoute < pipe.blocksRead || pipe.readOver || pipe.stopped;
      });
      if (pipe.stopped || pipe.nextToRoute == pipe.blocksRead) return;
      n = pipe.nextToRoute++;
    }
    Block& block = pipe.slot(n);
    block.pieces.resize(outputs.size());
    for (size_t k = 0; k < outputs.size(); ++k) {
      block.pieces[k].used = 0;
      pieces[k] = outputs[k].outputfile.isOpen() ? &block.pieces[k] : nullptr;
    }
    block.routed = routeLines(router, pieces.data(), outputs, {block.text.data(), block.size});
    std::lock_guard<std::mutex> lock(pipe.mutex);
    block.state = Block::State::routed;
    pipe.blockRouted.notify_all();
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

// The ring holds a few blocks more than there are workers, so that reading
// and writing run ahead of and behind the routing.
constexpr size_t kBlocksPerWorker = 1;
constexpr size_t kSpareBlocks = 2;

}  // namespace

bool passGeneRowsInParallel(MatrixPass& pass, std::vector<ClusterOutput>& outputs,
                            const PassTuning& tuning) {
  const RowRoutes routes = makeRowRoutes(outputs, pass.fieldsNeeded);
  Pipeline pipe;
  pipe.ring.resize(tuning.threads * kBlocksPerWorker + kSpareBlocks);
  pipe.mostInFlight = pipe.ring.size() * usualBlockBytes(tuning.blockBytes);
  StageThreads threads(tuning.threads + 1);
  // The workers first: as long as the reader has not started, nothing is
  // read, and the caller can still route the rows itself.
  for (size_t t = 0; t < tuning.threads; ++t) {
    if (!threads.start([&] { guarded(pipe, [&] { routeBlocks(pipe, outputs, routes); }); })) {
      break;
    }
  }
  if (threads.empty() || !threads.start([&] {
        guarded(pipe, [&] { readBlocks(pipe, pass.matfileReader, tuning.blockBytes); });
      })) {
    pipe.stop(false);
    threads.joinAll();
    return false;
  }

  guarded(pipe, [&] {
    uint64_t firstLine = 2;  // the line after the header, 1-based
    for (uint64_t n = 0;; ++n) {
      Block& block = pipe.slot(n);
      {
        std::unique_lock<std::mutex> lock(pipe.mutex);
        pipe.blockRouted.wait(lock, [&] {
          return block.state == Block::State::routed || (pipe.readOver && n == pipe.blocksRead) ||
                 pipe.stopped;
        });
        if (block.state != Block::State::routed || pipe.stopped) return;
      }
      for (size_t k = 0; k < outputs.size(); ++k) {
        std::string_view piece = block.pieces[k].text();
        if (outputs[k].outputfile.isOpen() && !piece.empty()) outputs[k].outputfile.append(piece);
      }
      addShortRows(pass.shortRows, block.routed.shortRows, firstLine);
      firstLine += block.routed.lines;
      releaseLongLines(block, tuning.blockBytes);
      std::lock_guard<std::mutex> lock(pipe.mutex);
      pipe.bytesInFlight -= block.size;
      block.state = Block::State::free;
      pipe.blockWritten.notify_one();
    }
  });
  threads.joinAll();
  if (pipe.outOfMemory) throw std::bad_alloc();
  return true;
}
