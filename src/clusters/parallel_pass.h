// The gene rows of the matrix pass on several threads, as an ordered
// pipeline (pipeline/ordered_pipeline.h): a worker claims the next piece of
// rows (a block of whole lines, read and inflated, or a run of a sparse
// matrix's genes), routes its rows into one share of text per output, and
// every output file takes the shares in input order, on whichever thread
// gets there first. The files hold exactly what one thread writes, and the
// ring of pieces keeps memory flat. The ring's memory, the shares and the
// blocks of a plain file, is had on the calling thread before the workers
// start, not on their first round of it.
#ifndef CLUSTSPLIT_CLUSTERS_PARALLEL_PASS_H_
#define CLUSTSPLIT_CLUSTERS_PARALLEL_PASS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

#include "clusters/matrix_pass.h"
#include "clusters/row_routing.h"
#include "input/line_blocks.h"
#include "pipeline/ordered_pipeline.h"

// Routes |rows|' lines along |routes| into |outputs| on up to
// tuning.threads workers, the calling thread among them, and adds the short
// rows to |shortRows|, the first of them on line 2.
void routeRowsInParallel(const LineBlockSource& rows, const RowRoutes& routes,
                         std::vector<ClusterOutput>& outputs, LineTally& shortRows,
                         const PassTuning& tuning);

// What a block may hold before it counts as grown for long lines: tiny
// blocks, as tests use, count as a larger size, so that lines of any usual
// length neither make the pipeline wait for each block nor free and
// allocate its memory each time.
inline size_t usualBlockBytes(size_t blockBytes) {
  return std::max<size_t>(blockBytes, 1 << 20);
}

// The ring holds a few pieces more than there are workers, so that reading
// runs ahead of the routing and the largest files' writing behind it (six:
// 6% faster than two on the full split of 20 clusters, for 5 MiB more).
constexpr size_t kSpareBlocks = 6;

// The most workers that route, whatever the threads: each holds a piece of
// the ring, a block and its files' shares (some 1.2 MiB), and past the
// first few the reading, not the routing, bounds the split. With 30
// threads the split of bench/data's matrix took 64 MiB, with 60 98 MiB;
// with this many it stays within 64 MiB on any machine.
constexpr size_t kMostRoutingWorkers = 16;

// Routes the pieces of |rows| into |outputs| on up to tuning.threads
// workers (kMostRoutingWorkers at most), and adds the short rows to
// |shortRows|, the first piece's first row on line |firstLine|; returns the
// line after the last row. Rows is a class with:
//   using Part = ...;   a piece of rows, reused round the ring
//   using Worker = ...; a worker's own state
//   Worker makeWorker();
//   size_t claim(Part&);   one at a time, in order: its weight in bytes, 0 at the end
//   RoutedLines route(Part&, Worker&, OutputShare* const* shares);
//                          writes the part's rows into one share per output,
//                          null for an output without a file
//   bool inInput(const Part&);
//                          asked in order, once the parts before it are
//                          routed: false for a part past where an earlier
//                          one found the input's end, which is dropped
//   void release(Part&);   every output has written the part's shares
// and may have:
//   void prepare(Part&);   once a slot of the ring, before the workers start
template <typename Rows>
uint64_t routeInOrder(Rows& rows, std::vector<ClusterOutput>& outputs, LineTally& shortRows,
                      const PassTuning& tuning, uint64_t firstLine = 2);

namespace parallel_pass_detail {

// What each of |files| (outputs with a file) is likely to write of a block
// of |blockBytes|: its part of a row's fields (its cells and the gene's
// name), a quarter more for values longer than most, and room for the row
// it reserves last, as long as the input row: a sixteenth of a block each,
// at most half a block in all. A row has at least the fields the outputs
// take, and at least as many as the last of them.
inline std::vector<size_t> likelyShareBytes(const std::vector<ClusterOutput>& outputs,
                                            const std::vector<size_t>& files, size_t blockBytes) {
  size_t taken = 0, rowFields = 0;
  for (size_t k : files) {
    const std::vector<size_t>& fields = outputs[k].selectedFields;
    taken += fields.size() + 1;
    if (!fields.empty()) rowFields = std::max(rowFields, fields.back() + 1);
  }
  rowFields = std::max(rowFields, taken);
  const size_t rowRoom =
      files.empty() ? 0 : std::min(blockBytes / 16, blockBytes / 2 / files.size());
  std::vector<size_t> bytes(outputs.size());
  for (size_t k : files) {
    const uint64_t part = uint64_t{blockBytes} * (outputs[k].selectedFields.size() + 1) / rowFields;
    bytes[k] = static_cast<size_t>(part + part / 4) + rowRoom;
  }
  return bytes;
}

template <typename Rows>
class RoutedStages {
 public:
  struct Piece {
    typename Rows::Part part;
    std::vector<OutputShare> shares;  // one per output
    RoutedLines routed;
  };
  struct Worker {
    typename Rows::Worker rows;
    std::vector<OutputShare*> shares;  // the piece's, null for an output without a file
  };

