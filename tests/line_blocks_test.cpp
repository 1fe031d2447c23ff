// Blocks of whole lines: read apart, at the offsets of their ranges, they
// hold what one reader reading the file in turn gets, whatever order the
// blocks are made in, prepared or not, and a file cut short or grown while
// it is read gives lines up to where it ends when read; taken whole from
// the chunks a source inflates ahead, they hold the same lines too.
#include "input/line_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output/gzip_sink.h"
#include "test_files.h"

namespace {

// A reader over |file| that has read its first line, as the matrix pass
// reads the header before the rows.
LineReader readerPastFirstLine(platform::File file) {
  LineReader reader = makeLineReader(file, 64);
  readTrimmedLine(reader);
  return reader;
}

// Every block of |rows|, claimed in turn, each prepared first when asked.
std::vector<std::unique_ptr<LineBlock>> claimAll(const LineBlockSource& rows,
                                                 bool prepared = false) {
  std::vector<std::unique_ptr<LineBlock>> blocks;
  for (;;) {
    auto block = std::make_unique<LineBlock>();
    if (prepared) rows.prepare(*block);
    if (rows.claim(*block) == 0) return blocks;
    blocks.push_back(std::move(block));
  }
}

// The lines of the blocks in input order, those the source counts in it.
std::string linesOf(const LineBlockSource& rows,
                    const std::vector<std::unique_ptr<LineBlock>>& blocks) {
  std::string lines;
  for (const auto& block : blocks) {
    if (isInInput(rows, *block)) lines.append(block->lines());
  }
  return lines;
}

// |text| in gzip members that say their size, as clustsplit's --gzip
// writes them, which a source inflates ahead of the reading in chunks.
std::string sizedGzip(const std::string& text) {
  GzipMembers members(defaultDeflateBackend());
  std::string out;
  for (size_t at = 0; at < text.size(); at += kGzipMemberText) {
    members.addMember(text.data() + at, std::min(kGzipMemberText, text.size() - at), &out);
  }
  return out + GzipMembers::endMember();
}

// The rows of the file of |bytes|, claimed in turn in blocks of
// |blockBytes|, from a source that may use |threads| (decoding ahead with
// more than one); |error| gets the reader's.
std::string rowsInBlocks(const std::string& bytes, size_t threads, size_t blockBytes,
                         std::string* error) {
  TempFile file(bytes);
  platform::File input = file.openForReading();
  LineReader reader = makeLineReader(
      ByteSource(input, nullptr, inflateBackEnds().front(), kCompressedReadBytes, threads), 64);
  readTrimmedLine(reader);
  const LineBlockSource rows = lineBlocksOf(reader, blockBytes);
  std::string lines;
  LineBlock block;
  while (rows.claim(block) > 0) lines.append(block.lines());
  *error = reader.error;
  std::string reason;
  platform::closeFile(&input, &reason);
  return lines;
}

// The rows as one reader reading the file in turn gets them.
std::string linesReadInTurn(const std::string& text) {
  std::string error;
  return rowsInBlocks(text, 1, 5, &error);
}

const std::string kLongLine = "long" + std::string(300, '\t') + "1";
// Longer than the room a block is prepared with past its range.
const std::string kVeryLongLine = "very" + std::string(40000, '\t') + "1";

TEST(LineBlocksReadApart, HoldTheLinesReadInTurnInAnyOrderOfMaking) {
  const std::string texts[] = {
      "h\nA\t1\nB\t2\n",
      "h\nA\t1\n\n\nB\t2",                         // empty lines, no LF at the end
      "h\r\nA\t1\r\nB\t2\r\n",                     // CR LF
      "h\n" + kLongLine + "\nC\t3\n" + kLongLine,  // lines over many ranges
      "h\nA\t1\n" + kVeryLongLine + "\nB\t2\n",
      "h\n",
      "h\nx",
  };
  for (const std::string& text : texts) {
    const std::string wanted = linesReadInTurn(text);
    for (auto [rangeBytes, prepared] : {std::pair<size_t, bool>{1, false},
                                        {2, false},
                                        {3, false},
                                        {7, false},
                                        {64, false},
                                        {1 << 16, false},
                                        {1, true},
                                        {64, true},
                                        {1 << 16, true}}) {
      SCOPED_TRACE(testing::Message()
                   << testing::PrintToString(text).substr(0, 80) << ", ranges of " << rangeBytes
                   << (prepared ? ", prepared" : ""));
      TempFile file(text);
      platform::File input = file.openForReading();
      LineReader reader = readerPastFirstLine(input);
      const LineBlockSource rows = lineBlocksReadApart(reader, rangeBytes);
      ASSERT_TRUE(rows.inInput) << "the file is read in turn";
      ASSERT_TRUE(rows.prepare);
      std::vector<std::unique_ptr<LineBlock>> blocks = claimAll(rows, prepared);
      for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) rows.make(**block);
      EXPECT_EQ(linesOf(rows, blocks), wanted);
      // Only the input's last line may end without LF.
      std::string_view before;
      for (const auto& block : blocks) {
        if (block->size == 0) continue;
        EXPECT_TRUE(before.empty() || before.back() == '\n') << "a block cuts a line";
        before = block->lines();
      }
      EXPECT_TRUE(reader.error.empty()) << reader.error;
      std::string reason;
      platform::closeFile(&input, &reason);
    }
  }
}

