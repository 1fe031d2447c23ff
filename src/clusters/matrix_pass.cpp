// See matrix_pass.h. Gene rows are the hot path: one tab scan per row, then
// for each output one buffer reservation and a copy per run of selected
// fields.
#include "clusters/matrix_pass.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "input/tab_fields.h"

namespace {

constexpr std::string_view kCountLineText = " 类有细胞数： ";

bool isMitochondrial(std::string_view gene) {
  return gene.size() >= 3 && std::memcmp(gene.data(), "MT-", 3) == 0;
}

std::string_view field(std::string_view line, const std::vector<size_t>& starts, size_t k) {
  return line.substr(starts[k], starts[k + 1] - 1 - starts[k]);
}

// Copies a field into reserved room. Short fields, the usual case, move in
// one fixed-size copy: both the line reader and the output leave slack
// behind their data for it.
char* copyField(char* to, const char* from, size_t size) {
  if (size <= 16) {
    std::memcpy(to, from, 16);
  } else {
    std::memcpy(to, from, size);
  }
  return to + size;
}

std::vector<FieldRun> runsOf(const std::vector<size_t>& positions) {
  std::vector<FieldRun> runs;
  for (size_t pos : positions) {
    if (!runs.empty() && runs.back().last + 1 == pos) {
      runs.back().last = pos;
    } else {
      runs.push_back({pos, pos});
    }
  }
  return runs;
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

// A row too short for the selection, or too long for the output's buffer.
void writeRowPiecewise(ClusterOutput& out, std::string_view row, const std::vector<size_t>& starts,
                       size_t fields) {
  out.outputfile.append(field(row, starts, 0));
  out.outputfile.append("\t");
  for (size_t pos : out.outputindex) {
    if (pos < fields) out.outputfile.append(field(row, starts, pos));
    out.outputfile.append("\t");
  }
  out.outputfile.append("\n");
}

void writeRow(ClusterOutput& out, std::string_view row, const std::vector<size_t>& starts,
              size_t fields) {
  char* to = fields >= out.fieldsNeeded
                 ? out.outputfile.reserve(row.size() + out.outputindex.size() + 2)
                 : nullptr;
  if (to == nullptr) {
    writeRowPiecewise(out, row, starts, fields);
    return;
  }
  const char* line = row.data();
  to = copyField(to, line, starts[1] - 1);
  *to++ = '\t';
  for (const FieldRun& run : out.runs) {
    size_t from = starts[run.first];
    to = copyField(to, line + from, starts[run.last + 1] - 1 - from);
    *to++ = '\t';
  }
  *to++ = '\n';
  out.outputfile.commit(to);
}

bool inRange(int64_t cluster, int64_t first, int64_t last) {
  return cluster >= first && cluster <= last;
}

}  // namespace

MatrixPass startMatrixPass(platform::File matfile, ReadProgress* progress) {
  MatrixPass pass;
  pass.matfileReader = makeLineReader(matfile, kReadBlockBytes, progress);
  return pass;
}

bool passHeader(MatrixPass& pass, const CellClusterMap& cellclustmaps, ClusterRange range,
                std::vector<ClusterOutput>& outputs) {
  TrimmedLine matfileRaw = readTrimmedLine(pass.matfileReader);
  pass.over = matfileRaw.last;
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
    if (inRange(cluster, batchFirst, batchLast)) {
      size_t slot =
          static_cast<size_t>(static_cast<uint64_t>(cluster) - static_cast<uint64_t>(batchFirst));
      outputs[slot].outputindex.push_back(j + 1);
    }
    if (inRange(cluster, range.first, range.last)) pass.rangeFieldsNeeded = j + 2;
  }

  pass.fieldsNeeded = pass.rangeFieldsNeeded;
  for (ClusterOutput& out : outputs) {
    writeHeaderLine(out, header, pass.starts);
    out.runs = runsOf(out.outputindex);
    if (!out.outputindex.empty()) out.fieldsNeeded = out.outputindex.back() + 1;
    pass.fieldsNeeded = std::max(pass.fieldsNeeded, out.fieldsNeeded);
  }
  return true;
}

void passGeneRows(MatrixPass& pass, std::vector<ClusterOutput>& outputs) {
  while (!pass.over) {
    TrimmedLine matfileRaw = readTrimmedLine(pass.matfileReader);
    ++pass.flag;
    pass.over = matfileRaw.last;
    std::string_view row = matfileRaw.text;
    if (row.empty()) continue;

    size_t fields = splitTabFields(row, pass.fieldsNeeded, pass.starts);
    if (isMitochondrial(field(row, pass.starts, 0))) continue;
    if (fields < pass.rangeFieldsNeeded) pass.shortRows.add(pass.flag + 1);
    for (ClusterOutput& out : outputs) {
      if (out.outputfile.isOpen()) writeRow(out, row, pass.starts, fields);
    }
  }
}

std::string countLine(int64_t cluster, size_t cells) {
  std::string line = std::to_string(cluster);
  line += kCountLineText;
  line += std::to_string(cells);
  line += '\n';
  return line;
}
