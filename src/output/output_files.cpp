// See output_files.h.
#include "output/output_files.h"

#include <utility>

namespace {

const char* suffixOf(const OutputSettings& settings) {
  const bool tsv = settings.format == OutputFormat::tsv;
  if (settings.gzip) return tsv ? ".tsv.gz" : ".txt.gz";
  return tsv ? ".tsv" : ".txt";
}

std::string inDirectory(const OutputSettings& settings, const std::string& file) {
  std::string path = settings.directory;
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  return path + file;
}

}  // namespace

std::string outputPath(const OutputSettings& settings, const std::string& name) {
  return inDirectory(settings, name + suffixOf(settings));
}

std::string sumTablePath(const OutputSettings& settings) {
  return inDirectory(settings, "pseudobulk.tsv");
}

platform::CreateResult createOutput(const OutputSettings& settings, const std::string& path,
                                    ExistingOutput existing, std::unique_ptr<OutputSink>* sink,
                                    std::string* reason) {
  platform::File file;
  const platform::CreateResult result = existing == ExistingOutput::emptied
                                            ? platform::createOrTruncate(path, &file, reason)
                                            : platform::createOrOpen(path, &file, reason);
  if (result != platform::CreateResult::created) return result;
  *sink = fileSink(file);
  if (settings.format == OutputFormat::tsv) *sink = tsvSink(std::move(*sink));
  return result;
}
