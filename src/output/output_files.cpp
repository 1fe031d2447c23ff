// See output_files.h.
#include "output/output_files.h"

#include <utility>

#include "output/gzip_sink.h"
#include "output/mtx_folder.h"

namespace {

const char* suffixOf(const OutputSettings& settings) {
  if (settings.format == OutputFormat::mtx) return "";
  const bool tsv = settings.format == OutputFormat::tsv;
  if (settings.gzip) return tsv ? ".tsv.gz" : ".txt.gz";
  return tsv ? ".tsv" : ".txt";
}

}  // namespace

std::string outputPath(const OutputSettings& settings, const std::string& name) {
  std::string path = settings.directory;
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  return path + name + suffixOf(settings);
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
  if (result != platform::CreateResult::created) return result;
  *sink = fileSink(file);
  if (settings.gzip) *sink = gzipSink(std::move(*sink));
  if (settings.format == OutputFormat::tsv) *sink = tsvSink(std::move(*sink));
  return result;
}
