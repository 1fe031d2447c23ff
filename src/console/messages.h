// The texts of clustsplit's help, version and standard-error messages, in
// one place. Messages come without the "clustsplit: " that starts each line
// on standard error and without a line end.
#ifndef CLUSTSPLIT_MESSAGES_H_
#define CLUSTSPLIT_MESSAGES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "input/input_format.h"

// The usage summary for --help and for too few arguments, with its line ends.
extern const char kUsage[];

// "clustsplit 1.0.0\n": the name and the version of the build.
std::string versionLine();

// |text| in double quotes as the message shows a field of an input: control
// bytes escaped (\t, \xHH), a long text cut short with "...".
std::string quotedField(std::string_view text);

// Why an input of |format| is not read, and what to do about it.
std::string formatRefusal(InputFormat format);

std::string cannotOpen(const std::string& path, const std::string& reason);

// What the skipped lines of a cluster file look like, for the hint in the
// warning about them.
enum class SkippedLineHint { none, otherSeparator, matrixRows };

std::string skippedLinesWarning(const std::string& path, uint64_t count, uint64_t firstLine,
                                SkippedLineHint hint);

std::string nonWholeClustersWarning(const std::string& path, uint64_t count, uint64_t firstLine,
                                    std::string_view firstField);

// |clusterCell| is the first cell the cluster file names, empty with
// |clusterHasCells| false when it names none; |matrixHeaderHasCommas| adds a
// hint that the matrix is separated by tabs.
std::string noCellNamedWarning(const std::string& matrixPath, std::string_view matrixCell,
                               const std::string& clusterPath, bool clusterHasCells,
                               std::string_view clusterCell, bool matrixHeaderHasCommas);

// FIRST and LAST as given; |firstIsWhole| and |lastIsWhole| say which are
// numbers. At least one is not.
std::string rangeNotWholeWarning(std::string_view first, bool firstIsWhole, std::string_view last,
                                 bool lastIsWhole);

std::string firstAboveLastWarning(int64_t first, int64_t last);

std::string stdoutWriteError(const std::string& reason);

#endif  // CLUSTSPLIT_MESSAGES_H_
