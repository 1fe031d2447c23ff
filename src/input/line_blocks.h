// Blocks of whole lines, for the gene rows of the matrix pass, which routes
// a block at a time, on one thread or several, and for the entries of a
// Matrix Market file: a source of them, read from a text file's line
// reader, or read by each thread from its own range of a plain file. The
// lines end in LF, whatever the input's line ends.
#ifndef CLUSTSPLIT_INPUT_LINE_BLOCKS_H_
#define CLUSTSPLIT_INPUT_LINE_BLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "input/line_reader.h"

// Fills |block| with the bytes |reader| still holds and more of its input, at
// least |blockBytes| when the input has them, and cuts it after its last line
// end; the rest of the last line stays with |reader| for the next block. A
// line longer than the block grows it. At the end of the input, or after a
// read error (in reader.error, as readTrimmedLine leaves it), the block holds
// what is left. Returns the block's size, 0 when nothing is left; the lines
// start at block[*begin]. The block keeps kLineReadSlack readable bytes after
// its data. Where the source decodes ahead in chunks and the lines end in
// LF, the block is the next chunk itself, taken whole and not copied, with
// the rest of the line before it put in front.
size_t readLineBlock(LineReader& reader, std::vector<char>& block, size_t* begin,
                     size_t blockBytes);

// A block of whole lines, reused from one block to the next.
struct LineBlock {
  std::vector<char> text;  // the lines from |begin| on, then kLineReadSlack readable bytes
  size_t begin = 0;
  size_t size = 0;  // of the lines
  std::string_view lines() const { return {text.data() + begin, size}; }
  // What a claim noted for make() to read: the lines that start in bytes
  // [first, end) of a file.
  uint64_t first = 0;
  uint64_t end = 0;
};

// Where the blocks come from, in input order: each is claimed, one claim at
// a time, then made by the thread that claimed it, while other threads
// claim and make the next ones. A source whose claims read the lines has
// nothing left to make; one that reads them apart notes in the claim which
// to read, so that the work is shared out. Two functions rather than a class
// with virtual ones: the undefined-behaviour sanitizer checks the object of
// a virtual call through a pipe, which it cannot open once a batch's output
// files have taken every file descriptor.
struct LineBlockSource {
  // The next block: its lines, or what make is to write. Returns the
  // block's weight in bytes, at least its size, and 0 at the end.
  std::function<size_t(LineBlock&)> claim;
  // Writes the lines the claim noted, if it noted any, alongside other
  // threads' makes; when it throws bad_alloc it may be called again, on
  // another thread.
  std::function<void(LineBlock&)> make;
  // Whether a made block is part of the input, asked in input order once
  // the blocks before it are made: not when an earlier block found the
  // input's end or a read error, as a file cut short while it is read may
  // show to blocks read apart. None: every block is.
  std::function<bool(const LineBlock&)> inInput;
  // Gives a block, before any claim, the room its makes are likely to need,
  // as far as memory allows; none: a block grows as it is made.
  std::function<void(LineBlock&)> prepare;
};

// Whether |rows| counts |block| as part of its input.
inline bool isInInput(const LineBlockSource& rows, const LineBlock& block) {
  return !rows.inInput || rows.inInput(block);
}

// The lines |reader| has left, in blocks of readLineBlock; |reader| must
// outlive the source.
LineBlockSource lineBlocksOf(LineReader& reader, size_t blockBytes);

// The lines |reader| has left, for several threads to read: when its input
// is a plain file (ByteSource::plainFile) whose lines end in LF or CR LF,
// each claim takes the next |blockBytes| of the file (at least as many as
// the lines before the rows hold) and the thread that
// makes the block reads it at its offset, with the lines that start in it,
// alongside the others. Otherwise as lineBlocksOf. Either way the blocks
// hold the lines one thread reading |reader| would get, up to where the
// file ends when it is read; a read error is left in reader.error as
// readLineBlock leaves it. |reader| must outlive the source.
LineBlockSource lineBlocksReadApart(LineReader& reader, size_t blockBytes);

#endif  // CLUSTSPLIT_INPUT_LINE_BLOCKS_H_
