// See line_blocks.h. The line end is looked for from the back of what was
// read last, so a block costs one short backward scan. Blocks read apart
// each start at the first line start in their range, told by the byte
// before it, and end with the line that holds their range's last byte.
#include "input/line_blocks.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "input/decoded_queue.h"
#include "input/input_texts.h"

namespace {

std::string lineBeyondMemory(size_t bytes) {
  return "out of memory for a line of over " + std::to_string(bytes) + " bytes";
}

// One past the last LF in block[from, to), or 0 when there is none.
size_t afterLastLineEnd(const std::vector<char>& block, size_t from, size_t to) {
  for (size_t k = to; k > from; --k) {
    if (block[k - 1] == '\n') return k;
  }
  return 0;
}

// Doubles the room for data in |block|; false when memory runs out.
bool grow(std::vector<char>& block) {
  try {
    block.resize(2 * (block.size() - kLineReadSlack) + kLineReadSlack);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Leaves block[cut, size), the start of a line, with |reader|.
void keepRest(LineReader& reader, const std::vector<char>& block, size_t cut, size_t size) {
  const size_t rest = size - cut;
  if (rest == 0) return;
  if (reader.buffer.size() < rest + kLineReadSlack) reader.buffer.resize(rest + kLineReadSlack);
  std::memcpy(reader.buffer.data(), block.data() + cut, rest);
  reader.begin = 0;
  reader.end = rest;
  reader.capacity = std::max(reader.capacity, rest);
}

static_assert(kChunkTailroom >= kLineReadSlack, "a chunk taken whole is a line block");

// readLineBlock from a chunk the source decoded ahead, taken whole into
// |block|: the bytes |reader| holds go into its headroom, and its last line
// end cuts it. Returns the block's size; 0 when no chunk was taken, or when
// it holds no line end, the reader then holding all its bytes.
size_t takeLineBlock(LineReader& reader, std::vector<char>& block, size_t* begin) {
  const size_t held = reader.end - reader.begin;
  if (reader.lineEnds != LineEnds::lf || reader.drained || held > kChunkHeadroom) return 0;
  size_t at = 0;
  size_t size = 0;
  if (!reader.source.takeDecoded(block, &at, &size)) return 0;
  reader.bytesRead += size;
  const size_t from = at - held;
  std::memcpy(block.data() + from, reader.buffer.data() + reader.begin, held);
  reader.begin = reader.end = 0;
  const size_t cut = afterLastLineEnd(block, at, at + size);
  keepRest(reader, block, cut == 0 ? from : cut, at + size);
  *begin = from;
  return cut == 0 ? 0 : cut - from;
}

}  // namespace

size_t readLineBlock(LineReader& reader, std::vector<char>& block, size_t* begin,
                     size_t blockBytes) {
  if (size_t taken = takeLineBlock(reader, block, begin)) return taken;
  *begin = 0;
  size_t size = reader.end - reader.begin;
  if (size == 0 && reader.drained) return 0;
  const size_t room = std::max(blockBytes, 2 * size);
  if (block.size() < room + kLineReadSlack) block.resize(room + kLineReadSlack);
  std::memcpy(block.data(), reader.buffer.data() + reader.begin, size);
  reader.begin = reader.end = 0;

  size_t scanned = 0;  // no line end before this
  size_t cut = 0;
  for (;;) {
    if (size >= blockBytes || reader.drained) {
      cut = afterLastLineEnd(block, scanned, size);
      if (cut > 0) break;
      if (reader.drained) {
        cut = size;
        break;
      }
      scanned = size - reader.pendingCrs;  // those CRs may become line ends
    }
    const size_t capacity = block.size() - kLineReadSlack;
    if (size == capacity && !grow(block)) {
      reader.error = lineBeyondMemory(size);
      reader.drained = true;
      continue;
    }
    const size_t want =
        size < blockBytes ? blockBytes - size : block.size() - kLineReadSlack - size;
    int64_t got = reader.source.read(block.data() + size, want);
    if (got <= 0) {
      if (got < 0) reader.error = reader.source.error();
      reader.drained = true;
      continue;
    }
    takeLineEnds(reader, block.data() + size, static_cast<size_t>(got));
    size += static_cast<size_t>(got);
    reader.bytesRead += static_cast<uint64_t>(got);
  }

  keepRest(reader, block, cut, size);
  return cut;
}

LineBlockSource lineBlocksOf(LineReader& reader, size_t blockBytes) {
  return {[&reader, blockBytes](LineBlock& block) {
            block.size = readLineBlock(reader, block.text, &block.begin, blockBytes);
            return block.size;
          },
          [](LineBlock&) {}, nullptr, nullptr};
}

namespace {

// What is read past a range, at first, for the end of its last line; each
// further read asks for twice as much, so that a long line takes few.
constexpr size_t kLineEndReadBytes = 16 * 1024;

// Reads |file| from |offset| into |into|, |size| bytes or up to the file's
// end. Returns the number read, or -1 with |reason| set.
int64_t readRange(platform::File file, uint64_t offset, char* into, size_t size,
                  std::string* reason) {
  size_t have = 0;
  while (have < size) {
    const int64_t got = platform::readAt(file, offset + have, into + have, size - have, reason);
    if (got < 0) return -1;
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(have);
}

// The rows of a plain file, block [first, end) of it holding the lines
// that start in it: at the rows' start and after each LF. A range is at
// least as long as the lines before the rows (the header), so that rows
// about as long, as a matrix's are, do not leave most ranges without a
// line start. Claims hand out the ranges while the file, as last looked
// at, has bytes there; the threads that make the blocks read them. The
// first range that finds the file's end, or fails to be read, is the last
// in the input, wherever the later ones, read before or after it, found
// the file.
class RangeReader {
 public:
  RangeReader(LineReader& reader, platform::File file, size_t rangeBytes)
      : reader_(reader),
        file_(file),
        rowsStart_(reader.bytesRead - (reader.end - reader.begin)),
        rangeBytes_(std::max<size_t>(rangeBytes, std::max<uint64_t>(rowsStart_, 1))),
        progress_(reader.source.progress()),
        next_(rowsStart_),
        size_(platform::fileSize(file)),
        counted_(reader.bytesRead) {
    // The reader's unread bytes are read again from the file.
    reader.begin = reader.end = 0;
  }

  size_t claim(LineBlock& block) {
    if (endFound_.load() < next_) return 0;
    if (size_ < 0 || next_ >= static_cast<uint64_t>(size_)) {
      size_ = platform::fileSize(file_);  // a file that grew is read on
      if (size_ < 0 || next_ >= static_cast<uint64_t>(size_)) return 0;
    }
    block.first = next_;
    block.end = next_ + rangeBytes_;
    next_ = block.end;
    const uint64_t upTo = std::min(block.end, static_cast<uint64_t>(size_));
    if (upTo > counted_) {
      if (progress_ != nullptr) progress_->bytesRead(upTo - counted_);
      reader_.bytesRead += upTo - counted_;
      counted_ = upTo;
    }
    return rangeBytes_;
  }

  void make(LineBlock& block) {
    block.begin = block.size = 0;
    // The byte before the range tells whether a line starts at its first.
    const uint64_t from = block.first > rowsStart_ ? block.first - 1 : block.first;
    const size_t want = static_cast<size_t>(block.end - from);
    if (!fits(block, want, 0)) return;
    std::string reason;
    const int64_t got = readRange(file_, from, block.text.data(), want, &reason);
    if (got < 0) return noteEnd(block.first, readErrorProblem(reason));
    size_t filled = static_cast<size_t>(got);
    bool ended = filled < want;
    size_t begin = 0;
    if (from < block.first) {
      const void* lf = std::memchr(block.text.data(), '\n', std::min(filled, want - 1));
      if (lf == nullptr) {  // inside a line that started before
        if (ended) noteEnd(block.first, {});
        return;
      }
      begin = static_cast<size_t>(static_cast<const char*>(lf) - block.text.data()) + 1;
    }
    bool lineEnded = ended || block.text[want - 1] == '\n';
    for (size_t ask = kLineEndReadBytes; !lineEnded; ask *= 2) {
      if (!fits(block, filled + ask, filled - begin)) return;
      const int64_t more =
          readRange(file_, from + filled, block.text.data() + filled, ask, &reason);
      if (more < 0) {
        block.begin = begin;
        block.size = filled - begin;
        return noteEnd(block.first, readErrorProblem(reason));
      }
      const void* lf = std::memchr(block.text.data() + filled, '\n', static_cast<size_t>(more));
      if (lf != nullptr) {
        filled = static_cast<size_t>(static_cast<const char*>(lf) - block.text.data()) + 1;
        lineEnded = true;
      } else {
        filled += static_cast<size_t>(more);
        ended = lineEnded = static_cast<size_t>(more) < ask;
      }
    }
    block.begin = begin;
    block.size = filled - begin;
    if (ended) noteEnd(block.first, {});
  }

  bool inInput(const LineBlock& block) const { return block.first <= endFound_.load(); }

  void prepare(LineBlock& block) {
    try {
      reserveRoom(block);
    } catch (const std::bad_alloc&) {
    }
  }

 private:
  // Room for a range with the byte before it, the first read past it for
  // the end of its last line, and the slack: so that a block is allocated
  // once, not again (and copied) for the end of its last line.
  void reserveRoom(LineBlock& block) const {
    block.text.reserve(rangeBytes_ + 1 + kLineEndReadBytes + kLineReadSlack);
  }

  // Makes room in |block| for |bytes| and the slack; when memory runs out,
  // the line of |lineBytes| so far ends the input, as it does when read
  // through the line reader.
  bool fits(LineBlock& block, size_t bytes, size_t lineBytes) {
    if (block.text.size() >= bytes + kLineReadSlack) return true;
    try {
      if (block.text.capacity() == 0) reserveRoom(block);
      block.text.resize(bytes + kLineReadSlack);
    } catch (const std::bad_alloc&) {
      noteEnd(block.first, lineBeyondMemory(lineBytes));
      return false;
    }
    return true;
  }

  // The input ends with the range from |first|, for |error| if not empty,
  // unless an earlier range ended it.
  void noteEnd(uint64_t first, std::string error) {
    std::lock_guard<std::mutex> lock(endMutex_);
    if (first >= endFound_.load()) return;
    endFound_.store(first);
    reader_.error = std::move(error);
    reader_.drained = true;
  }

  LineReader& reader_;
  const platform::File file_;
  const uint64_t rowsStart_;
  const size_t rangeBytes_;
  ReadObserver* const progress_;
  uint64_t next_;     // the next range's first byte; claims alone use these three
  int64_t size_;      // of the file as last looked at
  uint64_t counted_;  // bytes told to the progress and the reader
  std::atomic<uint64_t> endFound_{std::numeric_limits<uint64_t>::max()};
  std::mutex endMutex_;  // for the reader's error, and changes of endFound_
};

}  // namespace

LineBlockSource lineBlocksReadApart(LineReader& reader, size_t blockBytes) {
  const platform::File file = reader.source.plainFile();
  if (!file.isOpen() || reader.lineEnds != LineEnds::lf || !reader.error.empty()) {
    return lineBlocksOf(reader, blockBytes);
  }
  auto ranges = std::make_shared<RangeReader>(reader, file, blockBytes);
  return {[ranges](LineBlock& block) { return ranges->claim(block); },
          [ranges](LineBlock& block) { ranges->make(block); },
          [ranges](const LineBlock& block) { return ranges->inInput(block); },
          [ranges](LineBlock& block) { ranges->prepare(block); }};
}
