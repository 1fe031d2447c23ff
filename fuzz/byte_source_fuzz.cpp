// Fuzzes the input bytes layer: plain input comes through unchanged and input
// in a refused format is refused; the input gzip-compressed as two members,
// with header fields (extra field, name, comment, header CRC) made from it
// and NUL padding after them, comes back exactly unless its content is itself
// in a refused format; and that stream damaged (a byte changed, cut short,
// reserved header flags set), like the raw input itself, reads as zlib reads
// it. Each stream is read by every back end of the build, from a file and
// from a pipe, the file read in pieces of many sizes (so that headers and
// member boundaries fall anywhere) into reads of several sizes: the
// delivered bytes, and the reason when there is one, are those of zlib
// reading it in large pieces.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "gzip_magic.h"
#include "input/byte_source.h"
#include "input/input_format.h"
#include "memory_file.h"

namespace {

struct Content {
  std::string bytes;
  std::string error;
  bool operator==(const Content& other) const {
    return bytes == other.bytes && error == other.error;
  }
};

// How a stream is read: the pieces the file is read in, the reads asked
// of the source, and whether the file is a pipe.
struct Reading {
  size_t filePiece;
  size_t chunk;
  bool pipe;
};

Content readSource(ByteSource& source, size_t chunk) {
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

// A pipe holds what a fuzz input makes without a writer thread.
constexpr size_t kPipeBytes = 64 * 1024;

Content readAll(std::string_view file, Reading how, InflateBackEnd backEnd) {
  if (how.pipe && file.size() <= kPipeBytes) {
    int ends[2];
    fuzzCheck(::pipe(ends) == 0, "pipe failed");
    fuzzCheck(::write(ends[1], file.data(), file.size()) == static_cast<ssize_t>(file.size()),
              "filling the pipe failed");
    ::close(ends[1]);
    ByteSource source(platform::File{ends[0]}, nullptr, backEnd, how.filePiece);
    Content content = readSource(source, how.chunk);
    ::close(ends[0]);
    return content;
  }
  MemoryFile memory(file);
  ByteSource source(memory.rewound(), nullptr, backEnd, how.filePiece);
  return readSource(source, how.chunk);
}

// The optional parts of a member's header, taken from fuzz bytes.
struct HeaderFields {
  std::string extra;
  std::string name;  // without NULs
  std::string comment;
  bool headerCrc = false;
  bool withExtra = false;
  bool withName = false;
  bool withComment = false;
};

HeaderFields headerFields(std::string_view data, uint8_t choice) {
  HeaderFields fields;
  const auto slice = [&](size_t from, size_t length) {
    return std::string(data.substr(std::min(from, data.size()), length));
  };
  fields.withExtra = (choice & 1) != 0;
  fields.withName = (choice & 2) != 0;
  fields.withComment = (choice & 4) != 0;
  fields.headerCrc = (choice & 8) != 0;
  fields.extra = slice(choice % 7, choice);
  for (char c : slice(choice % 5, choice / 2)) fields.name += c == '\0' ? 'n' : c;
  for (char c : slice(choice % 3, choice / 3)) fields.comment += c == '\0' ? 'c' : c;
  return fields;
}

std::string gzipMember(std::string_view data, HeaderFields fields) {
  z_stream z{};
  fuzzCheck(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK,
            "deflateInit2 failed");
  gz_header header{};
  header.extra = fields.withExtra ? reinterpret_cast<Bytef*>(&fields.extra[0]) : Z_NULL;
  header.extra_len = static_cast<uInt>(fields.extra.size());
  header.name = fields.withName ? reinterpret_cast<Bytef*>(&fields.name[0]) : Z_NULL;
  header.comment = fields.withComment ? reinterpret_cast<Bytef*>(&fields.comment[0]) : Z_NULL;
  header.hcrc = fields.headerCrc ? 1 : 0;
  header.os = 3;
  fuzzCheck(deflateSetHeader(&z, &header) == Z_OK, "deflateSetHeader failed");
  std::string out(deflateBound(&z, data.size()) + 64 + fields.extra.size() + fields.name.size() +
                      fields.comment.size(),
                  '\0');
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

// The readings every stream is read in: the file in pieces of many sizes,
// one of them chosen by the input, from a file and from a pipe.
std::vector<Reading> readings(size_t chosenPiece) {
  return {{1, 4096, false},         {2, 1, true},       {3, 7, false},
          {5, 4096, true},          {13, 7, false},     {21, 1, true},
          {4096, 1, false},         {4096, 4096, true}, {chosenPiece, 7, false},
          {chosenPiece, 4096, true}};
}

// Whether two readings' reports are the same: an HDF5 file is refused in
// other words from a pipe (it must be a file) than from a file.
bool sameReport(const std::string& a, const std::string& b) {
  const std::string_view hdf5 = "an HDF5 file";
  return a == b || (isPrefix(hdf5, a) && isPrefix(hdf5, b));
}

// Whether two readings delivered the same bytes: of damaged data, a decoder
// may give more or fewer of the bytes before the damage, by the pieces it is
// handed, before it finds it (liblzma checks a block only at its end), so
// there the one must begin the other; the run fails either way.
bool sameBytes(const Content& got, const Content& reference) {
  if (reference.error.empty()) return got.bytes == reference.bytes;
  return isPrefix(got.bytes, reference.bytes) || isPrefix(reference.bytes, got.bytes);
}

// Reads |stream| every way with every back end: each gives what zlib gives
// reading it in large pieces, which is returned.
Content readEveryWay(std::string_view stream, const std::vector<Reading>& ways) {
  const Content reference = readAll(stream, {4096, 4096, false}, InflateBackEnd::zlib);
  for (InflateBackEnd backEnd : inflateBackEnds()) {
    for (const Reading& way : ways) {
      const Content got = readAll(stream, way, backEnd);
      fuzzCheck(sameReport(got.error, reference.error), "a reading gave another report than zlib");
      fuzzCheck(sameBytes(got, reference), "a reading delivered other bytes than zlib");
    }
  }
  return reference;
}

// |stream| with the flag byte of the member header at |at| given a reserved
// bit.
std::string withReservedFlag(std::string stream, size_t at, uint8_t bit) {
  stream[at + 3] = static_cast<char>(stream[at + 3] | (0x20 << (bit % 3)));
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const uint8_t first = size == 0 ? 0 : data[0];
  const uint8_t last = size == 0 ? 0 : data[size - 1];
  const std::vector<Reading> ways = readings(1 + (first * 7 + last) % 300);

  const Content raw = readEveryWay(input, ways);
  if (!startsLikeNonText(input)) {
    fuzzCheck(raw.error.empty() && raw.bytes == input, "plain input did not come through");
  }
  // xz, zstd and bzip2 are read where the build has their libraries.
  if (startsLikeRefusedFormat(input) && !isReadable(sniffInputFormat(input))) {
    fuzzCheck(!raw.error.empty() && raw.bytes.empty(), "input in a refused format was read");
  }

  const size_t cut = first % (size + 1);
  const std::string firstMember = gzipMember(input.substr(0, cut), headerFields(input, first));
  const std::string members =
      firstMember + gzipMember(input.substr(cut), headerFields(input, last));
  const std::string padding(last % 3, '\0');
  const Content inflated = readEveryWay(members + padding, ways);
  if (startsLikeNonText(input) || startsLikeRData(input)) {
    fuzzCheck(!inflated.error.empty() && inflated.bytes.empty(),
              "compressed content in a refused format was read");
  } else {
    fuzzCheck(inflated.error.empty() && inflated.bytes == input,
              "compressed input did not come back");
  }

  // Without its last trailer byte the second member never ends.
  const Content cutShort = readEveryWay(members.substr(0, members.size() - 1), ways);
  fuzzCheck(!cutShort.error.empty(), "a stream cut short was not reported");
  fuzzCheck(isPrefix(cutShort.bytes, input), "a stream cut short gave other bytes");
  readEveryWay(members.substr(0, (size_t{first} * 131 + last) % members.size()), ways);
  std::string changed = members;
  changed[(size_t{last} * 257 + first) % changed.size()] ^= static_cast<char>(first | 1);
  readEveryWay(changed, ways);
  const Content reserved = readEveryWay(withReservedFlag(members, firstMember.size(), last), ways);
  fuzzCheck(!reserved.error.empty(), "reserved header flags were taken");
  return 0;
}
