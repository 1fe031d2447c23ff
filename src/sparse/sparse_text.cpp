// See matrix_market.h: the dense text a loaded sparse matrix stands for.
// Rows are made a block of genes at a time: each kept cell's entries of the
// block's genes are sorted into the block by a walk over the cells, so that
// every row is then written from its own entries in cell order, by threads
// ahead of the reader where there are CPUs to spare.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/thread_group.h"
#include "sparse/matrix_market.h"

namespace {

// Asks for the cache line at |address| to be loaded; it may lie past the
// end of any object.
inline void prefetch(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

struct CellValue {
  uint32_t cell;
  uint32_t value;
};

// The stored values of a run of genes, sorted by gene and then cell.
struct RowBlock {
  uint32_t start = 0;  // the first gene
  uint32_t end = 0;    // one past the last
  std::vector<CellValue> values;
  std::vector<uint64_t> starts;  // per gene of the block, then the end
  std::vector<uint64_t> fill;
};

// Makes the rows of the dense text, a block of genes at a time.
class RowMaker {
 public:
  static constexpr size_t kCellsAhead = 8;
  static constexpr uint64_t kMostLinesAhead = 16;

  RowMaker(const SparseMatrix& m, uint64_t blockEntries)
      : m_(m),
        blockEntries_(blockEntries),
        cursors_(m.keptStarts.begin(), m.keptStarts.end() - 1),
        zeros_(kZeroRun, '\0') {
    for (size_t k = 0; k < zeros_.size(); k += 2) {
      zeros_[k] = '\t';
      zeros_[k + 1] = '0';
    }
  }

  uint32_t genes() const { return static_cast<uint32_t>(m_.geneNameEnds.size()); }

  // The most bytes the row of |gene| takes, with room for fixed-size moves.
  size_t rowBound(uint32_t gene) const {
    return geneName(gene).size() + 1 + 2 * size_t{m_.cells} +
           size_t{m_.geneEntries[gene]} * m_.longestValue + kShortRun;
  }

  // Makes |block|'s lists as large as any block of genes needs, so that
  // filling it never allocates.
  void reserveBlock(RowBlock& block) const {
    uint64_t most = entriesPerBlock();
    for (uint32_t count : m_.geneEntries) most = std::max<uint64_t>(most, count);
    block.values.reserve(most);
    block.starts.reserve(size_t{genes()} + 1);
    block.fill.reserve(genes());
  }

  // Sorts the entries of the genes from |first| on into |block|: the kept
  // cells are walked in order, each from where the last block left it, so
  // blocks must be filled one after another. Blocks are large enough that
  // the walks cost little.
  void fillBlock(RowBlock& block, uint32_t first) {
    const uint64_t limit = entriesPerBlock();
    block.start = first;
    uint64_t total = m_.geneEntries[first];
    uint32_t end = first + 1;
    while (end < genes() && total + m_.geneEntries[end] <= limit) total += m_.geneEntries[end++];
    block.end = end;
    block.values.resize(total);
    block.starts.assign(1, 0);
    for (uint32_t g = block.start; g < block.end; ++g) {
      block.starts.push_back(block.starts.back() + m_.geneEntries[g]);
    }
    block.fill.assign(block.starts.begin(), block.starts.end() - 1);
    // Each cell's entries of the block lie apart from the others', too few
    // for the processor to see a stream: they are fetched some cells ahead.
    const uint64_t cells = std::max<uint64_t>(1, cursors_.size());
    const size_t lines = static_cast<size_t>(
        std::min<uint64_t>(kMostLinesAhead, total * sizeof(SparseEntry) / cells / 64 + 1));
    for (size_t rank = 0; rank < cursors_.size(); ++rank) {
      const size_t later = rank + kCellsAhead;
      if (later < cursors_.size() && cursors_[later] < m_.keptStarts[later + 1]) {
        const char* ahead = reinterpret_cast<const char*>(&m_.entries[cursors_[later]]);
        for (size_t line = 0; line < lines; ++line) prefetch(ahead + 64 * line);
      }
      uint64_t k = cursors_[rank];
      const uint64_t cellEnd = m_.keptStarts[rank + 1];
      for (; k < cellEnd; ++k) {
        const SparseEntry& e = m_.entries[k];
        if (e.gene >= block.end) break;
        block.values[block.fill[e.gene - block.start]++] = {e.cell, e.value};
      }
      cursors_[rank] = k;
    }
  }

  // Writes the row of |gene|, one of |block|'s, at |to|; returns its end.
  char* writeRow(char* to, uint32_t gene, const RowBlock& block) const {
    std::string_view name = geneName(gene);
    std::memcpy(to, name.data(), name.size());
    to += name.size();
    uint32_t next = 0;  // the first column not yet written
    const size_t g = gene - block.start;
    for (uint64_t k = block.starts[g]; k < block.starts[g + 1]; ++k) {
      const CellValue& entry = block.values[k];
      to = writeZeros(to, entry.cell - next);
      *to++ = '\t';
      to = writeValue(to, entry.value, m_.pool);
      next = entry.cell + 1;
    }
    to = writeZeros(to, m_.cells - next);
    *to++ = '\n';
    return to;
  }

 private:
  static constexpr size_t kZeroRun = 8192;  // bytes of "\t0" pairs
  static constexpr size_t kShortRun = 32;

  // The entries a block of genes holds at most, but for a single gene that
  // has more.
  uint64_t entriesPerBlock() const {
    return std::max<uint64_t>(blockEntries_, 2 * m_.keptCells.size());
  }

  std::string_view geneName(uint32_t gene) const {
    size_t start = gene == 0 ? 0 : m_.geneNameEnds[gene - 1];
    return std::string_view(m_.geneNames).substr(start, m_.geneNameEnds[gene] - start);
  }

  // Short runs, the usual case, move in one fixed-size copy into the slack
  // that rowBound() leaves.
  char* writeZeros(char* to, size_t count) const {
    if (count <= kShortRun / 2) {
      std::memcpy(to, zeros_.data(), kShortRun);
      return to + 2 * count;
    }
    while (count > 0) {
      size_t n = std::min(count, kZeroRun / 2);
      std::memcpy(to, zeros_.data(), 2 * n);
      to += 2 * n;
      count -= n;
    }
    return to;
  }

  const SparseMatrix& m_;
  const uint64_t blockEntries_;
  std::vector<uint64_t> cursors_;  // per kept cell, its first entry not yet in a block
  std::string zeros_;
};

// Copies as much of |pending| as |room| takes into |to| and drops it from
// |pending|; returns how much.
size_t handOut(std::string_view& pending, char* to, size_t room) {
  size_t n = std::min(room, pending.size());
  std::memcpy(to, pending.data(), n);
  pending.remove_prefix(n);
  return n;
}

// Hands out the dense text on the reader's thread: the header, then the
// rows, each written straight into the reader's buffer when it fits there,
// else made aside and handed out in pieces.
class DenseTextGenerator : public TextGenerator {
 public:
  DenseTextGenerator(const SparseMatrix& m, uint64_t blockEntries)
      : m_(m), rows_(m, blockEntries) {}

  size_t generate(char* buffer, size_t size) override {
    size_t made = 0;
    while (made < size) {
      if (!pending_.empty()) {
        made += handOut(pending_, buffer + made, size - made);
        continue;
      }
      if (!headerDone_) {
        headerDone_ = true;
        pending_ = m_.header;
        continue;
      }
      if (gene_ == rows_.genes()) break;
      if (gene_ == block_.end) rows_.fillBlock(block_, gene_);
      size_t bound = rows_.rowBound(gene_);
      if (size - made >= bound) {
        made = static_cast<size_t>(rows_.writeRow(buffer + made, gene_, block_) - buffer);
      } else {
        if (made > 0) break;
        row_.resize(bound);
        pending_ = std::string_view(
            row_.data(),
            static_cast<size_t>(rows_.writeRow(row_.data(), gene_, block_) - row_.data()));
      }
      ++gene_;
    }
    return made;
  }

 private:
  const SparseMatrix& m_;
  RowMaker rows_;
  std::string_view pending_;  // made and not yet handed out
  bool headerDone_ = false;
  uint32_t gene_ = 0;  // the next row to make
  RowBlock block_;
  std::vector<char> row_;
};

// Hands out the dense text made on threads of its own, ahead of the reader:
// one fills the blocks of genes in order, the others write runs of their
// rows (pieces) into a ring of buffers, and the reader takes the pieces in
// order. Piece n goes into buffer n mod the ring's size once piece n - size
// has been taken. A writer that runs out of memory hands its piece back and
// leaves; with no writer left, the reader writes the pieces itself.
class ThreadedDenseText : public TextGenerator {
 public:
  ThreadedDenseText(const SparseMatrix& m, uint64_t blockEntries, unsigned writers,
                    size_t pieceBytes)
      : m_(m),
        rows_(m, blockEntries),
        pieceBytes_(pieceBytes),
        ring_(writers + 2),
        threads_(writers + 1) {
    for (RowBlock& block : blocks_) rows_.reserveBlock(block);
    handedBack_.reserve(ring_.size());
  }

  ~ThreadedDenseText() override { stopThreads(); }

  // Starts the threads; false when the system gives no filler or no
  // writer, and then nothing has been made.
  bool start(unsigned writers) {
    {
      // The writers first: they wait for the filler's pieces.
      std::lock_guard<std::mutex> lock(mutex_);
      for (unsigned k = 0; k < writers && threads_.start([this] { writePieces(); }); ++k) {
        ++writers_;
      }
    }
    if (writers_ > 0 && threads_.start([this] { guarded([&] { fillBlocks(); }); })) return true;
    stopThreads();
    return false;
  }

  size_t generate(char* buffer, size_t size) override {
    size_t made = 0;
    if (!headerDone_) {
      headerDone_ = true;
      pending_ = m_.header;
    }
    while (made < size) {
      if (!pending_.empty()) {
        made += handOut(pending_, buffer + made, size - made);
        continue;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      if (taking_) {
        ring_[next_ % ring_.size()].state = Slot::State::free;
        ++next_;
        taking_ = false;
        forWriters_.notify_all();
      }
      Slot& slot = ring_[next_ % ring_.size()];
      if (made > 0 && slot.state != Slot::State::written) break;
      Piece piece;
      pieceWritten_.wait(lock, [&] {
        return outOfMemory_ || slot.state == Slot::State::written ||
               (fillDone_ && next_ == piecesCut_) || (writers_ == 0 && pieceToWrite());
      });
      if (outOfMemory_) throw std::bad_alloc();
      if (slot.state != Slot::State::written && writers_ == 0 && takePiece(&piece)) {
        lock.unlock();
        writePiece(piece);
        lock.lock();
        pieceDone(piece);
        continue;
      }
      if (slot.state != Slot::State::written) break;
      pending_ = std::string_view(slot.text.data(), slot.size);
      taking_ = true;
    }
    return made;
  }

 private:
  struct Piece {
    uint32_t from;  // genes
    uint32_t to;
    size_t block;     // which of blocks_
    uint64_t number;  // in the text, once taken to be written
  };
  struct Slot {
    enum class State { free, writing, written };
    State state = State::free;
    std::vector<char> text;
    size_t size = 0;
  };

  template <typename Work>
  void guarded(Work&& work) {
    try {
      work();
    } catch (const std::bad_alloc&) {
      std::lock_guard<std::mutex> lock(mutex_);
      outOfMemory_ = true;
      stop_ = true;
      notifyAll();
    }
  }

  void notifyAll() {
    forFiller_.notify_all();
    forWriters_.notify_all();
    pieceWritten_.notify_all();
  }

  void stopThreads() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      notifyAll();
    }
    threads_.joinAll();
  }

  // Fills the blocks in order, each once the pieces of the block it
  // replaces have been written, and cuts them into pieces.
  void fillBlocks() {
    uint32_t gene = 0;
    for (uint64_t b = 0; gene < rows_.genes(); ++b) {
      const size_t which = b % kBlocks;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        forFiller_.wait(lock, [&] { return stop_ || unwritten_[which] == 0; });
        if (stop_) return;
      }
      RowBlock& block = blocks_[which];
      rows_.fillBlock(block, gene);
      std::vector<Piece> cut;
      for (uint32_t from = block.start; from < block.end;) {
        uint32_t to = from;
        for (size_t bytes = 0; to < block.end && (to == from || bytes < pieceBytes_); ++to) {
          bytes += rows_.rowBound(to);
        }
        cut.push_back({from, to, which, 0});
        from = to;
      }
      gene = block.end;
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Piece& piece : cut) pieces_.push_back(piece);
      unwritten_[which] = cut.size();
      piecesCut_ += cut.size();
      fillDone_ = gene == rows_.genes();
      forWriters_.notify_all();
      pieceWritten_.notify_one();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    fillDone_ = true;
    pieceWritten_.notify_one();
  }

