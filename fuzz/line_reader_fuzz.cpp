// Fuzzes the reading loop: any bytes, read in blocks of several sizes, must
// come out as the reference split at line ends (after a leading byte-order
// mark), each line trimmed of CR and LF at its ends, the last line marked and
// no other; a look ahead at any point must find the next non-empty lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "gzip_magic.h"
#include "input/line_reader.h"
#include "memory_file.h"
#include "reference.h"

// Lines each look ahead takes in.
constexpr size_t kPeeked = 3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzzCheck(trimLineEnds(input) == referenceTrim(input), "trimLineEnds differs from the reference");
  if (startsLikeNonText(input)) return 0;

  const std::vector<std::string> expected = referenceTextLines(withoutByteOrderMark(input));
  MemoryFile file(input);
  // Blocks of one byte put every line across block boundaries, a block of
  // 4 KiB holds the whole input.
  for (size_t blockSize : {1, 2, 3, 7, 64, 4096}) {
    LineReader reader = makeLineReader(file.rewound(), blockSize);
    size_t delivered = 0;
    for (bool last = false; !last; ++delivered) {
      std::vector<std::string_view> ahead;
      for (size_t next = delivered; next < expected.size() && ahead.size() < kPeeked; ++next) {
        if (!expected[next].empty()) ahead.push_back(expected[next]);
      }
      fuzzCheck(peekNonEmptyLines(reader, LinePeek{kPeeked}) == ahead,
                "the look ahead differs from the next non-empty lines");
      TrimmedLine line = readTrimmedLine(reader);
      fuzzCheck(delivered < expected.size(), "more lines than the input has");
      fuzzCheck(line.text == expected[delivered], "a line differs from the reference");
      last = line.last;
    }
    fuzzCheck(delivered == expected.size(), "the end was marked before the last line");
    fuzzCheck(reader.error.empty(), "reading a memory file failed");
    fuzzCheck(reader.bytesRead == size, "bytes read differ from the input's size");
  }
  return 0;
}
