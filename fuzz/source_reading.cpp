// See source_reading.h.
#include "source_reading.h"

#include <vector>

#include "fuzz_check.h"
#include "input/decoded_queue.h"
#include "memory_file.h"

Content readThroughSource(std::string_view file, const SourceReading& how) {
  MemoryFile memory(file);
  ByteSource source(memory.rewound(), nullptr, how.backEnd, how.filePiece, how.threads, how.chunks);
  Content content;
  std::string buffer(4093, '\0');
  std::vector<char> chunk;
  for (size_t k = 0;; ++k) {
    size_t begin = 0;
    size_t size = 0;
    // With whole set, turns 0, 2 and 3 try a decoded chunk first while 1 and 4 go straight to
    // read, which mixes both ways in one stream. A take that gives nothing falls through to read,
    // which alone ends the loop.
    if (how.whole && k % 3 != 1 && source.takeDecoded(chunk, &begin, &size)) {
      fuzzCheck(begin >= kChunkHeadroom && begin + size + kChunkTailroom <= chunk.size(),
                "a chunk taken whole lacks its room");
      content.bytes.append(chunk.data() + begin, size);
      continue;
    }
    const int64_t got = source.read(&buffer[0], buffer.size());
    // Bytes delivered before the failure stay in content beside the message.
    if (got < 0) content.error = source.error();
    if (got <= 0) return content;
    content.bytes.append(buffer, 0, static_cast<size_t>(got));
  }
}
