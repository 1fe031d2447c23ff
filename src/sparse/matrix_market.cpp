// See matrix_market.h. The entries go through the ordered pipeline: blocks
// of whole lines are cut from the file (read and inflated) one at a time,
// parsed on any worker, and taken in file order into the store. Files come
// ordered by cell (column) with rows rising inside each cell: while they
// are, parsing sets each block's kept entries aside as they are to be
// stored, and the store takes the block whole. Otherwise the entries are
// checked for duplicates one cell at a time and kept in file order; a file
// in any other order is, when a cell comes back after another, read once
// more for a duplicate check over all its entries. Once loaded, the kept
// entries are ordered by gene (sparse_store.h), whose rows are written
// from them (sparse_text.h).
#include "sparse/matrix_market.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "console/messages.h"
#include "input/input_format.h"
#include "input/line_blocks.h"
#include "input/line_reader.h"
#include "pipeline/ordered_pipeline.h"

namespace {

constexpr std::string_view kBanner = "%%MatrixMarket";

// Numbers of the size line and entries beyond this are taken as malformed.
constexpr uint64_t kLargestCount = std::numeric_limits<uint64_t>::max() / 100;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

const char* skipBlanks(const char* p, const char* end) {
  while (p < end && isBlank(*p)) ++p;
  return p;
}

// An index after blanks at |p|: digits ended by a blank or the line's end.
bool readIndex(const char*& p, const char* end, uint64_t* value) {
  p = skipBlanks(p, end);
  const char* start = p;
  uint64_t v = 0;
  while (p < end && isDigit(*p)) {
    v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    if (v > kLargestCount) return false;
  }
  *value = v;
  return p > start && (p == end || isBlank(*p));
}

// The next run of non-blank bytes from |pos| on, or the empty text.
std::string_view nextToken(std::string_view line, size_t& pos) {
  while (pos < line.size() && isBlank(line[pos])) ++pos;
  size_t start = pos;
  while (pos < line.size() && !isBlank(line[pos])) ++pos;
  return line.substr(start, pos - start);
}

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char c = a[k] >= 'A' && a[k] <= 'Z' ? static_cast<char>(a[k] - 'A' + 'a') : a[k];
    if (c != b[k]) return false;
  }
  return true;
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
}

// Decimal digits without a sign, at most |limit|.
bool parseCount(std::string_view text, uint64_t limit, uint64_t* value) {
  if (!allDigits(text)) return false;
  uint64_t v = 0;
  for (char c : text) {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > limit) return false;
  }
  *value = v;
  return true;
}

bool isInteger(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  return allDigits(text);
}

// A decimal number with an optional exponent: "3", "-0.5", ".5", "1e-04";
// or, with an optional sign, not a number or infinity as R and scipy write
// them ("NaN", "-Inf", "nan", "inf").
bool isReal(std::string_view text) {
  size_t k = 0;
  if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
  const std::string_view word = text.substr(k);
  if (sameLetters(word, "nan") || sameLetters(word, "inf") || sameLetters(word, "infinity")) {
    return true;
  }
  size_t digits = 0;
  while (k < text.size() && isDigit(text[k])) ++k, ++digits;
  if (k < text.size() && text[k] == '.') {
    ++k;
    while (k < text.size() && isDigit(text[k])) ++k, ++digits;
  }
  if (digits == 0) return false;
  if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
    ++k;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
    if (k == text.size() || !isDigit(text[k])) return false;
    while (k < text.size() && isDigit(text[k])) ++k;
  }
  return k == text.size();
}

// Lines of a Matrix Market file, numbered from 1; comment lines (from the
// second on, starting with "%") and empty lines are passed over.
struct MatrixLines {
  LineReader reader;
  uint64_t line = 0;
  bool over = false;

  std::string_view first() {
    TrimmedLine got = readTrimmedLine(reader);
    line = 1;
    over = got.last;
    return got.text;
  }

  // The next line with content, or the empty text at the end.
  std::string_view next() {
    while (!over) {
      TrimmedLine got = readTrimmedLine(reader);
      over = got.last;
      if (over && got.text.empty()) break;  // what follows a final LF is no line
      ++line;
      if (!got.text.empty() && got.text[0] != '%') return got.text;
    }
    return {};
  }
};

enum class ValueKind { integer, real, pattern };

struct MatrixShape {
  ValueKind kind = ValueKind::integer;
  uint64_t rows = 0;
  uint64_t columns = 0;
  uint64_t entries = 0;
};

struct Entry {
  uint32_t row = 0;        // from 0
  uint32_t column = 0;     // from 0
  std::string_view value;  // "1" for a pattern entry
  uint32_t code = kUncodedValue;
};

