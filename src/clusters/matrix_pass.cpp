// See matrix_pass.h. The header is read through the line reader; the gene
// rows then go in blocks of whole lines to the row routing, on this thread
// or, with several, through the parallel pass.
#include "clusters/matrix_pass.h"

#include <algorithm>
#include <string_view>

#include "clusters/parallel_pass.h"
#include "clusters/row_routing.h"
#include "input/line_blocks.h"
#include "input/tab_fields.h"
#include "platform/platform.h"

namespace {

constexpr std::string_view kCountLineText = " 类有细胞数： ";

std::string_view field(std::string_view line, const std::vector<size_t>& starts, size_t k) {
  return line.substr(starts[k], starts[k + 1] - 1 - starts[k]);
}

void writeHeaderLine(ClusterOutput& out, std::string_view header,
                     const std::vector<size_t>& starts) {
  out.outputfile.append("gene\t");
  for (size_t pos : out.outputindex) {
    out.outputfile.append(field(header, starts, pos - 1));
    out.outputfile.append("\t");
  }
  out.outputfile.append("\n");
}

}  // namespace

PassTuning defaultPassTuning() {
  PassTuning tuning;
  tuning.threads = std::clamp<size_t>(platform::usableCpuCount(), 1, 16);
  // Larger blocks share out the work with fewer hand-overs between threads.
  if (tuning.threads > 1) tuning.blockBytes = 2 * kReadBlockBytes;
  return tuning;
}

MatrixPass startMatrixPass(platform::File matfile, ReadProgress* progress) {
  MatrixPass pass;
  pass.matfileReader = makeLineReader(matfile, kReadBlockBytes, progress);
  return pass;
}

bool passHeader(MatrixPass& pass, const CellClusterMap& cellclustmaps, ClusterRange range,
                std::vector<ClusterOutput>& outputs) {
  TrimmedLine matfileRaw = readTrimmedLine(pass.matfileReader);
  std::string_view header = matfileRaw.text;
  if (header.empty()) return false;

  const int64_t batchFirst = outputs.front().cluster;
  const int64_t batchLast = outputs.back().cluster;
  size_t headerFields = static_cast<size_t>(std::count(header.begin(), header.end(), '\t')) + 1;
  size_t cells = splitTabFields(header, headerFields, pass.starts);
  std::string name;
  for (size_t j = 0; j < cells; ++j) {
    name.assign(field(header, pass.starts, j));
    auto found = cellclustmaps.find(name);
    if (found == cellclustmaps.end()) continue;
    int64_t cluster = found->second;
    if (ClusterRange{batchFirst, batchLast}.contains(cluster)) {
      size_t slot =
          static_cast<size_t>(static_cast<uint64_t>(cluster) - static_cast<uint64_t>(batchFirst));
      outputs[slot].outputindex.push_back(j + 1);
    }
    // The batch is inside the range, so this covers its outputs too.
    if (range.contains(cluster)) pass.fieldsNeeded = j + 2;
  }
  for (ClusterOutput& out : outputs) writeHeaderLine(out, header, pass.starts);
  return true;
}

void passGeneRows(MatrixPass& pass, std::vector<ClusterOutput>& outputs, const PassTuning& tuning) {
  if (tuning.threads > 1 && passGeneRowsInParallel(pass, outputs, tuning)) return;
  const RowRoutes routes = makeRowRoutes(outputs, pass.fieldsNeeded);
  RowRouter router = makeRowRouter(routes);
  std::vector<OutputFile*> files(outputs.size());
  for (size_t k = 0; k < outputs.size(); ++k) {
    if (outputs[k].outputfile.isOpen()) files[k] = &outputs[k].outputfile;
  }
  std::vector<char> block;
  uint64_t firstLine = 2;  // the line after the header, 1-based
  while (size_t size = readLineBlock(pass.matfileReader, block, tuning.blockBytes)) {
    RoutedLines routed = routeLines(router, files.data(), outputs, {block.data(), size});
    addShortRows(pass.shortRows, routed.shortRows, firstLine);
    firstLine += routed.lines;
  }
}

std::string countLine(int64_t cluster, size_t cells) {
  std::string line = std::to_string(cluster);
  line += kCountLineText;
  line += std::to_string(cells);
  line += '\n';
  return line;
}
