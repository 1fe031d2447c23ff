// Turns a dense matrix (a header of cell names, then a gene name and one
// value per cell on each line) into the folder Cell Ranger writes:
// barcodes.tsv, features.tsv (id, symbol, type) and matrix.mtx, a Matrix
// Market coordinate file ordered by cell with rows rising inside each cell.
// Values are copied as text; "0" is not stored. make_cellranger.sh compresses
// the three files.
//
//   dense_to_cellranger MATRIX OUTDIR
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == '\t') {
      fields.emplace_back();
    } else if (c != '\r') {
      fields.back() += c;
    }
  }
  return fields;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: dense_to_cellranger MATRIX OUTDIR\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "dense_to_cellranger: cannot open " << argv[1] << "\n";
    return 1;
  }
  const std::string out = argv[2];
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> cells = splitTabs(line);
  std::ofstream barcodes(out + "/barcodes.tsv", std::ios::binary);
  for (const std::string& cell : cells) barcodes << cell << '\n';

  // Each cell's entries, as the lines of the .mtx, in rising rows.
  std::vector<std::string> byCell(cells.size());
  std::ofstream features(out + "/features.tsv", std::ios::binary);
  unsigned long long row = 0, entries = 0;
  char place[48];
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const std::vector<std::string> fields = splitTabs(line);
    ++row;
    std::snprintf(place, sizeof place, "ENSG%011llu", row);
    features << place << '\t' << fields[0] << "\tGene Expression\n";
    for (size_t k = 1; k < fields.size() && k <= cells.size(); ++k) {
      if (fields[k] == "0") continue;
      std::snprintf(place, sizeof place, "%llu %zu ", row, k);
      byCell[k - 1].append(place).append(fields[k]).push_back('\n');
      ++entries;
    }
  }
  std::ofstream matrix(out + "/matrix.mtx", std::ios::binary);
  matrix << "%%MatrixMarket matrix coordinate integer general\n"
         << "%metadata_json: {\"software_version\": \"dense_to_cellranger\"}\n"
         << row << ' ' << cells.size() << ' ' << entries << '\n';
  for (std::string& text : byCell) {
    matrix << text;
    std::string().swap(text);
  }
  return matrix && features && barcodes ? 0 : 1;
}