// Reads an entry line; returns the empty text, or what is wrong with it.
[[nodiscard]] std::string parseEntry(std::string_view text, const MatrixShape& shape,
                                     Entry* entry) {
  const char* p = text.data();
  const char* const end = p + text.size();
  uint64_t row = 0, column = 0;
  bool parsed = readIndex(p, end, &row) && readIndex(p, end, &column);
  if (shape.kind == ValueKind::pattern) {
    entry->value = "1";
  } else {
    p = skipBlanks(p, end);
    const char* start = p;
    while (p < end && !isBlank(*p)) ++p;
    entry->value = std::string_view(start, static_cast<size_t>(p - start));
    parsed = parsed &&
             (shape.kind == ValueKind::integer ? isInteger(entry->value) : isReal(entry->value));
  }
  if (!parsed || skipBlanks(p, end) != end) {
    static constexpr const char* kForms[] = {"a row, a column and an integer value",
                                             "a row, a column and a real value",
                                             "a row and a column"};
    return std::string("an entry must be ") + kForms[static_cast<int>(shape.kind)];
  }
  if (row == 0 || column == 0 || row > shape.rows || column > shape.columns) {
    return "the entry at row " + std::to_string(row) + ", column " + std::to_string(column) +
           " lies outside the " + std::to_string(shape.rows) + " x " +
           std::to_string(shape.columns) + " matrix";
  }
  entry->row = static_cast<uint32_t>(row - 1);
  entry->column = static_cast<uint32_t>(column - 1);
  return {};
}

// Up to ten digits at |p| as a number, ended by |stop|: the byte after it,
// or null when the text is not that.
const char* readDigitsUntil(const char* p, const char* end, char stop, uint64_t* value) {
  const char* const start = p;
  uint64_t v = 0;
  while (p < end && isDigit(*p) && p - start < 10) v = v * 10 + static_cast<uint64_t>(*p++ - '0');
  if (p == start || p == end || *p != stop) return nullptr;
  *value = v;
  return p + 1;
}

// The usual entry line, read in one go: a row, a column and, but in a
// pattern matrix, a count of at most eight digits without a leading zero,
// apart by single spaces and ended by an LF. Returns the next line's start,
// or null for any other line, which parseEntry() then reads.
const char* parseUsualEntry(const char* p, const char* end, const MatrixShape& shape,
                            Entry* entry) {
  uint64_t row = 0, column = 0, count = 0;
  const bool pattern = shape.kind == ValueKind::pattern;
  p = readDigitsUntil(p, end, ' ', &row);
  if (p == nullptr) return nullptr;
  p = readDigitsUntil(p, end, pattern ? '\n' : ' ', &column);
  if (p == nullptr || row == 0 || column == 0 || row > shape.rows || column > shape.columns) {
    return nullptr;
  }
  const char* value = p;
  if (pattern) {
    entry->value = "1";
    count = 1;
  } else {
    p = readDigitsUntil(p, end, '\n', &count);
    const size_t digits = p == nullptr ? 0 : static_cast<size_t>(p - 1 - value);
    if (digits == 0 || digits > kMostCodedDigits || (digits > 1 && *value == '0')) return nullptr;
    entry->value = std::string_view(value, digits);
  }
  entry->row = static_cast<uint32_t>(row - 1);
  entry->column = static_cast<uint32_t>(column - 1);
  entry->code = static_cast<uint32_t>(count);
  return p;
}

// The first fault met in a file, named by the file and, for a fault of its
// content, the line.
class FileFault {
 public:
  explicit FileFault(std::string path) : path_(std::move(path)) {}

  // Both return false, for the caller to stop with.
  bool atLine(uint64_t line, const std::string& what) {
    text_ = path_ + ": line " + std::to_string(line) + ": " + what;
    return false;
  }
  bool ofReading(const std::string& error) {
    text_ = path_ + ": " + error;
    return false;
  }

  bool met() const { return !text_.empty(); }
  const std::string& text() const { return text_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string text_;
};

// A Matrix Market file's banner and size line; readEntries() reads the
// entries after them.
class MatrixReader {
 public:
  MatrixReader(ByteSource source, std::string path)
      : lines_{makeLineReader(std::move(source))}, fault_(std::move(path)) {}

  // Reads the banner and the size line.
  bool readShape(MatrixShape* shape) {
    std::string_view banner = lines_.first();
    if (readFailed()) return false;
    size_t pos = 0;
    std::string_view words[6];
    for (std::string_view& word : words) word = nextToken(banner, pos);
    static constexpr std::pair<std::string_view, ValueKind> kKinds[] = {
        {"integer", ValueKind::integer},
        {"real", ValueKind::real},
        {"pattern", ValueKind::pattern}};
    const auto* kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                                    [&](const auto& k) { return sameLetters(words[3], k.first); });
    if (words[0] != kBanner || !sameLetters(words[1], "matrix") ||
        !sameLetters(words[2], "coordinate") || kind == std::end(kKinds) ||
        !sameLetters(words[4], "general") || !words[5].empty()) {
      return fail("\"" + std::string(banner.substr(0, 200)) +
                  "\" is not a coordinate matrix of integer, real or pattern values with general"
                  " symmetry");
    }
    shape->kind = kind->second;
    std::string_view sizes = lines_.next();
    if (sizes.empty()) {
      if (!readFailed()) fail("the file ends before its size line");
      return false;
    }
    return readSizes(sizes, shape);
  }

  bool fail(const std::string& what) { return fault_.atLine(lines_.line, what); }
  bool readFailed() {
    if (lines_.reader.error.empty()) return false;
    fault_.ofReading(lines_.reader.error);
    return true;
  }
  const std::string& error() const { return fault_.text(); }
  // Where the entries start, after readShape().
  MatrixLines& lines() { return lines_; }
  const std::string& path() const { return fault_.path(); }

