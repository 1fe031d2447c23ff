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

// Numbers the clusters of |table|'s cells 0..K-1 in the order of their
// names, |names| those of the clusters the cells hold now (by the number
// there), and gives the names in their new order.
std::vector<std::string> renumberClusters(CellClusterMap& table, std::vector<std::string> names) {
  std::vector<bool> present(names.size(), false);
  for (const auto& cell : table) present[static_cast<size_t>(cell.second)] = true;
  std::vector<size_t> order;
  for (size_t k = 0; k < names.size(); ++k) {
    if (present[k]) order.push_back(k);
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  std::vector<int64_t> renumbered(names.size(), -1);
  std::vector<std::string> sorted;
  for (size_t k = 0; k < order.size(); ++k) {
    renumbered[order[k]] = static_cast<int64_t>(k);
    sorted.push_back(std::move(names[order[k]]));
  }
  for (auto& cell : table) cell.second = renumbered[static_cast<size_t>(cell.second)];
  return sorted;
}

// The names of the cluster numbers the cells of |table| hold, ascending, with
// each cell's number made the index of its cluster's name.
std::vector<std::string> numberPresentClusters(CellClusterMap& table) {
  std::vector<int64_t> numbers;
  for (const auto& cell : table) numbers.push_back(cell.second);
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  for (auto& cell : table) {
    cell.second = std::lower_bound(numbers.begin(), numbers.end(), cell.second) - numbers.begin();
  }
  std::vector<std::string> names;
  for (int64_t number : numbers) names.push_back(std::to_string(number));
  return names;
}

}  // namespace

std::string clusterLabel(std::string_view rest) {
  if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') return std::string(rest);
  std::string label;
  const std::string_view inside = rest.substr(1, rest.size() - 2);
  for (size_t k = 0; k < inside.size(); ++k) {
    label += inside[k];
    if (inside[k] == '"' && k + 1 < inside.size() && inside[k + 1] == '"') ++k;
  }
  return label;
}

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

CellClusterFile readCellClusters(platform::File clustfile, ClusterRange kept, ClusterField field) {
  CellClusterFile result;
  LineReader clustfileReader = makeLineReader(clustfile);
  std::vector<uint64_t>& others = result.otherCells.hashes;
  if (field != ClusterField::number) kept = kEveryCluster;
  // By label, each label's number in the order first seen, until renumbered.
  std::unordered_map<std::string, int64_t> labelNumbers;
  std::vector<std::string> labels;
  forEachLine(clustfileReader, [&](uint64_t lineNumber, std::string_view line) {
    size_t nameEnd = line.find(' ');
    if (nameEnd == std::string_view::npos) {
      tallySkippedLine(result, lineNumber, line);
      return;
    }
    std::string_view rest = line.substr(nameEnd + 1);
    int64_t cluster = 0;
    if (field == ClusterField::label) {
      auto found =
          labelNumbers.try_emplace(clusterLabel(rest), static_cast<int64_t>(labels.size()));
      if (found.second) labels.push_back(found.first->first);
      cluster = found.first->second;
    } else {
      std::string_view clusterField = rest.substr(0, rest.find(' '));
      cluster = parseDecimalInteger(clusterField);
      // Only a 0 can come from text that is no number.
      if (cluster == 0 && !isDecimalInteger(clusterField)) {
        if (result.nonWholeClusters.count == 0) result.firstNonWholeCluster = clusterField;
        result.nonWholeClusters.add(lineNumber);
      }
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
  if (field == ClusterField::label) {
    result.clusterNames = renumberClusters(result.cellClusters, std::move(labels));
  } else if (field == ClusterField::presentNumber) {
    result.clusterNames = numberPresentClusters(result.cellClusters);
  }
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
