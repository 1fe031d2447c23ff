// Naming and making the output of a cluster as the settings ask: its path
// in the output directory, with the format's suffix, and its sink.
#ifndef CLUSTSPLIT_OUTPUT_OUTPUT_FILES_H_
#define CLUSTSPLIT_OUTPUT_OUTPUT_FILES_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "output/output_settings.h"
#include "output/output_sink.h"
#include "platform/platform.h"
#include "sparse/sparse_store.h"

// The name a file of the label |label| gets: every byte no file name may
// hold on Windows or POSIX (/ \ : * ? " < > | and control bytes) made _,
// trailing dots and spaces dropped; a name then empty or a Windows device
// name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, in any case, with or without an
// extension) starts with _.
std::string labelFileName(std::string_view label);

// Whether two file names are the same where file names ignore case (ASCII
// letters), as on Windows and macOS.
bool sameFileNameIgnoringCase(std::string_view one, std::string_view other);

// The path of the output called |name| ("3", "B cell"): "3.txt", "3.tsv",
// "3.txt.gz", "3" (a folder of Matrix Market files), in the settings'
// directory when there is one ("out/3.txt").
std::string outputPath(const OutputSettings& settings, const std::string& name);

// The path of the one table of sums (--sum): "pseudobulk.tsv", or
// "pseudobulk.tsv.gz" with --gzip, in the settings' directory when there is
// one.
std::string sumTablePath(const OutputSettings& settings);
// The files the output at |path| writes: the path itself, or a folder's
// three files.
std::vector<std::string> filesOfOutput(const OutputSettings& settings, const std::string& path);

// Whether an existing output is emptied, or kept as it is (for a matrix
// that cannot be read, whose outputs are made but never written).
enum class ExistingOutput { emptied, kept };

// Creates the output at |path| and the sink that writes it in the settings'
// format. Returns what platform::createOrTruncate() does, with |reason| set
// on failure. |sparse|, the matrix when it is sparse, gives a folder its
// genes' features.
platform::CreateResult createOutput(const OutputSettings& settings, const std::string& path,
                                    ExistingOutput existing, std::unique_ptr<OutputSink>* sink,
                                    std::string* reason, const SparseMatrix* sparse = nullptr);

#endif  // CLUSTSPLIT_OUTPUT_OUTPUT_FILES_H_