 private:
  // The size line's rows, columns and entries: three numbers, each within
  // what the store can index.
  bool readSizes(std::string_view sizes, MatrixShape* shape) {
    size_t pos = 0;
    std::string_view numbers[4];
    for (std::string_view& number : numbers) number = nextToken(sizes, pos);
    if (!allDigits(numbers[0]) || !allDigits(numbers[1]) || !allDigits(numbers[2]) ||
        !numbers[3].empty()) {
      return fail("the size line must be three numbers: rows, columns and entries");
    }
    const uint64_t kMaxSide = std::numeric_limits<uint32_t>::max() - 1;
    const struct {
      const char* what;
      uint64_t limit;
      uint64_t* count;
    } counts[] = {{"rows", kMaxSide, &shape->rows},
                  {"columns", kMaxSide, &shape->columns},
                  {"entries", kLargestCount, &shape->entries}};
    for (size_t k = 0; k < std::size(counts); ++k) {
      const auto& [what, limit, count] = counts[k];
      if (!parseCount(numbers[k], limit, count)) {
        return fail(std::string("the size line's number of ") + what + ", " +
                    quotedField(numbers[k]) + ", is too large: at most " + std::to_string(limit));
      }
    }
    return true;
  }

  MatrixLines lines_;
  FileFault fault_;
};

// An entry as parsing leaves it: the value as its code when it is a small
// decimal, else kUncodedValue; its text in the block either way, for its size
// and for the pool.
struct ParsedEntry {
  uint32_t row;
  uint32_t column;
  uint32_t code;
  uint32_t valueAt;
  uint32_t line;  // in the block, from 1
  uint32_t valueSize;
};

// Column, then row, as one number: entries ordered by cell with rows rising
// have rising places.
uint64_t placeOf(const ParsedEntry& e) {
  return uint64_t{e.column} << 32 | e.row;
}

// A block of whole lines of the entries and what parsing made of it.
struct ParsedBlock {
  std::vector<char> text;  // the lines from |begin| on, and the slack behind them
  size_t begin = 0;
  size_t size = 0;  // of the lines
  uint64_t lines = 0;
  // The entries up to the first fault, held here when a take reads them one
  // by one; else left with the worker that parsed them, whose caches hold
  // them, and parsed again if a take needs them after all.
  std::vector<ParsedEntry> entries;
  bool entriesHeld = true;
  uint64_t entryCount = 0;
  std::string fault;  // what is wrong with line |faultLine|, if anything is
  uint64_t faultLine = 0;
  bool faultEndsText = false;  // the line at fault is the block's last
  bool endsInError = false;    // the reading failed after the block's text
  // Whether the entries come by cell with rows rising, their first and
  // last places, and the columns in the order they start.
  bool ordered = true;
  uint64_t firstPlace = 0;
  uint64_t lastPlace = 0;
  std::vector<uint32_t> columns;
  std::vector<uint32_t> lastColumnRows;  // the rows of the last column's entries
  // When ordered: the entries of kept cells as they are to be stored,
  // those whose value is uncoded with where they are in |entries|, and
  // the bytes of their value texts past the first and the longest. The
  // uncoded ones' value is an offset in |keptTexts|, their texts as the
  // pool keeps them, to be moved there in one piece.
  std::vector<SparseEntry> kept;
  std::vector<std::pair<uint32_t, uint32_t>> uncodedKept;
  std::vector<uint32_t> geneNext;  // where each gene's kept entries go next
  std::string keptTexts;
  RecentTexts recentTexts;
  uint64_t keptValueBytes = 0;
  size_t longestKept = 0;
  // What the outlet made of the kept entries, when it takes them and the
  // block is ordered.
  std::unique_ptr<OutletPiece> outletPiece;
  bool outletMade = false;

  uint32_t keepText(std::string_view value) {
    uint32_t& recent = recentTexts.slot(value);
    if (recent != 0 && equalsText(keptTexts.data() + recent - 1, value)) return recent - 1;
    const auto offset = static_cast<uint32_t>(keptTexts.size());
    keptTexts.append(value);
    keptTexts += '\0';
    recent = offset + 1;
    return offset;
  }

  // Forgets what parsing made, keeping the room of its lists: the block is
  // parsed afresh each time round the ring, and again when a worker out of
  // memory left it half done.
  void clearParsed() {
    lines = 0;
    entries.clear();
    entriesHeld = true;
    entryCount = 0;
    fault.clear();
    faultLine = 0;
    faultEndsText = false;
    ordered = true;
    columns.clear();
    lastColumnRows.clear();
    kept.clear();
    uncodedKept.clear();
    keptTexts.clear();
    recentTexts.clear();
    keptValueBytes = 0;
    longestKept = 0;
    outletMade = false;
  }
};

std::string_view valueText(const ParsedBlock& block, const ParsedEntry& parsed, ValueKind kind) {
  return kind == ValueKind::pattern
             ? std::string_view("1")
             : std::string_view(block.text.data() + parsed.valueAt, parsed.valueSize);
}

// What parsing a block's lines found besides its entries.
struct LinesRead {
  uint64_t lines = 0;
  std::string fault;  // what is wrong with line |faultLine|, if anything is
  uint64_t faultLine = 0;
  bool faultEndsText = false;  // the line at fault is the block's last
};

