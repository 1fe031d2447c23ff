// Fuzzes the sparse matrix loader: a Matrix Market file is accepted exactly
// when a plain reference accepts it, and then reads back as the reference's
// dense matrix, in any read size, run size and number of threads writing
// the rows, loaded on one thread or on several in blocks of a few bytes,
// kept in memory or set aside piece by piece and read back a gene at a time;
// and loaded into an outlet, which takes the same entries in the order of
// cells unless they leave it.
//
// Input: four parameter bytes (how many cells and genes, which cells are
// kept and whether the entries are set aside, the read and block sizes and
// the threads), then the Matrix Market file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collecting_outlet.h"
#include "fuzz_check.h"
#include "gzip_magic.h"
#include "memory_file.h"
#include "pipeline/ordered_pipeline.h"
#include "reference.h"
#include "sparse/matrix_market.h"
#include "sparse/sparse_text.h"

namespace {

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The dense rows of a matrix's runs of genes, made on the workers of an
// ordered pipeline and joined in order.
struct RowText {
  struct Piece {
    GeneRun run;
    std::string text;
  };
  struct Worker {
    CellOrder order;
  };

  GeneRuns& runs;
  uint32_t cells;
  std::string text;

  Worker makeWorker() { return {CellOrder(cells)}; }
  size_t claim(Piece& piece) { return runs.claim(piece.run); }
  void transform(Piece& piece, Worker& worker) {
    piece.text.clear();
    std::vector<char> row;
    for (uint32_t gene = piece.run.first; gene < piece.run.end; ++gene) {
      row.resize(runs.denseRowBound(gene));
      piece.text.append(row.data(), runs.writeDenseRow(row.data(), gene, worker.order));
    }
  }
  size_t outputs() const { return 1; }
  bool take(size_t, Piece& piece) {
    text += piece.text;
    return true;
  }
  void release(Piece&) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::string_view mtx(reinterpret_cast<const char*>(data) + 4, size - 4);
  if (startsLikeNonText(mtx)) return 0;
  const size_t cellCount = 1 + data[0] % 6;
  const size_t geneCount = 1 + data[1] % 6;
  constexpr size_t kReadSizes[] = {1, 7, 64, 1 << 16};
  const size_t readSize = kReadSizes[data[3] % 4];
  constexpr size_t kWorkers[] = {1, 2, 4};
  const size_t workers = kWorkers[(data[3] >> 4) % 3];
  const size_t lineBlockBytes = (data[3] >> 6) & 1 ? size_t{1} << 18 : 1;
  const LoadTuning loading = data[3] >> 7 ? LoadTuning{3, 5} : LoadTuning{};

  std::vector<std::string> cells, features, genes;
  std::vector<bool> kept;
  for (size_t c = 0; c < cellCount; ++c) {
    cells.push_back("C" + std::to_string(c));
    kept.push_back((data[2] >> c) & 1);
  }
  for (size_t g = 0; g < geneCount; ++g) {
    genes.push_back("G" + std::to_string(g));
    features.push_back("id" + std::to_string(g) + "\t" + genes.back());
  }
  MemoryFile barcodesFile(joinedLines(cells));
  MemoryFile featuresFile(joinedLines(features));
  MemoryFile matrixFile(mtx);
  SparseInputs inputs{"b.tsv",
                      "f.tsv",
                      "m.mtx",
                      [&]() { return ByteSource(barcodesFile.rewound()); },
                      [&]() { return ByteSource(featuresFile.rewound()); },
                      [&]() { return ByteSource(matrixFile.rewound()); }};
  SparseMatrix matrix;
  // A budget of one byte sets every piece of entries aside, in the working
  // directory.
  if (data[2] >> 7) matrix.budget.bytes = 1;
  const auto keepCell = [&](std::string_view cell) {
    for (size_t c = 0; c < cells.size(); ++c) {
      if (cells[c] == cell) return static_cast<bool>(kept[c]);
    }
    return false;
  };
  const std::string error = loadSparseMatrix(inputs, keepCell, &matrix, loading);

  std::string wanted;
  // A byte-order mark is not part of the first line, as in every input.
  const std::string_view bom = "\xEF\xBB\xBF";
  const std::string_view content = mtx.substr(0, bom.size()) == bom ? mtx.substr(bom.size()) : mtx;
  const bool valid = referenceSparseDense(cells, kept, genes, content, &wanted);
  fuzzCheck(error.empty() == valid, valid ? "a valid file was refused" : "a fault was missed");
  if (!valid) {
    fuzzCheck(error.compare(0, 12, "m.mtx: line ") == 0, "a fault names no line");
    return 0;
  }
  ByteSource header = sparseHeaderText(matrix);
  std::string got, buffer(readSize, '\0');
  for (int64_t n; (n = header.read(&buffer[0], readSize)) > 0;) {
    got.append(buffer, 0, static_cast<size_t>(n));
  }
  GeneRuns runs(matrix, lineBlockBytes);
  RowText rows{runs, matrix.cells, {}};
  pipeline::Settings settings;
  settings.workers = workers;
  uint64_t entriesBefore = 0;
  for (size_t block = 0; block < matrix.geneBlocks.size(); ++block) {
    std::string reason;
    fuzzCheck(loadGeneBlock(matrix, block, &reason), "a block set aside was not read back");
    runs.startBlock(matrix.geneBlocks[block], entriesBefore);
    fuzzCheck(pipeline::runOrdered(rows, settings), "the rows' pipeline stopped");
    entriesBefore += matrix.entries.size();
  }
  got += rows.text;
  fuzzCheck(got == wanted, "the dense text differs from the reference");
  fuzzCheck(matrix.denseBytes == wanted.size(), "the dense text's size is wrong");
  if (matrix.spill != nullptr) return 0;

  // Loaded again into an outlet: unless the entries leave the order of
  // cells, which stops it, it takes in that order just what the store kept.
  CollectingOutlet outlet;
  SparseMatrix streamed;
  streamed.budget.outlet = &outlet;
  const std::string streamError = loadSparseMatrix(inputs, keepCell, &streamed, loading);
  if (outlet.stopped) return 0;
  fuzzCheck(streamError.empty(), "a matrix that loads was refused as it streamed");
  std::vector<TextEntry> stored;
  for (uint64_t k = 0; k < matrix.entries.size(); ++k) {
    const SparseEntry& e = matrix.entries[k];
    stored.emplace_back(e.cell, e.gene, valueText(e.value, matrix.pool));
  }
  // In the order of cells, then genes: the store's entries so sorted.
  std::sort(stored.begin(), stored.end());
  fuzzCheck(outlet.taken == stored,
            "the outlet took other entries, or in another order, than the store kept");
  return 0;
}
