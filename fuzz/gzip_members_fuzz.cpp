// Fuzzes the inflating of gzip members that say their size on several
// threads against the reading on one: the input, cut into such members at
// places it chooses (empty ones among them), is then changed as the input
// says (a byte flipped, a size field that lies, the file cut short, junk,
// NUL padding or a member without a size field put between, or no size
// fields at all), and read with 2 and 6 threads by every back end of the
// build, the file in pieces of several sizes: the delivered bytes and the
// report are those of one thread reading it with zlib (see readOnThreads
// for ISA-L), whether the inflated runs are copied out or taken whole. The
// raw input is read the same way, so that mutated member streams in the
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

// All of |file| read through a source on |threads|; with |whole|, the
// chunks it inflates ahead are taken whole between reads.
Content readAll(std::string_view file, size_t threads, InflateBackEnd backEnd, size_t filePiece,
                bool whole = false) {
  SourceReading how;
  how.threads = threads;
  how.backEnd = backEnd;
  how.filePiece = filePiece;
  how.whole = whole;
  return readThroughSource(file, how);
}

// A member of |data| with bgzip's size field, which says |sizeChange| more
// than the member's size.
std::string sizedMember(std::string_view data, int sizeChange) {
  z_stream z{};
  fuzzCheck(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK,
            "deflateInit2 failed");
  std::string extra("BC\2\0\0\0", 6);
  gz_header header{};
  header.extra = reinterpret_cast<Bytef*>(&extra[0]);
  header.extra_len = static_cast<uInt>(extra.size());
  fuzzCheck(deflateSetHeader(&z, &header) == Z_OK, "deflateSetHeader failed");
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  fuzzCheck(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate did not finish");
  out.resize(z.total_out);
  deflateEnd(&z);
  const size_t said = (out.size() - 1 + static_cast<size_t>(sizeChange)) & 0xffff;
  out[16] = static_cast<char>(said & 0xff);
  out[17] = static_cast<char>(said >> 8);
  return out;
}

std::string plainMember(std::string_view data) {
  std::string member = sizedMember(data, 0);
  // Without the extra flag and field, the rest is a plain member.
  return member.substr(0, 3) + '\0' + member.substr(4, 6) + member.substr(18);
}

// The input, cut into members where its bytes say, with one change the
// last byte chooses at the member the first byte chooses.
std::string membersOf(std::string_view input) {
  const uint8_t first = input.empty() ? 0 : static_cast<uint8_t>(input.front());
  const uint8_t last = input.empty() ? 0 : static_cast<uint8_t>(input.back());
  std::vector<std::string> members;
  size_t at = 0;
  for (size_t k = 0; at < input.size() && k <= 2 * input.size(); ++k) {
    const size_t length = static_cast<uint8_t>(input[k % input.size()]) % 97;  // 0: empty
    members.push_back(sizedMember(input.substr(at, length), 0));
    at += std::min(length, input.size() - at);
  }
  if (at < input.size()) members.push_back(sizedMember(input.substr(at), 0));
  members.push_back(sizedMember("", 0));  // as bgzip ends a file
  const size_t which = first % members.size();
  std::string& member = members[which];
  switch (last % 9) {
    case 0:
      break;
    case 1:
      member[(size_t{first} * 31 + last) % member.size()] ^= static_cast<char>(last | 1);
      break;
    case 2:
      member = sizedMember(input.substr(0, first), (last & 16) != 0 ? 1 : -1 - last % 5);
      break;
    case 3:
      member = member.substr(0, (size_t{last} * 7) % member.size());
      members.resize(which + 1);
      break;
    case 4:
      member += "junk";
      break;
    case 5:
      member += std::string(1 + last % 3, '\0');
      break;
    case 6:
      member += plainMember(input.substr(0, last));
      break;
    case 7:
      member = sizedMember(input.substr(0, first), 0x10000 - first);
      break;
    case 8:  // no size fields at all: read as without threads
      return plainMember(input) + plainMember(input.substr(first % (input.size() + 1)));
  }
  std::string stream;
  for (const std::string& m : members) stream += m;
  return stream;
}

// Reads |stream| on threads with every back end, the file in pieces of
// several sizes: each gives what one thread gives with zlib. ISA-L may
// deliver bytes of a damaged member that zlib does not before it finds the
// damage, as many as the pieces it is given allow; such a difference of the
// back end, which one thread reading with it in the same pieces shows too,
// is not the threads', whose report must still be zlib's.
void readOnThreads(std::string_view stream, size_t chosenPiece) {
  const Content reference = readAll(stream, 1, InflateBackEnd::zlib, 1 << 16);
  for (InflateBackEnd backEnd : inflateBackEnds()) {
    for (size_t piece : {size_t{3}, size_t{64}, chosenPiece, size_t{1} << 16}) {
      bool backEndDiffers = false;
      if (backEnd != InflateBackEnd::zlib) {
        backEndDiffers = readAll(stream, 1, backEnd, piece).bytes != reference.bytes;
      }
      for (size_t threads : {size_t{2}, size_t{6}}) {
        for (bool whole : {false, true}) {
          const Content got = readAll(stream, threads, backEnd, piece, whole);
          fuzzCheck(got.error == reference.error, "threads gave another report than one");
          fuzzCheck(got.bytes == reference.bytes || backEndDiffers,
                    "threads delivered other bytes than one");
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t chosenPiece = 1 + (size == 0 ? 0 : data[size / 2]) % 200;
  readOnThreads(input, chosenPiece);
  readOnThreads(membersOf(input), chosenPiece);
  return 0;
}
