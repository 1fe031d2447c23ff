// Routing gene rows to the cluster outputs, the hot path of the matrix pass.
// Each output reserves room for the row, then one tab scan copies every
// selected field straight to its output as the scan finds it. The outputs
// are anything with reserve/commit/append: the buffered output files when
// one thread does everything, per-block pieces when worker threads route.
#ifndef CLUSTSPLIT_CLUSTERS_ROW_ROUTING_H_
#define CLUSTSPLIT_CLUSTERS_ROW_ROUTING_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "clusters/cell_clusters.h"
#include "clusters/output_file.h"
#include "input/line_reader.h"
#include "input/tab_fields.h"

// One output's share of a block of rows, grown as needed and reused from
// block to block. A row reserves room for the whole input row in every
// output, far more than it writes; the room is left untouched (no
// zero-filling), so that memory holds only what was written.
struct OutputShare {
  std::unique_ptr<char[]> bytes;
  size_t capacity = 0;
  size_t used = 0;

  char* reserve(size_t size) {
    if (capacity < used + size + kOutputSlack) {
      size_t grown = std::max(2 * capacity, used + size + kOutputSlack);
      std::unique_ptr<char[]> larger(new char[grown]);
      if (used > 0) std::memcpy(larger.get(), bytes.get(), used);
      bytes = std::move(larger);
      capacity = grown;
    }
    return bytes.get() + used;
  }
  void commit(char* end) { used = static_cast<size_t>(end - bytes.get()); }
  void append(std::string_view text) {
    std::memcpy(reserve(text.size()), text.data(), text.size());
    used += text.size();
  }
  std::string_view text() const { return {bytes.get(), used}; }
};

// Where each field of a gene row goes, decided once from the selection and
// shared, read only, by every thread that routes rows.
struct RowRoutes {
  size_t fieldsNeeded = 1;         // fields a row needs for every cluster of the range
  bool rowsEndInTab = false;       // a tab at a row's end ends it: no empty value follows
  uint32_t sink = 0;               // the output number of fields no output takes
  std::vector<uint32_t> outputOf;  // field position to the output that takes it
  // When few fields are taken, their positions in increasing order; a row
  // is then crossed by counting tabs, widest vectors first.
  std::vector<size_t> takenFields;
  SkipTabs skipTabs = nullptr;
};

// The routes for |outputs|; outputs without a file get no field.
RowRoutes makeRowRoutes(const std::vector<ClusterOutput>& outputs, size_t fieldsNeeded,
                        bool rowsEndInTab);

// One thread's state for routing rows along |routes|.
struct RowRouter {
  const RowRoutes* routes = nullptr;
  std::vector<char*> cursors;  // where each output's current row goes on; the last, the sink's
  std::vector<char> sink;      // takes the padding no output wants
  std::vector<size_t> starts;  // field offsets, for rows routed a field at a time
};

RowRouter makeRowRouter(const RowRoutes& routes);

// What routing a block of lines found: its line count and, counted from its
// first line as 0, the rows too short for the range.
struct RoutedLines {
  uint64_t lines = 0;
  LineTally shortRows;
};

// Adds a block's short rows, whose first line is line |firstLine| (1-based)
// of the file, to the tally of the pass.
inline void addShortRows(LineTally& pass, const LineTally& block, uint64_t firstLine) {
  if (block.count == 0) return;
  if (pass.count == 0) pass.firstLine = firstLine + block.firstLine;
  pass.count += block.count;
}

