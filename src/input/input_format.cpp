// See input_format.h. A bzip2 stream is "BZh", the block size digit, then
// the magic of its first block or, for an empty stream, of its end: text
// such as a cell named "BZh9..." lacks that.
#include "input/input_format.h"

#include "input/inflater.h"

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool isBzip2(std::string_view head) {
  using namespace std::string_view_literals;
  if (head.size() < 10 || !startsWith(head, "BZh") || head[3] < '1' || head[3] > '9') return false;
  std::string_view magic = head.substr(4, 6);
  return magic == "\x31\x41\x59\x26\x53\x59"sv || magic == "\x17\x72\x45\x38\x50\x90"sv;
}

}  // namespace

InputFormat sniffInputFormat(std::string_view head) {
  using namespace std::string_view_literals;
  if (startsWith(head, "\x1f\x8b"sv)) return InputFormat::gzip;
  if (startsWith(head, "\xfd\x37zXZ\0"sv)) return InputFormat::xz;
  if (isBzip2(head)) return InputFormat::bzip2;
  if (startsWith(head, "\x28\xb5\x2f\xfd"sv)) return InputFormat::zstd;
  // A local file header, or the end record alone of an empty archive.
  if (startsWith(head, "PK\x03\x04"sv) || startsWith(head, "PK\x05\x06"sv)) return InputFormat::zip;
  if (startsWith(head, "\xff\xfe"sv)) return InputFormat::utf16le;
  if (startsWith(head, "\xfe\xff"sv)) return InputFormat::utf16be;
  if (startsWith(head, "\x89HDF\r\n\x1a\n"sv)) return InputFormat::hdf5;
  return InputFormat::text;
}

bool isRData(std::string_view content) {
  using namespace std::string_view_literals;
  // saveRDS()'s serialisation (XDR, of format version 2 or 3), or save()'s
  // header before it.
  return startsWith(content, "X\n\0\0\0\x02"sv) || startsWith(content, "X\n\0\0\0\x03"sv) ||
         startsWith(content, "RDX2\n"sv) || startsWith(content, "RDX3\n"sv);
}

bool isReadable(InputFormat format) {
  return format == InputFormat::text || decodes(format);
}

bool isCompressed(InputFormat format) {
  return format == InputFormat::gzip || format == InputFormat::xz || format == InputFormat::bzip2 ||
         format == InputFormat::zstd;
}

const char* compressedFormatName(InputFormat format) {
  switch (format) {
    case InputFormat::xz:
      return "xz";
    case InputFormat::bzip2:
      return "bzip2";
    case InputFormat::zstd:
      return "zstd";
    default:
      return "gzip";
  }
}

size_t utf8ByteOrderMarkLength(std::string_view text) {
  using namespace std::string_view_literals;
  return startsWith(text, "\xef\xbb\xbf"sv) ? 3 : 0;
}
