// See cell_ranger.h. Data deposited with papers prefixes the three names
// (GSM123_sample1_matrix.mtx.gz beside GSM123_sample1_barcodes.tsv.gz), so a
// Matrix Market file's companions are found by putting their names in place
// of "matrix.mtx" in its own.
#include "sparse/cell_ranger.h"

#include <utility>
#include <vector>

#include "console/messages.h"
#include "input/input_format.h"
#include "input/input_texts.h"
#include "platform/platform.h"

namespace {

constexpr std::string_view kMatrixName = "matrix.mtx";

bool isFile(const std::string& path) {
  return platform::kindOfPath(path) == platform::PathKind::regularFile;
}

// The first of |candidates| that exists, or the empty text.
std::string firstFile(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (isFile(candidate)) return candidate;
  }
  return {};
}

// Where to look for the file named |name|, plain or compressed.
using Candidates = std::function<std::vector<std::string>(const std::string& name)>;

// "no a/b.tsv.gz or a/b.tsv"
std::string noneOf(const std::vector<std::string>& candidates) {
  std::string text = "no ";
  for (size_t k = 0; k < candidates.size(); ++k) {
    if (k > 0) text += k + 1 == candidates.size() ? " or " : ", ";
    text += candidates[k];
  }
  return text;
}

MatrixForm findFiles(const Candidates& candidates, bool withMatrix, CellRangerFiles* files,
                     std::string* missing) {
  std::vector<std::string> features = candidates("features.tsv");
  for (const std::string& genes : candidates("genes.tsv")) features.push_back(genes);
  std::vector<std::pair<std::string*, std::vector<std::string>>> wanted = {
      {&files->barcodes, candidates("barcodes.tsv")}, {&files->features, features}};
  if (withMatrix) wanted.insert(wanted.begin(), {&files->matrix, candidates("matrix.mtx")});
  for (auto& [found, looked] : wanted) {
    *found = firstFile(looked);
    if (found->empty()) *missing += (missing->empty() ? "" : "; ") + noneOf(looked);
  }
  return missing->empty() ? MatrixForm::sparse : MatrixForm::unusable;
}

// Only a regular file is looked into: a pipe or FIFO would lose what is
// read here, or its writer, so it is never taken for a sparse matrix.
bool startsWithBanner(const std::string& path) {
  platform::File file;
  std::string reason;
  if (!isFile(path) || !platform::openForReading(path, &file, &reason)) return false;
  ByteSource source(file);
  bool banner = startsWithMatrixMarket(source);
  platform::closeFile(&file, &reason);
  return banner;
}

// Opens the inputs' files as the loader asks for them and closes them all
// at the end. A file that cannot be opened gives a source whose reads fail
// with the system's reason, which the loader reports as it reports a read
// error.
class OpenedFiles {
 public:
  ~OpenedFiles() {
    std::string reason;
    for (platform::File& file : files_) platform::closeFile(&file, &reason);
  }
  // Opens |path| each time it is asked; |progress|, when given, follows
  // the first reading alone, the one that loads. With |threads| above 1, a
  // compressed file may be decoded ahead of the reading (ByteSource).
  std::function<ByteSource()> opener(const std::string& path, ReadProgress* progress = nullptr,
                                     size_t threads = 1) {
    return [this, path, progress, threads]() mutable {
      platform::File file;
      std::string reason;
      if (!platform::openForReading(path, &file, &reason)) return ByteSource::unopened(reason);
      files_.push_back(file);
      if (progress != nullptr) progress->totalBytes = platform::fileSize(file);
      return ByteSource(file, std::exchange(progress, nullptr), inflateBackEnds().front(),
                        kCompressedReadBytes, threads);
    };
  }

 private:
  std::vector<platform::File> files_;
};

// The HDF5 signature, at the file's start or after a user block of 512,
// 1024, 2048, ... bytes.
bool isHdf5File(const std::string& path) {
  platform::File file;
  std::string reason;
  if (!isFile(path) || !platform::openForReading(path, &file, &reason)) return false;
  const int64_t size = platform::fileSize(file);
  bool found = false;
  for (int64_t at = 0; !found && at + 8 <= size; at = at == 0 ? 512 : at * 2) {
    char head[8];
    found = platform::readAt(file, static_cast<uint64_t>(at), head, sizeof head, &reason) == 8 &&
            sniffInputFormat(std::string_view(head, sizeof head)) == InputFormat::hdf5;
  }
  platform::closeFile(&file, &reason);
  return found;
}