// Adds |entry|, on line |line| of |block|, to |entries|.
void addEntry(std::vector<ParsedEntry>& entries, const ParsedBlock& block, uint64_t line,
              const Entry& entry, ValueKind kind) {
  const size_t valueAt = kind == ValueKind::pattern ? 0 : entry.value.data() - block.text.data();
  entries.push_back({entry.row, entry.column, entry.code, static_cast<uint32_t>(valueAt),
                     static_cast<uint32_t>(line), static_cast<uint32_t>(entry.value.size())});
}

// Parses the block's lines into |entries| as MatrixLines gives them:
// trimmed, comments and empty lines passed over but counted; up to the
// first malformed one.
LinesRead parseLines(const ParsedBlock& block, const MatrixShape& shape,
                     std::vector<ParsedEntry>& entries) {
  const std::string_view all(block.text.data() + block.begin, block.size);
  const char* const textEnd = all.data() + all.size();
  LinesRead read;
  size_t at = 0;
  Entry entry;
  while (at < all.size()) {
    if (const char* next = parseUsualEntry(all.data() + at, textEnd, shape, &entry)) {
      at = static_cast<size_t>(next - all.data());
      addEntry(entries, block, ++read.lines, entry, shape.kind);
      continue;
    }
    const void* lf = std::memchr(all.data() + at, '\n', all.size() - at);
    size_t end =
        lf ? static_cast<size_t>(static_cast<const char*>(lf) - all.data()) + 1 : all.size();
    std::string_view line = trimLineEnds(all.substr(at, end - at));
    at = end;
    if (!lf && line.empty()) break;  // what follows a final LF is no line
    ++read.lines;
    if (line.empty() || line[0] == '%') continue;
    std::string fault = parseEntry(line, shape, &entry);
    if (!fault.empty()) {
      read.fault = std::move(fault);
      read.faultLine = read.lines;
      read.faultEndsText = at >= all.size();
      break;
    }
    if (!encodeDecimal(entry.value, &entry.code)) entry.code = kUncodedValue;
    addEntry(entries, block, read.lines, entry, shape.kind);
  }
  return read;
}

// Sees whether the block's entries are ordered and, when they are, sets
// the entries of the cells |kept| says aside as they are to be stored:
// with |byGene|, grouped by gene, each gene's in the order of its cells (a
// run of them, as the store keeps it), else in file order. |genes|: the
// matrix's rows.
void sortOut(ParsedBlock& block, const std::vector<ParsedEntry>& entries, ValueKind kind,
             const std::vector<char>& kept, bool byGene, uint64_t genes) {
  if (entries.empty()) return;
  block.firstPlace = placeOf(entries.front());
  block.lastPlace = placeOf(entries.back());
  uint64_t previous = block.firstPlace;
  block.columns.push_back(entries.front().column);
  for (size_t k = 1; k < entries.size(); ++k) {
    const uint64_t place = placeOf(entries[k]);
    if (place <= previous) {
      block.ordered = false;
      return;
    }
    if (entries[k].column != entries[k - 1].column) block.columns.push_back(entries[k].column);
    previous = place;
  }
  for (auto e = entries.rbegin(); e != entries.rend() && e->column == block.columns.back(); ++e) {
    block.lastColumnRows.push_back(e->row);
  }
  // Where each kept entry goes: the next place of its gene, or the next.
  std::vector<uint32_t>& next = block.geneNext;
  next.assign(byGene ? genes + 1 : 1, 0);
  for (const ParsedEntry& e : entries) {
    if (kept[e.column]) ++next[byGene ? e.row + 1 : 0];
  }
  size_t keptCount = next[0];
  if (byGene) {
    for (size_t g = 1; g < next.size(); ++g) next[g] += next[g - 1];
    keptCount = next.back();
  } else {
    next[0] = 0;
  }
  block.kept.resize(keptCount);
  for (uint32_t k = 0; k < entries.size(); ++k) {
    const ParsedEntry& e = entries[k];
    if (!kept[e.column]) continue;
    const uint32_t to = next[byGene ? e.row : 0]++;
    uint32_t code = e.code;
    if (code == kUncodedValue) {
      block.uncodedKept.emplace_back(to, k);
      code = block.keepText(valueText(block, e, kind));
    }
    block.kept[to] = {e.row, e.column, code};
    block.keptValueBytes += e.valueSize - 1;
    block.longestKept = std::max<size_t>(block.longestKept, e.valueSize);
  }
}

// A parsed block's entries as an output takes them, in file order, with
// the checks every entry gets: the size line's count, and the block's
// malformed line once the entries before it are taken.
class BlockEntries {
 public:
  // |taken|: the entries taken from the blocks before, counted on.
  BlockEntries(ParsedBlock& block, const MatrixShape& shape, uint64_t firstLine, uint64_t& taken,
               FileFault& fault)
      : block_(block),
        shape_(shape),
        firstLine_(firstLine),
        size_(std::min<uint64_t>(block.entryCount, shape.entries - taken)),
        fault_(fault) {
    taken += size_;
  }

  // Whether the block may be taken whole: it has no malformed line and
  // stays within the count.
  bool whole() const { return block_.fault.empty() && size_ == block_.entryCount; }

  // The entries to take one by one: those within the count.
  size_t size() const { return size_; }
  Entry operator[](size_t k) {
    const ParsedEntry& parsed = entry(k);
    return {parsed.row, parsed.column, valueText(block_, parsed, shape_.kind), parsed.code};
  }

