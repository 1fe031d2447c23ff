// Fuzzes the matrix pass: a batch of consecutive clusters served by one pass
// must write, cluster by cluster, the same bytes and counts as one pass per
// cluster, and both must match a plain reference of the output format and of
// the header's layouts (with or without a field for the gene column, rows
// that all end in a tab or not); the
// batch routed in small blocks on several threads must write what one thread
// writes.
//
// Input: four parameter bytes (the batch's first cluster, its size, the
// output buffer size and the block size of the threaded pass, how far the run's range reaches past
// the batch and which cluster of the batch, if any, gets no file, as when its creation failed),
// then the cluster file up to the first NUL byte, then the matrix.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clusters/cell_clusters.h"
#include "clusters/matrix_pass.h"
#include "fuzz_check.h"
#include "gzip_magic.h"
#include "memory_file.h"
#include "reference.h"

namespace {

struct Setup {
  int64_t batchFirst;
  int64_t batchLast;
  size_t bufferBytes;
  size_t blockBytes;
  ClusterRange range;
  int64_t withoutFile;  // a cluster whose output has no file; may be outside the batch
  std::string_view clusterFile;
  std::string_view matrix;
};

bool readSetup(std::string_view input, Setup* setup) {
  if (input.size() < 4) return false;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(input[k]); };
  // Tiny buffers send rows down the piecewise path.
  constexpr size_t kBufferSizes[] = {1, 16, 64, 1 << 16};
  setup->batchFirst = static_cast<int64_t>(byte(0) % 8) - 3;
  setup->batchLast = setup->batchFirst + byte(1) % 6;
  setup->bufferBytes = kBufferSizes[byte(2) % 4];
  constexpr size_t kBlockSizes[] = {1, 3, 17, 4096};
  setup->blockBytes = kBlockSizes[(byte(2) >> 2) % 4];
  setup->range = {setup->batchFirst - (byte(3) & 3), setup->batchLast + ((byte(3) >> 2) & 3)};
  // 0 leaves every output its file: the cluster before the batch is none of them.
  setup->withoutFile = setup->batchFirst + (byte(3) >> 4) - 1;
  std::string_view rest = input.substr(4);
  size_t nul = rest.find('\0');
  if (nul == std::string_view::npos) return false;
  setup->clusterFile = rest.substr(0, nul);
  setup->matrix = rest.substr(nul + 1);
  return !startsLikeNonText(setup->clusterFile) && !startsLikeNonText(setup->matrix);
}

struct Split {
  bool hasHeader = false;
  std::string file;
  size_t cells = 0;
  LineTally shortRows;
};

bool inRange(int64_t cluster, ClusterRange range) {
  return cluster >= range.first && cluster <= range.last;
}

// Fields of a header, one empty last field not counted.
size_t headerFields(const std::string& line) {
  std::vector<std::string> fields = referenceFields(line);
  return fields.size() > 1 && fields.back().empty() ? fields.size() - 1 : fields.size();
}

bool endsInTab(const std::string& line) {
  return !line.empty() && line.back() == '\t';
}

// Whether the first 100 non-empty lines after the header all end in a tab.
bool firstRowsEndInTab(const std::vector<std::string>& lines) {
  size_t rows = 0;
  for (size_t k = 1; k < lines.size() && rows < 100; ++k) {
    if (lines[k].empty()) continue;
    if (!endsInTab(lines[k])) return false;
    ++rows;
  }
  return rows > 0;
}

// The values of a gene row: its fields, but for the empty one after a final
// tab when the first rows all end in one.
std::vector<std::string> rowFields(const std::string& line, bool rowsEndInTab) {
  std::vector<std::string> fields = referenceFields(line);
  if (rowsEndInTab && endsInTab(line)) fields.pop_back();
  return fields;
}

