// See input_texts.h.
#include "input/input_texts.h"

namespace {

// The message opens with the format's name, so that a path and a colon can go before it: "xz" and
// "xz -d" give "xz-compressed; ... decompress it first (xz -d)".
std::string compressedAdvice(const char* format, const char* command) {
  return std::string(format) +
         "-compressed; clustsplit reads plain or gzip-compressed text: decompress it first (" +
         command + ")";
}

// The command that undoes the compressed |format|.
std::string undoCommand(InputFormat format) {
  // Zip is told apart first because compressedFormatName() has no case for it and would answer
  // "gzip".
  return format == InputFormat::zip ? "unzip" : std::string(compressedFormatName(format)) + " -d";
}

std::string utf16Advice(const char* byteOrder) {
  return std::string("UTF-16 text (") + byteOrder +
         "); clustsplit reads UTF-8 text: save it as UTF-8 first (in PowerShell, Out-File"
         " -Encoding utf8, or Set-Content -Encoding utf8)";
}

}  // namespace

// Goes by the format alone, without asking whether this build decodes it: xz gets its refusal
// either way, so isReadable() has to be asked separately. Empty means there is no refusal to give.
std::string formatRefusal(InputFormat format) {
  switch (format) {
    case InputFormat::xz:
      return compressedAdvice("xz", "xz -d");
    case InputFormat::bzip2:
      return compressedAdvice("bzip2", "bzip2 -d");
    case InputFormat::zstd:
      return compressedAdvice("zstd", "zstd -d");
    case InputFormat::zip:
      return "a zip archive; clustsplit reads plain or compressed text, not archives: extract it"
             " first (unzip)";
    case InputFormat::utf16le:
      return utf16Advice("little-endian");
    case InputFormat::utf16be:
      return utf16Advice("big-endian");
    case InputFormat::hdf5:
      return "an HDF5 file, which clustsplit reads only as the matrix";
    case InputFormat::rData:
      return "an R data file: write the matrix from R as the README shows";
    case InputFormat::text:
    case InputFormat::gzip:
    // The text for this one depends on both layers, which compressedInsideRefusal() takes.
    case InputFormat::compressedInside:
      break;
  }
  return "";
}

std::string hdf5StreamRefusal() {
  return "an HDF5 file must be a file, not a pipe";
}

std::string compressedInsideRefusal(InputFormat outer, InputFormat inner) {
  const std::string outerName = compressedFormatName(outer);
  // Tested before |inner| is named, since compressedFormatName() would call HDF5 "gzip". Only the
  // outer layer has to come off.
  if (inner == InputFormat::hdf5) {
    return "an HDF5 file inside " + outerName +
           "; clustsplit reads HDF5 files uncompressed:" + " decompress it first (" +
           undoCommand(outer) + ")";
  }
  const std::string layers = "; clustsplit reads one layer of compression: ";
  // Undoing one of two equal layers leaves a single one, so one command is enough: gzip in gzip
  // gives "(gzip -d)".
  if (inner == outer) {
    return outerName + "-compressed twice" + layers + "decompress it once first (" +
           undoCommand(outer) + ")";
  }
  const bool archive = inner == InputFormat::zip;
  const std::string what =
      archive ? "a zip archive" : std::string(compressedFormatName(inner)) + "-compressed";
  // The commands follow the order in which the layers come off, outer first: a zip archive inside
  // xz gives "(xz -d, then unzip)".
  return what + " inside " + outerName + layers +
         (archive ? "decompress and extract it" : "decompress both") + " first (" +
         undoCommand(outer) + ", then " + undoCommand(inner) + ")";
}

std::string readErrorProblem(const std::string& reason) {
  return "read error: " + reason;
}

// |format| must be a compressed one; any other would be reported as gzip.
std::string corruptDataProblem(InputFormat format, const std::string& reason) {
  return std::string("corrupt ") + compressedFormatName(format) + " data: " + reason;
}

std::string unopenedFileProblem(const std::string& reason) {
  return "cannot be opened: " + reason;
}