  // Whether a piece is there to be written; under mutex_.
  bool pieceToWrite() const {
    return !handedBack_.empty() ||
           (!pieces_.empty() && ring_[nextToWrite_ % ring_.size()].state == Slot::State::free);
  }

  // Takes the next piece to write, a handed-back one first, and its slot;
  // under mutex_.
  bool takePiece(Piece* piece) {
    if (!handedBack_.empty()) {
      *piece = handedBack_.back();
      handedBack_.pop_back();
      return true;
    }
    if (!pieceToWrite()) return false;
    *piece = pieces_.front();
    pieces_.pop_front();
    piece->number = nextToWrite_++;
    ring_[piece->number % ring_.size()].state = Slot::State::writing;
    return true;
  }

  // Writes the rows of |piece| into its slot, which only this thread holds.
  void writePiece(const Piece& piece) {
    Slot& slot = ring_[piece.number % ring_.size()];
    size_t bound = 0;
    for (uint32_t gene = piece.from; gene < piece.to; ++gene) bound += rows_.rowBound(gene);
    if (slot.text.size() < bound) slot.text.resize(bound);
    char* to = slot.text.data();
    for (uint32_t gene = piece.from; gene < piece.to; ++gene) {
      to = rows_.writeRow(to, gene, blocks_[piece.block]);
    }
    slot.size = static_cast<size_t>(to - slot.text.data());
  }