namespace row_routing_detail {

inline bool isMitochondrial(std::string_view gene) {
  return gene.size() >= 3 && std::memcmp(gene.data(), "MT-", 3) == 0;
}

inline bool isLineEnd(char c) {
  return c == '\r' || c == '\n';
}

// Copies a field into reserved room. Short fields, the usual case, move in
// one fixed-size copy: both the input blocks and the outputs leave slack
// behind their data for it.
constexpr size_t kFixedCopyBytes = 16;
static_assert(kLineReadSlack >= kFixedCopyBytes, "a fixed-size copy may read past a line block");
static_assert(kOutputSlack >= kFixedCopyBytes, "a fixed-size copy may write past an output's room");
inline char* copyField(char* to, const char* from, size_t size) {
  if (size <= kFixedCopyBytes) {
    std::memcpy(to, from, kFixedCopyBytes);
  } else {
    std::memcpy(to, from, size);
  }
  return to + size;
}

inline std::string_view field(std::string_view line, const std::vector<size_t>& starts, size_t k) {
  return line.substr(starts[k], starts[k + 1] - 1 - starts[k]);
}

// Reserves room for the row in every output and starts each with the gene's
// name. False when a row is too long for some output's buffer.
template <typename Output>
bool startRow(RowRouter& router, Output* const* outputs, size_t count,
              const std::vector<ClusterOutput>& selection, std::string_view row, size_t nameEnd) {
  for (size_t k = 0; k < count; ++k) {
    if (outputs[k] == nullptr) continue;
    char* to = outputs[k]->reserve(row.size() + selection[k].selectedFields.size() + 2);
    if (to == nullptr) return false;
    to = copyField(to, row.data(), nameEnd);
    *to++ = '\t';
    router.cursors[k] = to;
  }
  return true;
}

// Copies each field of the row, with the tab that ends it, to the cursor
// of its output; fields no output takes are passed over (copying them to
// the sink unconditionally, so that the copy needs no test, measured no
// faster even when most fields are taken). Returns the number of fields
// found (at most the routes' fieldsNeeded).
inline size_t routeFields(RowRouter& router, std::string_view row, size_t nameEnd) {
  const RowRoutes& routes = *router.routes;
  const size_t need = routes.fieldsNeeded;
  if (need <= 1 || nameEnd == row.size()) return 1;
  const uint32_t sink = routes.sink;
  const uint32_t* outputOf = routes.outputOf.data();
  char** cursors = router.cursors.data();
  const char* line = row.data();
  size_t j = 1;
  size_t begin = nameEnd + 1;
  forEachTab(line, begin, row.size(), [&](size_t tab) {
    const uint32_t k = outputOf[j];
    if (k != sink) cursors[k] = copyField(cursors[k], line + begin, tab + 1 - begin);
    begin = tab + 1;
    return ++j < need;
  });
  if (j < need) {
    // The last field, ended by the line's end rather than a tab.
    const uint32_t k = outputOf[j++];
    if (k != sink) {
      cursors[k] = copyField(cursors[k], line + begin, row.size() - begin);
      *cursors[k]++ = '\t';
    }
  }
  return j;
}

// routeFields for a router with few fields taken: the fields between them
// are passed over by counting their tabs.
inline size_t routeSparseFields(RowRouter& router, std::string_view row, size_t nameEnd) {
  const RowRoutes& routes = *router.routes;
  const size_t need = routes.fieldsNeeded;
  if (need <= 1 || nameEnd == row.size()) return 1;
  const char* line = row.data();
  const size_t size = row.size();
  size_t j = 1;  // the field that starts at |begin|
  size_t begin = nameEnd + 1;
  size_t found = 0;
  for (size_t pos : routes.takenFields) {
    if (pos > j) {
      begin = routes.skipTabs(line, begin, size, pos - j, &found);
      if (begin > size) return j + found + 1;
      j = pos;
    }
    char*& to = router.cursors[routes.outputOf[j++]];
    const void* tab = std::memchr(line + begin, '\t', size - begin);
    if (tab == nullptr) {
      to = copyField(to, line + begin, size - begin);
      *to++ = '\t';
      return j;
    }
    size_t end = static_cast<size_t>(static_cast<const char*>(tab) - line) + 1;
    to = copyField(to, line + begin, end - begin);
    begin = end;
  }
  if (j == need) return j;
  begin = routes.skipTabs(line, begin, size, need - j, &found);
  return begin > size ? j + found + 1 : need;
}

// Ends the row in every output: an empty value for each selected field the
// row lacks, then the line feed.
template <typename Output>
void finishRow(RowRouter& router, Output* const* outputs, size_t count, size_t fields) {
  const RowRoutes& routes = *router.routes;
  router.cursors[routes.sink] = router.sink.data();
  for (size_t j = fields; j < routes.fieldsNeeded; ++j)
    *router.cursors[routes.outputOf[j]]++ = '\t';
  for (size_t k = 0; k < count; ++k) {
    if (outputs[k] == nullptr) continue;
    *router.cursors[k]++ = '\n';
    outputs[k]->commit(router.cursors[k]);
  }
}

// A row too long for an output's buffer, a field at a time.
template <typename Output>
void writeRowPiecewise(Output& out, const ClusterOutput& selection, std::string_view row,
                       const std::vector<size_t>& starts, size_t fields) {
  out.append(field(row, starts, 0));
  out.append("\t");
  for (size_t pos : selection.selectedFields) {
    if (pos < fields) out.append(field(row, starts, pos));
    out.append("\t");
  }
  out.append("\n");
}

}  // namespace row_routing_detail

