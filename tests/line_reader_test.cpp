// The reading loop and seqTrim: line ends in every mix, missing final line
// ends, and lines far longer than the reader's buffer.
#include "input/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_files.h"

namespace {

struct Line {
  std::string text;
  bool last;
  bool operator==(const Line& other) const { return text == other.text && last == other.last; }
};

std::ostream& operator<<(std::ostream& os, const Line& line) {
  return os << '"' << line.text << '"' << (line.last ? " (last)" : "");
}

std::vector<Line> readAll(platform::File file, size_t blockSize) {
  LineReader reader = makeLineReader(file, blockSize);
  std::vector<Line> lines;
  for (;;) {
    TrimmedLine line = readTrimmedLine(reader);
    lines.push_back({std::string(line.text), line.last});
    if (line.last) return lines;
  }
}

struct ReadCase {
  std::string name;
  std::string input;
  std::vector<Line> lines;
};

// The case's name alone in test listings, rather than a dump of its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadingLoop : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadingLoop, DeliversTrimmedLinesThenTheMark) {
  TempFile file(GetParam().input);
  // A tiny block makes every line cross block boundaries; a large one does not.
  for (size_t blockSize : {size_t{1}, size_t{3}, size_t{64 * 1024}}) {
    platform::File handle = file.openForReading();
    EXPECT_EQ(readAll(handle, blockSize), GetParam().lines) << "block size " << blockSize;
    std::string ignored;
    platform::closeFile(&handle, &ignored);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadingLoop,
    ::testing::Values(
        ReadCase{"Empty", "", {{"", true}}},
        ReadCase{"FinalLf", "a\nb\n", {{"a", false}, {"b", false}, {"", true}}},
        ReadCase{"NoFinalLf", "a\nb", {{"a", false}, {"b", true}}},
        ReadCase{"CrLf", "a\r\nb\r\n", {{"a", false}, {"b", false}, {"", true}}},
        ReadCase{"CrCrLf", "a\r\r\nb", {{"a", false}, {"b", true}}},
        ReadCase{"OnlyCrLf", "\r\n", {{"", false}, {"", true}}},
        ReadCase{"EmptyLines",
                 "\n\na\n\n",
                 {{"", false}, {"", false}, {"a", false}, {"", false}, {"", true}}},
        ReadCase{"CrOnlyFileIsOneLine", "a\rb\rc\r", {{"a\rb\rc", true}}},
        ReadCase{
            "InnerCrAndSpacesStay", " a\rb \n  \n", {{" a\rb ", false}, {"  ", false}, {"", true}}},
        ReadCase{"LeadingCrGoes", "\r\ra\n", {{"a", false}, {"", true}}},
        ReadCase{"ByteOrderMarkAtTheStartGoes",
                 "\xEF\xBB\xBFx\ty\n\xEF\xBB\xBFz",
                 {{"x\ty", false}, {"\xEF\xBB\xBFz", true}}},
        ReadCase{"ByteOrderMarkBeforeALineEnd", "\xEF\xBB\xBF\r\nx", {{"", false}, {"x", true}}},
        ReadCase{"PartOfAByteOrderMarkStays", "\xEF\xBBx", {{"\xEF\xBBx", true}}}),
    [](const auto& info) { return info.param.name; });

TEST(ReadingLoop, LineFarLongerThanTheBufferIsDeliveredWhole) {
  std::string longLine(1 << 20, 'x');
  for (size_t i = 0; i < longLine.size(); i += 7) longLine[i] = '\t';
  TempFile file("short\n" + longLine + "\r\nend");
  platform::File handle = file.openForReading();
  std::vector<Line> expected = {{"short", false}, {longLine, false}, {"end", true}};
  EXPECT_EQ(readAll(handle, 4096), expected);
  std::string ignored;
  platform::closeFile(&handle, &ignored);
}

TEST(ReadingLoop, AbsentFileGivesOneEmptyLineAndTheMark) {
  std::vector<Line> expected = {{"", true}};
  EXPECT_EQ(readAll(platform::File{}, 4096), expected);
}

TEST(ReadingLoop, CountsTheBytesItRead) {
  TempFile file("abc\ndef\n");
  platform::File handle = file.openForReading();
  LineReader reader = makeLineReader(handle, 2);
  while (!readTrimmedLine(reader).last) {
  }
  EXPECT_EQ(reader.bytesRead, 8u);
  EXPECT_TRUE(reader.error.empty());
  std::string ignored;
  platform::closeFile(&handle, &ignored);
}

TEST(PeekNonEmptyLine, FindsTheNextLineAndLeavesTheReaderWhereItWas) {
  struct {
    std::string input;
    std::string peeked;
  } cases[] = {
      {"head\nrow\tx\nnext\n", "row\tx"},
      {"head\n\r\n\nrow\tx\r\n", "row\tx"},  // empty lines passed over
      {"head\n\n\n", ""},                    // no line left
      {"head\nlast", "last"},                // no final line end
  };
  for (const auto& c : cases) {
    TempFile file(c.input);
    for (size_t blockSize : {size_t{1}, size_t{4}, size_t{4096}}) {
      platform::File handle = file.openForReading();
      std::vector<Line> expected = readAll(handle, blockSize);
      std::string ignored;
      platform::closeFile(&handle, &ignored);

      handle = file.openForReading();
      LineReader reader = makeLineReader(handle, blockSize);
      std::vector<Line> lines;
      TrimmedLine first = readTrimmedLine(reader);
      lines.push_back({std::string(first.text), first.last});
      EXPECT_EQ(peekNonEmptyLine(reader), c.peeked) << c.input << ", block " << blockSize;
      EXPECT_EQ(peekNonEmptyLine(reader), c.peeked) << "a second look differs";
      for (bool last = first.last; !last;) {
        TrimmedLine line = readTrimmedLine(reader);
        lines.push_back({std::string(line.text), line.last});
        last = line.last;
      }
      EXPECT_EQ(lines, expected) << "peeking changed what is read, block " << blockSize;
      platform::closeFile(&handle, &ignored);
    }
  }
}

TEST(SeqTrim, RemovesLineEndRunsAtBothEndsOnly) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},         {"\r\n", ""},         {"\n\r\n\r", ""},
      {"abc", "abc"},   {"\r\nabc\n", "abc"}, {"a\r\nb", "a\r\nb"},
      {" a \r", " a "}, {"\tx\t\n", "\tx\t"},
  };
  for (const auto& c : cases) EXPECT_EQ(seqTrim(c.in), c.out) << '"' << c.in << '"';
}

}  // namespace