  // The fault of the entry |k|; false.
  bool failAt(size_t k, const std::string& what) {
    return fault_.atLine(firstLine_ + entry(k).line, what);
  }

  // Once the entries within the count are taken: the fault after them, an
  // entry beyond the count or a malformed line; false when there is one.
  bool checkRest() {
    if (size_ < block_.entryCount) {
      return failAt(size_, "more entries than the " + std::to_string(shape_.entries) +
                               " the size line gives");
    }
    return block_.fault.empty() || fault_.atLine(firstLine_ + block_.faultLine, block_.fault);
  }

 private:
  const ParsedEntry& entry(size_t k) {
    if (!block_.entriesHeld) {
      parseLines(block_, shape_, block_.entries);
      block_.entriesHeld = true;
    }
    return block_.entries[k];
  }

  ParsedBlock& block_;
  const MatrixShape& shape_;
  const uint64_t firstLine_;
  const size_t size_;
  FileFault& fault_;
};

// The entries after the size line as ordered-pipeline stages: blocks of
// whole lines cut from the file (read and inflated) one at a time, parsed
// on any worker, and taken in file order by |Sink|, which has bool
// take(const ParsedBlock&, BlockEntries&): false, its fault stated, stops
// the pipeline; void prepare(const ParsedBlock&), called on the worker
// once the block is parsed, at once with other calls and with take(); and
// kTakesEachEntry, whether it reads every block's entries one by one. An
// outlet's outputs, when one takes the entries, are the pipeline's outputs
// too, given what the parsing worker made of each ordered block's kept
// entries.
template <typename Sink>
class EntryStages {
 public:
  using Piece = ParsedBlock;
  struct Worker {
    std::vector<ParsedEntry> entries;
  };

  // |kept| says which cells' entries a block sets aside for taking whole.
  EntryStages(MatrixReader& reader, const MatrixShape& shape, const std::vector<char>& kept,
              size_t blockBytes, Sink& sink, EntryOutlet* outlet)
      : lines_(reader.lines().reader),
        shape_(shape),
        kept_(kept),
        blockBytes_(blockBytes),
        sink_(sink),
        outlet_(outlet),
        fault_(reader.path()),
        firstLine_(reader.lines().line) {}

  Worker makeWorker() { return {}; }

  size_t claim(ParsedBlock& block) {
    block.size = readLineBlock(lines_, block.text, &block.begin, blockBytes_);
    block.endsInError = !lines_.error.empty();
    return block.size;
  }

  void transform(ParsedBlock& block, Worker& worker) {
    block.clearParsed();
    worker.entries.clear();
    LinesRead read = parseLines(block, shape_, worker.entries);
    block.lines = read.lines;
    block.fault = std::move(read.fault);
    block.faultLine = read.faultLine;
    block.faultEndsText = read.faultEndsText;
    block.entryCount = worker.entries.size();
    sortOut(block, worker.entries, shape_.kind, kept_, outlet_ == nullptr, shape_.rows);
    if (outlet_ != nullptr && block.ordered) makeOutletPiece(block);
    // Only the takes of a block out of order read its entries one by one.
    if (Sink::kTakesEachEntry || !block.ordered) {
      block.entries.swap(worker.entries);
    } else {
      block.entriesHeld = false;
    }
    sink_.prepare(block);
  }

  size_t outputs() const { return 1 + (outlet_ != nullptr ? outlet_->outputs() : 0); }

  bool take(size_t output, ParsedBlock& block) {
    if (output > 0) {
      if (block.outletMade) outlet_->take(output - 1, *block.outletPiece);
      return true;
    }
    // The text a failed reading gave ends in the middle of a line, most
    // likely: the fault is the reading's, said once the entries before it
    // are taken.
    if (block.endsInError && block.faultEndsText) block.fault.clear();
    BlockEntries entries(block, shape_, firstLine_, taken_, fault_);
    firstLine_ += block.lines;
    return sink_.take(block, entries);
  }

  void release(ParsedBlock&) {}

  // The kept entries' texts are the block's own: the outlet's outputs take
  // them before any store would.
  void makeOutletPiece(ParsedBlock& block) {
    for (const auto& [at, k] : block.uncodedKept) block.kept[at].value |= kPoolCodeBit;
    if (block.outletPiece == nullptr) block.outletPiece = outlet_->makePiece();
    outlet_->make(block.kept.data(), block.kept.size(), block.keptTexts.data(), *block.outletPiece);
    block.outletMade = true;
  }

  // Once the pipeline is over: the fault a take met, else why the reading
  // stopped, else that the entries fall short of the count; or the empty
  // text.
  const std::string& fault() {
    if (fault_.met()) return fault_.text();
    if (!lines_.error.empty()) {
      fault_.ofReading(lines_.error);
    } else if (taken_ < shape_.entries) {
      fault_.atLine(firstLine_, "the file ends after " + std::to_string(taken_) +
                                    " entries; the size line gives " +
                                    std::to_string(shape_.entries));
    }
    return fault_.text();
  }

 private:
  LineReader& lines_;
  const MatrixShape shape_;
  const std::vector<char>& kept_;
  const size_t blockBytes_;
  Sink& sink_;
  EntryOutlet* const outlet_;
  FileFault fault_;
  uint64_t firstLine_;  // lines before the next block to take
  uint64_t taken_ = 0;  // entries
};

