// Where an output's text goes. Every output is handed its cluster's dense
// text, the header line first and then the gene rows, each field followed
// by a tab, in pieces cut anywhere; a sink writes it as it is, or made into
// another format (rows without their last tab, gzip members, a Matrix
// Market folder, per-gene sums), so that the pass that makes the text knows
// nothing of formats.
#ifndef CLUSTSPLIT_OUTPUT_OUTPUT_SINK_H_
#define CLUSTSPLIT_OUTPUT_OUTPUT_SINK_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Takes the next |size| bytes of the text. A failure is kept, later
  // writes are dropped, and close() reports it.
  virtual void write(const char* data, size_t size) = 0;
  // Ends the output. Returns false with |reason| set when writing or
  // closing failed, or the text held a value the format cannot take.
  virtual bool close(std::string* reason) = 0;
  // Whether close() failed for a value of the text rather than a write.
  virtual bool refusedValue() const { return false; }
  // Rewrites |size| bytes of whole gene rows at |data|, none longer than
  // it was, into text the sink takes as the same, and returns its size.
  // Done on the thread that made the rows, before they reach write() in
  // order; it touches nothing of the sink, so threads may run it at once.
  virtual size_t condenseRows(char* data, size_t size) const {
    (void)data;
    return size;
  }
  // Whether the sink can take a sparse matrix's gene rows as their stored
  // values alone (every other value a zero): each row its name and a tab,
  // then "N V" and a tab for each value V of the row's Nth field (from 1)
  // that is stored, in field order, then a line feed. The header line
  // comes as in the text. takeStoredValues() tells it that the rows from
  // then on come so.
  virtual bool canTakeStoredValues() const { return false; }
  virtual void takeStoredValues() {}
  // A sink that can take stored values can also take the matrix as its
  // entries, in any order: takeEntries() gives it every row's name at
  // once, |rowNames| kept until close(), and the lines from then on are
  // "G N V", the value V of row G's Nth field (both from 1), a place once.
  virtual void takeEntries(const std::vector<std::string_view>* rowNames) { (void)rowNames; }
  // Tells the sink that its text stops short, the matrix not read to its
  // end. A format that would look whole all the same (a Matrix Market
  // folder, whose size line counts what it holds) then leaves nothing at
  // close, which succeeds; a text stays the clean prefix it is.
  virtual void cutShort() {}
};

// The text as it is, into |file|, which the sink closes.
std::unique_ptr<OutputSink> fileSink(platform::File file);

// The text with each line's last tab taken off, into |to|: plain
// tab-separated values, as R's read.delim and pandas' read_csv read them.
std::unique_ptr<OutputSink> tsvSink(std::unique_ptr<OutputSink> to);

#endif  // CLUSTSPLIT_OUTPUT_OUTPUT_SINK_H_
