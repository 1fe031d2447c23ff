// See cell_clusters.h.
#include "clusters/cell_clusters.h"

#include <algorithm>
#include <functional>

#include "input/decimal_integer.h"
#include "input/line_reader.h"

namespace {

// A skipped line with this many tabs is taken for a row of a matrix.
constexpr size_t kMatrixRowTabs = 3;

uint64_t cellNameHash(std::string_view name) {
  return static_cast<uint64_t>(std::hash<std::string_view>{}(name));
}

// Calls onLine(lineNumber, line) for each non-empty line of |reader|, the
// first line numbered 1.
template <typename OnLine>
void forEachLine(LineReader& reader, OnLine&& onLine) {
  uint64_t lineNumber = 0;
  for (;;) {
    TrimmedLine line = readTrimmedLine(reader);
    ++lineNumber;
    if (!line.text.empty()) onLine(lineNumber, line.text);
    if (line.last) return;
  }
}

// Of a skipped line, what a warning shows: more than quotedField shows.
constexpr size_t kShownLineBytes = 64;

void tallySkippedLine(CellClusterFile& result, uint64_t lineNumber, std::string_view line) {
  result.linesWithoutSpace.add(lineNumber);
  size_t tabs = static_cast<size_t>(std::count(line.begin(), line.end(), '\t'));
  if (tabs >= kMatrixRowTabs) result.skippedLookLikeRows = true;
  if (result.firstSeparatedLine != 0) return;
  size_t separator = line.find_first_of("\t,");
  if (separator == std::string_view::npos) return;
  result.firstSeparatedLine = lineNumber;
  result.separator = line[separator];
  result.firstSeparated = line.substr(0, kShownLineBytes);
}

}  // namespace

bool isQuotedName(std::string_view name) {
  return name.size() >= 2 && name.front() == '"' && name.back() == '"';
}

std::unordered_set<std::string_view> OtherCellNames::mayHold(
    const std::vector<std::string_view>& names) const {
  std::vector<uint64_t> wanted;
  for (std::string_view name : names) wanted.push_back(cellNameHash(name));
  std::sort(wanted.begin(), wanted.end());
  std::vector<uint64_t> found;
  for (uint64_t hash : hashes) {
    if (std::binary_search(wanted.begin(), wanted.end(), hash)) found.push_back(hash);
  }
  std::sort(found.begin(), found.end());
  std::unordered_set<std::string_view> held;
  for (std::string_view name : names) {
    if (std::binary_search(found.begin(), found.end(), cellNameHash(name))) held.insert(name);
  }
  return held;
}

CellClusterFile readCellClusters(platform::File clustfile, ClusterRange kept) {
  CellClusterFile result;
  LineReader clustfileReader = makeLineReader(clustfile);
  std::vector<uint64_t>& others = result.otherCells.hashes;
  forEachLine(clustfileReader, [&](uint64_t lineNumber, std::string_view line) {
    size_t nameEnd = line.find(' ');
    if (nameEnd == std::string_view::npos) {
      tallySkippedLine(result, lineNumber, line);
      return;
    }
    std::string_view rest = line.substr(nameEnd + 1);
    std::string_view clusterField = rest.substr(0, rest.find(' '));
    int64_t cluster = parseDecimalInteger(clusterField);
    // Only a 0 can come from text that is no number.
    if (cluster == 0 && !isDecimalInteger(clusterField)) {
      if (result.nonWholeClusters.count == 0) result.firstNonWholeCluster = clusterField;
      result.nonWholeClusters.add(lineNumber);
    }
    std::string cell(line.substr(0, nameEnd));
    if (!result.hasCells) {
      result.firstCell = cell;
      result.hasCells = true;
      result.namesQuoted = true;
    }
    result.namesQuoted = result.namesQuoted && isQuotedName(cell);
    if (kept.contains(cluster)) {
      result.cellClusters[std::move(cell)] = cluster;
    } else {
      result.cellClusters.erase(cell);  // an earlier line may have kept it
      others.push_back(cellNameHash(cell));
    }
  });
  result.format = clustfileReader.source.format();
  result.readError = clustfileReader.error;
  return result;
}

bool namesAnyOf(platform::File clustfile, const std::unordered_set<std::string_view>& names) {
  LineReader clustfileReader = makeLineReader(clustfile);
  bool named = false;
  forEachLine(clustfileReader, [&](uint64_t, std::string_view line) {
    size_t nameEnd = line.find(' ');
    if (nameEnd != std::string_view::npos && names.count(line.substr(0, nameEnd)) > 0) {
      named = true;
    }
  });
  return named;
}
