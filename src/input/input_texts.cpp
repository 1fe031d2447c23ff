// See input_texts.h.
#include "input/input_texts.h"

namespace {

std::string compressedAdvice(const char* format, const char* command) {
  return std::string(format) +
         "-compressed; clustsplit reads plain or gzip-compressed text: decompress it first (" +
         command + ")";
}

// The advice for an input compressed twice, to undo both layers.
std::string twoLayersAdvice(const std::string& inner, const char* undo, const char* command) {
  return inner + " inside gzip; clustsplit reads one layer of compression: " + undo +
         " first (gzip -d, then " + command + ")";
}

std::string utf16Advice(const char* byteOrder) {
  return std::string("UTF-16 text (") + byteOrder +
         "); clustsplit reads UTF-8 text: save it as UTF-8 first (in PowerShell, Out-File"
         " -Encoding utf8, or Set-Content -Encoding utf8)";
}

}  // namespace

std::string formatRefusal(InputFormat format) {
  switch (format) {
    case InputFormat::xz:
      return compressedAdvice("xz", "xz -d");
    case InputFormat::bzip2:
      return compressedAdvice("bzip2", "bzip2 -d");
    case InputFormat::zstd:
      return compressedAdvice("zstd", "zstd -d");
    case InputFormat::zip:
      return "a zip archive; clustsplit reads plain or gzip-compressed text: extract it first"
             " (unzip)";
    case InputFormat::utf16le:
      return utf16Advice("little-endian");
    case InputFormat::utf16be:
      return utf16Advice("big-endian");
    case InputFormat::text:
    case InputFormat::gzip:
    case InputFormat::compressedInGzip:
      break;
  }
  return "";
}

std::string compressedInGzipRefusal(InputFormat inner) {
  switch (inner) {
    case InputFormat::gzip:
      return "gzip-compressed twice; clustsplit reads one layer of compression: decompress it"
             " once first (gzip -d)";
    case InputFormat::xz:
      return twoLayersAdvice("xz-compressed", "decompress both", "xz -d");
    case InputFormat::bzip2:
      return twoLayersAdvice("bzip2-compressed", "decompress both", "bzip2 -d");
    case InputFormat::zstd:
      return twoLayersAdvice("zstd-compressed", "decompress both", "zstd -d");
    case InputFormat::zip:
      return twoLayersAdvice("a zip archive", "decompress and extract it", "unzip");
    case InputFormat::text:
    case InputFormat::utf16le:
    case InputFormat::utf16be:
    case InputFormat::compressedInGzip:
      break;
  }
  return "";
}

std::string readErrorProblem(const std::string& reason) {
  return "read error: " + reason;
}

std::string corruptGzipProblem(const std::string& reason) {
  return "corrupt gzip data: " + reason;
}

std::string unopenedFileProblem(const std::string& reason) {
  return "cannot be opened: " + reason;
}
