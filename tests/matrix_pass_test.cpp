// The matrix pass: cell selection on the header, MT- filtering, short rows
// and a batch of clusters served by one pass.
#include "clusters/matrix_pass.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "output/mtx_folder.h"
#include "sparse/sparse_text.h"
#include "test_files.h"

namespace {

// The folder of a Matrix Market output beside |file|.
std::string folderOf(const TempFile& file) {
  return file.path() + ".d";
}

// The inflated files of the folder beside |file|, then |failure|; the
// folder is removed.
std::string folderText(const TempFile& file, const std::string& failure) {
  std::string text;
  for (const char* name : kMtxFolderFiles) {
    const std::string path = folderOf(file) + "/" + name;
    gzFile in = gzopen(path.c_str(), "rb");
    text += std::string(name) + ":\n";
    if (in == nullptr) continue;
    char buffer[4096];
    for (int got; (got = gzread(in, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    gzclose(in);
    platform::removeFile(path);
  }
  platform::removeEmptyDirectory(folderOf(file));
  return text + failure;
}

struct PassResult {
  bool hasHeader;
  std::vector<std::string> files;  // one per cluster, in order
  std::vector<size_t> counts;
  LineTally shortRows;
};

// Splits |matrix| for clusters first..last in one pass, the run's range being
// |range| (the batch's own clusters when not given); the matrix is |sparse|
// when it is given, and |matrix| ignored.
PassResult split(const CellClusterMap& table, const std::string& matrix, int64_t first,
                 int64_t last, ClusterRange range = {0, -1}, size_t bufferBytes = 1 << 16,
                 const PassTuning& tuning = PassTuning{}, SparseMatrix* sparse = nullptr,
                 bool mtx = false) {
  if (range.first > range.last) range = {first, last};
  TempFile input(matrix);
  std::vector<std::unique_ptr<TempFile>> outputFiles;
  std::vector<ClusterOutput> outputs;
  for (int64_t i = first; i <= last; ++i) {
    outputFiles.push_back(std::make_unique<TempFile>());
    ClusterOutput out;
    out.cluster = i;
    std::unique_ptr<OutputSink> sink;
    std::string reason;
    if (mtx) {
      EXPECT_EQ(createMtxFolder(folderOf(*outputFiles.back()), false, sparse, &sink, &reason),
                platform::CreateResult::created);
    } else {
      sink = fileSink(outputFiles.back()->create());
    }
    out.outputfile = OutputFile(std::move(sink), bufferBytes);
    outputs.push_back(std::move(out));
  }
  platform::File matfile = input.openForReading();
  MatrixPass pass = sparse != nullptr
                        ? MatrixPass(makeLineReader(sparseHeaderText(*sparse)), sparse)
                        : startMatrixPass(matfile);
  PassResult result;
  result.hasHeader = pass.readHeader(table, range, outputs);
  pass.splitGeneRows(outputs, tuning);
  std::string reason;
  platform::closeFile(&matfile, &reason);
  for (size_t k = 0; k < outputs.size(); ++k) {
    const bool closed = outputs[k].outputfile.close(&reason);
    EXPECT_TRUE(closed || mtx) << reason;
    result.files.push_back(mtx ? folderText(*outputFiles[k], closed ? "" : reason)
                               : outputFiles[k]->contents());
    result.counts.push_back(outputs[k].selectedFields.size());
  }
  result.shortRows = pass.shortRowTally();
  return result;
}

const CellClusterMap kTable = {{"c1", 3}, {"c2", 1}, {"c3", 3}, {"c4", 0}};

// One cluster's split of a small matrix: the file, the count and the tally
// of short rows.
struct SplitCase {
  const char* what;
  CellClusterMap table;
  std::string matrix;
  int64_t cluster;
  std::string file;
  size_t count;
  bool hasHeader = true;
  uint64_t shortRows = 0;
  uint64_t firstShortLine = 0;
};

TEST(MatrixPass, SplitsOneCluster) {
  const SplitCase cases[] = {
      {"the cluster's columns in header order", kTable, "c1\tc2\tc3\nG1\t5\t0\t7\nG2\t1\t2\t3\n", 3,
       "gene\tc1\tc3\t\nG1\t5\t7\t\nG2\t1\t3\t\n", 2},
      {"a cell missing from the table is never selected", kTable, "unknown\tc4\nG\t1\t2\n", 0,
       "gene\tc4\t\nG\t2\t\n", 1},
      // The header is never tested, even when its first cell begins with MT-.
      {"MT- genes are left out by their exact prefix", kTable,
       "MT-c1\tc1\nMT-CO1\t1\t2\nmt-Co1\t3\t4\nXMT-1\t5\t6\nMT_1\t7\t8\nMT-\t9\t9\nMT\t0\t1\n", 3,
       "gene\tc1\t\nmt-Co1\t4\t\nXMT-1\t6\t\nMT_1\t8\t\nMT\t1\t\n", 1},
      {"a name twice in the header is selected at each place", kTable, "c1\tc2\tc1\nG\ta\tb\tc\n",
       3, "gene\tc1\tc1\t\nG\ta\tc\t\n", 2},
      {"no selected cell gives the names alone", kTable, "c1\tc2\nG1\t1\t2\n\n\nlonely\n   \n", 7,
       "gene\t\nG1\t\nlonely\t\n   \t\n", 0},
      {"an empty first line means no header", kTable, "\r\nc1\tc2\tc3\nG1\t1\t2\t3\nMT-X\t1\n", 3,
       "c1\t\nG1\t\n", 0, false},
      {"an empty header field is the empty name, but one after a final tab is no cell",
       {{"", 2}, {"c1", 2}},
       "\tc1\t\tc2\t\nG\ta\tb\tc\td\te\n",
       2,
       "gene\t\tc1\t\t\nG\ta\tb\tc\t\n",
       3},
      {"extra fields are ignored, values keep their bytes", kTable, "c1\tc2\nG\t 1.5 \t2\t3\t4\r\n",
       3, "gene\tc1\t\nG\t 1.5 \t\n", 1},
      {"a header alone", kTable, "c1\tc2\tc3", 3, "gene\tc1\tc3\t\n", 2},
      {"short rows get empty values and are tallied", kTable,
       "c1\tc2\tc3\nG1\t5\nG2\t1\t2\t3\nG3\nMT-1\t1\nG4\t1\t2\n", 3,
       "gene\tc1\tc3\t\nG1\t5\t\t\nG2\t1\t3\t\nG3\t\t\t\nG4\t1\t\t\n", 2, true, 3, 2},
  };
  for (const SplitCase& c : cases) {
    PassResult r = split(c.table, c.matrix, c.cluster, c.cluster);
    EXPECT_EQ(r.hasHeader, c.hasHeader) << c.what;
    EXPECT_EQ(r.files[0], c.file) << c.what;
    EXPECT_EQ(r.counts[0], c.count) << c.what;
    EXPECT_EQ(r.shortRows.count, c.shortRows) << c.what;
    if (c.shortRows > 0) {
      EXPECT_EQ(r.shortRows.firstLine, c.firstShortLine) << c.what;
    }
  }
}

TEST(MatrixPass, ShortRowsAreTalliedForTheWholeRangeInEveryPass) {
  // Cluster 1 alone needs two fields; the range 1..3 needs four.
  PassResult r = split(kTable, "c1\tc2\tc3\nG0\t1\t2\t3\nG1\t5\t6\nG2\t1\t2\t3\n", 1, 1, {1, 3});
  EXPECT_EQ(r.files[0], "gene\tc2\t\nG0\t2\t\nG1\t6\t\nG2\t2\t\n");
  EXPECT_EQ(r.shortRows.count, 1u);
  EXPECT_EQ(r.shortRows.firstLine, 3u);
}

TEST(MatrixPass, AHeaderThatNamesTheGeneColumn) {
  // Cells c1 and c3 in cluster 3, with values 5 and 7 in row G1.
  const std::string wanted = "gene\tc1\tc3\t\nG1\t5\t7\t\nG2\t1\t3\t\n";
  struct {
    const char* layout;
    std::string matrix;
  } cases[] = {
      {"cells only", "c1\tc2\tc3\nG1\t5\t0\t7\nG2\t1\t2\t3\n"},
      {"an empty gene label (R's col.names = NA)", "\tc1\tc2\tc3\nG1\t5\t0\t7\nG2\t1\t2\t3\n"},
      {"a named gene label (pandas)", "gene\tc1\tc2\tc3\nG1\t5\t0\t7\nG2\t1\t2\t3\n"},
      {"a trailing tab on every line (an output)",
       "gene\tc1\tc2\tc3\t\nG1\t5\t0\t7\t\nG2\t1\t2\t3\t\n"},
      {"empty lines before the first row", "id\tc1\tc2\tc3\r\n\r\n\nG1\t5\t0\t7\nG2\t1\t2\t3"},
      {"a mitochondrial first row still decides",
       "id\tc1\tc2\tc3\nMT-1\t9\t9\t9\nG1\t5\t0\t7\nG2\t1\t2\t3\n"},
  };
  for (const auto& c : cases) {
    PassResult r = split(kTable, c.matrix, 3, 3);
    EXPECT_EQ(r.files[0], wanted) << c.layout;
    EXPECT_EQ(r.counts[0], 2u) << c.layout;
    EXPECT_EQ(r.shortRows.count, 0u) << c.layout;
  }
}

TEST(MatrixPass, TheGeneLabelIsNeverACell) {
  // "c1" labels the gene column here: as a cell it would be in cluster 3.
  PassResult r = split(kTable, "c1\tc3\nG1\t7\n", 3, 3);
  EXPECT_EQ(r.files[0], "gene\tc3\t\nG1\t7\t\n");
  // A single field each is no gene label, nor a header line alone.
  EXPECT_EQ(split(kTable, "c1\nG1\n", 3, 3).files[0], "gene\tc1\t\nG1\t\t\n");
  EXPECT_EQ(split(kTable, "c1\tc3\n\n", 3, 3).files[0], "gene\tc1\tc3\t\n");
}

TEST(MatrixPass, TheFirstRowsDecideWhetherATabEndsEveryRow) {
  // Header "c1\tc3" over rows "G\t5\t": when every row looked at ends in a
  // tab, c1 labels the gene column and c3 has the value 5; else the rows'
  // last values are empty and c1 has the 5.
  const std::string asGeneColumn = "gene\tc3\t\nG\t5\t\n";
  const std::string asCells = "gene\tc1\tc3\t\nG\t5\t\t\n";
  const std::string longValue(200000, '5');
  struct {
    const char* what;
    size_t rowsBefore;  // rows "G\t5\t" before one that does not end in a tab
    std::string value;
    const std::string& firstRow;
  } cases[] = {
      {"a hundred rows end in a tab, the next does not", 100, "5", asGeneColumn},
      {"the hundredth row does not end in a tab", 99, "5", asCells},
      {"rows of 4 MiB end in a tab, a later one does not", 30, longValue, asGeneColumn},
      {"a row within 4 MiB does not end in a tab", 15, longValue, asCells},
  };
  for (const auto& c : cases) {
    std::string matrix = "c1\tc3\n";
    for (size_t k = 0; k < c.rowsBefore; ++k) matrix += "G\t" + c.value + "\t\n";
    matrix += "H\t6\n";
    PassResult r = split(kTable, matrix, 3, 3);
    std::string firstRow = c.firstRow;
    if (c.value != "5") firstRow.replace(firstRow.find('5'), 1, c.value);
    EXPECT_EQ(r.files[0].substr(0, firstRow.size()), firstRow) << c.what;
  }
}

TEST(MatrixPass, SplittingAnOutputAgainGivesTheSameFile) {
  const std::string matrix = "c1\tc2\tc3\tc4\nG1\t5\t0\t7\t1\nMT-2\t1\t1\t1\t1\nG3\t1\t2\t3\t4\n";
  const std::string once = split(kTable, matrix, 3, 3).files[0];
  EXPECT_EQ(split(kTable, once, 3, 3).files[0], once);
  EXPECT_EQ(split(kTable, once, 0, 0).files[0], "gene\t\nG1\t\nG3\t\n");
}

TEST(MatrixPass, HeaderCellsLeaveOutTheGeneLabel) {
  struct {
    std::string matrix;
    std::vector<std::string_view> cells;
  } cases[] = {
      {"c1\tc2\nG\t1\t2\n", {"c1", "c2"}},
      {"gene\tc1\tc2\t\nG\t1\t2\t\n", {"c1", "c2"}},
      {"\tc1\nG\t1\n", {"c1"}},
      {"c1\t\nG\t1\t2\n", {"c1"}},
      {"c1\t\t\nG\t1\t2\n", {"c1", ""}},
  };
  for (const auto& c : cases) {
    TempFile input(c.matrix);
    platform::File matfile = input.openForReading();
    MatrixPass pass = startMatrixPass(matfile);
    std::vector<ClusterOutput> outputs(1);
    ASSERT_TRUE(pass.readHeader(kTable, {0, 0}, outputs));
    EXPECT_EQ(pass.headerCells(), c.cells) << c.matrix;
    std::string reason;
    platform::closeFile(&matfile, &reason);
  }
}

TEST(MatrixPass, OnePassForManyClustersMatchesOnePassEach) {
  CellClusterMap table;
  std::string header, row1, row2;
  for (int c = 0; c < 60; ++c) {
    std::string cell = "cell" + std::to_string(c);
    table[cell] = (c * 7) % 5 - 1;  // clusters -1..3, interleaved
    header += (c ? "\t" : "") + cell;
    row1 += "\t" + std::to_string(c);
    row2 += "\t" + std::string(c % 20, 'v');  // values past the 16-byte copy too
  }
  std::string matrix = header + "\nA" + row1 + "\nMT-B" + row1 + "\n\nC" + row2 + "\n";
  // Tiny buffers send some rows down the piecewise path.
  for (size_t bufferBytes : {size_t{1} << 16, size_t{50}}) {
    PassResult batch = split(table, matrix, -1, 3, {-1, 3}, bufferBytes);
    for (int64_t c = -1; c <= 3; ++c) {
      PassResult single = split(table, matrix, c, c, {-1, 3}, bufferBytes);
      EXPECT_EQ(batch.files[c + 1], single.files[0]) << "cluster " << c;
      EXPECT_EQ(batch.counts[c + 1], single.counts[0]);
      EXPECT_EQ(batch.counts[c + 1], 12u);
    }
  }
}

// Forty cells in four clusters, and a row longer than the small blocks.
struct FortyCells {
  CellClusterMap table;
  std::string header;
  std::string longRow = "LONG";
};

FortyCells fortyCells() {
  FortyCells m;
  for (int c = 0; c < 40; ++c) {
    std::string cell = "cell" + std::to_string(c);
    m.table[cell] = c % 4;
    m.header += (c ? "\t" : "") + cell;
    m.longRow += "\t" + std::string(c * 3, 'x');
  }
  return m;
}

TEST(MatrixPass, AnyThreadsAndBlockSizeGiveTheSameFilesAndTally) {
  const auto [table, header, longRow] = fortyCells();
  const std::string matrices[] = {
      header + "\nA\t1\t2\nMT-B\t3\n\n\r\nC" + std::string(39, '\t') + "9\r\n" + longRow +
          "\nshort\t1\n\nD\t5",
      header + "\n" + longRow + "\n" + longRow + "\n",
      "\r\n" + header + "\nG\t1\n",  // no header: every line a gene row
      header,                        // a header alone
      header + "\nonly\t1",
  };
  const ClusterRange range = {0, 3};
  for (const std::string& matrix : matrices) {
    const PassResult single = split(table, matrix, 0, 3, range);
    for (size_t threads : {2, 3, 8}) {
      for (size_t blockBytes : {1, 5, 64, 1 << 16}) {
        for (size_t bufferBytes : {size_t{16}, size_t{1} << 16}) {
          PassResult parallel =
              split(table, matrix, 0, 3, range, bufferBytes, PassTuning{threads, blockBytes});
          SCOPED_TRACE(testing::Message() << threads << " threads, blocks of " << blockBytes
                                          << ", buffers of " << bufferBytes);
          EXPECT_EQ(parallel.files, single.files);
          EXPECT_EQ(parallel.counts, single.counts);
          EXPECT_EQ(parallel.shortRows.count, single.shortRows.count);
          EXPECT_EQ(parallel.shortRows.firstLine, single.shortRows.firstLine);
        }
      }
    }
  }
  // Lines ended by CR alone give what LF gives, whatever cuts the blocks.
  std::string crOnly = matrices[1] + "short\t1\n\nD\t5\n";
  const PassResult withLf = split(table, crOnly, 0, 3, range);
  std::replace(crOnly.begin(), crOnly.end(), '\n', '\r');
  for (size_t blockBytes : {1, 5, 64, 1 << 16}) {
    for (size_t threads : {1, 3}) {
      PassResult withCr =
          split(table, crOnly, 0, 3, range, 1 << 16, PassTuning{threads, blockBytes});
      SCOPED_TRACE(testing::Message()
                   << "CR alone, " << threads << " threads, blocks of " << blockBytes);
      EXPECT_EQ(withCr.files, withLf.files);
      EXPECT_EQ(withCr.shortRows.count, withLf.shortRows.count);
      EXPECT_EQ(withCr.shortRows.firstLine, withLf.shortRows.firstLine);
    }
  }
  // The first matrix's short rows, as one thread finds them: from line 2.
  const PassResult first = split(table, matrices[0], 0, 3, range);
  EXPECT_EQ(first.shortRows.count, 4u);  // A, C, short and D
  EXPECT_EQ(first.shortRows.firstLine, 2u);
}

// A sparse matrix and the dense text it stands for: |cells| and |genes| by
// name, and for each gene its values by cell, "" where none is stored. With
// a |budget| smaller than a value, every value kept is set aside at once,
// and each gene is a block of its own.
struct SparseAndDense {
  SparseMatrix sparse;
  std::string dense;
};

SparseAndDense sparseAndDense(const std::vector<std::string>& cells,
                              const std::vector<std::string>& genes,
                              const std::vector<std::vector<std::string>>& values, size_t threads,
                              uint64_t budget) {
  SparseAndDense m;
  m.sparse.budget.bytes = budget;
  m.sparse.budget.threads = threads;
  std::string reason;
  for (const std::string& cell : cells) {
    m.sparse.header += (m.sparse.header.empty() ? "" : "\t") + cell;
  }
  m.sparse.header += '\n';
  m.dense = m.sparse.header;
  for (const std::string& gene : genes) {
    m.sparse.geneNames += gene;
    m.sparse.geneNameEnds.push_back(m.sparse.geneNames.size());
  }
  m.sparse.cells = static_cast<uint32_t>(cells.size());
  sizeZeroText(m.sparse);
  // Stored by cell, as most files are.
  for (uint32_t c = 0; c < cells.size(); ++c) {
    for (uint32_t g = 0; g < genes.size(); ++g) {
      if (!values[g][c].empty()) {
        EXPECT_TRUE(keepValue(m.sparse, g, c, values[g][c]));
        EXPECT_TRUE(keepWithinBudget(m.sparse, &reason)) << reason;
      }
    }
  }
  EXPECT_TRUE(orderKeptEntries(m.sparse, threads, &reason)) << reason;
  EXPECT_EQ(m.sparse.geneBlocks.size(), budget == 1 ? genes.size() : 1);
  for (uint32_t g = 0; g < genes.size(); ++g) {
    m.dense += genes[g];
    for (const std::string& value : values[g]) m.dense += "\t" + (value.empty() ? "0" : value);
    m.dense += '\n';
  }
  return m;
}

// Rows written straight from a sparse matrix's values are those of its
// dense text, whatever the cells and names, and whether its values are in
// memory or set aside: a gene named with a tab or a line end splits as the
// text does, and a header cell named with a tab makes every row short.
TEST(MatrixPass, SparseRowsSplitAsTheirDenseTextDoes) {
  // Names that split as the text does, and names as usual, whose rows a
  // Matrix Market folder takes as their stored values alone.
  const std::vector<std::vector<std::string>> geneNames = {
      {"A", "MT-B", "tab\tin", "line\nend", "\rCR", "", "C", "MT-", "D\r", "E"},
      {"A", "MT-B", "tab", "line", "CR", "", "C", "MT-", "D", "E"}};
  const std::vector<std::vector<std::string>> values = {
      {"1", "", "2", "", "3", ""},       {"5", "5", "", "", "", ""}, {"", "7", "", "", "", "1.5"},
      {"", "", "", "-2", "", ""},        {"9", "", "", "", "", ""},  {"", "", "", "", "", ""},
      {"NaN", "1e-05", "", "", "", "4"}, {"", "", "3", "", "", ""},  {"", "", "", "", "8", ""},
      {"1", "2", "3", "4", "5", "6"}};
  const std::vector<std::vector<std::string>> cellNames = {
      {"c0", "c1", "c2", "c3", "c4", "c5"},
      // Tabs: fields past the rows (a field more than theirs would name the
      // gene column, which a sparse matrix's header never does).
      {"c0", "c1\tc2", "c3\tc4", "c5", "x", "y"},
      {"c5", "c4", "c3", "c2", "c1", "c0"},
  };
  const CellClusterMap table = {{"c0", 0}, {"c1", 1}, {"c2", 0}, {"c3", 2},
                                {"c4", 1}, {"c5", 0}, {"x", 1}};
  for (const std::vector<std::string>& genes : geneNames) {
    for (const std::vector<std::string>& cells : cellNames) {
      for (const auto& [threads, budget] : {std::pair<size_t, uint64_t>{1, UINT64_MAX},
                                            {3, UINT64_MAX},
                                            {8, UINT64_MAX},
                                            {1, 1},
                                            {3, 1}}) {
        SparseAndDense m = sparseAndDense(cells, genes, values, threads, budget);
        for (const auto& [first, last, range] :
             {std::tuple<int64_t, int64_t, ClusterRange>{0, 2, {0, 2}},
              {1, 1, {0, 2}},
              {1, 2, {1, 2}},
              {0, 0, {0, 0}}}) {
          for (bool mtx : {false, true}) {
            const PassResult fromText =
                split(table, m.dense, first, last, range, 1 << 16, PassTuning{}, nullptr, mtx);
            for (size_t blockBytes : {size_t{1}, size_t{40}, size_t{1} << 16}) {
              const PassResult fromSparse = split(table, "", first, last, range, 16,
                                                  PassTuning{threads, blockBytes}, &m.sparse, mtx);
              SCOPED_TRACE(testing::Message()
                           << (mtx ? "mtx, " : "") << cells[1] << ", clusters " << first << ".."
                           << last << ", " << threads << " threads, runs of " << blockBytes
                           << ", budget " << budget);
              EXPECT_EQ(fromSparse.files, fromText.files);
              EXPECT_EQ(fromSparse.counts, fromText.counts);
              EXPECT_EQ(fromSparse.shortRows.count, fromText.shortRows.count);
              EXPECT_EQ(fromSparse.shortRows.firstLine, fromText.shortRows.firstLine);
            }
          }
        }
      }
    }
  }
}

// Rows of a matrix with few cells selected are crossed by counting tabs:
// every field they take must be the one a plain split finds.
TEST(MatrixPass, FewSelectedCellsAmongManyAreFoundByPosition) {
  CellClusterMap table;
  std::string header;
  for (int c = 0; c < 100; ++c) {
    std::string cell = "c" + std::to_string(c);
    header += (c ? "\t" : "") + cell;
  }
  table["c0"] = table["c4"] = table["c50"] = table["c99"] = 9;
  // Fields of 1 to 40 bytes, so that tabs fall anywhere in a vector.
  auto row = [](const std::string& name, int fields) {
    std::string text = name;
    for (int k = 1; k <= fields; ++k) text += "\t" + std::string(1 + (k * 7) % 40, 'a' + k % 26);
    return text;
  };
  const std::string rows[] = {row("full", 100), row("extra", 130), row("to51", 51),
                              row("to50", 50),  row("to5", 5),     row("alone", 0)};
  std::string matrix = header + "\n";
  for (const std::string& r : rows) matrix += r + "\n";
  std::string expected = "gene\tc0\tc4\tc50\tc99\t\n";
  for (const std::string& r : rows) {
    std::vector<std::string> fields;
    for (size_t begin = 0;;) {
      size_t tab = r.find('\t', begin);
      fields.push_back(r.substr(begin, tab - begin));
      if (tab == std::string::npos) break;
      begin = tab + 1;
    }
    expected += fields[0] + "\t";
    for (size_t pos : {1, 5, 51, 100}) expected += (pos < fields.size() ? fields[pos] : "") + "\t";
    expected += "\n";
  }
  for (size_t threads : {1, 4}) {
    PassResult r = split(table, matrix, 9, 9, {9, 9}, 1 << 16, PassTuning{threads, 64});
    EXPECT_EQ(r.files[0], expected) << threads << " threads";
    EXPECT_EQ(r.shortRows.count, 4u);
    EXPECT_EQ(r.shortRows.firstLine, 4u);
  }
}

TEST(MatrixPass, OutputWithoutAFileStillCountsItsCells) {
  TempFile input("c1\tc3\nG\t1\t2\n");
  std::vector<ClusterOutput> outputs(1);
  outputs[0].cluster = 3;
  platform::File matfile = input.openForReading();
  MatrixPass pass = startMatrixPass(matfile);
  EXPECT_TRUE(pass.readHeader(kTable, {3, 3}, outputs));
  pass.splitGeneRows(outputs);
  EXPECT_EQ(outputs[0].selectedFields.size(), 2u);
  std::string reason;
  platform::closeFile(&matfile, &reason);
}

}  // namespace
