// A Matrix Market folder's values: what is a zero, a whole number, another
// number, or no number; and the files a folder is made of.
#include "output/mtx_folder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>

#include "console/messages.h"
#include "test_files.h"

namespace {

// Checks the value classifier on its own, then drives the folder sink end to end. writeFolder cuts
// a text into pieces, hands them to the sink that createMtxFolder makes, and returns what close
// says. TempFolder supplies the path, inflates the finished files for comparison and clears them
// away. Each run takes a TempFolder of its own, because creating the folder is expected to report
// it as new.
TEST(ClassifyValue, AsStrtodReadsTheWholeText) {
  struct Case {
    const char* text;
    ValueKind kind;
    int64_t whole;
  };
  // The kind follows the value, not the spelling: "3.0" and "1e2" are whole. NaN, Inf and 1e300
  // are numbers that no int64_t can hold, so they count as fraction.
  const Case cases[] = {
      {"0", ValueKind::zero, 0},
      {"0.0", ValueKind::zero, 0},
      {"-0", ValueKind::zero, 0},
      {"0e3", ValueKind::zero, 0},
      {"000", ValueKind::zero, 0},
      {"3", ValueKind::whole, 3},
      {"-12", ValueKind::whole, -12},
      {"3.0", ValueKind::whole, 3},
      {"1e2", ValueKind::whole, 100},
      {"+7", ValueKind::whole, 7},
      {"0.5", ValueKind::fraction, 0},
      {"-1.25e-3", ValueKind::fraction, 0},
      {"NaN", ValueKind::fraction, 0},
      {"Inf", ValueKind::fraction, 0},
      {"1e300", ValueKind::fraction, 0},
      {"NA", ValueKind::notNumber, 0},
      {"", ValueKind::notNumber, 0},
      {"-", ValueKind::notNumber, 0},
      {"3x", ValueKind::notNumber, 0},
      {"1 ", ValueKind::notNumber, 0},
      {"123456789012345678", ValueKind::whole, 123456789012345678},
  };
  for (const Case& c : cases) {
    int64_t whole = 0;
    EXPECT_EQ(classifyValue(c.text, &whole), c.kind) << '"' << c.text << '"';
    // The table's 0 for the other kinds is only a filler, so the whole number is compared for this
    // kind alone.
    if (c.kind == ValueKind::whole) {
      EXPECT_EQ(whole, c.whole) << c.text;
    }
  }
}

// A folder made in place of a temporary file's name, removed with it.
class TempFolder {
 public:
  // Only the path is made up here; the directory itself appears when createMtxFolder is called
  // with it.
  TempFolder() : path_(name_.path() + ".d") {}
  ~TempFolder() {
    // The files go first, since the directory can be removed only once it is empty.
    for (const char* file : kMtxFolderFiles) platform::removeFile(path_ + "/" + file);
    platform::removeEmptyDirectory(path_);
  }
  const std::string& path() const { return path_; }

