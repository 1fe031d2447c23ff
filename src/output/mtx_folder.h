// A cluster's output as a folder like the ones Cell Ranger writes:
// matrix.mtx.gz (Matrix Market coordinates, gene by cell, one entry for
// each value that is not a zero), barcodes.tsv.gz (the cells) and
// features.tsv.gz (id, name and type of each gene), made of the cluster's
// dense text as any other format is.
#ifndef CLUSTSPLIT_OUTPUT_MTX_FOLDER_H_
#define CLUSTSPLIT_OUTPUT_MTX_FOLDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "output/gzip_sink.h"
#include "output/output_sink.h"
#include "platform/platform.h"
#include "sparse/sparse_store.h"

// The three files of a folder, in the order they are named.
extern const char* const kMtxFolderFiles[3];

// What a value of the text is: a zero ("0", "0.0", "-0", "0e3"), another
// whole number (|whole| set), another number, or no number at all (what
// C's strtod does not read whole: "NA", the empty text).
enum class ValueKind { zero, whole, fraction, notNumber };
ValueKind classifyValue(std::string_view text, int64_t* whole);

// Makes the folder |path| (an existing one is reused) and the sink that
// fills it. The files are written under temporary names and take their own
// at close, so that a failure leaves none of them half-written. |sparse|,
// when the matrix is one, gives each gene's features; else a gene's
// features are its name twice and "Gene Expression". With |keep|, for a
// matrix that cannot be read, the folder is made but nothing in it is
// touched.
platform::CreateResult createMtxFolder(const std::string& path, bool keep,
                                       const SparseMatrix* sparse,
                                       std::unique_ptr<OutputSink>* sink, std::string* reason,
                                       DeflateBackend backend = defaultDeflateBackend());

#endif  // CLUSTSPLIT_OUTPUT_MTX_FOLDER_H_
