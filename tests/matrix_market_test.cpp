// Loading a sparse matrix and reading back the dense text it stands for:
// value codes, order of entries, kept cells, rows made in blocks, and the
// faults of a Matrix Market file with their lines.
#include "sparse/matrix_market.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/ordered_pipeline.h"
#include "sparse/sparse_text.h"

namespace {

// Text from memory, handed out in pieces of at most |piece| bytes.
class MemoryText : public TextGenerator {
 public:
  MemoryText(std::string text, size_t piece) : text_(std::move(text)), piece_(piece) {}
  size_t generate(char* buffer, size_t size) override {
    size_t n = std::min({size, piece_, text_.size() - at_});
    text_.copy(buffer, n, at_);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t piece_;
  size_t at_ = 0;
};

std::function<ByteSource()> opener(const std::string& text, size_t piece = 5) {
  return [text, piece]() { return ByteSource(std::make_unique<MemoryText>(text, piece)); };
}

const char kBarcodes[] = "A\nB\nC\nD\n";
const char kFeatures[] = "g1\tXkr4\tGene Expression\ng2\tCd4\ng3\n";

struct Loaded {
  std::unique_ptr<SparseMatrix> matrix = std::make_unique<SparseMatrix>();
  std::string error;
};

// The text of every kept entry: its place and value, in byte order (a
// gene's entries are held in no order of cells).
std::vector<std::string> entryTexts(const SparseMatrix& m) {
  std::vector<std::string> texts;
  char value[64];
  for (uint64_t k = 0; k < m.entries.size(); ++k) {
    const SparseEntry& e = m.entries[k];
    texts.push_back(std::to_string(e.gene) + " " + std::to_string(e.cell) + " " +
                    std::string(value, writeValue(value, e.value, m.pool)));
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

void expectSameMatrix(const SparseMatrix& a, const SparseMatrix& b) {
  EXPECT_EQ(a.header, b.header);
  EXPECT_EQ(a.geneNames, b.geneNames);
  EXPECT_EQ(a.geneStarts, b.geneStarts);
  EXPECT_EQ(a.longestValue, b.longestValue);
  EXPECT_EQ(a.denseBytes, b.denseBytes);
  EXPECT_EQ(entryTexts(a), entryTexts(b));
}

// Loads on the calling thread alone, and on several threads, in the usual
// blocks and in blocks of a few lines: all must load the same matrix, or
// fail with the same fault. |piece|: the bytes the matrix file gives at a
// time.
Loaded load(const std::string& mtx, const std::set<std::string>& kept = {"A", "B", "C", "D"},
            const std::string& barcodes = kBarcodes, const std::string& features = kFeatures,
            size_t piece = 5) {
  SparseInputs inputs{"b.tsv",          "f.tsv",          "m.mtx",
                      opener(barcodes), opener(features), opener(mtx, piece)};
  const auto loadWith = [&](const LoadTuning& tuning) {
    Loaded loaded;
    loaded.error = loadSparseMatrix(
        inputs, [&](std::string_view cell) { return kept.count(std::string(cell)) > 0; },
        loaded.matrix.get(), tuning);
    return loaded;
  };
  Loaded alone = loadWith(LoadTuning{1, kEntryBlockBytes});
  for (const LoadTuning& tuning : {LoadTuning{4, kEntryBlockBytes}, LoadTuning{3, 100}}) {
    Loaded threaded = loadWith(tuning);
    EXPECT_EQ(threaded.error, alone.error)
        << tuning.threads << " threads, blocks of " << tuning.blockBytes;
    if (alone.error.empty()) expectSameMatrix(*threaded.matrix, *alone.matrix);
  }
  return alone;
}

std::string readAll(ByteSource source, size_t chunk) {
  std::string text;
  std::string buffer(chunk, '\0');
  for (int64_t got; (got = source.read(&buffer[0], chunk)) > 0;) {
    text.append(buffer, 0, static_cast<size_t>(got));
  }
  return text;
}

// The dense rows of a matrix's runs of genes made on the workers of an
// ordered pipeline and joined in order, with the bytes the runs told of.
class RowStages {
 public:
  struct Piece {
    GeneRun run;
    std::string text;
  };
  struct Worker {
    CellOrder order;
  };

  RowStages(GeneRuns& runs, uint32_t cells) : runs_(runs), cells_(cells) {}
  Worker makeWorker() { return {CellOrder(cells_)}; }
  size_t claim(Piece& piece) { return runs_.claim(piece.run); }
  void transform(Piece& piece, Worker& worker) {
    piece.text.clear();
    std::vector<char> row;
    for (uint32_t gene = piece.run.first; gene < piece.run.end; ++gene) {
      row.resize(runs_.denseRowBound(gene));
      piece.text.append(row.data(), runs_.writeDenseRow(row.data(), gene, worker.order));
    }
  }
  size_t outputs() const { return 1; }
  bool take(size_t, Piece& piece) {
    text += piece.text;
    return true;
  }
  void release(Piece&) {}

  std::string text;

 private:
  GeneRuns& runs_;
  const uint32_t cells_;
};

// Counts the bytes a source tells of.
struct ByteCount : ReadObserver {
  void bytesRead(uint64_t bytes) override { told += bytes; }
  uint64_t told = 0;
};

// The dense text |m| stands for: its header read |blockBytes| at a time,
// then its rows in runs of about |blockBytes| on |threads| workers.
std::string denseText(const SparseMatrix& m, size_t blockBytes = 1 << 18, size_t threads = 1) {
  ByteCount told;
  GeneRuns runs(m, blockBytes, &told);
  RowStages stages(runs, m.cells);
  pipeline::Settings settings;
  settings.workers = threads;
  EXPECT_TRUE(pipeline::runOrdered(stages, settings));
  // The claims tell of every row by the end.
  EXPECT_EQ(told.told, stages.text.size());
  return readAll(sparseHeaderText(m), blockBytes) + stages.text;
}

std::string mtx(const std::string& kind, const std::string& size, const std::string& entries) {
  return "%%MatrixMarket matrix coordinate " + kind + " general\n%comment\n" + size + "\n" +
         entries;
}

TEST(SparseMatrix, ReadsAsTheDenseMatrixInAnyOrderAndPieceSize) {
  const std::string dense =
      "A\tB\tC\tD\n"
      "Xkr4\t5\t0\t12\t0\n"
      "Cd4\t0\t9\t0\t0\n"
      "g3\t2\t0\t0\t1.5\n";
  const std::vector<std::string> orders = {
      "1 1 5\n3 1 2\n2 2 9\n1 3 12\n3 4 1.5\n",  // by cell, rows rising
      "3 1 2\n1 1 5\n2 2 9\n1 3 12\n3 4 1.5\n",  // rows falling in a cell
      "3 4 1.5\n1 3 12\n2 2 9\n1 1 5\n3 1 2\n",  // cells falling
      "1 1 5\n1 3 12\n2 2 9\n3 1 2\n3 4 1.5\n",  // by gene
  };
  for (const std::string& entries : orders) {
    Loaded loaded = load(mtx("real", "3 4 5", entries));
    ASSERT_EQ(loaded.error, "") << entries;
    EXPECT_EQ(loaded.matrix->denseBytes, dense.size());
    // A row or all rows a run, made on one thread or several.
    for (size_t lineBlock : {1, 3, 16, 4096, 1 << 18}) {
      for (size_t threads : {1, 2, 4}) {
        EXPECT_EQ(denseText(*loaded.matrix, lineBlock, threads), dense)
            << entries << " in runs of " << lineBlock << ", " << threads << " threads";
      }
    }
  }
}

TEST(SparseMatrix, KeepsOnlyTheKeptCellsAndWritesZeroForTheOthers) {
  Loaded loaded = load(mtx("integer", "3 4 5", "1 1 5\n3 1 2\n2 2 9\n1 3 12\n3 4 7\n"), {"B", "D"});
  ASSERT_EQ(loaded.error, "");
  EXPECT_EQ(loaded.matrix->entries.size(), 2u);
  EXPECT_EQ(denseText(*loaded.matrix),
            "A\tB\tC\tD\nXkr4\t0\t0\t0\t0\nCd4\t0\t9\t0\t0\ng3\t0\t0\t0\t7\n");
}

TEST(SparseMatrix, ManyGenesAcrossBlocks) {
  // Every gene of three cells, made in runs far smaller than the matrix.
  std::string features, entries, dense = "A\tB\tC\n";
  for (int gene = 1; gene <= 300; ++gene) {
    features += "G" + std::to_string(gene) + "\n";
    dense += "G" + std::to_string(gene);
    for (int cell = 1; cell <= 3; ++cell) {
      bool stored = (gene * cell) % 4 != 0;
      if (stored)
        entries += std::to_string(gene) + " " + std::to_string(cell) + " " +
                   std::to_string(gene + cell) + "\n";
      dense += "\t" + (stored ? std::to_string(gene + cell) : std::string("0"));
    }
    dense += "\n";
  }
  size_t count = static_cast<size_t>(std::count(entries.begin(), entries.end(), '\n'));
  // By cell, as Cell Ranger writes: sort the lines by column, then row.
  std::multimap<std::pair<int, int>, std::string> byCell;
  size_t at = 0;
  while (at < entries.size()) {
    size_t end = entries.find('\n', at);
    std::string line = entries.substr(at, end + 1 - at);
    int row = std::stoi(line), column = std::stoi(line.substr(line.find(' ') + 1));
    byCell.emplace(std::make_pair(column, row), line);
    at = end + 1;
  }
  std::string ordered;
  for (const auto& [place, line] : byCell) ordered += line;
  Loaded loaded = load(mtx("integer", "300 3 " + std::to_string(count), ordered), {"A", "B", "C"},
                       "A\nB\nC\n", features);
  ASSERT_EQ(loaded.error, "");
  for (size_t threads : {1, 4}) EXPECT_EQ(denseText(*loaded.matrix, 100, threads), dense);
}

TEST(SparseMatrix, DuplicatesOfAFileInNoOrderAreFoundInEveryRangeOfColumns) {
  // 100,000 genes by 3,000 cells: more places than the duplicate check
  // marks at a time, so that it reads the file once per range of columns.
  std::string features, barcodes;
  for (int gene = 1; gene <= 100000; ++gene) features += "g" + std::to_string(gene) + "\n";
  for (int cell = 1; cell <= 3000; ++cell) barcodes += "c" + std::to_string(cell) + "\n";
  const std::string cellsComeBack = "5 1 1\n99999 3000 2\n7 2 3\n";
  for (const std::string last : {"5 1 4\n", "99999 3000 4\n"}) {
    Loaded loaded =
        load(mtx("integer", "100000 3000 4", cellsComeBack + last), {"c1"}, barcodes, features);
    EXPECT_EQ(loaded.error, "m.mtx: line 7: a second entry for row " +
                                last.substr(0, last.find(' ')) + ", column " +
                                (last[0] == '5' ? "1" : "3000"));
  }
  Loaded valid = load(mtx("integer", "100000 3000 4", cellsComeBack + "5 3000 4\n"), {"c3000"},
                      barcodes, features);
  EXPECT_EQ(valid.error, "");
}

TEST(SparseMatrix, LinesAreCountedAcrossTheBlocksReadAhead) {
  // Far more than one block of lines: every entry of 120,000 cells in one
  // gene, comments among them, then a duplicate.
  std::string barcodes, entries;
  for (int cell = 1; cell <= 120000; ++cell) {
    barcodes += "c" + std::to_string(cell) + "\n";
    entries += "1 " + std::to_string(cell) + " " + std::to_string(cell % 7) + "\n";
    if (cell % 1000 == 0) entries += "% a comment\n\n";
  }
  const std::string file = mtx("integer", "3 120000 120001", entries + "1 120000 3\n");
  Loaded loaded = load(file, {"c1"}, barcodes);
  const size_t lines = 3 + 120000 + 2 * 120 + 1;
  EXPECT_EQ(loaded.error,
            "m.mtx: line " + std::to_string(lines) + ": a second entry for row 1, column 120000");

  Loaded valid = load(mtx("integer", "3 120000 120000", entries), {"c2", "c120000"}, barcodes);
  ASSERT_EQ(valid.error, "");
  const std::string dense = denseText(*valid.matrix, 1 << 16);
  const std::string xkr4 = dense.substr(dense.find("\nXkr4\t") + 1);
  EXPECT_EQ(xkr4.substr(0, 10), "Xkr4\t0\t2\t0");
  EXPECT_EQ(xkr4.substr(xkr4.find('\n') - 2, 3), "\t6\n");  // 120000 % 7
}

TEST(SparseMatrix, EntriesOutOfOrderAfterBlocksInOrder) {
  // Blocks of entries by cell with rows rising, as Cell Ranger writes them,
  // some values long enough to be kept as text, then one entry out of
  // order: a cell coming back, or a row again in the last cell.
  const int genes = 1000, cells = 400;
  std::string barcodes, features, entries;
  std::vector<std::vector<std::string>> dense(genes, std::vector<std::string>(cells, "0"));
  size_t count = 0;
  for (int gene = 1; gene <= genes; ++gene) features += "G" + std::to_string(gene) + "\n";
  for (int cell = 1; cell <= cells; ++cell) {
    barcodes += "c" + std::to_string(cell) + "\n";
    for (int gene = 1; gene <= genes; ++gene) {
      if ((gene + cell) % 3 != 0) continue;
      std::string value = gene * cell % 5 == 0 ? "0.123456789" : std::to_string(gene % 9 + 1);
      entries += std::to_string(gene) + " " + std::to_string(cell) + " " + value + "\n";
      dense[gene - 1][cell - 1] = value;
      ++count;
    }
  }
  ASSERT_GT(entries.size(), 3u << 19);  // several blocks of the reader
  std::set<std::string> all;
  for (int cell = 1; cell <= cells; ++cell) all.insert("c" + std::to_string(cell));
  // Comments after the entries in order, a block's worth, so that those
  // are all taken before the entry out of order is met.
  std::string comments;
  const size_t commentLines = 60000;
  for (size_t k = 0; k < commentLines; ++k) comments += "% a comment\n";
  const std::string lastLine = "m.mtx: line " + std::to_string(3 + count + commentLines + 1) + ": ";
  const std::pair<std::string, std::string> tails[] = {
      {"1 1 7\n", ""},  // cell 1 comes back, with a row it did not have
      {"2 1 7\n", lastLine + "a second entry for row 2, column 1"},
      {"5 400 7\n", lastLine + "a second entry for row 5, column 400"},
  };
  for (const auto& [tail, error] : tails) {
    const std::string file =
        mtx("real",
            std::to_string(genes) + " " + std::to_string(cells) + " " + std::to_string(count + 1),
            entries + comments + tail);
    Loaded loaded = load(file, all, barcodes, features, 1 << 16);
    ASSERT_EQ(loaded.error, error) << tail;
    if (!error.empty()) continue;
    std::string expected = barcodes;
    std::replace(expected.begin(), expected.end(), '\n', '\t');
    expected.back() = '\n';
    dense[0][0] = "7";
    for (int gene = 1; gene <= genes; ++gene) {
      expected += "G" + std::to_string(gene);
      for (const std::string& value : dense[gene - 1]) expected += "\t" + value;
      expected += "\n";
    }
    EXPECT_EQ(denseText(*loaded.matrix, 1 << 16), expected);
  }
}

TEST(SparseMatrix, HeaderWordsInAnyCaseCrLfAndCommentsAnywhere) {
  Loaded loaded = load(
      "%%MatrixMarket MATRIX Coordinate Pattern GENERAL\r\n\r\n%x\r\n3 4 2\r\n% y\r\n1 1\r\n\r\n"
      "  2\t4  \r\n");
  ASSERT_EQ(loaded.error, "");
  EXPECT_EQ(denseText(*loaded.matrix),
            "A\tB\tC\tD\nXkr4\t1\t0\t0\t0\nCd4\t0\t0\t0\t1\ng3\t0\t0\t0\t0\n");
}

TEST(SparseMatrix, LinesEndingInCrAloneBeyondTheFirstRead) {
  // Far more than the first read of the file holds: the lines after it end
  // in CR alone too.
  std::string barcodes, entries;
  for (int cell = 1; cell <= 60000; ++cell) {
    barcodes += "c" + std::to_string(cell) + "\n";
    entries += "2 " + std::to_string(cell) + " " + std::to_string(cell % 5 + 1) + "\n";
  }
  const std::string lf = mtx("integer", "3 60000 60000", entries);
  std::string cr = lf;
  std::replace(cr.begin(), cr.end(), '\n', '\r');
  Loaded fromLf = load(lf, {"c1", "c60000"}, barcodes);
  Loaded fromCr = load(cr, {"c1", "c60000"}, barcodes);
  ASSERT_EQ(fromLf.error, "");
  ASSERT_EQ(fromCr.error, "");
  expectSameMatrix(*fromCr.matrix, *fromLf.matrix);
}

TEST(SparseMatrix, FaultsNameTheFileAndLine) {
  const std::pair<std::string, std::string> faults[] = {
      {"", "m.mtx: line 1: \"\" is not a coordinate matrix"},
      {"%%MatrixMarket matrix coordinate integer general extra\n3 4 0\n", "m.mtx: line 1: "},
      {"%%MatrixMarket matrix coordinate integer hermitian\n3 4 0\n", "m.mtx: line 1: "},
      {"%%MatrixMarket matrix coordinate integer general\n%only comments\n",
       "m.mtx: line 2: the file ends before its size line"},
      {mtx("integer", "3 4", ""), "m.mtx: line 3: the size line must be three numbers"},
      {mtx("integer", "3 4 x", ""), "m.mtx: line 3: the size line must be three numbers"},
      {mtx("integer", "4294967295 4 0", ""),
       "m.mtx: line 3: the size line's number of rows, \"4294967295\", is too large: at most "
       "4294967294"},
      {mtx("integer", "3 4 999999999999999999999", ""),
       "m.mtx: line 3: the size line's number of entries, \"999999999999999999999\", is too "
       "large"},
      {mtx("integer", "3 5 0", ""), "m.mtx: line 3: the size line gives 3 rows and 5 columns"},
      {mtx("integer", "3 4 1", "0 1 1\n"), "m.mtx: line 4: the entry at row 0, column 1 lies"},
      {mtx("integer", "3 4 1", "1 5 1\n"), "m.mtx: line 4: the entry at row 1, column 5 lies"},
      {mtx("integer", "3 4 1", "1 -1 1\n"), "m.mtx: line 4: an entry must be a row, a column"},
      {mtx("real", "3 4 1", "1 1 1.2.3\n"),
       "m.mtx: line 4: an entry must be a row, a column and a real"},
      {mtx("pattern", "3 4 1", "1 1 1\n"), "m.mtx: line 4: an entry must be a row and a column"},
      {mtx("integer", "3 4 3", "1 1 1\n2 1 1\n1 1 2\n"), "m.mtx: line 6: a second entry for row 1"},
      // The cell comes back after another: found by the check over all entries.
      {mtx("integer", "3 4 4", "1 1 1\n2 2 1\n\n1 1 2\n3 3 1\n"),
       "m.mtx: line 7: a second entry for row 1, column 1"},
      {mtx("integer", "3 4 2", "1 1 1\n"), "m.mtx: line 4: the file ends after 1 entries"},
  };
  for (const auto& [file, error] : faults) {
    Loaded loaded = load(file, {"A"});
    EXPECT_EQ(loaded.error.compare(0, error.size(), error), 0) << "for\n"
                                                               << file << "got: " << loaded.error;
  }
}

TEST(SparseMatrix, AFileThatCannotBeOpenedIsNamedWithTheReason) {
  const std::string mtxText = mtx("integer", "3 4 1", "1 1 1\n");
  const auto unopened = [] { return ByteSource::unopened("too many open files"); };
  for (const auto& [inputs, error] : std::vector<std::pair<SparseInputs, std::string>>{
           {{"b.tsv", "f.tsv", "m.mtx", unopened, opener(kFeatures), opener(mtxText)}, "b.tsv"},
           {{"b.tsv", "f.tsv", "m.mtx", opener(kBarcodes), unopened, opener(mtxText)}, "f.tsv"},
           {{"b.tsv", "f.tsv", "m.mtx", opener(kBarcodes), opener(kFeatures), unopened},
            "m.mtx"}}) {
    SparseMatrix matrix;
    EXPECT_EQ(loadSparseMatrix(
                  inputs, [](std::string_view) { return true; }, &matrix),
              error + ": cannot be opened: too many open files");
  }
}

TEST(SparseMatrix, DuplicatesAreFoundInCellsThatAreNotKept) {
  Loaded loaded = load(mtx("integer", "3 4 2", "2 4 1\n2 4 1\n"), {"A"});
  EXPECT_EQ(loaded.error, "m.mtx: line 5: a second entry for row 2, column 4");
}

TEST(SparseMatrix, StartsWithMatrixMarket) {
  for (const auto& [text, banner] : std::vector<std::pair<std::string, bool>>{
           {"%%MatrixMarket matrix coordinate integer general\n", true},
           {"%%MatrixMarket", true},
           {"\xef\xbb\xbf%%MatrixMarket matrix coordinate real general\n", true},
           {"\xef\xbb\xbf%%MatrixMarket", true},
           {"\xef\xbb%%MatrixMarket", false},
           {"%%MatrixMarke", false},
           {"%%matrixmarket matrix", false},
           {"A\tB\nG\t1\t2\n", false}}) {
    ByteSource source(std::make_unique<MemoryText>(text, 3));
    EXPECT_EQ(startsWithMatrixMarket(source), banner) << text;
  }
}

}  // namespace