// Parsing keeps up with reading and inflating on this many workers: with
// the store's pages faulted in by the workers, six were the slowest stage
// for a plain matrix.mtx, which twelve split in 0.89 of the time on a
// 15-CPU machine.
constexpr size_t kMostEntryWorkers = 12;
// Blocks in flight beyond one a worker: enough for the reading to run ahead.
constexpr size_t kSpareEntryBlocks = 2;

// Reads the entries after |reader|'s size line into |sink|; returns the
// empty text or the first fault, naming the file and line.
template <typename Sink>
[[nodiscard]] std::string readEntries(MatrixReader& reader, const MatrixShape& shape,
                                      const std::vector<char>& kept, const LoadTuning& tuning,
                                      Sink& sink, EntryOutlet* outlet = nullptr) {
  EntryStages<Sink> stages(reader, shape, kept, tuning.blockBytes, sink, outlet);
  pipeline::Settings settings;
  settings.workers = std::clamp<size_t>(tuning.threads, 1, kMostEntryWorkers);
  settings.spareSlots = kSpareEntryBlocks;
  pipeline::runOrdered(stages, settings);
  return stages.fault();
}

std::string secondEntryFault(const Entry& entry) {
  return "a second entry for row " + std::to_string(entry.row + 1) + ", column " +
         std::to_string(entry.column + 1);
}

// The loading's output: keeps the entries of kept cells, and checks every
// cell's rows for duplicates while the cell's entries come one after
// another: a row stamped with the current cell's mark has been seen in it.
// While the file is ordered by cell with rows rising, which rules
// duplicates out, blocks are taken whole, as parsing set their kept entries
// aside; only the last cell's rows are stamped, for entries out of order
// that may follow.
// Bits of the places a duplicate check marks at a time.
constexpr uint64_t kMostPlaceMarks = uint64_t{256} << 20;

// A bit for each place (row, column) of the columns [first, first + width):
// whether an entry has been there.
class PlaceBits {
 public:
  PlaceBits() = default;
  PlaceBits(uint64_t rows, uint64_t first, uint64_t width)
      : rows_(rows), first_(first), width_(width), marks_((rows * width + 63) / 64, 0) {}

  bool empty() const { return marks_.empty(); }
  bool holds(uint32_t column) const { return column >= first_ && column - first_ < width_; }
  // Marks the place; false when it was marked before.
  bool mark(uint32_t row, uint32_t column) {
    const uint64_t bit = (column - first_) * rows_ + row;
    uint64_t& word = marks_[bit >> 6];
    const uint64_t mask = uint64_t{1} << (bit & 63);
    if (word & mask) return false;
    word |= mask;
    return true;
  }

 private:
  uint64_t rows_ = 0;
  uint64_t first_ = 0;
  uint64_t width_ = 0;
  std::vector<uint64_t> marks_;
};

class EntryStorage {
 public:
  static constexpr bool kTakesEachEntry = false;

  EntryStorage(SparseMatrix& m, const std::vector<char>& kept)
      : m_(m), kept_(kept), rowMarks_(m.geneNameEnds.size(), 0), cellSeen_(m.cells) {}

  // The store's chunks for the block's kept entries, made by the worker
  // that parsed them rather than by the thread that takes every block.
  void prepare(const ParsedBlock& block) {
    if (m_.outlet == nullptr) m_.entries.makeRoom(block.ordered ? block.kept.size() : 0);
  }

  // Where each block taken whole starts in the store, while every block
  // was and none was set aside: the runs the store's entries are in.
  std::vector<uint64_t> runStarts() const {
    return inRuns_ && m_.spill == nullptr ? runStarts_ : std::vector<uint64_t>();
  }

  bool take(const ParsedBlock& block, BlockEntries& entries) {
    const bool ordered = walk_.ordered && block.ordered && entries.whole() &&
                         (block.entryCount == 0 || block.firstPlace >= walk_.lowest);
    if (m_.outlet != nullptr && !ordered) {
      m_.outlet->stop();
      return false;
    }
    if (!ordered) inRuns_ = false;
    const bool taken = ordered ? takeWhole(block, entries) : takeEach(entries);
    return taken && keepWithinBudget(m_, &spillFault_);
  }

  // Why the entries could not be set aside beyond the budget, if they
  // could not.
  const std::string& spillFault() const { return spillFault_; }

  // Whether a check over all entries must still look for a duplicate: a
  // cell's entries came again after another cell's, and not every entry
  // was marked as it was taken.
  bool duplicatesUnchecked() const { return walk_.cellCameBack && !allPlacesMarked_; }

 private:
  // What the entries taken so far left: the cell of the last and its
  // rows' mark, whether they are ordered and the least place the next may
  // have to keep them so.
  struct Walk {
    uint32_t cell = std::numeric_limits<uint32_t>::max();
    uint32_t mark = 0;
    bool ordered = true;
    uint64_t lowest = 0;
    bool cellCameBack = false;
  };

  void newMark(Walk& walk) {
    if (++walk.mark == 0) {  // the marks wrapped: start them afresh
      std::fill(rowMarks_.begin(), rowMarks_.end(), 0);
      walk.mark = 1;
    }
  }

