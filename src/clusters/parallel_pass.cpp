// See parallel_pass.h. The tally of lines and short rows is one more output
// of the pipeline, so that it too takes the blocks in order.
#include "clusters/parallel_pass.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "pipeline/ordered_pipeline.h"

namespace {

// A block of whole lines and what routing made of it.
struct RoutedBlock {
  LineBlock lines;
  std::vector<OutputShare> pieces;  // one per output
  RoutedLines routed;
};

// What a block may hold before it counts as grown for long lines: tiny
// blocks, as tests use, count as a larger size, so that lines of any usual
// length neither make the pipeline wait for each block nor free and
// allocate its memory each time.
size_t usualBlockBytes(size_t blockBytes) {
  return std::max<size_t>(blockBytes, 1 << 20);
}

class GeneRowStages {
 public:
  using Piece = RoutedBlock;
  struct Worker {
    RowRouter router;
    std::vector<OutputShare*> pieces;  // the block's, null for an output without a file
  };

  GeneRowStages(const LineBlockSource& rows, const RowRoutes& routes,
                std::vector<ClusterOutput>& outputs, LineTally& shortRows, size_t blockBytes)
      : rows_(rows),
        routes_(routes),
        outputs_(outputs),
        shortRows_(shortRows),
        blockBytes_(blockBytes) {
    for (size_t k = 0; k < outputs.size(); ++k) {
      if (outputs[k].outputfile.isOpen()) filesOf_.push_back(k);
    }
  }

  Worker makeWorker() {
    return {makeRowRouter(routes_), std::vector<OutputShare*>(outputs_.size())};
  }

  size_t claim(RoutedBlock& block) { return rows_.claim(block.lines); }

  void transform(RoutedBlock& block, Worker& worker) {
    rows_.make(block.lines);
    block.pieces.resize(outputs_.size());
    for (size_t k = 0; k < outputs_.size(); ++k) {
      block.pieces[k].used = 0;
      worker.pieces[k] = outputs_[k].outputfile.isOpen() ? &block.pieces[k] : nullptr;
    }
    block.routed = routeLines(worker.router, worker.pieces.data(), outputs_, block.lines.lines());
    for (size_t k = 0; k < outputs_.size(); ++k) {
      OutputShare& piece = block.pieces[k];
      if (worker.pieces[k] != nullptr) {
        piece.used = outputs_[k].outputfile.condenseRows(piece.bytes.get(), piece.used);
      }
    }
  }

  // The open files, then the tally.
  size_t outputs() const { return filesOf_.size() + 1; }

  bool take(size_t output, RoutedBlock& block) {
    if (!isInInput(rows_, block.lines)) return true;
    if (output < filesOf_.size()) {
      const size_t k = filesOf_[output];
      std::string_view piece = block.pieces[k].text();
      if (!piece.empty()) outputs_[k].outputfile.append(piece);
    } else {
      addShortRows(shortRows_, block.routed.shortRows, firstLine_);
      firstLine_ += block.routed.lines;
    }
    return true;
  }

  // A block that grew for lines far longer than a block gives its memory
  // back once written, so that the ring holds such lines only while they
  // are in flight.
  void release(RoutedBlock& block) {
    const size_t large = 4 * (usualBlockBytes(blockBytes_) + kLineReadSlack);
    if (block.lines.text.size() > large) std::vector<char>().swap(block.lines.text);
    for (OutputShare& piece : block.pieces) {
      if (piece.capacity > large) piece = OutputShare();
    }
  }

 private:
  const LineBlockSource& rows_;
  const RowRoutes& routes_;
  std::vector<ClusterOutput>& outputs_;
  LineTally& shortRows_;
  const size_t blockBytes_;
  std::vector<size_t> filesOf_;  // the outputs with an open file
  uint64_t firstLine_ = 2;       // of the tally's next block, 1-based
};

// The ring holds a few blocks more than there are workers, so that reading
// runs ahead of the routing and the largest files' writing behind it (six:
// 6% faster than two on the full split of 20 clusters, for 5 MiB more).
constexpr size_t kSpareBlocks = 6;

}  // namespace

void routeRowsInParallel(const LineBlockSource& rows, const RowRoutes& routes,
                         std::vector<ClusterOutput>& outputs, LineTally& shortRows,
                         const PassTuning& tuning) {
  GeneRowStages stages(rows, routes, outputs, shortRows, tuning.blockBytes);
  pipeline::Settings settings;
  settings.workers = tuning.threads;
  settings.spareSlots = kSpareBlocks;
  // Lines far longer than a block then go one block at a time, as on one
  // thread, instead of filling the whole ring.
  settings.mostWeightInFlight =
      (tuning.threads + kSpareBlocks) * usualBlockBytes(tuning.blockBytes);
  pipeline::runOrdered(stages, settings);
}
