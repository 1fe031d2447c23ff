// See messages.h. The version comes from the build (CMake's project version).
#include "console/messages.h"

#include <cstdio>

#ifndef CLUSTSPLIT_VERSION
#error "CLUSTSPLIT_VERSION is set by the build"
#endif

// Carries its own line feed; put through stderrLine it would end in two.
const char kLackOfArguments[] = "lack of arguements!\n";

// Ends without a line feed, unlike creationFailureMessage below, so whoever prints it has to end
// the line.
std::string openFailureMessage(const std::string& path) {
  return "打开" + path + "错误";
}

std::string creationFailureMessage(const std::string& name, const std::string& reason) {
  return "创建错误 open " + name + ": " + reason + "\n";
}

const char kWouldOverwriteInput[] = "would overwrite an input file";

std::string countLine(int64_t cluster, size_t cells) {
  // The number becomes text and goes to the overload for names, so numbered and named clusters get
  // lines of one form: cluster 3 with 12 cells gives "3 类有细胞数： 12".
  return countLine(std::to_string(cluster), cells);
}

std::string countLine(const std::string& name, size_t cells) {
  return name + " 类有细胞数： " + std::to_string(cells) + "\n";
}

// Adjacent literals join into one string, so each line needs its own \n or it runs into the next.
// The formats and size units named here are repeated in formatValueMessage and memoryValueMessage
// and have to change together with them.
const char kUsage[] =
    "usage: clustsplit [OPTION]... CLUSTERS MATRIX FIRST LAST\n"
    "       clustsplit [OPTION]... --all | --labels CLUSTERS MATRIX\n"
    "       clustsplit --help | --version\n"
    "  CLUSTERS  cluster file: one cell per line, its name, a space and its cluster number\n"
    "  MATRIX    expression matrix: tab-separated, a header line of cell names,\n"
    "            then one gene per line (its name, then one value per cell);\n"
    "            or a Cell Ranger folder or .mtx file; or an HDF5 file\n"
    "            (Cell Ranger .h5, AnnData .h5ad, loom)\n"
    "  FIRST     first cluster number to split\n"
    "  LAST      last cluster number to split (inclusive)\n"
    "Writes FIRST.txt .. LAST.txt into the current directory, each the matrix cut down\n"
    "to that cluster's cells without MT- genes, and prints each cluster's cell count.\n"
    "Text inputs may be plain or compressed UTF-8 text.\n"
    "Options:\n"
    "  -o, --output-dir DIR  write the outputs into DIR, made when missing\n"
    "      --all             every cluster number CLUSTERS holds, in place of FIRST LAST\n"
    "      --labels          the cluster is a label, the rest of the line; every label\n"
    "                        is split, each output named after it\n"
    "      --format FORMAT   txt (the default); tsv: plain tab-separated N.tsv;\n"
    "                        mtx: a folder N/ as Cell Ranger writes one\n"
    "      --gzip            gzip-compress text and TSV outputs (N.txt.gz, N.tsv.gz)\n"
    "      --sum             one table, pseudobulk.tsv, of each cluster's sums per gene\n"
    "      --group NAME      the genome NAME of a Cell Ranger 2 .h5 file that has several\n"
    "      --layer NAME      an .h5ad or loom file's layer NAME instead of its matrix\n"
    "      --raw             an .h5ad file's raw matrix (raw/X, raw/var)\n"
    "      --threads N       work on N threads (default: the CPUs it may use)\n"
    "      --memory SIZE     keep a sparse matrix's values within SIZE (512M, 4G),\n"
    "                        setting the rest aside under TMPDIR (default: a quarter\n"
    "                        of the memory, at most 4G)\n"
    "  -h, --help            print this help and exit\n"
    "      --version         print the version and exit\n";

std::string versionLine() {
  // The literals are joined when compiling, so the macro has to expand to a quoted string; a bare
  // 1.2 would not compile.
  return "clustsplit " CLUSTSPLIT_VERSION "\n";
}

// Makes text from the input fit for one line of a terminal: it is cut first and escaped after, so
// the limit counts bytes of the input and the result can be longer, a tab taking two characters
// and another control byte four. Quotes and backslashes in the text pass unchanged, so the result
// is for reading and cannot be turned back reliably.
std::string quotedField(std::string_view text) {
  // Enough to recognise a name; a whole matrix line would flood the terminal.
  constexpr size_t kShownBytes = 60;
  size_t shown = text.size();
  if (shown > kShownBytes) {
    shown = kShownBytes;
    // Not inside a UTF-8 character.
    while (shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xc0) == 0x80) --shown;
  }
  std::string quoted = "\"";
  for (char c : text.substr(0, shown)) {
    // Compared as a signed char, each byte of a multi-byte UTF-8 character would be negative,
    // hence below 0x20, and would be escaped.
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\t') {
      quoted += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      // An escape is four characters, such as \x1B for byte 27, and the terminating zero makes
      // five, so eight is enough.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  // The dots go inside the closing quote and only when something was cut; a text of exactly 60
  // bytes is shown whole.
  if (shown < text.size()) quoted += "...";
  return quoted + "\"";
}

