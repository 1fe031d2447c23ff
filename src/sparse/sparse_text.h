// The dense text a loaded sparse matrix stands for (matrix_market.h), as
// the matrix pass reads it: its header line through a byte source, for the
// pass's line reader, and its gene rows as runs of genes, whose rows the
// pass's workers write into each output straight from the stored values
// (ordered by gene), alongside one another. A gene's dense row is written
// too, for the rows whose names make the text split otherwise than a gene
// a row.
#ifndef CLUSTSPLIT_SPARSE_SPARSE_TEXT_H_
#define CLUSTSPLIT_SPARSE_SPARSE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "input/byte_source.h"
#include "sparse/matrix_market.h"

// The header line of |matrix|'s text and nothing after it. A reader of it
// decides the matrix's layout on the header alone, as it would on the
// whole text: a sparse matrix's rows never end in a tab and have a field
// more than the header has cells. |matrix| must outlive the source.
ByteSource sparseHeaderText(const SparseMatrix& matrix, ReadObserver* progress = nullptr);

// The genes [first, end), handed out by a claim.
struct GeneRun {
  uint32_t first = 0;
  uint32_t end = 0;
};

// The gene rows of a matrix as runs of genes, every gene of the block in
// memory once and in order, each run about |blockBytes| of dense text (at
// least a row). Claims come one at a time, on any thread; |progress|, when
// given, is told of the bytes of dense text claimed, on the claims' thread,
// block after block. |matrix| must outlive the runs.
class GeneRuns {
 public:
  GeneRuns(const SparseMatrix& matrix, size_t blockBytes, ReadObserver* progress = nullptr)
      : m_(matrix), blockBytes_(blockBytes), progress_(progress), end_(genes()) {}

  // Starts on the genes of |block|, whose entries are those in memory;
  // |entriesBefore| were kept for the genes before it.
  void startBlock(const GeneBlock& block, uint64_t entriesBefore);
  // The next run of the block; returns the most bytes its dense text
  // takes, 0 at the block's end.
  size_t claim(GeneRun& run);

  std::string_view geneName(uint32_t gene) const;
  // The most bytes the dense row of |gene| takes, with room for fixed-size
  // moves after it.
  size_t denseRowBound(uint32_t gene) const;
  // Writes the dense row of |gene| at |to|, its values put in order by
  // |order|; returns its end.
  char* writeDenseRow(char* to, uint32_t gene, CellOrder& order) const;

 private:
  uint32_t genes() const { return static_cast<uint32_t>(m_.geneNameEnds.size()); }
  void tellClaimed(uint32_t end);

  const SparseMatrix& m_;
  const size_t blockBytes_;
  ReadObserver* const progress_;
  uint32_t gene_ = 0;  // the next gene to claim
  uint32_t end_ = 0;   // of the block
  uint64_t entriesBefore_ = 0;
  // What the progress was told of: the genes, and the bytes their values
  // take beyond zeros'.
  uint32_t genesTold_ = 0;
  uint64_t valueBytesTold_ = 0;
};

// Writes |count| "0" values, each with the tab that ends it, at |to|, and
// returns the end; the 32 bytes after |to| may be written whatever |count|.
char* writeZeroValues(char* to, size_t count);
constexpr size_t kZeroValuesSlack = 32;

#endif  // CLUSTSPLIT_SPARSE_SPARSE_TEXT_H_
