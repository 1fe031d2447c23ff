// See matrix_pass.h. Gene rows are the hot path: each output reserves room
// for the row, then one tab scan routes every selected field straight to
// its output as the scan finds it.
#include "clusters/matrix_pass.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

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

// Fields of |line| split at every tab, one empty last field (after a final
// tab) not counted.
size_t fieldsWithoutEmptyLast(std::string_view line) {
  size_t fields = static_cast<size_t>(std::count(line.begin(), line.end(), '\t')) + 1;
  return !line.empty() && line.back() == '\t' ? fields - 1 : fields;
}

// Which header fields name cells, and how far a cell's row field is from
// its header field.
struct HeaderCells {
  size_t from;
  size_t to;
  size_t rowOffset;
};

HeaderCells headerCellFields(std::string_view header, bool namesGeneColumn) {
  if (namesGeneColumn) return {1, fieldsWithoutEmptyLast(header), 0};
  return {0, static_cast<size_t>(std::count(header.begin(), header.end(), '\t')) + 1, 1};
}

void writeHeaderLine(ClusterOutput& out, std::string_view header, const std::vector<size_t>& starts,
                     size_t rowOffset) {
  out.outputfile.append("gene\t");
  for (size_t pos : out.outputindex) {
    out.outputfile.append(field(header, starts, pos - rowOffset));
    out.outputfile.append("\t");
  }
  out.outputfile.append("\n");
}

// A row too long for the output's buffer, a field at a time.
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

// Reserves room for the row in every open output and starts each with the
// gene's name. False when a row is too long for some output's buffer.
bool startRowInOutputs(MatrixPass& pass, std::vector<ClusterOutput>& outputs, std::string_view row,
                       size_t nameEnd) {
  for (size_t k = 0; k < outputs.size(); ++k) {
    ClusterOutput& out = outputs[k];
    if (!out.outputfile.isOpen()) continue;
    char* to = out.outputfile.reserve(row.size() + out.outputindex.size() + 2);
    if (to == nullptr) return false;
    to = copyField(to, row.data(), nameEnd);
    *to++ = '\t';
    pass.cursors[k] = to;
  }
  return true;
}

// Copies each field of the row, with the tab that ends it, through its
// slot: the cursor of its output, or the sink for a field no output takes.
// When most fields are taken, every field is copied so that the copy needs
// no test; when few are, fields for the sink are passed over
// (|kPassOverSink|). Returns the number of fields found (at most
// pass.fieldsNeeded).
template <bool kPassOverSink>
size_t routeFields(MatrixPass& pass, std::string_view row, size_t nameEnd) {
  const size_t need = pass.fieldsNeeded;
  if (need <= 1 || nameEnd == row.size()) return 1;
  if (pass.sink.size() < row.size() + kOutputSlack) pass.sink.resize(row.size() + kOutputSlack);
  pass.sinkCursor = pass.sink.data();
  char** const sink = &pass.sinkCursor;
  const char* line = row.data();
  char** const* slots = pass.slots.data();
  size_t j = 1;
  size_t begin = nameEnd + 1;
  forEachTab(line, begin, row.size(), [&](size_t tab) {
    char** slot = slots[j];
    if (!kPassOverSink || slot != sink) *slot = copyField(*slot, line + begin, tab + 1 - begin);
    begin = tab + 1;
    return ++j < need;
  });
  if (j < need) {
    // The last field, ended by the line's end rather than a tab.
    char*& to = *slots[j++];
    to = copyField(to, line + begin, row.size() - begin);
    *to++ = '\t';
  }
  return j;
}

// Ends the row in every open output: an empty value for each selected field
// the row lacks, then the line feed.
void finishRowInOutputs(MatrixPass& pass, std::vector<ClusterOutput>& outputs, size_t fields) {
  pass.sinkCursor = pass.sink.data();
  for (size_t j = fields; j < pass.fieldsNeeded; ++j) *(*pass.slots[j])++ = '\t';
  for (size_t k = 0; k < outputs.size(); ++k) {
    if (!outputs[k].outputfile.isOpen()) continue;
    *pass.cursors[k]++ = '\n';
    outputs[k].outputfile.commit(pass.cursors[k]);
  }
}

// Writes one kept gene row to every open output; returns its field count.
size_t writeRow(MatrixPass& pass, std::vector<ClusterOutput>& outputs, std::string_view row,
                size_t nameEnd) {
  if (startRowInOutputs(pass, outputs, row, nameEnd)) {
    size_t fields = pass.mostFieldsTaken ? routeFields<false>(pass, row, nameEnd)
                                         : routeFields<true>(pass, row, nameEnd);
    finishRowInOutputs(pass, outputs, fields);
    return fields;
  }
  size_t fields = splitTabFields(row, pass.fieldsNeeded, pass.starts);
  for (ClusterOutput& out : outputs) {
    if (out.outputfile.isOpen()) writeRowPiecewise(out, row, pass.starts, fields);
  }
  return fields;
}

}  // namespace

