// See line_blocks.h. The line end is looked for from the back of what was
// read last, so a block costs one short backward scan.
#include "input/line_blocks.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace {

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

}  // namespace

size_t readLineBlock(LineReader& reader, std::vector<char>& block, size_t blockBytes) {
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
      reader.error = "out of memory for a line of over " + std::to_string(size) + " bytes";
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

  const size_t rest = size - cut;
  if (rest > 0) {
    if (reader.buffer.size() < rest + kLineReadSlack) reader.buffer.resize(rest + kLineReadSlack);
    std::memcpy(reader.buffer.data(), block.data() + cut, rest);
    reader.end = rest;
    reader.capacity = std::max(reader.capacity, rest);
  }
  return cut;
}