  RoutedStages(Rows& rows, std::vector<ClusterOutput>& outputs, LineTally& shortRows,
               size_t blockBytes, uint64_t firstLine)
      : rows_(rows),
        outputs_(outputs),
        shortRows_(shortRows),
        blockBytes_(blockBytes),
        firstLine_(firstLine) {
    for (size_t k = 0; k < outputs.size(); ++k) {
      if (outputs[k].outputfile.isOpen()) filesOf_.push_back(k);
    }
    shareBytes_ = likelyShareBytes(outputs, filesOf_, blockBytes);
  }

  // Each file's share of a piece gets its room at once, before the workers
  // start, and so does the part when the rows can tell its size: grown as
  // rows come, a share would be allocated anew and copied several times on
  // its first round of the ring, on every worker at once, all of them
  // waiting for the one allocator. What cannot be had is left to grow as
  // rows come.
  void prepare(Piece& piece) {
    try {
      piece.shares.resize(outputs_.size());
      for (size_t k : filesOf_) piece.shares[k].reserve(shareBytes_[k]);
      if constexpr (pipeline::Prepares<Rows, typename Rows::Part>::value) rows_.prepare(piece.part);
    } catch (const std::bad_alloc&) {
    }
  }

  Worker makeWorker() { return {rows_.makeWorker(), std::vector<OutputShare*>(outputs_.size())}; }

  size_t claim(Piece& piece) { return rows_.claim(piece.part); }

  void transform(Piece& piece, Worker& worker) {
    piece.shares.resize(outputs_.size());
    for (size_t k = 0; k < outputs_.size(); ++k) {
      piece.shares[k].used = 0;
      worker.shares[k] = outputs_[k].outputfile.isOpen() ? &piece.shares[k] : nullptr;
    }
    piece.routed = rows_.route(piece.part, worker.rows, worker.shares.data());
    for (size_t k = 0; k < outputs_.size(); ++k) {
      OutputShare& share = piece.shares[k];
      if (worker.shares[k] != nullptr) {
        share.used = outputs_[k].outputfile.condenseRows(share.bytes.get(), share.used);
      }
    }
  }

  // The line after the rows taken so far.
  uint64_t nextLine() const { return firstLine_; }

  // The open files, then the tally.
  size_t outputs() const { return filesOf_.size() + 1; }

  bool take(size_t output, Piece& piece) {
    if (!rows_.inInput(piece.part)) return true;
    if (output < filesOf_.size()) {
      const size_t k = filesOf_[output];
      std::string_view text = piece.shares[k].text();
      if (!text.empty()) outputs_[k].outputfile.append(text);
    } else {
      addShortRows(shortRows_, piece.routed.shortRows, firstLine_);
      firstLine_ += piece.routed.lines;
    }
    return true;
  }

  // A share that grew for lines far longer than a block gives its memory
  // back once written, so that the ring holds such lines only while they
  // are in flight.
  void release(Piece& piece) {
    rows_.release(piece.part);
    const size_t large = 4 * (usualBlockBytes(blockBytes_) + kLineReadSlack);
    for (OutputShare& share : piece.shares) {
      if (share.capacity > large) share = OutputShare();
    }
  }

 private:
  Rows& rows_;
  std::vector<ClusterOutput>& outputs_;
  LineTally& shortRows_;
  const size_t blockBytes_;
  std::vector<size_t> filesOf_;     // the outputs with an open file
  std::vector<size_t> shareBytes_;  // room for each file's share of a piece, by likelyShareBytes
  uint64_t firstLine_;              // of the tally's next piece, 1-based
};

}  // namespace parallel_pass_detail

template <typename Rows>
uint64_t routeInOrder(Rows& rows, std::vector<ClusterOutput>& outputs, LineTally& shortRows,
                      const PassTuning& tuning, uint64_t firstLine) {
  parallel_pass_detail::RoutedStages<Rows> stages(rows, outputs, shortRows, tuning.blockBytes,
                                                  firstLine);
  pipeline::Settings settings;
  settings.workers = std::min(tuning.threads, kMostRoutingWorkers);
  settings.spareSlots = kSpareBlocks;
  // Lines far longer than a block then go one block at a time, as on one
  // thread, instead of filling the whole ring.
  settings.mostWeightInFlight =
      (settings.workers + kSpareBlocks) * usualBlockBytes(tuning.blockBytes);
  pipeline::runOrdered(stages, settings);
  return stages.nextLine();
}

#endif  // CLUSTSPLIT_CLUSTERS_PARALLEL_PASS_H_
