// The texts clustsplit writes of its own: the messages and count lines of
// standard output, the usage and version, and the lines of standard error.
// Two kinds are worded where they arise and reach the run as an input's
// problem, which inputProblem() puts the path before: what an input's bytes
// give (format refusals, read errors, damaged gzip: input/input_texts.h),
// and the faults of a Matrix Market file or a Cell Ranger folder, with
// their file and line (sparse/matrix_market.cpp, sparse/cell_ranger.cpp).
// tests/cli/messages.gold pins the bytes of every one. Standard-error
// messages come without the "clustsplit: " that starts each line and
// without a line end (stderrLine adds both).
#ifndef CLUSTSPLIT_CONSOLE_MESSAGES_H_
#define CLUSTSPLIT_CONSOLE_MESSAGES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "input/input_format.h"

// Standard output.

// Fewer than four arguments, with its line end.
extern const char kLackOfArguments[];

// An input that cannot be opened: "打开%s错误", without a line end, so that
// what is printed next continues the line.
std::string openFailureMessage(const std::string& path);

// An output that cannot be created, with its line end.
std::string creationFailureMessage(const std::string& name, const std::string& reason);

// The reason an output is not created when it is one of the inputs.
extern const char kWouldOverwriteInput[];

// "3 类有细胞数： 2\n": the cluster's number of selected cells.
std::string countLine(int64_t cluster, size_t cells);
// "B cell 类有细胞数： 2\n": the same for a cluster called |name|.
std::string countLine(const std::string& name, size_t cells);

// The usage summary for --help and for too few arguments, with its line ends.
extern const char kUsage[];

// "clustsplit 1.0.0\n": the name and the version of the build.
std::string versionLine();

// |text| in double quotes as the message shows a field of an input: control
// bytes escaped (\t, \xHH), a long text cut short with "...".
std::string quotedField(std::string_view text);

std::string cannotOpen(const std::string& path, const std::string& reason);

// Why a Matrix Market file read through a pipe is refused: the files of its
// cells and features are found beside it, and a pipe has no place.
extern const char kMatrixMarketFromPipe[];

// What the skipped lines of a cluster file look like, for the hint in the
// warning about them.
enum class SkippedLineHint { none, otherSeparator, matrixRows };

// The lines of a cluster file skipped for want of a space: how many, the
// first, and for the hint of another separator the first that holds a tab
// or a comma (|separator|) and its text.
struct SkippedLines {
  uint64_t count = 0;
  uint64_t firstLine = 0;
  SkippedLineHint hint = SkippedLineHint::none;
  uint64_t separatedLine = 0;
  std::string_view separatedText;
  char separator = '\t';
};

std::string skippedLinesWarning(const std::string& path, const SkippedLines& lines);

std::string nonWholeClustersWarning(const std::string& path, uint64_t count, uint64_t firstLine,
                                    std::string_view firstField);

// What the warning of a matrix none of whose cells the cluster file names
// shows: the first cell of each file (|clusterHasCells| false when the
// cluster file names none) and hints of why.
struct UnnamedCells {
  std::string_view matrixCell;
  bool clusterHasCells = false;
  std::string_view clusterCell;
  bool matrixHeaderHasCommas = false;  // the matrix is separated by tabs
  bool matrixNamesQuoted = false;      // every name of the file is in double quotes
  bool clusterNamesQuoted = false;
};

std::string noCellNamedWarning(const std::string& matrixPath, const std::string& clusterPath,
                               const UnnamedCells& cells);

// FIRST and LAST as given; |firstIsWhole| and |lastIsWhole| say which are
// numbers. At least one is not.
std::string rangeNotWholeWarning(std::string_view first, bool firstIsWhole, std::string_view last,
                                 bool lastIsWhole);

std::string firstAboveLastWarning(int64_t first, int64_t last);

std::string stdoutWriteError(const std::string& reason);

// A problem of the input at |path|, such as "read error: ..." or "corrupt
// gzip data: ...".
std::string inputProblem(const std::string& path, const std::string& problem);

std::string outputWriteError(const std::string& name, const std::string& reason);

// The table of sums is not written: a value of the matrix that is no
// number (|value| as quotedField() shows it), or a gene's whole sum in a
// cluster beyond 64 bits.
std::string sumNotNumberMessage(const std::string& matrix, const std::string& gene,
                                const std::string& cell, const std::string& value,
                                const std::string& table);
std::string sumOverflowMessage(const std::string& gene, const std::string& cluster,
                               const std::string& table);
// Why a value cannot be stored in a sparse output: it is no number.
std::string valueNotNumberFault(std::string_view gene, std::string_view cell,
                                std::string_view value);

// The kept values of a sparse matrix passed --memory and could not be set
// aside in a temporary file in |directory| (empty: the working directory),
// or could not be read back from it.
std::string spillFailure(const std::string& directory, const std::string& reason);
std::string spillReadFailure(const std::string& directory, const std::string& reason);

// A matrix that is not a regular file, read to its end by the first pass.
// |firstCluster| as the count lines call it.
std::string drainedStreamWarning(const std::string& path, const std::string& firstCluster);

std::string shortRowsWarning(const std::string& path, uint64_t count, uint64_t firstLine);

extern const char kOutOfMemory[];

// |message| as a line of standard error: "clustsplit: ", it and a line feed.
std::string stderrLine(const std::string& message);

// The command line's faults, each naming the option as it was given.
std::string unknownOptionMessage(const std::string& given);
std::string optionValueMissingMessage(const std::string& given);
std::string optionTakesNoValueMessage(const std::string& given);

// The positional arguments after LAST, which are ignored: how many and the
// first of them.
std::string extraArgumentsWarning(size_t count, std::string_view first, const char* last);
// --all or --labels given with fewer than two positional arguments.
std::string tooFewArgumentsMessage(const std::string& option);
// A --memory that is no size: digits and K, M, G or T.
std::string memoryValueMessage(const std::string& value);
// A --format other than txt, tsv or mtx.
std::string formatValueMessage(const std::string& value);
// The output directory that could not be made.
std::string outputDirectoryError(const std::string& directory, const std::string& reason);
// Two labels of the cluster file whose outputs would be one file, |path|
// (as the first names it), where file names ignore case.
std::string labelsClashMessage(std::string_view one, std::string_view other,
                               const std::string& path);
// A --threads that is no count of threads from 1 to |most|.
std::string threadsValueMessage(const std::string& value, uint64_t most);
// Two options that cannot be given together.
std::string optionsConflictMessage(const std::string& one, const std::string& other);

#endif  // CLUSTSPLIT_CONSOLE_MESSAGES_H_
