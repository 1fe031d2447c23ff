// Per-gene sums of each cluster's cells, for pseudobulk analyses: the rule
// by which values are read and added, the table of sums (a column per
// cluster, a row per gene), the sink that fills a column from the cluster's
// text, and the table's text.
#ifndef CLUSTSPLIT_OUTPUT_PSEUDOBULK_H_
#define CLUSTSPLIT_OUTPUT_PSEUDOBULK_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "output/output_sink.h"
#include "output/value_number.h"

// The sum of one gene's values in one cluster. While every value added is
// whole the sum is exact; once one is not, the double-precision sum of all
// of them, in the order added, is the sum.
struct GeneSum {
  int64_t whole = 0;
  double value = 0;
  bool allWhole = true;
  bool overflowed = false;  // the exact sum went beyond 64 bits

  void add(const ValueNumber& v);
  // Whether the sum has no text: whole, yet beyond 64 bits.
  bool failed() const { return allWhole && overflowed; }
  // "12", "-3", "2.5", "NaN", "Inf": integer digits for a whole sum, else
  // the shortest text that reads back as the same double.
  std::string text() const;
};

// What stops a table from being written: a value that is no number, or a
// whole sum beyond 64 bits, at gene row |row| of column |column|.
struct SumFault {
  bool found = false;
  bool overflow = false;  // else a value that is no number
  size_t row = 0;
  size_t column = 0;
  std::string gene;
  std::string cell;   // the value's cell, for a value that is no number
  std::string value;  // the value's text
};

// The sums of a run: a column per cluster, a row per kept gene, in the
// order the matrix gives them. Each column is filled by its own sink, which
// may run on any thread but is the only writer of its column; the first
// column's sink also keeps the gene names, which every column sees alike.
class PseudobulkTable {
 public:
  explicit PseudobulkTable(std::vector<std::string> columnNames);

  size_t columns() const { return columns_.size(); }
  const std::string& columnName(size_t column) const { return names_[column]; }

  // The sink that takes column |column|'s cluster text: its header line,
  // then its gene rows, each field followed by a tab.
  std::unique_ptr<OutputSink> sink(size_t column);

  // The first fault, by row and then column, once every sink is closed.
  SumFault fault() const;

  // Writes the table's text to |to|: "gene" and the column names, then a
  // row per gene; fields separated by tabs, none at a line's end.
  void write(OutputSink& to) const;

 private:
  friend class SumSink;
  struct Column {
    std::vector<GeneSum> sums;
    SumFault fault;  // the column's first; nothing is added after it
  };
  std::vector<std::string> names_;
  std::vector<Column> columns_;
  std::vector<std::string> genes_;
};

#endif  // CLUSTSPLIT_OUTPUT_PSEUDOBULK_H_