  bool takeWhole(const ParsedBlock& block, BlockEntries& entries) {
    if (block.entryCount == 0) return true;
    allPlacesMarked_ = false;
    for (uint32_t column : block.columns) cellSeen_[column] = 1;
    const uint32_t lastColumn = block.columns.back();
    if (lastColumn != walk_.cell) {
      walk_.cell = lastColumn;
      newMark(walk_);
    }
    for (uint32_t row : block.lastColumnRows) rowMarks_[row] = walk_.mark;
    walk_.lowest = block.lastPlace + 1;
    if (m_.outlet != nullptr) return true;  // its outputs took the kept entries
    const uint64_t first = m_.entries.size();
    if (!block.kept.empty()) runStarts_.push_back(first);
    m_.entries.append(block.kept.data(), block.kept.size());
    if (!block.uncodedKept.empty()) {
      uint32_t base = 0;
      char* room = m_.pool.reserve(block.keptTexts.size(), &base);
      if (room == nullptr) {
        return entries.failAt(block.uncodedKept.front().second,
                              "too many different values to keep");
      }
      std::memcpy(room, block.keptTexts.data(), block.keptTexts.size());
      for (auto [at, k] : block.uncodedKept) m_.entries[first + at].value += kPoolCodeBit | base;
    }
    m_.longestValue = std::max(m_.longestValue, block.longestKept);
    m_.denseBytes += block.keptValueBytes;
    return true;
  }

  // The walk is a local while the entries are taken, where it stays in
  // registers: a member would be read again after every store into the
  // marks, which might have changed it.
  bool takeEach(BlockEntries& entries) {
    markPlacesFromTheStart();
    Walk walk = walk_;
    std::string fault;
    size_t k = 0;
    while (k < entries.size() && takeEntry(entries[k], walk, &fault)) ++k;
    walk_ = walk;
    return k == entries.size() ? entries.checkRest() : entries.failAt(k, fault);
  }

  bool takeEntry(const Entry& entry, Walk& walk, std::string* fault) {
    const uint64_t place = uint64_t{entry.column} << 32 | entry.row;
    if (place < walk.lowest) walk.ordered = false;
    walk.lowest = place + 1;
    if (entry.column != walk.cell) {
      walk.cell = entry.column;
      if (cellSeen_[walk.cell]) walk.cellCameBack = true;
      cellSeen_[walk.cell] = 1;
      newMark(walk);
    }
    if (rowMarks_[entry.row] == walk.mark ||
        (!places_.empty() && !places_.mark(entry.row, walk.cell))) {
      *fault = secondEntryFault(entry);
      return false;
    }
    rowMarks_[entry.row] = walk.mark;
    if (!kept_[walk.cell]) return true;

    SparseEntry stored{entry.row, entry.column, entry.code};
    if (entry.code == kUncodedValue && !encodeValue(entry.value, m_.pool, &stored.value)) {
      *fault = "too many different values to keep";
      return false;
    }
    m_.entries.push(stored);
    m_.longestValue = std::max(m_.longestValue, entry.value.size());
    m_.denseBytes += entry.value.size() - 1;
    return true;
  }

  // Entries taken one by one mark their places when the whole matrix's
  // fit the marks and none was taken before: a file in no cell order then
  // needs no second reading for its duplicates.
  void markPlacesFromTheStart() {
    if (!places_.empty() || !allPlacesMarked_) return;
    const uint64_t rows = m_.geneNameEnds.size();
    if (m_.cells > 0 && rows > kMostPlaceMarks / m_.cells) {
      allPlacesMarked_ = false;
      return;
    }
    places_ = PlaceBits(rows, 0, m_.cells);
  }

  SparseMatrix& m_;
  const std::vector<char>& kept_;
  std::vector<uint32_t> rowMarks_;
  std::string spillFault_;
  std::vector<uint64_t> runStarts_;
  bool inRuns_ = true;  // every block was taken whole
  std::vector<char> cellSeen_;
  PlaceBits places_;             // made by the first entries taken one by one
  bool allPlacesMarked_ = true;  // every entry taken so far is marked in places_
  Walk walk_;
};

// Reads one name a line: the first field, or the second when |secondField|
// and the line has one, and the whole line to |takeLine| when given. Returns
// the empty text or the read error.
[[nodiscard]] std::string readNames(
    ByteSource source, const std::string& path, bool secondField,
    const std::function<void(std::string_view)>& take,
    const std::function<void(std::string_view)>& takeLine = nullptr) {
  LineReader reader = makeLineReader(std::move(source));
  for (;;) {
    TrimmedLine got = readTrimmedLine(reader);
    std::string_view name = got.text;
    if (!name.empty()) {
      if (takeLine) takeLine(name);
      size_t tab = std::min(name.find('\t'), name.size());
      if (secondField && tab < name.size()) {
        name.remove_prefix(tab + 1);
        tab = std::min(name.find('\t'), name.size());
      }
      take(name.substr(0, tab));
    }
    if (got.last) break;
  }
  return reader.error.empty() ? std::string() : path + ": " + reader.error;
}

// The duplicate check's output over a range of columns: each entry's place
// in it marked, where a place marked before is a second entry.
class PlaceMarks {
 public:
  PlaceMarks(uint64_t rows, uint64_t firstColumn, uint64_t columns)
      : places_(rows, firstColumn, columns) {}

  static constexpr bool kTakesEachEntry = true;

  void prepare(const ParsedBlock&) {}

