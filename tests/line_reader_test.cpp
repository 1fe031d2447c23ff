// The reading loop and trimLineEnds: line ends in every mix, missing final line
// ends, and lines far longer than the reader's buffer.
#include "input/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_files.h"

namespace {

// A line as a test expects or got it. The text is an owned copy, and last is compared too, so a
// reader that gives the right texts but marks the end at the wrong line still fails.
struct Line {
  std::string text;
  bool last;
  bool operator==(const Line& other) const { return text == other.text && last == other.last; }
};

std::ostream& operator<<(std::ostream& os, const Line& line) {
  return os << '"' << line.text << '"' << (line.last ? " (last)" : "");
}

// The line marked last is stored before the loop returns, so the result has at least one element
// and only its final one is marked. For "a\nb\n" that is a, b and then an empty last line, while
// "a\nb" ends with b itself as the last.
std::vector<Line> readAll(platform::File file, size_t blockSize) {
  LineReader reader = makeLineReader(file, blockSize);
  std::vector<Line> lines;
  for (;;) {
    TrimmedLine line = readTrimmedLine(reader);
    lines.push_back({std::string(line.text), line.last});
    if (line.last) return lines;
  }
}

// One input and the lines it must give. The list has to end with a line marked last, since readAll
// stops at that one and includes it.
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

// The expected lines are the same for every block size, so where the reader's buffer happens to
// end must not show in the result, even between the CR and LF of one line end or inside a byte
// order mark.
TEST_P(ReadingLoop, DeliversTrimmedLinesThenTheMark) {
  TempFile file(GetParam().input);
  // A tiny block makes every line cross block boundaries; a large one does not.
  for (size_t blockSize : {size_t{1}, size_t{3}, size_t{64 * 1024}}) {
    // Opened anew for each block size, because the read before it went to the end of the file.
    platform::File handle = file.openForReading();
    EXPECT_EQ(readAll(handle, blockSize), GetParam().lines) << "block size " << blockSize;
    std::string ignored;
    platform::closeFile(&handle, &ignored);
  }
}

// The lambda at the end makes each case's name part of its test's name, so the names must be
// unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadingLoop,
    ::testing::Values(
        ReadCase{"Empty", "", {{"", true}}},
        ReadCase{"FinalLf", "a\nb\n", {{"a", false}, {"b", false}, {"", true}}},
        ReadCase{"NoFinalLf", "a\nb", {{"a", false}, {"b", true}}},
        ReadCase{"CrLf", "a\r\nb\r\n", {{"a", false}, {"b", false}, {"", true}}},
        ReadCase{"CrCrLf", "a\r\r\nb", {{"a", false}, {"b", true}}},
        ReadCase{"CrCrLfAfterAnLf", "a\nb\r\r\nc", {{"a", false}, {"b", false}, {"c", true}}},
        ReadCase{"OnlyCrLf", "\r\n", {{"", false}, {"", true}}},
        ReadCase{"EmptyLines",
                 "\n\na\n\n",
                 {{"", false}, {"", false}, {"a", false}, {"", false}, {"", true}}},
        // A first line ended by CR alone: CR ends every line, and so does LF.
        ReadCase{"CrOnly", "a\rb\rc\r", {{"a", false}, {"b", false}, {"c", false}, {"", true}}},
        ReadCase{"CrOnlyWithEmptyLinesAndAnLf",
                 "a\r\r\tb\n\rc",
                 {{"a", false}, {"", false}, {"\tb", false}, {"", false}, {"c", true}}},
        ReadCase{
            "CrOnlyFromTheStart", "\r\ra\r", {{"", false}, {"", false}, {"a", false}, {"", true}}},
        ReadCase{"CrsAtTheEndAlone", "a\r\r", {{"a", true}}},
        ReadCase{"CrOnlyAfterAByteOrderMark",
                 "\xEF\xBB\xBF"
                 "a\rb",
                 {{"a", false}, {"b", true}}},
        // After an LF, a CR is no line end.
        ReadCase{"InnerCrAndSpacesStay",
                 " a\n b\rc \n  \n",
                 {{" a", false}, {" b\rc ", false}, {"  ", false}, {"", true}}},
        ReadCase{"LeadingCrLfGoes", "\r\na\n", {{"", false}, {"a", false}, {"", true}}},
        ReadCase{"ByteOrderMarkAtTheStartGoes",
                 "\xEF\xBB\xBFx\ty\n\xEF\xBB\xBFz",
                 {{"x\ty", false}, {"\xEF\xBB\xBFz", true}}},
        ReadCase{"ByteOrderMarkBeforeALineEnd", "\xEF\xBB\xBF\r\nx", {{"", false}, {"x", true}}},
        ReadCase{"PartOfAByteOrderMarkStays", "\xEF\xBBx", {{"\xEF\xBBx", true}}}),
    [](const auto& info) { return info.param.name; });