MatrixPass startMatrixPass(platform::File matfile, ReadProgress* progress) {
  MatrixPass pass;
  pass.matfileReader = makeLineReader(matfile, kReadBlockBytes, progress);
  return pass;
}

MatrixPass startMatrixPass(ByteSource matrix) {
  MatrixPass pass;
  pass.matfileReader = makeLineReader(std::move(matrix));
  return pass;
}

bool passHeader(MatrixPass& pass, const CellClusterMap& cellclustmaps, ClusterRange range,
                std::vector<ClusterOutput>& outputs) {
  TrimmedLine matfileRaw = readTrimmedLine(pass.matfileReader);
  pass.over = matfileRaw.last;
  if (matfileRaw.text.empty()) return false;
  // Held: looking at the first gene row may move the reader's buffer.
  pass.header.assign(matfileRaw.text);
  const std::string_view header = pass.header;
  const size_t headerFields = fieldsWithoutEmptyLast(header);
  pass.headerNamesGeneColumn =
      !pass.over && headerFields >= 2 &&
      headerFields == fieldsWithoutEmptyLast(peekNonEmptyLine(pass.matfileReader));
  const HeaderCells cells = headerCellFields(header, pass.headerNamesGeneColumn);

  const int64_t batchFirst = outputs.front().cluster;
  const int64_t batchLast = outputs.back().cluster;
  splitTabFields(header, cells.to, pass.starts);
  std::string name;
  for (size_t j = cells.from; j < cells.to; ++j) {
    name.assign(field(header, pass.starts, j));
    auto found = cellclustmaps.find(name);
    if (found == cellclustmaps.end()) continue;
    pass.tableHasHeaderCell = true;
    int64_t cluster = found->second;
    const size_t rowField = j + cells.rowOffset;
    if (ClusterRange{batchFirst, batchLast}.contains(cluster)) {
      size_t slot =
          static_cast<size_t>(static_cast<uint64_t>(cluster) - static_cast<uint64_t>(batchFirst));
      outputs[slot].outputindex.push_back(rowField);
    }
    if (range.contains(cluster)) pass.rangeFieldsNeeded = rowField + 1;
  }

  pass.fieldsNeeded = pass.rangeFieldsNeeded;
  for (ClusterOutput& out : outputs) {
    writeHeaderLine(out, header, pass.starts, cells.rowOffset);
    if (!out.outputindex.empty()) {
      pass.fieldsNeeded = std::max(pass.fieldsNeeded, out.outputindex.back() + 1);
    }
  }
  return true;
}

std::vector<std::string_view> headerCells(const MatrixPass& pass) {
  const std::string_view header = pass.header;
  const HeaderCells cells = headerCellFields(header, pass.headerNamesGeneColumn);
  std::vector<size_t> starts;
  splitTabFields(header, cells.to, starts);
  std::vector<std::string_view> names;
  for (size_t j = cells.from; j < cells.to; ++j) names.push_back(field(header, starts, j));
  return names;
}

void passGeneRows(MatrixPass& pass, std::vector<ClusterOutput>& outputs) {
  // Where each field of a gene row goes: its output's cursor, or the sink
  // for fields no output takes and outputs whose file could not be created.
  pass.cursors.assign(outputs.size(), nullptr);
  pass.slots.assign(pass.fieldsNeeded, &pass.sinkCursor);
  pass.sink.resize(pass.fieldsNeeded + kOutputSlack);  // room for the padding of a short row
  size_t taken = static_cast<size_t>(std::count_if(
      pass.slots.begin(), pass.slots.end(), [&](char** slot) { return slot != &pass.sinkCursor; }));
  pass.mostFieldsTaken = 2 * taken >= pass.fieldsNeeded;
  for (size_t k = 0; k < outputs.size(); ++k) {
    if (!outputs[k].outputfile.isOpen()) continue;
    for (size_t pos : outputs[k].outputindex) pass.slots[pos] = &pass.cursors[k];
  }
  while (!pass.over) {
    TrimmedLine matfileRaw = readTrimmedLine(pass.matfileReader);
    ++pass.flag;
    pass.over = matfileRaw.last;
    std::string_view row = matfileRaw.text;
    if (row.empty()) continue;

    size_t nameEnd = std::min(row.find('\t'), row.size());
    if (isMitochondrial(row.substr(0, nameEnd))) continue;
    size_t fields = writeRow(pass, outputs, row, nameEnd);
    if (fields < pass.rangeFieldsNeeded) pass.shortRows.add(pass.flag + 1);
  }
}

std::string countLine(int64_t cluster, size_t cells) {
  std::string line = std::to_string(cluster);
  line += kCountLineText;
  line += std::to_string(cells);
  line += '\n';
  return line;
}
