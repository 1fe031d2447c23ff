// Blocks of whole lines, read from a text file's line reader: what the
// matrix pass routes the gene rows of a text in, a block at a time, on one
// thread or several, and what a Matrix Market file's entries are parsed
// in. The lines end in LF, whatever the input's line ends.
#ifndef CLUSTSPLIT_INPUT_LINE_BLOCKS_H_
#define CLUSTSPLIT_INPUT_LINE_BLOCKS_H_

#include <cstddef>
#include <vector>

#include "input/line_reader.h"

// Fills |block| with the bytes |reader| still holds and more of its input, at
// least |blockBytes| when the input has them, and cuts it after its last line
// end; the rest of the last line stays with |reader| for the next block. A
// line longer than the block grows it. At the end of the input, or after a
// read error (in reader.error, as readTrimmedLine leaves it), the block holds
// what is left. Returns the block's size, 0 when nothing is left. The block
// keeps kLineReadSlack readable bytes after its data.
size_t readLineBlock(LineReader& reader, std::vector<char>& block, size_t blockBytes);

// A block of whole lines, reused from one block to the next.
struct LineBlock {
  std::vector<char> text;  // the lines, then kLineReadSlack readable bytes
  size_t size = 0;         // of the lines
};

#endif  // CLUSTSPLIT_INPUT_LINE_BLOCKS_H_
