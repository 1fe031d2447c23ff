// Reads large blocks and cuts lines out of them in place; a line that does
// not fit is moved to the front and the buffer grows until it does.
#include "input/line_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "input/input_format.h"

namespace {

bool isLineEnd(char c) {
  return c == '\r' || c == '\n';
}

// Makes room after the unread bytes: moves them to the front, and doubles
// the buffer when they fill it. False when a longer line does not fit in
// the memory there is.
bool makeRoom(LineReader& reader) {
  size_t unread = reader.end - reader.begin;
  if (reader.begin > 0) {
    std::memmove(reader.buffer.data(), reader.buffer.data() + reader.begin, unread);
    reader.begin = 0;
    reader.end = unread;
  }
  if (reader.end == reader.capacity) {
    try {
      reader.buffer.resize(reader.capacity * 2 + kLineReadSlack);
    } catch (const std::bad_alloc&) {
      return false;
    }
    reader.capacity *= 2;
  }
  return true;
}

void fill(LineReader& reader) {
  if (!makeRoom(reader)) {
    reader.error = "out of memory for a line of over " + std::to_string(reader.end) + " bytes";
    reader.drained = true;
    return;
  }
  int64_t got = reader.source.read(reader.buffer.data() + reader.end, reader.capacity - reader.end);
  if (got <= 0) {
    if (got < 0) reader.error = reader.source.error();
    reader.drained = true;
    return;
  }
  takeLineEnds(reader, reader.buffer.data() + reader.end, static_cast<size_t>(got));
  reader.end += static_cast<size_t>(got);
  reader.bytesRead += static_cast<uint64_t>(got);
}

// Every CR of data[from, size) made an LF.
void crToLf(char* data, size_t from, size_t size) {
  while (from < size) {
    void* cr = std::memchr(data + from, '\r', size - from);
    if (cr == nullptr) return;
    *static_cast<char*>(cr) = '\n';
    from = static_cast<size_t>(static_cast<char*>(cr) - data) + 1;
  }
}

// The bytes of a line at |offset| from the first unread byte, up to |end|,
// trimmed; the line at the input's start loses its byte-order mark.
std::string_view lineAt(const LineReader& reader, size_t offset, size_t end) {
  std::string_view line(reader.buffer.data() + reader.begin + offset, end - offset);
  if (reader.atStart && offset == 0) line.remove_prefix(utf8ByteOrderMarkLength(line));
  return trimLineEnds(line);
}

void allocateBuffer(LineReader& reader) {
  if (reader.buffer.empty()) reader.buffer.resize(reader.capacity + kLineReadSlack);
}

}  // namespace

LineReader makeLineReader(platform::File file, size_t blockSize, ReadObserver* progress) {
  LineReader reader = makeLineReader(ByteSource(file, progress), blockSize);
  reader.drained = !file.isOpen();
  return reader;
}

LineReader makeLineReader(ByteSource source, size_t blockSize) {
  LineReader reader;
  reader.source = std::move(source);
  reader.capacity = blockSize;
  return reader;
}

TrimmedLine readTrimmedLine(LineReader& reader) {
  allocateBuffer(reader);
  size_t scanned = reader.begin;
  for (;;) {
    const char* base = reader.buffer.data();
    const void* lf = std::memchr(base + scanned, '\n', reader.end - scanned);
    if (lf != nullptr || reader.drained) {
      size_t lineEnd =
          lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - base) + 1 : reader.end;
      std::string_view line = lineAt(reader, 0, lineEnd - reader.begin);
      reader.begin = lineEnd;
      reader.atStart = false;
      return {line, lf == nullptr};
    }
    // CRs at the end may turn into line ends with the next read.
    size_t pending = reader.end - reader.begin - reader.pendingCrs;
    fill(reader);
    scanned = reader.begin + pending;
  }
}

std::vector<std::string_view> peekNonEmptyLines(LineReader& reader, const LinePeek& peek) {
  allocateBuffer(reader);
  // Offsets from the first unread byte, which filling may move.
  std::vector<std::pair<size_t, size_t>> found;  // each line's start and size
  size_t lineStart = 0;
  size_t scanned = 0;
  for (;;) {
    const char* unread = reader.buffer.data() + reader.begin;
    const size_t unreadSize = reader.end - reader.begin;
    const void* lf = std::memchr(unread + scanned, '\n', unreadSize - scanned);
    if (lf == nullptr && !reader.drained) {
      scanned = unreadSize - reader.pendingCrs;
      fill(reader);
      continue;
    }
    size_t lineEnd =
        lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - unread) + 1 : unreadSize;
    std::string_view line = lineAt(reader, lineStart, lineEnd);
    if (!line.empty()) {
      found.emplace_back(static_cast<size_t>(line.data() - unread), line.size());
      if (found.size() == peek.most || lineEnd >= peek.bytes ||
          (peek.lookFurther != nullptr && !peek.lookFurther(line))) {
        break;
      }
    }
    if (lf == nullptr) break;
    lineStart = scanned = lineEnd;
  }
  std::vector<std::string_view> lines;
  for (const auto& [start, size] : found)
    lines.emplace_back(reader.buffer.data() + reader.begin + start, size);
  return lines;
}

void takeLineEnds(LineReader& reader, char* fresh, size_t size) {
  if (reader.lineEnds == LineEnds::lf || size == 0) return;
  if (reader.lineEnds == LineEnds::cr) {
    crToLf(fresh, 0, size);
    return;
  }
  size_t from = 0;  // where this read's run of CRs starts
  if (reader.lineEnds == LineEnds::unknown) {
    const void* lf = std::memchr(fresh, '\n', size);
    const size_t beforeLf =
        lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - fresh) : size;
    const void* cr = std::memchr(fresh, '\r', beforeLf);
    if (cr == nullptr) {
      if (lf != nullptr) reader.lineEnds = LineEnds::lf;
      return;
    }
    from = static_cast<size_t>(static_cast<const char*>(cr) - fresh);
  }
  // A run of CRs before an LF, as programs that write CR LF in text mode
  // on Windows leave it, is still one line end.
  size_t afterCrs = from;
  while (afterCrs < size && fresh[afterCrs] == '\r') ++afterCrs;
  if (afterCrs == size) {
    reader.lineEnds = LineEnds::crPending;
    reader.pendingCrs += size - from;
    return;
  }
  // The run began in the bytes read before, which are still unread.
  char* run = fresh - reader.pendingCrs;
  reader.pendingCrs = 0;
  if (fresh[afterCrs] == '\n') {
    reader.lineEnds = LineEnds::lf;
    return;
  }
  reader.lineEnds = LineEnds::cr;
  std::fill(run, fresh, '\n');
  crToLf(fresh, from, size);
}

std::string_view trimLineEnds(std::string_view s) {
  size_t first = 0;
  while (first < s.size() && isLineEnd(s[first])) ++first;
  size_t last = s.size();
  while (last > first && isLineEnd(s[last - 1])) --last;
  return s.substr(first, last - first);
}
