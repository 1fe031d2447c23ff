// Which files a matrix argument names: a Cell Ranger folder, a Matrix Market
// file with its companions (prefixed or not), or dense text.
#include "sparse/cell_ranger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Builds small directory trees on disk, passes one path from each to findCellRangerFiles, and
// checks the form returned, the files found and the problem text. A table supplies most cases:
// every row gets its own Layout, and names are turned into full paths through that layout both for
// the argument and for the expected results. The folder cases use empty files, so names alone
// decide there, while a file given directly counts as Matrix Market only when its text starts with
// this banner. A separate test pins the exact wording for an incomplete folder.
const char kBanner[] = "%%MatrixMarket matrix coordinate integer general\n1 1 0\n";

// A fresh directory holding |files| (name -> contents; a name ending in "/"
// is a directory), removed with the object.
class Layout {
 public:
  explicit Layout(const std::vector<std::pair<std::string, std::string>>& files) {
    root_ = fs::temp_directory_path() /
            ("clustsplit_cell_ranger_" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
    // Entries are made in the order given, so a directory such as "f/" must come before the files
    // in it: opening a stream does not create parent directories.
    for (const auto& [name, contents] : files) {
      if (name.back() == '/') {
        fs::create_directories(root_ / name);
      } else {
        // The temporary stream is closed at the end of this statement, so the contents are on disk
        // before the constructor returns. Binary mode keeps "\n" as one byte on Windows.
        std::ofstream(root_ / name, std::ios::binary) << contents;
      }
    }
  }
  ~Layout() { fs::remove_all(root_); }
  // Forward slashes on every platform let tests append "/barcodes.tsv" to a result and compare
  // strings. A trailing slash in the name is kept.
  std::string path(const std::string& name) const { return (root_ / name).generic_string(); }

 private:
  fs::path root_;
};

struct Case {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;
  std::string argument;
  MatrixForm form;
  CellRangerFiles found;  // names inside the layout
};

TEST(CellRanger, FindsTheFilesOfAnArgument) {
  const Case cases[] = {
      {"a folder, compressed files first",
       {{"f/", ""},
        {"f/matrix.mtx.gz", ""},
        {"f/matrix.mtx", ""},
        {"f/barcodes.tsv.gz", ""},
        {"f/features.tsv.gz", ""}},
       "f",
       MatrixForm::sparse,
       {"f/matrix.mtx.gz", "f/barcodes.tsv.gz", "f/features.tsv.gz"}},
      {"a folder with genes.tsv",
       {{"f/", ""}, {"f/matrix.mtx", ""}, {"f/barcodes.tsv", ""}, {"f/genes.tsv", ""}},
       "f/",
       MatrixForm::sparse,
       {"f/matrix.mtx", "f/barcodes.tsv", "f/genes.tsv"}},
      {"a folder without features",
       {{"f/", ""}, {"f/matrix.mtx", ""}, {"f/barcodes.tsv", ""}},
       "f",
       MatrixForm::unusable,
       {}},
      {"prefixed names, the prefix winning over plain names",
       {{"GSM1_s_matrix.mtx", kBanner},
        {"GSM1_s_barcodes.tsv", ""},
        {"GSM1_s_genes.tsv", ""},
        {"barcodes.tsv", ""},
        {"features.tsv", ""}},
       "GSM1_s_matrix.mtx",
       MatrixForm::sparse,
       {"GSM1_s_matrix.mtx", "GSM1_s_barcodes.tsv", "GSM1_s_genes.tsv"}},
      {"a name without matrix.mtx uses the folder's plain names",
       {{"d/", ""}, {"d/counts.txt", kBanner}, {"d/barcodes.tsv", ""}, {"d/features.tsv.gz", ""}},
       "d/counts.txt",
       MatrixForm::sparse,
       {"d/counts.txt", "d/barcodes.tsv", "d/features.tsv.gz"}},
      {"a Matrix Market file alone",
       {{"matrix.mtx", kBanner}},
       "matrix.mtx",
       MatrixForm::unusable,
       {}},
      {"content decides, not the name",
       {{"matrix.mtx", "A\tB\nG\t1\t2\n"}, {"barcodes.tsv", ""}, {"features.tsv", ""}},
       "matrix.mtx",
       MatrixForm::denseText,
       {}},
      {"a dense matrix", {{"m.txt", "A\tB\nG\t1\t2\n"}}, "m.txt", MatrixForm::denseText, {}},
      {"a missing file is left to the opening", {}, "none.txt", MatrixForm::denseText, {}},
  };
  for (const Case& c : cases) {
    // Built anew for each row and removed at its end, so a barcodes.tsv from one case can't become
    // a companion in the next.
    Layout layout(c.files);
    CellRangerFiles files;
    std::string problem;
    EXPECT_EQ(findCellRangerFiles(layout.path(c.argument), &files, &problem), c.form) << c.what;
    // A problem is reported exactly when the form is unusable; a missing file gives denseText and
    // no problem.
    EXPECT_EQ(problem.empty(), c.form != MatrixForm::unusable) << c.what << ": " << problem;
    // Other rows leave the expected names empty, and path("") would give the root directory, not
    // an empty string.
    if (c.form != MatrixForm::sparse) continue;
    // For the argument "f/" this also checks that the slash isn't doubled: "f/matrix.mtx", not
    // "f//matrix.mtx".
    EXPECT_EQ(files.matrix, layout.path(c.found.matrix)) << c.what;
    EXPECT_EQ(files.barcodes, layout.path(c.found.barcodes)) << c.what;
    EXPECT_EQ(files.features, layout.path(c.found.features)) << c.what;
  }
}

TEST(CellRanger, AnUnusableFolderNamesTheFilesLookedFor) {
  Layout layout({{"f/", ""}, {"f/matrix.mtx", ""}});
  CellRangerFiles files;
  std::string problem;
  const std::string folder = layout.path("f");
  findCellRangerFiles(folder, &files, &problem);
  // The matrix is present, so only the two missing companions are named, each with its candidates
  // in order: compressed before plain, features before genes.
  EXPECT_EQ(problem, folder + ": a directory without a Cell Ranger matrix: no " + folder +
                         "/barcodes.tsv.gz or " + folder + "/barcodes.tsv; no " + folder +
                         "/features.tsv.gz, " + folder + "/features.tsv, " + folder +
                         "/genes.tsv.gz or " + folder + "/genes.tsv");
}

}  // namespace
