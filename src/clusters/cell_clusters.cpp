// See cell_clusters.h.
#include "clusters/cell_clusters.h"

#include <string_view>

#include "input/decimal_integer.h"
#include "input/line_reader.h"

CellClusterFile readCellClusters(platform::File clustfile, ClusterRange kept) {
  CellClusterFile result;
  LineReader clustfileReader = makeLineReader(clustfile);
  uint64_t lineNumber = 0;
  for (;;) {
    TrimmedLine clustfileRaw = readTrimmedLine(clustfileReader);
    ++lineNumber;
    std::string_view line = clustfileRaw.text;
    if (!line.empty()) {
      size_t nameEnd = line.find(' ');
      if (nameEnd == std::string_view::npos) {
        result.linesWithoutSpace.add(lineNumber);
      } else {
        std::string_view rest = line.substr(nameEnd + 1);
        int64_t clustnum = parseDecimalInteger(rest.substr(0, rest.find(' ')));
        std::string cell(line.substr(0, nameEnd));
        if (kept.contains(clustnum)) {
          result.cellclustmaps[std::move(cell)] = clustnum;
        } else {
          result.cellclustmaps.erase(cell);  // an earlier line may have kept it
        }
      }
    }
    if (clustfileRaw.last) break;
  }
  result.readError = clustfileReader.error;
  return result;
}