  // The inflated text of the folder's |file|; "missing" when it is not there.
  std::string read(const std::string& file) const {
    gzFile in = gzopen((path_ + "/" + file).c_str(), "rb");
    if (in == nullptr) return "missing";
    std::string text;
    char buffer[4096];
    // gzread gives 0 at the end and a negative number on an error; either one ends the loop with
    // the text read so far.
    for (int got; (got = gzread(in, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    gzclose(in);
    return text;
  }

 private:
  // Must stay declared before path_: members are initialized in this order, and path_ is built
  // from this name.
  TempFile name_;
  std::string path_;
};

// Writes |text| into a new folder in pieces of |piece| bytes, its rows as
// stored values when |storedValues|; returns whether closing succeeded,
// with |reason|.
bool writeFolder(const TempFolder& folder, const std::string& text, size_t piece,
                 std::string* reason, const SparseMatrix* sparse = nullptr,
                 bool storedValues = false) {
  std::unique_ptr<OutputSink> sink;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns a
  // bool.
  EXPECT_EQ(createMtxFolder(folder.path(), false, sparse, &sink, reason),
            platform::CreateResult::created);
  EXPECT_TRUE(sink->canTakeStoredValues());
  // The row form is chosen before the first write, so it holds for the whole text.
  if (storedValues) sink->takeStoredValues();
  for (size_t at = 0; at < text.size(); at += piece) {
    // The last piece may be shorter: 73 bytes in pieces of 7 end with one of 3.
    sink->write(text.data() + at, std::min(piece, text.size() - at));
  }
  return sink->close(reason);
}

const char kClusterText[] =
    "gene\tAAAC-1\tAAAG-1\tAACT-1\t\n"
    "CD3E\t0\t2\t0.0\t\n"
    "MS4A1\t-0\t0e3\t0\t\n"
    "LYZ\t1.5\t3.0\t+4\t\n";

TEST(MtxFolder, HoldsTheTextsValuesCellsAndGenesHoweverTheTextIsCut) {
  for (size_t piece : {size_t{1000}, size_t{1}, size_t{3}, size_t{7}}) {
    TempFolder folder;
    std::string reason;
    ASSERT_TRUE(writeFolder(folder, kClusterText, piece, &reason)) << reason;
    EXPECT_EQ(folder.read("barcodes.tsv.gz"), "AAAC-1\nAAAG-1\nAACT-1\n");
    EXPECT_EQ(folder.read("features.tsv.gz"),
              "CD3E\tCD3E\tGene Expression\nMS4A1\tMS4A1\tGene Expression\n"
              "LYZ\tLYZ\tGene Expression\n");
    const std::string matrix = folder.read("matrix.mtx.gz");
    const std::string banner = "%%MatrixMarket matrix coordinate real general\n";
    ASSERT_EQ(matrix.compare(0, banner.size(), banner), 0) << matrix;
    // The size line says 3 genes, 3 cells and 4 values. Entries are row, column and value, counted
    // from 1: "1 2 2" is CD3E in AAAG-1. Zeros are left out however they are spelled, and "3.0"
    // and "+4" come out as 3 and 4.
    const std::string rest = "\n3 3 4\n1 2 2\n3 1 1.5\n3 2 3\n3 3 4\n";
    // Without this check a shorter matrix would make the unsigned subtraction below wrap around.
    ASSERT_GT(matrix.size(), rest.size());
    EXPECT_EQ(matrix.substr(matrix.size() - rest.size()), rest) << "pieces of " << piece;
  }
}

TEST(MtxFolder, WholeNumbersAreIntegerAndASparseMatrixGivesItsFeatures) {
  SparseMatrix sparse;
  for (const char* gene : {"MT-CO1", "CD3E", "MS4A1", "LYZ"}) {
    // The names run together in one string, told apart by their ends: 6, 10, 15 and 18.
    sparse.geneNames += gene;
    sparse.geneNameEnds.push_back(sparse.geneNames.size());
  }
  keepFeatures(sparse, "ENSG1", "MT-CO1", "Gene Expression");
  keepFeatures(sparse, "ENSG2", "CD3E", "Gene Expression");
  keepFeatures(sparse, "ENSG3", "MS4A1", "Antibody Capture");
  // An empty feature type is written as "Gene Expression".
  keepFeatures(sparse, "ENSG4", "LYZ", "");
  TempFolder folder;
  std::string reason;
  // The text has only two of the four genes, so the features must follow its rows and not the
  // sparse matrix's list.
  ASSERT_TRUE(writeFolder(folder, "gene\tc\t\nCD3E\t7\t\nLYZ\t2.0\t\n", 5, &reason, &sparse))
      << reason;
  EXPECT_EQ(folder.read("features.tsv.gz"),
            "ENSG2\tCD3E\tGene Expression\nENSG4\tLYZ\tGene Expression\n");
  const std::string matrix = folder.read("matrix.mtx.gz");
  EXPECT_EQ(matrix.rfind("%%MatrixMarket matrix coordinate integer general\n", 0), 0u);
  // "2.0" is written as 2 and does not keep the matrix from being integer.
  EXPECT_NE(matrix.find("\n2 1 2\n1 1 7\n2 1 2\n"), std::string::npos) << matrix;
}

// Rows as their stored values alone make the folder the rows of the text
// make: zeros stored or not, whole numbers, fields past a row's end (empty
// values, no numbers) and all.
TEST(MtxFolder, StoredValuesMakeTheFolderTheirTextMakes) {
  struct Case {
    std::string text;
    std::string stored;
  };
  // A stored field is a column counted from 1, a space and the value: "2 7" puts 7 under c2. The
  // second case has an empty third value in both forms.
  const Case cases[] = {
      {kClusterText,
       "gene\tAAAC-1\tAAAG-1\tAACT-1\t\nCD3E\t2 2\t3 0.0\t\nMS4A1\t\n"
       "LYZ\t1 1.5\t2 3.0\t3 +4\t\n"},
      {"gene\tc1\tc2\tc3\t\nA\t0\t7\t\t\nB\t0\t0\t0\t\n",
       "gene\tc1\tc2\tc3\t\nA\t2 7\t3 \t\nB\t\n"},
      {"gene\tc1\t\nA\t12\t\nB\t1e-05\t\n", "gene\tc1\t\nA\t1 12\t\nB\t1 1e-05\t\n"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1000}, size_t{3}}) {
      TempFolder text, stored;
      std::string textReason, storedReason;
      // Closing may fail, as an empty value is no number; what counts is that both forms end
      // alike, with the same reason and files.
      const bool textClosed = writeFolder(text, c.text, piece, &textReason);
      EXPECT_EQ(writeFolder(stored, c.stored, piece, &storedReason, nullptr, true), textClosed);
      EXPECT_EQ(storedReason, textReason);
      for (const char* file : kMtxFolderFiles) {
        EXPECT_EQ(stored.read(file), text.read(file)) << c.stored << " " << file;
      }
    }
  }
}

TEST(MtxFolder, AValueThatIsNoNumberLeavesNoFile) {
  TempFolder folder;
  std::string reason;
  EXPECT_FALSE(writeFolder(folder, "gene\tc1\tc2\t\nA\t1\tNA\t\n", 4, &reason));
  EXPECT_EQ(reason, valueNotNumberFault("A", "c2", "NA"));
  for (const char* file : kMtxFolderFiles) EXPECT_EQ(folder.read(file), "missing") << file;
  // The directory must be gone too, not just its files.
  EXPECT_EQ(platform::kindOfPath(folder.path()), platform::PathKind::none);
}

}  // namespace