std::string cannotOpen(const std::string& path, const std::string& reason) {
  return "cannot open " + path + ": " + reason;
}

const char kMatrixMarketFromPipe[] = "a Matrix Market file must be a file, not a pipe";

// The count and the first line are given whatever the hint; the hint then adds at most one clause
// on the likely cause. The separator fields are read for otherSeparator alone, so they need to be
// set only with that hint.
std::string skippedLinesWarning(const std::string& path, const SkippedLines& lines) {
  std::string text = "warning: " + path + ": skipped " + std::to_string(lines.count) +
                     " line(s) without a space (no cluster number), the first at line " +
                     std::to_string(lines.firstLine);
  // There is no default, so a hint without a case adds nothing to the text, and compilers that
  // check switches over enums can point to it.
  switch (lines.hint) {
    case SkippedLineHint::otherSeparator:
      // Any separator but a comma is reported as a tab, so a third kind would need its own wording
      // here.
      text += "; line " + std::to_string(lines.separatedLine) + " (" +
              quotedField(lines.separatedText) + ") holds " +
              (lines.separator == ',' ? "a comma" : "a tab") +
              ", but a single space separates cell and cluster: write the file with sep = \" \""
              " (R's write.table) or sep=\" \" (pandas' to_csv)";
      break;
    case SkippedLineHint::matrixRows:
      text += "; they look like matrix rows: the cluster file comes first and the matrix second";
      break;
    case SkippedLineHint::none:
      break;
  }
  return text;
}

// The field comes straight from the file, so it goes through quotedField, which bounds its length
// and escapes control bytes.
std::string nonWholeClustersWarning(const std::string& path, uint64_t count, uint64_t firstLine,
                                    std::string_view firstField) {
  return "warning: " + path + ": " + std::to_string(count) +
         " line(s) have a cluster that is not a whole number, such as " + quotedField(firstField) +
         " at line " + std::to_string(firstLine) + "; they count as cluster 0";
}

namespace {

// "; names are quoted: write m.txt and c.txt with quote = FALSE", naming the
// files whose names are all quoted; empty when neither's are.
std::string quotedNamesHint(const std::string& matrixPath, bool matrixNamesQuoted,
                            const std::string& clusterPath, bool clusterNamesQuoted) {
  if (!matrixNamesQuoted && !clusterNamesQuoted) return "";
  // At least one of the two is quoted from here on, so when the matrix's names are not, the
  // cluster file's are.
  std::string files = matrixNamesQuoted && clusterNamesQuoted
                          ? matrixPath + " and " + clusterPath
                          : (matrixNamesQuoted ? matrixPath : clusterPath);
  return "; names are quoted: write " + files + " with quote = FALSE";
}

}  // namespace

// Builds the sentence from left to right: the matrix's first cell, then the cluster file's or that
// it has none, then the causes that apply. Showing both names side by side lets a reader see how
// they differ, for instance in a suffix or in quotes. clusterCell is read only when
// clusterHasCells is set.
std::string noCellNamedWarning(const std::string& matrixPath, const std::string& clusterPath,
                               const UnnamedCells& cells) {
  std::string text = "warning: no cell of " + matrixPath + " is named in " + clusterPath +
                     ", so every cluster is empty: the first cell of " + matrixPath + " is " +
                     quotedField(cells.matrixCell);
  if (cells.clusterHasCells) {
    text += ", the first of " + clusterPath + " is " + quotedField(cells.clusterCell);
  } else {
    text += ", and " + clusterPath + " names no cell";
  }
  if (cells.matrixHeaderHasCommas) {
    text += "; the matrix's fields are separated by tabs, not commas";
  }
  // The hint brings its own "; " or is empty, so it can be added without a test.
  text +=
      quotedNamesHint(matrixPath, cells.matrixNamesQuoted, clusterPath, cells.clusterNamesQuoted);
  return text;
}

// To be called only when at least one of the two is not whole: with both whole, the last branch
// would still blame LAST.
std::string rangeNotWholeWarning(std::string_view first, bool firstIsWhole, std::string_view last,
                                 bool lastIsWhole) {
  if (!firstIsWhole && !lastIsWhole) {
    return "warning: FIRST " + quotedField(first) + " and LAST " + quotedField(last) +
           " are not whole numbers; they count as 0";
  }
  std::string which = firstIsWhole ? "LAST " + quotedField(last) : "FIRST " + quotedField(first);
  return "warning: " + which + " is not a whole number; it counts as 0";
}

// A range such as 5 to 3 holds no cluster; equal ends are not the case meant here, since LAST is
// inclusive.
std::string firstAboveLastWarning(int64_t first, int64_t last) {
  return "warning: FIRST (" + std::to_string(first) + ") is greater than LAST (" +
         std::to_string(last) + "); nothing is split";
}

std::string stdoutWriteError(const std::string& reason) {
  return "standard output: write error: " + reason;
}

std::string inputProblem(const std::string& path, const std::string& problem) {
  return path + ": " + problem;
}