  bool take(const ParsedBlock&, BlockEntries& entries) {
    for (size_t k = 0; k < entries.size(); ++k) {
      const Entry entry = entries[k];
      if (places_.holds(entry.column) && !places_.mark(entry.row, entry.column)) {
        return entries.failAt(k, secondEntryFault(entry));
      }
    }
    return entries.checkRest();
  }

 private:
  PlaceBits places_;
};

// Finds the line of the second entry at the place of an earlier one, when
// the cells do not come one after another: the file is read once more, and
// each entry's place marked in a bitmap of as many columns as 32 MiB of
// marks hold (all of them, but for a matrix of very many cells, which then
// takes a reading per range of columns).
[[nodiscard]] std::string findDuplicate(const SparseInputs& inputs, uint64_t rows, uint64_t columns,
                                        const LoadTuning& tuning) {
  const uint64_t columnsPerPass = std::max<uint64_t>(1, kMostPlaceMarks / rows);
  const std::vector<char> noneKept(columns, 0);
  for (uint64_t first = 0; first < columns; first += columnsPerPass) {
    MatrixReader reader(inputs.openMatrix(), inputs.matrixPath);
    MatrixShape shape;
    if (!reader.readShape(&shape)) return reader.error();
    PlaceMarks marks(rows, first, std::min(columnsPerPass, columns - first));
    std::string error = readEntries(reader, shape, noneKept, tuning, marks);
    if (!error.empty()) return error;
  }
  return {};
}

[[nodiscard]] std::string load(const SparseInputs& inputs,
                               const std::function<bool(std::string_view)>& keepCell,
                               const LoadTuning& tuning, SparseMatrix& m) {
  std::vector<char> kept;
  std::string error =
      readNames(inputs.openBarcodes(), inputs.barcodesPath, false, [&](std::string_view name) {
        if (!kept.empty()) m.header += '\t';
        m.header.append(name);
        kept.push_back(keepCell(name) ? 1 : 0);
      });
  if (!error.empty()) return error;
  m.header += '\n';
  error = readNames(
      inputs.openFeatures(), inputs.featuresPath, true,
      [&](std::string_view name) {
        m.geneNames.append(name);
        m.geneNameEnds.push_back(m.geneNames.size());
      },
      [&](std::string_view line) {
        std::string_view fields[3];
        for (std::string_view& field : fields) {
          const size_t tab = std::min(line.find('\t'), line.size());
          field = line.substr(0, tab);
          line.remove_prefix(std::min(tab + 1, line.size()));
        }
        keepFeatures(m, fields[0], fields[1], fields[2]);
      });
  if (!error.empty()) return error;

  MatrixReader reader(inputs.openMatrix(), inputs.matrixPath);
  MatrixShape shape;
  if (!reader.readShape(&shape)) return reader.error();
  if (shape.rows != m.geneNameEnds.size() || shape.columns != kept.size()) {
    reader.fail("the size line gives " + std::to_string(shape.rows) + " rows and " +
                std::to_string(shape.columns) + " columns, but " + inputs.featuresPath + " has " +
                std::to_string(m.geneNameEnds.size()) + " features and " + inputs.barcodesPath +
                " " + std::to_string(kept.size()) + " barcodes");
    return reader.error();
  }
  m.cells = static_cast<uint32_t>(kept.size());
  const uint64_t genes = m.geneNameEnds.size();
  sizeZeroText(m);
  offerEntries(m, {inputs.barcodesPath, inputs.featuresPath, inputs.matrixPath});

  EntryStorage storage(m, kept);
  error = readEntries(reader, shape, kept, tuning, storage, m.outlet);
  if (!storage.spillFault().empty()) {
    return inputProblem(inputs.matrixPath,
                        spillFailure(m.budget.spillDirectory, storage.spillFault()));
  }
  if (!error.empty()) return error;
  if (storage.duplicatesUnchecked()) {
    error = findDuplicate(inputs, genes, m.cells, tuning);
    if (!error.empty()) return error;
  }
  m.runStarts = storage.runStarts();
  if (!m.runStarts.empty()) m.runStarts.push_back(m.entries.size());
  if (!orderKeptEntries(m, tuning.threads, &error)) {
    return inputProblem(inputs.matrixPath, spillFailure(m.budget.spillDirectory, error));
  }
  return {};
}

}  // namespace

std::string loadSparseMatrix(const SparseInputs& inputs,
                             const std::function<bool(std::string_view)>& keepCell,
                             SparseMatrix* matrix, const LoadTuning& tuning) {
  try {
    return load(inputs, keepCell, tuning, *matrix);
  } catch (const std::bad_alloc&) {
    return inputs.matrixPath + ": out of memory keeping the stored values of the selected cells (" +
           std::to_string(matrix->entries.size()) + " kept so far, 12 bytes each)";
  }
}

bool startsWithMatrixMarket(std::string_view text) {
  return text.substr(0, kBanner.size()) == kBanner;
}

bool startsWithMatrixMarket(ByteSource& source) {
  // Room for a byte-order mark before the banner, as some editors write it.
  char head[3 + kBanner.size()];
  size_t have = 0;
  while (have < sizeof head) {
    int64_t got = source.read(head + have, sizeof head - have);
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  std::string_view text(head, have);
  return startsWithMatrixMarket(text.substr(utf8ByteOrderMarkLength(text)));
}