  // Marks |piece| written; under mutex_.
  void pieceDone(const Piece& piece) {
    ring_[piece.number % ring_.size()].state = Slot::State::written;
    --unwritten_[piece.block];
    pieceWritten_.notify_one();
    if (unwritten_[piece.block] == 0) forFiller_.notify_one();
  }

  // A writer: takes the pieces in order, each once its buffer has been
  // taken from, until the last; or hands its piece back when memory runs
  // out for it.
  void writePieces() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      forWriters_.wait(lock,
                       [&] { return stop_ || (fillDone_ && pieces_.empty()) || pieceToWrite(); });
      Piece piece;
      if (stop_ || !takePiece(&piece)) break;
      lock.unlock();
      try {
        writePiece(piece);
      } catch (const std::bad_alloc&) {
        lock.lock();
        handedBack_.push_back(piece);
        break;
      }
      lock.lock();
      pieceDone(piece);
    }
    --writers_;
    notifyAll();
  }

  static constexpr size_t kBlocks = 2;  // one filled while the other's rows are written

  const SparseMatrix& m_;
  RowMaker rows_;  // its cursors belong to the filling thread
  const size_t pieceBytes_;
  RowBlock blocks_[kBlocks];
  std::string_view pending_;  // of the header or the piece being taken
  bool headerDone_ = false;
  bool taking_ = false;  // pending_ is in ring_[next_]

  std::mutex mutex_;
  std::condition_variable forFiller_;     // a block's pieces are all written
  std::condition_variable forWriters_;    // pieces cut, or a buffer taken from
  std::condition_variable pieceWritten_;  // for the reader
  std::deque<Piece> pieces_;              // cut and not yet taken by a writer
  std::vector<Piece> handedBack_;         // taken, and left by a writer short of memory
  size_t unwritten_[kBlocks] = {0, 0};    // pieces of each block not yet written
  uint64_t piecesCut_ = 0;
  bool fillDone_ = false;
  uint64_t nextToWrite_ = 0;
  uint64_t next_ = 0;  // the piece the reader takes next
  std::vector<Slot> ring_;
  unsigned writers_ = 0;  // still writing
  bool outOfMemory_ = false;
  bool stop_ = false;
  platform::ThreadGroup threads_;
};

}  // namespace

unsigned denseTextWriters() {
  return static_cast<unsigned>(std::min<size_t>(4, platform::usableCpuCount() / 3));
}

ByteSource denseText(const SparseMatrix& matrix, ReadObserver* progress, uint64_t blockEntries,
                     unsigned writers, size_t pieceBytes) {
  if (writers > 0) {
    auto threaded = std::make_unique<ThreadedDenseText>(matrix, blockEntries, writers, pieceBytes);
    if (threaded->start(writers)) return ByteSource(std::move(threaded), progress);
  }
  return ByteSource(std::make_unique<DenseTextGenerator>(matrix, blockEntries), progress);
}
