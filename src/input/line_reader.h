// Line input shared by both input files: a buffered reader that hands out one
// line at a time without its line end, however long the line is. A UTF-8
// byte-order mark at the start of the input is not part of the first line.
// Lines end in LF or CR LF, or, in an input whose first line ends in CR
// alone (old Mac programs, `tr '\n' '\r'`), in CR throughout.
#ifndef CLUSTSPLIT_INPUT_LINE_READER_H_
#define CLUSTSPLIT_INPUT_LINE_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "input/byte_source.h"
#include "platform/platform.h"

// Bytes that may be read past the end of any line the reader hands out, so
// that short fields can be copied with fixed-size moves.
constexpr size_t kLineReadSlack = 32;

// Bytes asked of the file in one read.
constexpr size_t kReadBlockBytes = 256 * 1024;

// How the input's lines end, as its first line end tells.
enum class LineEnds {
  unknown,    // no line end read yet
  crPending,  // CRs end what was read so far: the next byte tells
  lf,         // at LF (after any CRs)
  cr,         // at every CR, which the reader turns into LF as it reads
};

struct LineReader {
  ByteSource source;  // over a file that may be none: one empty line then
  std::vector<char> buffer;
  size_t capacity = 0;  // bytes of |buffer| that reads fill; the rest is slack
  size_t begin = 0;     // unread bytes are [begin, end)
  size_t end = 0;
  bool drained = false;  // no more bytes will come from |source|
  bool atStart = true;   // no line handed out yet: a byte-order mark may lead
  LineEnds lineEnds = LineEnds::unknown;
  // With crPending, the CRs that end the unread bytes: they become LFs
  // when the next read turns out CR alone, so scans for LF look at them again.
  size_t pendingCrs = 0;
  std::string error;  // why reading failed, as ByteSource::error() says
  uint64_t bytesRead = 0;
};

// A reader over |file|, compressed or not; nothing is read until the first
// line is asked for. |progress|, when given, follows the reading of the file.
LineReader makeLineReader(platform::File file, size_t blockSize = kReadBlockBytes,
                          ReadObserver* progress = nullptr);

// A reader over the bytes |source| gives.
LineReader makeLineReader(ByteSource source, size_t blockSize = kReadBlockBytes);

struct TrimmedLine {
  std::string_view text;  // valid until the next call on the same reader
  bool last;              // the input is over; |text| is still to be used
};

// The next line with every CR and LF at its start and end removed. The line
// before the end of the input, or before a read error, comes with |last| set;
// it may be empty (a final LF is followed by one empty line).
TrimmedLine readTrimmedLine(LineReader& reader);

// Which lines peekNonEmptyLines looks at: at most |most|, and none after the
// one that reaches |bytes| bytes into the unread input, so that very long
// lines are not all held at once; none after one for which |lookFurther|,
// when given, is false.
struct LinePeek {
  size_t most = 1;
  size_t bytes = SIZE_MAX;
  bool (*lookFurther)(std::string_view line) = nullptr;
};

// The next lines that are not empty after trimming, as |peek| limits them,
// without taking them or the empty lines among them: the next
// readTrimmedLine calls deliver them as usual. Fewer at the end of the
// input, none when no such line is left. Valid until the next call on the
// same reader.
std::vector<std::string_view> peekNonEmptyLines(LineReader& reader, const LinePeek& peek);

// Takes |size| bytes just read into |fresh|, right after the reader's
// unread bytes: the input's first line end decides its line ends, and in
// an input whose lines end in CR alone every CR becomes an LF, so that
// lines are cut at LF whatever the input.
void takeLineEnds(LineReader& reader, char* fresh, size_t size);

// |s| without the run of CR and LF bytes at its start and at its end.
std::string_view trimLineEnds(std::string_view s);

#endif  // CLUSTSPLIT_INPUT_LINE_READER_H_