// What one cluster's file must hold, written straight from the output rules.
Split referenceSplit(const CellClusterMap& table, std::string_view matrix, int64_t cluster,
                     ClusterRange range) {
  Split split;
  const std::vector<std::string> lines = referenceTextLines(withoutByteOrderMark(matrix));
  std::vector<size_t> chosen;  // field positions in gene rows
  size_t rangeFieldsNeeded = 1;
  split.hasHeader = !lines[0].empty();
  const bool rowsEndInTab = split.hasHeader && firstRowsEndInTab(lines);
  if (split.hasHeader) {
    std::vector<std::string> names = referenceFields(lines[0]);
    size_t firstRow = 1;
    while (firstRow < lines.size() && lines[firstRow].empty()) ++firstRow;
    const size_t cellFields = headerFields(lines[0]);
    const bool namesGeneColumn = firstRow < lines.size() && cellFields >= 2 &&
                                 rowFields(lines[firstRow], rowsEndInTab).size() == cellFields;
    // With a gene column, header field j is row field j; else row field j + 1.
    names.resize(cellFields);
    split.file = "gene\t";
    for (size_t j = namesGeneColumn ? 1 : 0; j < names.size(); ++j) {
      auto found = table.find(names[j]);
      if (found == table.end()) continue;
      const size_t rowField = namesGeneColumn ? j : j + 1;
      if (found->second == cluster) {
        chosen.push_back(rowField);
        split.file += names[j] + "\t";
      }
      if (inRange(found->second, range)) rangeFieldsNeeded = rowField + 1;
    }
    split.file += "\n";
  }
  split.cells = chosen.size();
  for (size_t k = 1; k < lines.size(); ++k) {
    if (lines[k].empty()) continue;
    const std::vector<std::string> fields = rowFields(lines[k], rowsEndInTab);
    if (fields[0].compare(0, 3, "MT-") == 0) continue;
    if (fields.size() < rangeFieldsNeeded) split.shortRows.add(k + 1);
    split.file += fields[0] + "\t";
    for (size_t pos : chosen) split.file += (pos < fields.size() ? fields[pos] : "") + "\t";
    split.file += "\n";
  }
  return split;
}

// One pass over |matrix| for clusters first..last.
std::vector<Split> passSplit(const CellClusterMap& table, const MemoryFile& matrix, int64_t first,
                             int64_t last, const Setup& setup,
                             const PassTuning& tuning = PassTuning{}) {
  std::vector<std::unique_ptr<MemoryFile>> files;
  std::vector<ClusterOutput> outputs;
  for (int64_t cluster = first; cluster <= last; ++cluster) {
    ClusterOutput out;
    out.cluster = cluster;
    files.push_back(cluster == setup.withoutFile ? nullptr : std::make_unique<MemoryFile>());
    if (files.back())
      out.outputfile = OutputFile(fileSink(files.back()->forWriter()), setup.bufferBytes);
    outputs.push_back(std::move(out));
  }
  MatrixPass pass = startMatrixPass(matrix.rewound());
  const bool hasHeader = pass.readHeader(table, setup.range, outputs);
  pass.splitGeneRows(outputs, tuning);
  fuzzCheck(pass.readError().empty(), "reading a memory file failed");
  std::vector<Split> splits(outputs.size());
  for (size_t k = 0; k < outputs.size(); ++k) {
    std::string reason;
    fuzzCheck(outputs[k].outputfile.close(&reason), "writing a memory file failed");
    std::string written = files[k] ? files[k]->contents() : std::string();
    splits[k] = {hasHeader, written, outputs[k].selectedFields.size(), pass.shortRowTally()};
  }
  return splits;
}

// |withFile| false: the output had no file, so only what it counted matters.
void checkSame(const Split& got, const Split& wanted, bool withFile, const char* what) {
  fuzzCheck(got.hasHeader == wanted.hasHeader, what);
  fuzzCheck(!withFile || got.file == wanted.file, what);
  fuzzCheck(got.cells == wanted.cells, what);
  fuzzCheck(got.shortRows.count == wanted.shortRows.count, what);
  fuzzCheck(got.shortRows.firstLine == wanted.shortRows.firstLine, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup setup;
  if (!readSetup(std::string_view(reinterpret_cast<const char*>(data), size), &setup)) return 0;
  MemoryFile clusterFile(setup.clusterFile);
  const CellClusterMap table = readCellClusters(clusterFile.rewound()).cellClusters;
  MemoryFile matrix(setup.matrix);

  const std::vector<Split> batch =
      passSplit(table, matrix, setup.batchFirst, setup.batchLast, setup);
  const std::vector<Split> threaded = passSplit(table, matrix, setup.batchFirst, setup.batchLast,
                                                setup, PassTuning{3, setup.blockBytes});
  for (int64_t cluster = setup.batchFirst; cluster <= setup.batchLast; ++cluster) {
    const Split& inBatch = batch[static_cast<size_t>(cluster - setup.batchFirst)];
    const bool withFile = cluster != setup.withoutFile;
    checkSame(threaded[static_cast<size_t>(cluster - setup.batchFirst)], inBatch, withFile,
              "the threaded pass differs from one thread's");
    const Split alone = passSplit(table, matrix, cluster, cluster, setup)[0];
    checkSame(inBatch, alone, withFile, "a batch's file differs from the cluster's own pass");
    checkSame(alone, referenceSplit(table, setup.matrix, cluster, setup.range), withFile,
              "a cluster's file differs from the reference");
  }
  return 0;
}