MatrixArgument loadHdf5(const std::string& path, const Hdf5Choice& inside,
                        const std::function<bool(std::string_view)>& keepCell, size_t threads,
                        const StoreBudget& budget, ReadProgress* progress) {
  MatrixArgument argument;
  argument.form = MatrixForm::sparse;
  argument.files.matrix = path;
  argument.sparse = std::make_unique<SparseMatrix>();
  argument.sparse->budget = budget;
  argument.problem =
      loadHdf5Matrix(path, inside, keepCell, argument.sparse.get(), threads, progress);
  if (!argument.problem.empty()) {
    argument.form = MatrixForm::unusable;
    argument.sparse.reset();
  }
  return argument;
}

// "m.txt: --layer counts does not apply: a text matrix has no layers". The
// options pick inside an HDF5 file, which a pipe cannot give.
std::string choiceWithoutHdf5(const std::string& path, const Hdf5Choice& inside, MatrixForm form) {
  const platform::PathKind kind = platform::kindOfPath(path);
  if (kind != platform::PathKind::regularFile && kind != platform::PathKind::directory) {
    return path + ": " + hdf5StreamRefusal();
  }
  const char* what = form == MatrixForm::sparse ? "a Cell Ranger folder" : "a text matrix";
  return path + ": " + choiceFault(inside, what, {});
}

}  // namespace

MatrixForm findCellRangerFiles(const std::string& path, CellRangerFiles* files,
                               std::string* problem) {
  std::string missing;
  MatrixForm form;
  if (platform::kindOfPath(path) == platform::PathKind::directory) {
    const bool ended = !path.empty() && (path.back() == '/' || path.back() == '\\');
    const std::string folder = ended ? path : path + "/";
    // Looking inside a folder that may not be searched finds nothing, which
    // is not for want of the files.
    std::string reason;
    platform::kindOfPath(folder + ".", &reason);
    if (!reason.empty()) {
      *problem = cannotOpen(path, reason);
      return MatrixForm::unusable;
    }
    form = findFiles(
        [&](const std::string& name) {
          return std::vector<std::string>{folder + name + ".gz", folder + name};
        },
        true, files, &missing);
    if (form == MatrixForm::unusable) {
      *problem = path + ": a directory without a Cell Ranger matrix: " + missing;
    }
    return form;
  }
  if (!startsWithBanner(path)) return MatrixForm::denseText;
  files->matrix = path;
  // Both separators, as Windows has them; a POSIX name holding a backslash
  // then finds its companions under the same prefix all the same.
  const size_t nameStart = path.find_last_of("/\\") + 1;
  const size_t at = path.rfind(kMatrixName);
  const bool prefixed = at != std::string::npos && at >= nameStart;
  const std::string before = prefixed ? path.substr(0, at) : path.substr(0, nameStart);
  const std::string after = prefixed ? path.substr(at + kMatrixName.size()) : std::string();
  form = findFiles(
      [&](const std::string& name) {
        std::vector<std::string> looked = {before + name + ".gz", before + name};
        if (!after.empty() && after != ".gz") looked.insert(looked.begin(), before + name + after);
        return looked;
      },
      false, files, &missing);
  if (form == MatrixForm::unusable) {
    *problem = path + ": a Matrix Market file without its cells and features: " + missing;
  }
  return form;
}

MatrixArgument readMatrixArgument(const std::string& path, const Hdf5Choice& inside,
                                  const std::function<bool(std::string_view)>& keepCell,
                                  size_t threads, const StoreBudget& budget,
                                  ReadProgress* progress) {
  MatrixArgument argument;
  if (isHdf5File(path)) return loadHdf5(path, inside, keepCell, threads, budget, progress);
  const CellRangerFiles& files = argument.files;
  argument.form = findCellRangerFiles(path, &argument.files, &argument.problem);
  if (inside.any() && argument.form != MatrixForm::unusable) {
    argument.problem = choiceWithoutHdf5(path, inside, argument.form);
    argument.form = MatrixForm::unusable;
    return argument;
  }
  if (argument.form != MatrixForm::sparse) return argument;
  OpenedFiles opened;
  SparseInputs inputs{files.barcodes,
                      files.features,
                      files.matrix,
                      opened.opener(files.barcodes),
                      opened.opener(files.features),
                      opened.opener(files.matrix, progress, threads)};
  argument.sparse = std::make_unique<SparseMatrix>();
  argument.sparse->budget = budget;
  argument.problem = loadSparseMatrix(inputs, keepCell, argument.sparse.get(), LoadTuning{threads});
  if (!argument.problem.empty()) {
    argument.form = MatrixForm::unusable;
    argument.sparse.reset();
  }
  return argument;
}