// Lines that end in CR alone become LF as the reader reads them; a file of
// them is read in turn.
TEST(LineBlocksReadApart, LinesEndedByCrAloneAreReadInTurn) {
  TempFile file("header\rA\t1\rB\t2\r");
  platform::File input = file.openForReading();
  LineReader reader = readerPastFirstLine(input);
  const LineBlockSource rows = lineBlocksReadApart(reader, 3);
  EXPECT_FALSE(rows.inInput);
  std::vector<std::unique_ptr<LineBlock>> blocks = claimAll(rows);
  EXPECT_EQ(linesOf(rows, blocks), "A\t1\nB\t2\n");
  std::string reason;
  platform::closeFile(&input, &reason);
}

std::string numberedRows(int count) {
  std::string rows;
  for (int k = 0; k < count; ++k) rows += "G" + std::to_string(k) + "\t" + std::to_string(k) + "\n";
  return rows;
}

// A file cut short after the later blocks were read, before the earlier
// ones: the lines end where the file ends now, as a reader reading it in
// turn would find, and nothing the later blocks read follows them.
TEST(LineBlocksReadApart, AFileCutShortEndsWhereTheEarlierBlocksFindItsEnd) {
  const std::string text = "header\n" + numberedRows(200);
  // Each cut is in the ranges read after it.
  for (size_t cut : {size_t{7}, size_t{8}, text.size() / 4, text.size() / 2 - 30}) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut);
    TempFile file(text);
    platform::File input = file.openForReading();
    LineReader reader = readerPastFirstLine(input);
    const LineBlockSource rows = lineBlocksReadApart(reader, 16);
    std::vector<std::unique_ptr<LineBlock>> blocks = claimAll(rows);
    for (size_t k = blocks.size() / 2; k < blocks.size(); ++k) rows.make(*blocks[k]);
    std::filesystem::resize_file(file.path(), cut);
    for (size_t k = 0; k < blocks.size() / 2; ++k) rows.make(*blocks[k]);
    EXPECT_EQ(linesOf(rows, blocks), text.substr(7, cut - 7));
    EXPECT_TRUE(reader.error.empty()) << reader.error;
    std::string reason;
    platform::closeFile(&input, &reason);
  }
}

// A file that grows while it is read is read on to its new end.
TEST(LineBlocksReadApart, AFileThatGrowsIsReadToItsNewEnd) {
  const std::string text = "header\n" + numberedRows(20);
  const std::string more = numberedRows(30).substr(text.size() - 7) + "last";
  TempFile file(text);
  platform::File input = file.openForReading();
  LineReader reader = readerPastFirstLine(input);
  const LineBlockSource rows = lineBlocksReadApart(reader, 16);
  std::vector<std::unique_ptr<LineBlock>> blocks;
  for (int k = 0; k < 3; ++k) {
    blocks.push_back(std::make_unique<LineBlock>());
    ASSERT_GT(rows.claim(*blocks.back()), 0u);
  }
  std::ofstream(file.path(), std::ios::binary | std::ios::app) << more;
  for (auto& block : claimAll(rows)) blocks.push_back(std::move(block));
  for (auto& block : blocks) rows.make(*block);
  EXPECT_EQ(linesOf(rows, blocks), text.substr(7) + more);
  std::string reason;
  platform::closeFile(&input, &reason);
}

TEST(LineBlocks, TakenWholeFromChunksInflatedAheadHoldTheLinesReadInTurn) {
  std::string rows;
  for (int i = 0; i < 60000; ++i)
    rows += "g" + std::to_string(i) + "\t0\t" + std::to_string(i % 7) + "\n";
  std::string crlf;
  for (char c : rows) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string header = "gene\tc1\tc2\n";
  // Longer than a chunk, and than the room before one.
  const std::string longRow = "long" + std::string(700000, '\t') + "1\n";
  const std::string cases[] = {
      header + rows,
      header + rows.substr(0, 200000) + longRow + rows,
      header + longRow + longRow + rows,
      "gene\tc1\tc2\r\n" + crlf,
      header + rows + "last\t1",
  };
  for (const std::string& text : cases) {
    std::string error;
    const std::string lines = rowsInBlocks(sizedGzip(text), 4, 1 << 19, &error);
    EXPECT_TRUE(lines == linesReadInTurn(text)) << text.size() << " bytes";
    EXPECT_EQ(error, "");
  }
}

}  // namespace
