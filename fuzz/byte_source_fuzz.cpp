// Fuzzes the input bytes layer: plain input comes through unchanged, input
// in a refused format is refused whatever the size of the reads; the
// input gzip-compressed as two members with NUL padding after them comes
// back exactly; a stream cut short is reported after a prefix of the input;
// and raw bytes that only look compressed are reported as damaged whatever
// the size of the reads, and give the same content unless they are (how
// much of a damaged stream inflates, and which damage shows first, depends
// on the room the inflater is given). Every inflater back end of the build
// is held to all of this, and the back ends to the same bytes and reports.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "gzip_magic.h"
#include "input/byte_source.h"
#include "memory_file.h"

namespace {

struct Content {
  std::string bytes;
  std::string error;
};

Content readAll(std::string_view file, size_t chunk, InflateBackEnd backEnd) {
  MemoryFile memory(file);
  ByteSource source(memory.rewound(), nullptr, backEnd);
  Content content;
  std::string buffer(chunk, '\0');
  for (;;) {
    int64_t got = source.read(&buffer[0], buffer.size());
    if (got < 0) {
      content.error = source.error();
      fuzzCheck(!content.error.empty(), "a failed read gave no reason");
      return content;
    }
    if (got == 0) return content;
    content.bytes.append(buffer, 0, static_cast<size_t>(got));
  }
}

std::string gzipMember(std::string_view data) {
  z_stream z{};
  fuzzCheck(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK,
            "deflateInit2 failed");
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  fuzzCheck(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate did not finish");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool isPrefix(std::string_view prefix, std::string_view of) {
  return of.substr(0, prefix.size()) == prefix;
}

void checkBackEnd(const uint8_t* data, size_t size, InflateBackEnd backEnd) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t chunks[] = {1, 5, 4096};

  const Content raw = readAll(input, chunks[0], backEnd);
  for (size_t chunk : chunks) {
    const Content again = readAll(input, chunk, backEnd);
    fuzzCheck(again.error.empty() == raw.error.empty(),
              "the size of the reads decided whether damage was reported");
    fuzzCheck(raw.error.empty()
                  ? again.bytes == raw.bytes
                  : isPrefix(raw.bytes, again.bytes) || isPrefix(again.bytes, raw.bytes),
              "the size of the reads changed what was read");
  }
  if (!startsLikeNonText(input)) {
    fuzzCheck(raw.error.empty() && raw.bytes == input, "plain input did not come through");
  }
  if (startsLikeRefusedFormat(input)) {
    fuzzCheck(!raw.error.empty() && raw.bytes.empty(), "input in a refused format was read");
  }

  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const std::string compressed = gzipMember(input.substr(0, cut)) + gzipMember(input.substr(cut));
  const std::string padding(size == 0 ? 0 : data[size - 1] % 3, '\0');
  for (size_t chunk : chunks) {
    const Content inflated = readAll(compressed + padding, chunk, backEnd);
    fuzzCheck(inflated.error.empty() && inflated.bytes == input,
              "compressed input did not come back");
    // Without its last trailer byte the second member never ends.
    const Content cutShort = readAll(compressed.substr(0, compressed.size() - 1), chunk, backEnd);
    fuzzCheck(!cutShort.error.empty(), "a stream cut short was not reported");
    fuzzCheck(isPrefix(cutShort.bytes, input), "a stream cut short gave other bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (InflateBackEnd backEnd : inflateBackEnds()) checkBackEnd(data, size, backEnd);
  // Whole streams the back ends take alike: same bytes, and damage seen by both.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Content first = readAll(input, 4096, inflateBackEnds().front());
  const Content last = readAll(input, 4096, inflateBackEnds().back());
  fuzzCheck(first.error.empty() == last.error.empty(), "the back ends differ on damage");
  fuzzCheck(!first.error.empty() || first.bytes == last.bytes, "the back ends give other bytes");
  return 0;
}