// Routes one kept gene row to every output; returns its field count.
// |outputs| has one entry per cluster of |selection|, null for an output
// without a file.
template <typename Output>
size_t routeRow(RowRouter& router, Output* const* outputs,
                const std::vector<ClusterOutput>& selection, std::string_view row, size_t nameEnd) {
  using namespace row_routing_detail;
  const size_t count = selection.size();
  if (startRow(router, outputs, count, selection, row, nameEnd)) {
    size_t fields = router.routes->skipTabs != nullptr ? routeSparseFields(router, row, nameEnd)
                                                       : routeFields(router, row, nameEnd);
    finishRow(router, outputs, count, fields);
    return fields;
  }
  size_t fields = splitTabFields(row, router.routes->fieldsNeeded, router.starts);
  for (size_t k = 0; k < count; ++k) {
    if (outputs[k] != nullptr)
      writeRowPiecewise(*outputs[k], selection[k], row, router.starts, fields);
  }
  return fields;
}

// Routes the lines of |text|, which are split at every LF and trimmed of CR
// and LF at both ends; empty lines and MT- genes are passed over, but every
// line counts. A block ends at a line end except at the end of the input.
template <typename Output>
RoutedLines routeLines(RowRouter& router, Output* const* outputs,
                       const std::vector<ClusterOutput>& selection, std::string_view text) {
  using namespace row_routing_detail;
  RoutedLines routed;
  const char* data = text.data();
  size_t pos = 0;
  while (pos < text.size()) {
    const void* lf = std::memchr(data + pos, '\n', text.size() - pos);
    size_t end =
        lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - data) : text.size();
    const uint64_t line = routed.lines;
    if (lf != nullptr) ++routed.lines;
    size_t first = pos;
    pos = end + 1;
    while (first < end && isLineEnd(data[first])) ++first;
    while (end > first && isLineEnd(data[end - 1])) --end;
    if (first == end) continue;
    if (router.routes->rowsEndInTab && data[end - 1] == '\t') --end;
    std::string_view row(data + first, end - first);
    const void* tab = std::memchr(row.data(), '\t', row.size());
    size_t nameEnd = tab != nullptr
                         ? static_cast<size_t>(static_cast<const char*>(tab) - row.data())
                         : row.size();
    if (isMitochondrial(row.substr(0, nameEnd))) continue;
    size_t fields = routeRow(router, outputs, selection, row, nameEnd);
    if (fields < router.routes->fieldsNeeded) routed.shortRows.add(line);
  }
  return routed;
}

#endif  // CLUSTSPLIT_CLUSTERS_ROW_ROUTING_H_