namespace {

// Gives an empty directory a name, so that the two messages below do not end up with a gap after
// "in".
std::string spillDirectoryName(const std::string& directory) {
  return directory.empty() ? std::string("the working directory") : directory;
}

}  // namespace

// This one is for values that could not be written out, and so suggests TMPDIR; spillReadFailure
// below is for values already written, where another place would no longer help this run.
std::string spillFailure(const std::string& directory, const std::string& reason) {
  return "the kept values pass --memory and could not be set aside in " +
         spillDirectoryName(directory) + " (set TMPDIR to another place): " + reason;
}

std::string spillReadFailure(const std::string& directory, const std::string& reason) {
  return "the kept values set aside in " + spillDirectoryName(directory) +
         " could not be read back: " + reason;
}

std::string outputWriteError(const std::string& name, const std::string& reason) {
  return name + ": write error: " + reason;
}

// The strings go in as they come, neither shortened nor escaped, where valueNotNumberFault below
// puts its three through quotedField.
std::string sumNotNumberMessage(const std::string& matrix, const std::string& gene,
                                const std::string& cell, const std::string& value,
                                const std::string& table) {
  return matrix + ": gene " + gene + ", cell " + cell + ": the value " + value +
         " is not a number, so it has no sum; " + table + " is not written";
}

std::string sumOverflowMessage(const std::string& gene, const std::string& cluster,
                               const std::string& table) {
  return "gene " + gene + " in cluster " + cluster +
         ": the sum of its whole values is beyond 64-bit integers; " + table + " is not written";
}

// Names no file and has no line feed; inputProblem can put the path in front and stderrLine can
// end the line.
std::string valueNotNumberFault(std::string_view gene, std::string_view cell,
                                std::string_view value) {
  return "the value " + quotedField(value) + " of gene " + quotedField(gene) + " in cell " +
         quotedField(cell) + " is not a number";
}

// The first cluster is taken as text, so a number has to be converted by the caller.
std::string drainedStreamWarning(const std::string& path, const std::string& firstCluster) {
  return "warning: " + path + " is not a regular file and was read to its end; clusters from " +
         firstCluster + " on find it empty (give a file, compressed or not)";
}

std::string shortRowsWarning(const std::string& path, uint64_t count, uint64_t firstLine) {
  return "warning: " + path + ": " + std::to_string(count) +
         " gene row(s) have fewer fields than the selected cells need, the first at line " +
         std::to_string(firstLine) + "; their missing values were written empty";
}

const char kOutOfMemory[] = "out of memory";

// Adds the program's name and the one line feed, so a message should come without its own. A
// warning keeps its word after the name: "clustsplit: warning: ...".
std::string stderrLine(const std::string& message) {
  return "clustsplit: " + message + "\n";
}

// The dashes are part of what is passed in. The command line reader gives a long option with its
// "=VALUE", as in "--foo=3", but of a group of short ones just the unknown letter, as in "-x".
std::string unknownOptionMessage(const std::string& given) {
  return "unknown option " + given;
}

// Shows the option as it was typed, so a missing value after "-o" is reported for "-o" and not for
// its long name.
std::string optionValueMissingMessage(const std::string& given) {
  return "option " + given + " needs a value";
}

// The command line reader uses this for "--name=VALUE" alone: in the short form, letters after an
// option without a value are read as further options.
std::string optionTakesNoValueMessage(const std::string& given) {
  return "option " + given + " takes no value";
}

// The first ignored argument is the user's text and is quoted; |last| is put in as it stands and
// must not be null.
std::string extraArgumentsWarning(size_t count, std::string_view first, const char* last) {
  return "warning: " + std::to_string(count) + " argument(s) after " + last +
         " ignored, the first " + quotedField(first);
}

std::string tooFewArgumentsMessage(const std::string& option) {
  return option + " takes CLUSTERS and MATRIX, without FIRST and LAST";
}

std::string formatValueMessage(const std::string& value) {
  return "option --format takes txt, tsv or mtx, not " + quotedField(value);
}

std::string outputDirectoryError(const std::string& directory, const std::string& reason) {
  return "cannot make the output directory " + directory + ": " + reason;
}

// Both labels are shown because they may differ in letter case alone, as "Tcell" and "tcell" do,
// and the path shows where they meet.
std::string labelsClashMessage(std::string_view one, std::string_view other,
                               const std::string& path) {
  return "labels " + quotedField(one) + " and " + quotedField(other) +
         " would both be written to " + path +
         " (output names ignore letter case, as on Windows and macOS): rename one; nothing is "
         "split";
}

// The upper limit comes from the caller, so the message follows whatever limit is checked there.
std::string threadsValueMessage(const std::string& value, uint64_t most) {
  return "option --threads takes a number of threads from 1 to " + std::to_string(most) + ", not " +
         quotedField(value);
}

std::string memoryValueMessage(const std::string& value) {
  return "option --memory takes a size such as 512M or 4G (K, M, G, T: powers of 1024), not " +
         quotedField(value);
}

// Both names are put in as given, dashes included, in the order the caller chooses.
std::string optionsConflictMessage(const std::string& one, const std::string& other) {
  return "options " + one + " and " + other + " do not go together";
}
