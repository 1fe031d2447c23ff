// See output_files.h.
#include "output/output_files.h"

#include <utility>

#include "output/gzip_sink.h"
#include "output/mtx_folder.h"

namespace {

// Only A to Z change, whatever the locale, so the bytes of a UTF-8 letter pass through untouched.
char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether |name| is one Windows keeps for a device, whatever follows a dot:
// COM and LPT take a digit, 0 to 9, or a superscript 1, 2 or 3 (in UTF-8).
bool isDeviceName(std::string_view name) {
  std::string base;
  // Without a dot, find() gives npos and substr() takes the whole name; "NUL.tar.gz" gives "nul",
  // and "con .txt" gives "con" once the loop below drops the space.
  for (char c : name.substr(0, name.find('.'))) base += lowerAscii(c);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  // A base shorter than three characters is unequal to both and returns here, so substr(3) below
  // cannot throw.
  if (base.compare(0, 3, "com") != 0 && base.compare(0, 3, "lpt") != 0) return false;
  const std::string_view port = std::string_view(base).substr(3);
  // A superscript digit is two bytes in UTF-8, hence the comparison with the whole port; "com"
  // alone and "com10" are no devices.
  return (port.size() == 1 && port[0] >= '0' && port[0] <= '9') || port == "\xc2\xb9" ||
         port == "\xc2\xb2" || port == "\xc2\xb3";
}

const char* suffixOf(const OutputSettings& settings) {
  if (settings.format == OutputFormat::mtx) return "";
  const bool tsv = settings.format == OutputFormat::tsv;
  if (settings.gzip) return tsv ? ".tsv.gz" : ".txt.gz";
  return tsv ? ".tsv" : ".txt";
}

std::string inDirectory(const OutputSettings& settings, const std::string& file) {
  std::string path = settings.directory;
  // An empty directory gets no slash, which would turn a relative path into one from the root.
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  return path + file;
}

}  // namespace

std::string labelFileName(std::string_view label) {
  std::string name;
  for (char c : label) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control bytes
    // below 0x20.
    const unsigned char byte = static_cast<unsigned char>(c);
    const bool forbidden = byte < 0x20 || byte == 0x7f ||
                           std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
    name += forbidden ? '_' : c;
  }
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  // This comes after the trimming, which can itself leave an empty name ("..." becomes "_") or a
  // device name ("con." becomes "_con").
  if (name.empty() || isDeviceName(name)) name.insert(0, 1, '_');
  return name;
}

bool sameFileNameIgnoringCase(std::string_view one, std::string_view other) {
  if (one.size() != other.size()) return false;
  for (size_t k = 0; k < one.size(); ++k) {
    if (lowerAscii(one[k]) != lowerAscii(other[k])) return false;
  }
  return true;
}

std::string outputPath(const OutputSettings& settings, const std::string& name) {
  return inDirectory(settings, name + suffixOf(settings));
}

std::string sumTablePath(const OutputSettings& settings) {
  return inDirectory(settings, settings.gzip ? "pseudobulk.tsv.gz" : "pseudobulk.tsv");
}

std::vector<std::string> filesOfOutput(const OutputSettings& settings, const std::string& path) {
  if (settings.format != OutputFormat::mtx) return {path};
  std::vector<std::string> files;
  for (const char* name : kMtxFolderFiles) files.push_back(path + "/" + name);
  return files;
}

platform::CreateResult createOutput(const OutputSettings& settings, const std::string& path,
                                    ExistingOutput existing, std::unique_ptr<OutputSink>* sink,
                                    std::string* reason, const SparseMatrix* sparse) {
  if (settings.format == OutputFormat::mtx) {
    return createMtxFolder(path, existing == ExistingOutput::kept, sparse, sink, reason);
  }
  platform::File file;
  const platform::CreateResult result = existing == ExistingOutput::emptied
                                            ? platform::createOrTruncate(path, &file, reason)
                                            : platform::createOrOpen(path, &file, reason);
  // On failure |*sink| is left as it was.
  if (result != platform::CreateResult::created) return result;
  *sink = fileSink(file);
  // The last sink wrapped is the first to get the text, so tabs are dropped before compression;
  // the other way round, tsvSink() would look for tabs and line feeds in compressed bytes.
  if (settings.gzip) *sink = gzipSink(std::move(*sink));
  if (settings.format == OutputFormat::tsv) *sink = tsvSink(std::move(*sink));
  return result;
}
