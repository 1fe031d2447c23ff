// Fuzzes the inflating of a gzip member in chunks on several threads
// against the reading on one with zlib: the input, as the text of a member
// zlib writes in a way its bytes choose (level, strategy, flushes, fixed
// codes in turn), is then changed as they say (a byte flipped, the file cut
// short, junk or another member after it, its trailer's check or size
// wrong) and read in chunks of a size they choose by every back end, on
// two threads copied out and on five taken whole: the delivered bytes and the report are
// those of one thread reading it with zlib (see readInChunks for ISA-L).
// The raw input is read the same way, so that mutated members in the
// corpus are read as they are.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "source_reading.h"

namespace {

// All of |file| read through a source on |threads|, its first member cut
// into chunks of |chunkBytes|; with |whole|, what it inflates ahead is
// taken whole between reads.
Content readAll(std::string_view file, size_t threads, InflateBackEnd backEnd, size_t chunkBytes,
                bool whole = false) {
  SourceReading how;
  how.threads = threads;
  how.backEnd = backEnd;
  how.whole = whole;
  how.chunks = {chunkBytes, ~0u, 2, 2};
  return readThroughSource(file, how);
}

// A gzip member of |text| as the input's first bytes choose to write it.
std::string memberOf(std::string_view text, uint8_t how, uint8_t flushes) {
  const int level = how % 10;
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  const int strategy = strategies[how / 10 % 5];
  const bool fixedInTurn = (how & 0x80) != 0;
  z_stream z{};
  fuzzCheck(deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, strategy) == Z_OK,
            "deflateInit2 failed");
  std::string out(deflateBound(&z, text.size()) + text.size() / 8 + 4096, '\0');
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  const size_t step = flushes == 0 ? text.size() + 1 : 16 + flushes * 8;
  const int flush = (flushes & 1) != 0 ? Z_FULL_FLUSH : Z_SYNC_FLUSH;
  for (size_t at = 0, part = 0; at < text.size(); at += step, ++part) {
    if (fixedInTurn) deflateParams(&z, level, part % 2 == 1 ? Z_FIXED : strategy);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
    z.avail_in = static_cast<uInt>(std::min(step, text.size() - at));
    deflate(&z, flushes == 0 ? Z_NO_FLUSH : flush);
  }
  fuzzCheck(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate did not finish");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The member of the input, changed as its last byte says.
std::string changedMember(std::string_view input) {
  const uint8_t first = input.empty() ? 0 : static_cast<uint8_t>(input.front());
  const uint8_t second = input.size() < 2 ? 0 : static_cast<uint8_t>(input[1]);
  const uint8_t last = input.empty() ? 0 : static_cast<uint8_t>(input.back());
  // The text repeated, so that it is cut into many chunks.
  std::string text;
  for (size_t i = 0; i < 1 + last % 4; ++i) text.append(input.data(), input.size());
  std::string member = memberOf(text, first, second);
  const size_t at = (size_t{first} * 131 + size_t{last} * 7) % member.size();
  switch (last / 4 % 8) {
    case 0:
      break;
    case 1:
      member[at] ^= static_cast<char>(last | 1);
      break;
    case 2:
      member.resize(at);
      break;
    case 3:
      member += "junk";
      break;
    case 4:
      member += memberOf(input.substr(0, first), second, 0);
      break;
    case 5:
      member[member.size() - 8 + last % 8] ^= 0x10;  // the trailer's check or size
      break;
    case 6:
      member += std::string(1 + last % 5, '\0');
      break;
    case 7:
      member[3] |= 0x02;  // a header CRC: left to zlib, which finds it missing
      break;
  }
  return member;
}

// Reads |file| in chunks with every back end: each gives what one thread
// gives with zlib. ISA-L may deliver bytes of a damaged member that zlib
// does not before it finds the damage (of members after the first, which
// it inflates itself); such a difference of the back end, which one thread
// reading with it shows too, is not the chunks', whose report must still
// be zlib's.
void readInChunks(std::string_view file, size_t chunkBytes) {
  const Content reference = readAll(file, 1, InflateBackEnd::zlib, chunkBytes);
  for (InflateBackEnd backEnd : inflateBackEnds()) {
    const bool backEndDiffers = backEnd != InflateBackEnd::zlib &&
                                readAll(file, 1, backEnd, chunkBytes).bytes != reference.bytes;
    // Copied out on two threads, taken whole on five.
    for (size_t threads : {size_t{2}, size_t{5}}) {
      const Content got = readAll(file, threads, backEnd, chunkBytes, threads == 5);
      fuzzCheck(got.error == reference.error, "chunks gave another report than one thread");
      fuzzCheck(got.bytes == reference.bytes || backEndDiffers,
                "chunks delivered other bytes than one thread");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t chunkBytes = 16 + (size == 0 ? 0 : data[size / 2]) % 500;
  readInChunks(input, chunkBytes);
  readInChunks(changedMember(input), chunkBytes);
  return 0;
}