TEST(ReadingLoop, LineFarLongerThanTheBufferIsDeliveredWhole) {
  std::string longLine(1 << 20, 'x');
  // Tabs at 0, 7, 14 and so on, the first byte included: trimming must leave a tab at the start of
  // a line alone.
  for (size_t i = 0; i < longLine.size(); i += 7) longLine[i] = '\t';
  TempFile file("short\n" + longLine + "\r\nend");
  platform::File handle = file.openForReading();
  std::vector<Line> expected = {{"short", false}, {longLine, false}, {"end", true}};
  // The line of 1,048,576 bytes is 256 times the block size, so it has to be put together from
  // many reads.
  EXPECT_EQ(readAll(handle, 4096), expected);
  std::string ignored;
  platform::closeFile(&handle, &ignored);
}

// A default File stands for no open file. It must read as an empty file does, so that loops
// waiting for the last line still end.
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
  // Two lines of three letters and an LF each: the line ends count although they are trimmed from
  // the text.
  EXPECT_EQ(reader.bytesRead, 8u);
  EXPECT_TRUE(reader.error.empty());
  std::string ignored;
  platform::closeFile(&handle, &ignored);
}

// Each case is read once without peeking, as the baseline, then again with two peeks after the
// first line. The peeks must agree with each other, and the lines read must equal the baseline.
TEST(PeekNonEmptyLines, FindsTheNextLinesAndLeavesTheReaderWhereItWas) {
  // The condition goes on while lines end in x. The first line that fails it is still returned, as
  // its last: ax, bx and c are given, but not dx.
  auto endsInX = [](std::string_view line) { return !line.empty() && line.back() == 'x'; };
  struct {
    std::string input;
    // In the cases with a byte limit, the line end between two lines counts: ab and cd are four
    // bytes of text, yet they reach a limit of 5, so ef is left out. With a limit of 1, ab is
    // still given whole.
    LinePeek peek;
    std::vector<std::string_view> peeked;
  } cases[] = {
      {"head\nrow\tx\nnext\n", LinePeek{}, {"row\tx"}},
      {"head\n\r\n\nrow\tx\r\n", LinePeek{}, {"row\tx"}},  // empty lines passed over
      {"head\n\n\n", LinePeek{3}, {}},                     // no line left
      {"head\nlast", LinePeek{3}, {"last"}},               // no final line end
      {"head\na\n\nb\r\nc\nd\n", LinePeek{3}, {"a", "b", "c"}},
      {"head\rax\rbx\rc\rdx", LinePeek{9}, {"ax", "bx", "c", "dx"}},  // CR alone
      // The line that reaches the bytes is the last one.
      {"head\nab\ncd\nef\n", LinePeek{9, 5}, {"ab", "cd"}},
      {"head\nab\ncd\nef\n", LinePeek{9, 1}, {"ab"}},
      {"head\nax\nbx\nc\ndx\n", LinePeek{9, SIZE_MAX, endsInX}, {"ax", "bx", "c"}},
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
      // The first line is kept too, so that the list can be compared with the baseline of the
      // whole file.
      lines.push_back({std::string(first.text), first.last});
      EXPECT_EQ(peekNonEmptyLines(reader, c.peek), c.peeked) << c.input << ", block " << blockSize;
      // The same peek again, with no read between: it would start further on if the first had
      // moved the reader.
      EXPECT_EQ(peekNonEmptyLines(reader, c.peek), c.peeked) << "a second look differs";
      // Starts from the first line's mark, so nothing is read past the last line.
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

// Any mix of CR and LF goes from both ends, down to an empty text if there is nothing else. Line
// ends between other characters stay, and so do spaces and tabs: " a \r" loses only its CR.
TEST(SeqTrim, RemovesLineEndRunsAtBothEndsOnly) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},         {"\r\n", ""},         {"\n\r\n\r", ""},
      {"abc", "abc"},   {"\r\nabc\n", "abc"}, {"a\r\nb", "a\r\nb"},
      {" a \r", " a "}, {"\tx\t\n", "\tx\t"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimLineEnds(c.in), c.out) << '"' << c.in << '"';
}

}  // namespace
