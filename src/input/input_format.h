// Telling what an input holds from its first bytes: text, a compressed
// format, or a format clustsplit does not read as a stream of bytes (zip
// archives, UTF-16 text, compressors this build lacks, HDF5 files, which are
// read as files by their own reader, and R's data files), which is refused
// with advice rather than split as garbage.
#ifndef CLUSTSPLIT_INPUT_INPUT_FORMAT_H_
#define CLUSTSPLIT_INPUT_INPUT_FORMAT_H_

#include <cstddef>
#include <string_view>

// compressedInside: a compressed file whose content is itself compressed, an
// archive or an HDF5 file; rData: a compressed file holding what R's
// saveRDS() or save() writes. Both are told once the content's first bytes
// are decoded.
enum class InputFormat {
  text,
  gzip,
  xz,
  bzip2,
  zstd,
  zip,
  utf16le,
  utf16be,
  hdf5,
  compressedInside,
  rData
};

// Bytes of an input's start that decide its format; fewer only when the
// input is shorter.
constexpr size_t kFormatSignatureBytes = 10;

// The format |head|, an input's first bytes, shows. Anything without a known
// signature is text.
InputFormat sniffInputFormat(std::string_view head);

// Whether |content|, a compressed file's first bytes once decoded, is what R
// writes with saveRDS() or save().
bool isRData(std::string_view content);

// Whether clustsplit reads inputs of |format|: text, and the compressed
// formats this build decodes.
bool isReadable(InputFormat format);

// Whether |format| is a compressed one, read or not: gzip, xz, bzip2, zstd.
bool isCompressed(InputFormat format);

// The compressed |format|'s name: "gzip", "xz", "bzip2" or "zstd".
const char* compressedFormatName(InputFormat format);

// Bytes of the UTF-8 byte-order mark at the start of |text|: 3 or 0.
size_t utf8ByteOrderMarkLength(std::string_view text);

#endif  // CLUSTSPLIT_INPUT_INPUT_FORMAT_H_
