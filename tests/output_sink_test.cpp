// The TSV sink: each line's last tab taken off, wherever the text is cut.
#include "output/output_sink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "text_sink.h"

namespace {

std::string throughTsv(const std::string& text, size_t pieceSize) {
  std::string written;
  std::unique_ptr<OutputSink> sink = tsvSink(std::make_unique<TextSink>(&written));
  for (size_t at = 0; at < text.size(); at += pieceSize) {
    sink->write(text.data() + at, std::min(pieceSize, text.size() - at));
  }
  std::string reason;
  EXPECT_TRUE(sink->close(&reason));
  return written;
}

TEST(TsvSink, DropsEachLinesLastTabWhereverTheTextIsCut) {
  // The header, rows, a row without cells, and an empty last value.
  const std::string text = "gene\tc1\tc2\t\nA\t1\t0\t\nB\t\nC\t2\t\t\n";
  const std::string tsv = "gene\tc1\tc2\nA\t1\t0\nB\nC\t2\t\n";
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{7}, text.size()}) {
    EXPECT_EQ(throughTsv(text, piece), tsv) << piece;
  }
}

TEST(TsvSink, KeepsATabNoLineEndFollows) {
  EXPECT_EQ(throughTsv("a\tb\t", 1), "a\tb\t");
  EXPECT_EQ(throughTsv("a\t\tb\n", 2), "a\t\tb\n");
}

}  // namespace
