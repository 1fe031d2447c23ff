// Fuzzes the cluster file parser against the reference: lines split at
// their line ends and trimmed, empty lines skipped, a line without a space tallied, else the
// first two space-separated fields as cell and cluster, the later line
// winning, and a cluster field that is no number tallied.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clusters/cell_clusters.h"
#include "fuzz_check.h"
#include "gzip_magic.h"
#include "memory_file.h"
#include "reference.h"

namespace {

CellClusterFile referenceClusters(std::string_view input) {
  CellClusterFile table;
  const std::vector<std::string> lines = referenceTextLines(withoutByteOrderMark(input));
  for (size_t k = 0; k < lines.size(); ++k) {
    if (lines[k].empty()) continue;
    std::vector<std::string> fields = referenceFields(lines[k], ' ');
    if (fields.size() == 1) {
      table.linesWithoutSpace.add(k + 1);
    } else {
      table.cellClusters[fields[0]] = referenceDecimal(fields[1]);
      if (!referenceIsNumber(fields[1])) table.nonWholeClusters.add(k + 1);
    }
  }
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (startsLikeNonText(input)) return 0;
  MemoryFile file(input);
  const CellClusterFile parsed = readCellClusters(file.rewound());
  const CellClusterFile expected = referenceClusters(input);
  fuzzCheck(parsed.cellClusters == expected.cellClusters, "the table differs");
  fuzzCheck(parsed.linesWithoutSpace.count == expected.linesWithoutSpace.count,
            "the count of lines without a space differs");
  fuzzCheck(parsed.linesWithoutSpace.firstLine == expected.linesWithoutSpace.firstLine,
            "the first line without a space differs");
  fuzzCheck(parsed.nonWholeClusters.count == expected.nonWholeClusters.count,
            "the count of cluster fields that are no number differs");
  fuzzCheck(parsed.nonWholeClusters.firstLine == expected.nonWholeClusters.firstLine,
            "the first cluster field that is no number differs");
  fuzzCheck(parsed.readError.empty(), "reading a memory file failed");
  return 0;
}
