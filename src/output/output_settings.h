// What the command line asks of the outputs: where they go, their format,
// and whether text is gzip-compressed.
#ifndef CLUSTSPLIT_OUTPUT_OUTPUT_SETTINGS_H_
#define CLUSTSPLIT_OUTPUT_OUTPUT_SETTINGS_H_

#include <string>

enum class OutputFormat {
  text,  // N.txt: the header and rows as clustsplit has always written them
  tsv,   // N.tsv: plain tab-separated values, no tab at a line's end
  mtx,   // N/: a folder as Cell Ranger writes one
};

struct OutputSettings {
  std::string directory;  // where the outputs go; empty for the current directory
  OutputFormat format = OutputFormat::text;
  bool gzip = false;  // text and TSV outputs gzip-compressed
  bool sum = false;   // one table of per-gene sums instead of a file a cluster
};

#endif  // CLUSTSPLIT_OUTPUT_OUTPUT_SETTINGS_H_
