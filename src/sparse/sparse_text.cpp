// See sparse_text.h. Rows are made a block of genes at a time: each kept
// cell's entries of the block's genes are sorted into the block by a walk
// over the cells, so that every row is then written from its own entries in
// cell order. The walk goes on from where the last block left each cell, so
// blocks are filled in order, by the claims; the rows are written by the
// makes, a run of them a line block.
#include "sparse/sparse_text.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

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

// The stored values of a run of genes, sorted by gene and then cell, and
// how many line blocks of its rows are claimed and not yet made.
struct RowBlock {
  uint32_t start = 0;  // the first gene
  uint32_t end = 0;    // one past the last
  std::vector<CellValue> values;
  std::vector<uint64_t> starts;  // per gene of the block, then the end
  std::vector<uint64_t> fill;
  std::atomic<size_t> unmade{0};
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
  // Rows of a filled block may be written on any thread, many at once.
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

// Hands out |text| once.
class HeldText : public TextGenerator {
 public:
  explicit HeldText(std::string_view text) : rest_(text) {}
  size_t generate(char* buffer, size_t size) override {
    const size_t n = std::min(size, rest_.size());
    std::memcpy(buffer, rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

// The rows as line blocks. A claim takes the next run of genes, filling the
// next block of genes when the run reaches the end of the last; the make
// writes the run's rows. A block of genes is filled again once every line
// block cut from it is made, and a claim that finds none such fills a new
// one: so a claim never waits, and there are never more blocks of genes
// than line blocks being made, and one.
class SparseRows {
 public:
  SparseRows(const SparseMatrix& m, size_t blockBytes, ReadObserver* progress,
             uint64_t blockEntries)
      : rows_(m, blockEntries),
        blockBytes_(blockBytes),
        usualTextBytes_(blockBytes + std::min(mostRowBytes(rows_), blockBytes) + kLineReadSlack),
        progress_(progress) {}

  size_t claim(LineBlock& lines) {
    noteBytesMade();
    if (gene_ == rows_.genes()) return 0;
    if (filled_ == nullptr || gene_ == filled_->end) {
      filled_ = &blockToFill();
      rows_.fillBlock(*filled_, gene_);
    }
    lines.part = filled_;
    lines.first = gene_;
    size_t bound = 0;
    do {
      bound += rows_.rowBound(gene_++);
    } while (gene_ < filled_->end && bound < blockBytes_);
    lines.end = gene_;
    ++filled_->unmade;
    return bound;
  }

  void make(LineBlock& lines) {
    RowBlock& block = *static_cast<RowBlock*>(lines.part);
    const auto first = static_cast<uint32_t>(lines.first);
    const auto end = static_cast<uint32_t>(lines.end);
    size_t bound = kLineReadSlack;
    for (uint32_t gene = first; gene < end; ++gene) bound += rows_.rowBound(gene);
    if (lines.text.size() < bound) {
      // At least as large as a usual run needs, so that the texts round
      // the ring are made once, not again and again a little larger.
      std::vector<char>().swap(lines.text);
      lines.text.resize(std::max(bound, usualTextBytes_));
    }
    char* to = lines.text.data();
    for (uint32_t gene = first; gene < end; ++gene) to = rows_.writeRow(to, gene, block);
    lines.size = static_cast<size_t>(to - lines.text.data());
    bytesMade_ += lines.size;
    --block.unmade;  // after the last read of the block: the claims may fill it again
  }

 private:
  // The bytes the longest row takes at most.
  static size_t mostRowBytes(const RowMaker& rows) {
    size_t most = 0;
    for (uint32_t gene = 0; gene < rows.genes(); ++gene) most = std::max(most, rows.rowBound(gene));
    return most;
  }

  // A block of genes no line block still being made reads.
  RowBlock& blockToFill() {
    for (RowBlock& block : blocks_) {
      if (block.unmade.load() == 0) return block;
    }
    return blocks_.emplace_back();
  }

  // The bytes made since the claim before, told on the claims' thread.
  void noteBytesMade() {
    const uint64_t made = bytesMade_.load();
    if (progress_ != nullptr && made > bytesNoted_) progress_->bytesRead(made - bytesNoted_);
    bytesNoted_ = made;
  }

  RowMaker rows_;  // its walk of the cells belongs to the claims
  const size_t blockBytes_;
  // The text of a run of rows none longer than a block: a run holds less
  // than a block's bytes before its last row.
  const size_t usualTextBytes_;
  ReadObserver* const progress_;
  std::list<RowBlock> blocks_;  // the claims'; never moved, so that the makes can read them
  RowBlock* filled_ = nullptr;  // the block the claims cut runs of genes from
  uint32_t gene_ = 0;           // the next row to claim
  std::atomic<uint64_t> bytesMade_{0};
  uint64_t bytesNoted_ = 0;
};

}  // namespace

ByteSource sparseHeaderText(const SparseMatrix& matrix, ReadObserver* progress) {
  return ByteSource(std::make_unique<HeldText>(matrix.header), progress);
}

LineBlockSource sparseRows(const SparseMatrix& matrix, size_t blockBytes, ReadObserver* progress,
                           uint64_t blockEntries) {
  auto rows = std::make_shared<SparseRows>(matrix, blockBytes, progress, blockEntries);
  return {[rows](LineBlock& lines) { return rows->claim(lines); },
          [rows](LineBlock& lines) { rows->make(lines); }, nullptr};
}
