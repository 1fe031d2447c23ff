// See matrix_market.h. The entries are parsed on worker threads while
// another thread reads (and inflates) the file, and taken in file order on
// the calling thread. Files come ordered by cell (column) with rows rising
// inside each cell: while they are, the workers set each block's kept
// entries aside as they are to be stored, and the calling thread takes the
// block whole. Otherwise the entries are checked for duplicates one cell at
// a time and kept in file order; a file in any other order is sorted after
// loading and, when a cell comes back after another, read once more for a
// duplicate check over all its entries. The dense text is made in
// sparse_text.cpp.
#include "sparse/matrix_market.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "console/messages.h"
#include "input/input_format.h"
#include "input/line_reader.h"
#include "platform/platform.h"
#include "platform/thread_group.h"

namespace {

constexpr std::string_view kBanner = "%%MatrixMarket";

// Value codes: a pool offset, or sign, digits after the point and the digits.
constexpr uint32_t kPoolBit = 1u << 31;
constexpr uint32_t kNegativeBit = 1u << 30;
constexpr unsigned kDecimalsShift = 27;
constexpr uint32_t kDigitsMask = (1u << kDecimalsShift) - 1;
constexpr uint32_t kMaxDecimals = 7;
constexpr size_t kMaxDigits = 8;
constexpr uint32_t kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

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

// Whether the NUL-ended |kept| is |text|.
bool equalsText(const char* kept, std::string_view text) {
  return std::strncmp(kept, text.data(), text.size()) == 0 && kept[text.size()] == '\0';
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

// The number a small decimal's text is written back from, if it is one.
bool encodeDecimal(std::string_view text, uint32_t* code) {
  if (text.size() <= kMaxDigits && (text.size() == 1 || text[0] != '0')) {
    // The usual count: digits alone.
    uint32_t digits = 0;
    size_t k = 0;
    while (k < text.size() && isDigit(text[k])) digits = digits * 10 + (text[k++] - '0');
    if (k == text.size() && k > 0) {
      *code = digits;
      return true;
    }
  }
  uint32_t sign = 0;
  if (!text.empty() && text[0] == '-') {
    sign = kNegativeBit;
    text.remove_prefix(1);
  }
  size_t point = std::min(text.find('.'), text.size());
  std::string_view whole = text.substr(0, point);
  std::string_view fraction = point < text.size() ? text.substr(point + 1) : std::string_view();
  if (!allDigits(whole) || (whole.size() > 1 && whole[0] == '0')) return false;
  if (point < text.size() && (!allDigits(fraction) || fraction.size() > kMaxDecimals)) {
    return false;
  }
  if (whole == "0") whole = {};  // written back from the number 0
  if (whole.size() + fraction.size() > kMaxDigits) return false;
  uint32_t digits = 0;
  for (char c : whole) digits = digits * 10 + static_cast<uint32_t>(c - '0');
  for (char c : fraction) digits = digits * 10 + static_cast<uint32_t>(c - '0');
  *code = sign | static_cast<uint32_t>(fraction.size()) << kDecimalsShift | digits;
  return true;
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

// What a value code is before encodeValue() has seen the text.
constexpr uint32_t kUncoded = kPoolBit;

struct Entry {
  uint32_t row = 0;        // from 0
  uint32_t column = 0;     // from 0
  std::string_view value;  // "1" for a pattern entry
  uint32_t code = kUncoded;
};

// Reads an entry line; returns the empty text, or what is wrong with it.
std::string parseEntry(std::string_view text, const MatrixShape& shape, Entry* entry) {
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
    if (digits == 0 || digits > kMaxDigits || (digits > 1 && *value == '0')) return nullptr;
    entry->value = std::string_view(value, digits);
  }
  entry->row = static_cast<uint32_t>(row - 1);
  entry->column = static_cast<uint32_t>(column - 1);
  entry->code = static_cast<uint32_t>(count);
  return p;
}

class MatrixReader {
 public:
  MatrixReader(ByteSource source, std::string path)
      : lines_{makeLineReader(std::move(source))}, path_(std::move(path)) {}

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
    if (!readSizes(sizes, shape)) return false;
    shape_ = *shape;
    return true;
  }

  // The next entry, checked against the shape; false at the end of the
  // entries or on a fault, which error() then describes.
  bool next(Entry* entry) {
    std::string_view text = lines_.next();
    if (text.empty()) {
      if (readFailed()) return false;
      if (read_ < shape_.entries) {
        fail("the file ends after " + std::to_string(read_) + " entries; the size line gives " +
             std::to_string(shape_.entries));
      }
      return false;
    }
    if (read_ == shape_.entries) {
      return fail("more entries than the " + std::to_string(shape_.entries) +
                  " the size line gives");
    }
    std::string fault = parseEntry(text, shape_, entry);
    if (!fault.empty()) return fail(fault);
    ++read_;
    return true;
  }

  bool fail(const std::string& what) {
    error_ = path_ + ": line " + std::to_string(lines_.line) + ": " + what;
    return false;
  }
  bool readFailed() {
    if (lines_.reader.error.empty()) return false;
    error_ = path_ + ": " + lines_.reader.error;
    return true;
  }
  const std::string& error() const { return error_; }
  // Where the entries start: handed to ParallelEntries after readShape().
  MatrixLines& lines() { return lines_; }
  const std::string& path() const { return path_; }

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
  std::string path_;
  MatrixShape shape_;
  uint64_t read_ = 0;
  std::string error_;
};

// The entries after the size line, parsed by worker threads a block of
// whole lines at a time while another thread reads (and inflates) the file;
// handed out in file order, with the checks and messages of
// MatrixReader::next(). A stage that gets no thread, or whose thread runs
// out of memory, is done by the thread that takes the entries: a worker
// hands its block back, the reader what it had read.
class ParallelEntries {
 public:
  // |kept| says which cells' entries a block keeps aside for wholeBlock().
  ParallelEntries(MatrixReader& reader, const MatrixShape& shape, const std::vector<char>& kept)
      : shape_(shape), kept_(kept), path_(reader.path()), firstLine_(reader.lines().line) {
    LineReader& lines = reader.lines().reader;
    carry_.assign(lines.buffer.data() + lines.begin, lines.end - lines.begin);
    drained_ = lines.drained || reader.lines().over;
    sourceError_ = lines.error;
    source_ = std::move(lines.source);
    const unsigned cores = static_cast<unsigned>(platform::usableCpuCount());
    const unsigned workers = std::clamp(cores > 2 ? cores - 2 : 1u, 1u, kMostWorkers);
    maxInFlight_ = workers + 2;
    // Every buffer a block needs, made here at its full size: the workers
    // then never grow one, and the memory, given back at the end, serves
    // what follows rather than staying with threads that are gone.
    unparsed_.reserve(maxInFlight_);
    parsed_.resize(maxInFlight_);
    for (uint64_t k = 0; k < maxInFlight_ + 2; ++k) {
      freeTexts_.emplace_back().reserve(kBlockBytes + 2 * kReadBytes);
      ParsedBlock& block = freeBlocks_.emplace_back();
      block.entries.reserve(kMostEntries);
      block.kept.reserve(kMostEntries);
    }
    // The workers first: until the reader starts, they have nothing to
    // take, so any that cannot be had are simply done without.
    std::lock_guard<std::mutex> lock(mutex_);
    for (unsigned k = 0; k < workers && threads_.start([this] { parseBlocks(); }); ++k) ++parsers_;
    readerRunning_ = threads_.start([this] { readBlocks(); });
  }

  ~ParallelEntries() { stopThreads(); }

  // The value as its code when it is a small decimal, else kUncoded; its
  // text in the block either way, for its size and for the pool.
  struct ParsedEntry {
    uint32_t row;
    uint32_t column;
    uint32_t code;
    uint32_t valueAt;
    uint32_t line;  // in the block, from 1
    uint32_t valueSize;
  };

  struct ParsedBlock {
    std::string text;
    uint64_t lines = 0;
    std::vector<ParsedEntry> entries;  // up to the first fault
    std::string fault;                 // what is wrong with line |faultLine|, if anything is
    uint64_t faultLine = 0;
    // Whether the entries come by cell with rows rising, their first and
    // last places (column, then row, as one number), and the columns in
    // the order they start.
    bool ordered = true;
    uint64_t firstPlace = 0;
    uint64_t lastPlace = 0;
    std::vector<uint32_t> columns;
    // When ordered: the entries of kept cells as they are to be stored,
    // those whose value is uncoded with where they are in |entries|, and
    // the bytes of their value texts past the first and the longest. The
    // uncoded ones' value is an offset in |keptTexts|, their texts as the
    // pool keeps them, to be moved there in one piece.
    std::vector<SparseEntry> kept;
    std::vector<std::pair<uint32_t, uint32_t>> uncodedKept;
    std::string keptTexts;
    RecentTexts recentTexts;
    uint64_t keptValueBytes = 0;
    size_t longestKept = 0;

    uint32_t keepText(std::string_view value) {
      uint32_t& recent = recentTexts.slot(value);
      if (recent != 0 && equalsText(keptTexts.data() + recent - 1, value)) return recent - 1;
      const auto offset = static_cast<uint32_t>(keptTexts.size());
      keptTexts.append(value);
      keptTexts += '\0';
      recent = offset + 1;
      return offset;
    }

    // Empties the block, keeping the room of its lists.
    void clear() {
      lines = 0;
      entries.clear();
      fault.clear();
      faultLine = 0;
      ordered = true;
      columns.clear();
      kept.clear();
      uncodedKept.clear();
      keptTexts.clear();
      recentTexts.clear();
      keptValueBytes = 0;
      longestKept = 0;
    }
  };

  static uint64_t placeOf(const ParsedEntry& e) { return uint64_t{e.column} << 32 | e.row; }

  // The current block whole, when none of its entries has been handed out,
  // it has no faulty line, its entries are ordered, the first at |lowest|
  // or later, and they stay within the count; null otherwise, and next()
  // then hands out the entries one by one.
  const ParsedBlock* wholeBlock(uint64_t lowest) {
    if (taken_ == current_.entries.size() && current_.fault.empty() && !advance()) return nullptr;
    const uint64_t count = current_.entries.size();
    if (taken_ != 0 || !current_.fault.empty() || !current_.ordered ||
        (count > 0 && current_.firstPlace < lowest) || count > shape_.entries - read_) {
      return nullptr;
    }
    taken_ = count;
    read_ += count;
    return &current_;
  }

  // Where |block|'s entry |k| is; for a fault met while taking it whole.
  void failAt(const ParsedBlock& block, uint32_t k, const std::string& what) {
    line_ = firstLine_ + block.entries[k].line;
    fail(what);
  }

  std::string_view valueText(const ParsedBlock& block, const ParsedEntry& parsed) const {
    return shape_.kind == ValueKind::pattern
               ? std::string_view("1")
               : std::string_view(block.text).substr(parsed.valueAt, parsed.valueSize);
  }

  bool next(Entry* entry) {
    while (taken_ == current_.entries.size()) {
      if (!current_.fault.empty()) {
        line_ = firstLine_ + current_.faultLine;
        return fail(current_.fault);
      }
      if (!advance()) {
        line_ = firstLine_;
        if (!readError_.empty()) {
          error_ = path_ + ": " + readError_;
        } else if (read_ < shape_.entries) {
          fail("the file ends after " + std::to_string(read_) + " entries; the size line gives " +
               std::to_string(shape_.entries));
        }
        return false;
      }
    }
    const ParsedEntry& parsed = current_.entries[taken_++];
    line_ = firstLine_ + parsed.line;
    if (read_ == shape_.entries) {
      return fail("more entries than the " + std::to_string(shape_.entries) +
                  " the size line gives");
    }
    ++read_;
    entry->row = parsed.row;
    entry->column = parsed.column;
    entry->code = parsed.code;
    entry->value = valueText(current_, parsed);
    return true;
  }

  bool fail(const std::string& what) {
    error_ = path_ + ": line " + std::to_string(line_) + ": " + what;
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  // Large blocks keep the hand-overs between threads few.
  static constexpr size_t kBlockBytes = 512 << 10;
  static constexpr size_t kReadBytes = 256 << 10;
  // Entries a block holds at the most, but for lines of fewer than six bytes.
  static constexpr size_t kMostEntries = (kBlockBytes + 2 * kReadBytes) / 6;
  // Parsing keeps up with inflating on this many.
  static constexpr unsigned kMostWorkers = 4;

  // Moves past the current block, whose entries have all been taken; false
  // after the last.
  bool advance() {
    firstLine_ += current_.lines;
    current_.lines = 0;
    return nextBlock();
  }

  // Wakes every thread, for the end of the reading or of the work.
  void notifyAll() {
    unparsedReady_.notify_all();
    parsedReady_.notify_all();
    roomFreed_.notify_all();
  }

  void stopThreads() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    notifyAll();
    threads_.joinAll();
  }

  // A buffer of a block done with, emptied, or a new one. Reusing them
  // spares the system a mapping and unmapping of large buffers per block.
  template <typename Buffer>
  Buffer recycled(std::vector<Buffer>& free) {
    Buffer buffer;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!free.empty()) {
      buffer = std::move(free.back());
      free.pop_back();
      buffer.clear();
    }
    return buffer;
  }

  // Cuts the next block of whole lines from the file into |block|, after
  // what the last block left over (carry_); false, with the file's rest in
  // |block|, once the file is read to its end. When memory runs out, what
  // was read stays over for the next try.
  bool cutBlock(std::string& block) {
    block.swap(carry_);
    try {
      block.reserve(kBlockBytes + 2 * kReadBytes);
      bool hasLineEnd = block.find('\n') != std::string::npos;
      while (!drained_ && (block.size() < kBlockBytes || !hasLineEnd)) {
        size_t old = block.size();
        block.resize(old + kReadBytes);
        int64_t got = source_.read(&block[old], kReadBytes);
        block.resize(old + static_cast<size_t>(std::max<int64_t>(got, 0)));
        if (got <= 0) {
          drained_ = true;
          if (got < 0) sourceError_ = source_.error();
        } else if (!hasLineEnd) {
          hasLineEnd = std::memchr(block.data() + old, '\n', static_cast<size_t>(got)) != nullptr;
        }
      }
      if (drained_) return false;
      const size_t lastLineEnd = block.rfind('\n') + 1;
      carry_.assign(block, lastLineEnd, std::string::npos);
      block.resize(lastLineEnd);
      return true;
    } catch (const std::bad_alloc&) {
      carry_.swap(block);
      throw;
    }
  }

  // Hands |block|, cut by cutBlock(), to the parsing; under mutex_.
  void queueBlock(std::string& block, bool more) {
    if (!block.empty()) {
      unparsed_.emplace_back(blocksRead_++, std::move(block));
      ++inFlight_;
    }
    if (!more) {
      readDone_ = true;
      readError_ = sourceError_;
    }
    notifyAll();
  }

  // The reader's thread: cuts the file into blocks as long as there is
  // room for them, until the end; when memory runs out, leaves the rest to
  // the taker.
  void readBlocks() {
    try {
      for (bool more = true; more;) {
        std::string block = recycled(freeTexts_);
        {
          std::unique_lock<std::mutex> lock(mutex_);
          roomFreed_.wait(lock, [&] { return stop_ || inFlight_ < maxInFlight_; });
          if (stop_) return;
        }
        more = cutBlock(block);
        std::lock_guard<std::mutex> lock(mutex_);
        queueBlock(block, more);
      }
    } catch (const std::bad_alloc&) {
      std::lock_guard<std::mutex> lock(mutex_);
      readerRunning_ = false;
      notifyAll();
    }
  }

  // A worker's thread: parses blocks until there are no more; when memory
  // runs out, hands its block back and leaves.
  void parseBlocks() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      unparsedReady_.wait(lock, [&] { return stop_ || !unparsed_.empty() || readDone_; });
      if (stop_ || unparsed_.empty()) break;
      auto [number, text] = std::move(unparsed_.front());
      unparsed_.erase(unparsed_.begin());
      lock.unlock();
      ParsedBlock block = recycled(freeBlocks_);
      try {
        parseBlock(text, block);
      } catch (const std::bad_alloc&) {
        lock.lock();
        unparsed_.emplace(unparsed_.begin(), number, std::move(text));
        break;
      }
      lock.lock();
      storeParsed(number, block);
    }
    --parsers_;
    notifyAll();
  }

  // Makes |block| the parsed block |number|; under mutex_.
  void storeParsed(uint64_t number, ParsedBlock& block) {
    ParsedSlot& slot = parsed_[number % parsed_.size()];
    std::swap(slot.block, block);
    slot.ready = true;
    parsedReady_.notify_one();
  }

  // The lines as MatrixLines gives them: trimmed, comments and empty lines
  // passed over but counted.
  // |text| moves into |block|, and back when memory runs out.
  void parseBlock(std::string& text, ParsedBlock& block) {
    block.text.swap(text);
    try {
      parseLines(block);
    } catch (const std::bad_alloc&) {
      block.text.swap(text);
      throw;
    }
  }

  void parseLines(ParsedBlock& block) {
    const std::string_view all(block.text);
    const char* const textEnd = all.data() + all.size();
    size_t at = 0;
    Entry entry;
    while (at < all.size()) {
      if (const char* next = parseUsualEntry(all.data() + at, textEnd, shape_, &entry)) {
        at = static_cast<size_t>(next - all.data());
        ++block.lines;
        keep(block, entry);
        continue;
      }
      const void* lf = std::memchr(all.data() + at, '\n', all.size() - at);
      size_t end =
          lf ? static_cast<size_t>(static_cast<const char*>(lf) - all.data()) + 1 : all.size();
      std::string_view line = seqTrim(all.substr(at, end - at));
      at = end;
      if (!lf && line.empty()) break;  // what follows a final LF is no line
      ++block.lines;
      if (line.empty() || line[0] == '%') continue;
      std::string fault = parseEntry(line, shape_, &entry);
      if (!fault.empty()) {
        block.fault = std::move(fault);
        block.faultLine = block.lines;
        break;
      }
      if (!encodeDecimal(entry.value, &entry.code)) entry.code = kUncoded;
      keep(block, entry);
    }
    sortOut(block);
  }

  // Adds |entry|, on the block's last line, to the block's entries.
  void keep(ParsedBlock& block, const Entry& entry) const {
    const size_t valueAt =
        shape_.kind == ValueKind::pattern ? 0 : entry.value.data() - block.text.data();
    block.entries.push_back({entry.row, entry.column, entry.code, static_cast<uint32_t>(valueAt),
                             static_cast<uint32_t>(block.lines),
                             static_cast<uint32_t>(entry.value.size())});
  }

  // Sees whether the block's entries are ordered and, when they are, sets
  // its kept entries aside as they are to be stored.
  void sortOut(ParsedBlock& block) const {
    const std::vector<ParsedEntry>& entries = block.entries;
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
    for (uint32_t k = 0; k < entries.size(); ++k) {
      const ParsedEntry& e = entries[k];
      if (!kept_[e.column]) continue;
      uint32_t code = e.code;
      if (code == kUncoded) {
        block.uncodedKept.emplace_back(static_cast<uint32_t>(block.kept.size()), k);
        code = block.keepText(valueText(block, e));
      }
      block.kept.push_back({e.row, e.column, code});
      block.keptValueBytes += e.valueSize - 1;
      block.longestKept = std::max<size_t>(block.longestKept, e.valueSize);
    }
  }

  // Makes the next block current; false after the last. Parses and reads
  // here what no thread does.
  bool nextBlock() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ParsedSlot& slot = parsed_[nextBlock_ % parsed_.size()];
      if (slot.ready) {
        freeTexts_.push_back(std::move(current_.text));
        freeBlocks_.push_back(std::move(current_));
        current_ = std::move(slot.block);
        slot.ready = false;
        ++nextBlock_;
        --inFlight_;
        taken_ = 0;
        roomFreed_.notify_one();
        return true;
      }
      if (readDone_ && nextBlock_ == blocksRead_) return false;
      if (parsers_ == 0 && !unparsed_.empty()) {
        auto [number, text] = std::move(unparsed_.front());
        unparsed_.erase(unparsed_.begin());
        lock.unlock();
        ParsedBlock block = recycled(freeBlocks_);
        parseBlock(text, block);
        lock.lock();
        storeParsed(number, block);
      } else if (!readerRunning_ && !readDone_ && inFlight_ < maxInFlight_) {
        lock.unlock();
        std::string block = recycled(freeTexts_);
        const bool more = cutBlock(block);
        lock.lock();
        queueBlock(block, more);
      } else {
        parsedReady_.wait(lock);
      }
    }
  }

  struct ParsedSlot {
    bool ready = false;
    ParsedBlock block;
  };

  const MatrixShape shape_;
  const std::vector<char>& kept_;
  const std::string path_;
  ByteSource source_;
  // The reading's state, the reader's or, once it is gone, the taker's.
  std::string carry_;  // read past the last whole line
  bool drained_ = false;
  std::string sourceError_;
  uint64_t firstLine_;  // lines before the current block
  uint64_t line_ = 0;
  uint64_t read_ = 0;
  std::string error_;
  ParsedBlock current_;
  size_t taken_ = 0;
  uint64_t nextBlock_ = 0;

  std::mutex mutex_;
  std::condition_variable unparsedReady_;  // for the workers
  std::condition_variable parsedReady_;    // for the taker
  std::condition_variable roomFreed_;      // for the reader
  // Blocks read and not yet parsed, in the order of their numbers, and
  // those parsed, each at its number modulo the most there may be.
  std::vector<std::pair<uint64_t, std::string>> unparsed_;
  std::vector<ParsedSlot> parsed_;
  std::vector<std::string> freeTexts_;
  std::vector<ParsedBlock> freeBlocks_;
  uint64_t inFlight_ = 0;  // blocks read and not yet made current
  uint64_t maxInFlight_ = 0;
  uint64_t blocksRead_ = 0;
  bool readDone_ = false;
  std::string readError_;
  unsigned parsers_ = 0;  // workers still parsing
  bool readerRunning_ = false;
  bool stop_ = false;
  platform::ThreadGroup threads_{kMostWorkers + 1};
};

// Reads one name a line: the first field, or the second when |secondField|
// and the line has one. Returns the empty text or the read error.
std::string readNames(ByteSource source, const std::string& path, bool secondField,
                      const std::function<void(std::string_view)>& take) {
  LineReader reader = makeLineReader(std::move(source));
  for (;;) {
    TrimmedLine got = readTrimmedLine(reader);
    std::string_view name = got.text;
    if (!name.empty()) {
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

// Bits of the marks findDuplicate() keeps at a time.
constexpr uint64_t kMostPlaceMarks = uint64_t{256} << 20;

// Finds the line of the second entry at the place of an earlier one, when
// the cells do not come one after another: the file is read once more, and
// each entry's place marked in a bitmap of as many columns as 32 MiB of
// marks hold (all of them, but for a matrix of very many cells, which then
// takes a reading per range of columns).
std::string findDuplicate(const SparseInputs& inputs, uint64_t rows, uint64_t columns) {
  const uint64_t columnsPerPass = std::max<uint64_t>(1, kMostPlaceMarks / rows);
  const std::vector<char> noneKept(columns, 0);
  std::vector<uint64_t> marks;
  for (uint64_t first = 0; first < columns; first += columnsPerPass) {
    const uint64_t width = std::min(columnsPerPass, columns - first);
    marks.assign((rows * width + 63) / 64, 0);
    MatrixReader reader(inputs.openMatrix(), inputs.matrixPath);
    MatrixShape shape;
    if (!reader.readShape(&shape)) return reader.error();
    ParallelEntries entries(reader, shape, noneKept);
    Entry entry;
    while (entries.next(&entry)) {
      if (entry.column < first || entry.column - first >= width) continue;
      const uint64_t bit = (entry.column - first) * rows + entry.row;
      const uint64_t mask = uint64_t{1} << (bit & 63);
      if (marks[bit >> 6] & mask) {
        entries.fail("a second entry for row " + std::to_string(entry.row + 1) + ", column " +
                     std::to_string(entry.column + 1));
        return entries.error();
      }
      marks[bit >> 6] |= mask;
    }
    if (!entries.error().empty()) return entries.error();
  }
  return {};
}

// Reads the entries, keeping those of kept cells; checks every cell's rows
// for duplicates while the cell's entries come one after another: a row
// stamped with the current cell's mark has been seen in it. While the file
// is ordered by cell with rows rising, which rules duplicates out, blocks
// are taken whole, as the workers set their kept entries aside; only the
// last cell's rows are stamped, for entries out of order that may follow.
std::string readEntries(ParallelEntries& reader, const std::vector<char>& kept, SparseMatrix& m,
                        bool* cellCameBack, bool* inOrder) {
  std::vector<uint32_t> rowMarks(m.geneNameEnds.size(), 0);
  uint32_t mark = 0;
  std::vector<char> cellSeen(m.cells);
  uint32_t cell = std::numeric_limits<uint32_t>::max();
  // Whether the entries so far are ordered, and the least place the next
  // may have to keep them so.
  bool ordered = true;
  uint64_t lowest = 0;
  auto newMark = [&] {
    if (++mark == 0) {  // the marks wrapped: start them afresh
      std::fill(rowMarks.begin(), rowMarks.end(), 0);
      mark = 1;
    }
  };
  SparseEntry last{0, 0, 0};
  Entry entry;
  for (;;) {
    if (ordered) {
      if (const auto* block = reader.wholeBlock(lowest)) {
        if (block->entries.empty()) continue;
        for (uint32_t column : block->columns) cellSeen[column] = 1;
        const uint32_t lastColumn = block->entries.back().column;
        if (lastColumn != cell) {
          cell = lastColumn;
          newMark();
        }
        for (auto e = block->entries.rbegin(); e != block->entries.rend() && e->column == cell;
             ++e) {
          rowMarks[e->row] = mark;
        }
        lowest = block->lastPlace + 1;
        const uint64_t first = m.entries.size();
        m.entries.append(block->kept.data(), block->kept.size());
        if (!block->uncodedKept.empty()) {
          uint32_t base = 0;
          char* room = m.pool.reserve(block->keptTexts.size(), &base);
          if (room == nullptr) {
            reader.failAt(*block, block->uncodedKept.front().second,
                          "too many different values to keep");
            return reader.error();
          }
          std::memcpy(room, block->keptTexts.data(), block->keptTexts.size());
          for (auto [at, k] : block->uncodedKept) m.entries[first + at].value += kPoolBit | base;
        }
        if (!block->kept.empty()) last = block->kept.back();
        m.longestValue = std::max(m.longestValue, block->longestKept);
        m.denseBytes += block->keptValueBytes;
        continue;
      }
    }
    if (!reader.next(&entry)) break;
    const uint64_t place = uint64_t{entry.column} << 32 | entry.row;
    if (place < lowest) ordered = false;
    lowest = place + 1;
    if (entry.column != cell) {
      cell = entry.column;
      if (cellSeen[cell]) *cellCameBack = true;
      cellSeen[cell] = 1;
      newMark();
    }
    if (rowMarks[entry.row] == mark) {
      reader.fail("a second entry for row " + std::to_string(entry.row + 1) + ", column " +
                  std::to_string(entry.column + 1));
      return reader.error();
    }
    rowMarks[entry.row] = mark;
    if (!kept[cell]) continue;

    SparseEntry stored{entry.row, entry.column, entry.code};
    if (entry.code == kUncoded && !encodeValue(entry.value, m.pool, &stored.value)) {
      reader.fail("too many different values to keep");
      return reader.error();
    }
    if (m.entries.size() > 0 &&
        (last.cell > stored.cell || (last.cell == stored.cell && last.gene >= stored.gene))) {
      *inOrder = false;
    }
    last = stored;
    m.entries.push(stored);
    m.longestValue = std::max(m.longestValue, entry.value.size());
    m.denseBytes += entry.value.size() - 1;
  }
  return reader.error();
}

// Counts each kept cell's and gene's entries, now ordered by cell.
void indexEntries(SparseMatrix& m, const std::vector<char>& kept) {
  for (uint32_t column = 0; column < m.cells; ++column) {
    if (kept[column]) m.keptCells.push_back(column);
  }
  m.geneEntries.assign(m.geneNameEnds.size(), 0);
  m.keptStarts.assign(m.keptCells.size() + 1, m.entries.size());
  uint64_t k = 0;
  for (size_t rank = 0; rank < m.keptCells.size(); ++rank) {
    m.keptStarts[rank] = k;
    while (k < m.entries.size() && m.entries[k].cell == m.keptCells[rank]) {
      ++m.geneEntries[m.entries[k].gene];
      ++k;
    }
  }
}

std::string load(const SparseInputs& inputs, const std::function<bool(std::string_view)>& keepCell,
                 SparseMatrix& m) {
  std::vector<char> kept;
  std::string error =
      readNames(inputs.openBarcodes(), inputs.barcodesPath, false, [&](std::string_view name) {
        if (!kept.empty()) m.header += '\t';
        m.header.append(name);
        kept.push_back(keepCell(name) ? 1 : 0);
      });
  if (!error.empty()) return error;
  m.header += '\n';
  error = readNames(inputs.openFeatures(), inputs.featuresPath, true, [&](std::string_view name) {
    m.geneNames.append(name);
    m.geneNameEnds.push_back(m.geneNames.size());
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
  m.denseBytes += m.header.size() + m.geneNames.size() + genes + 2 * genes * m.cells;

  bool cellCameBack = false;
  bool inOrder = true;
  {
    ParallelEntries entries(reader, shape, kept);
    error = readEntries(entries, kept, m, &cellCameBack, &inOrder);
  }
  if (!error.empty()) return error;
  if (cellCameBack) {
    error = findDuplicate(inputs, genes, m.cells);
    if (!error.empty()) return error;
  }
  if (!inOrder) m.entries.sortByCell();
  indexEntries(m, kept);
  return {};
}

// Walks an EntryStore by index, for the standard sort.
class EntryIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = SparseEntry;
  using difference_type = int64_t;
  using pointer = SparseEntry*;
  using reference = SparseEntry&;

  EntryIterator(EntryStore* store, int64_t k) : store_(store), k_(k) {}
  reference operator*() const { return (*store_)[static_cast<uint64_t>(k_)]; }
  reference operator[](difference_type n) const { return *(*this + n); }
  EntryIterator& operator++() { return ++k_, *this; }
  EntryIterator& operator--() { return --k_, *this; }
  EntryIterator operator++(int) { return {store_, k_++}; }
  EntryIterator operator--(int) { return {store_, k_--}; }
  EntryIterator& operator+=(difference_type n) { return k_ += n, *this; }
  EntryIterator& operator-=(difference_type n) { return k_ -= n, *this; }
  EntryIterator operator+(difference_type n) const { return {store_, k_ + n}; }
  EntryIterator operator-(difference_type n) const { return {store_, k_ - n}; }
  difference_type operator-(const EntryIterator& other) const { return k_ - other.k_; }
  bool operator==(const EntryIterator& other) const { return k_ == other.k_; }
  bool operator!=(const EntryIterator& other) const { return k_ != other.k_; }
  bool operator<(const EntryIterator& other) const { return k_ < other.k_; }
  bool operator>(const EntryIterator& other) const { return k_ > other.k_; }
  bool operator<=(const EntryIterator& other) const { return k_ <= other.k_; }
  bool operator>=(const EntryIterator& other) const { return k_ >= other.k_; }

 private:
  EntryStore* store_;
  int64_t k_;
};

}  // namespace

void EntryStore::push(const SparseEntry& entry) {
  append(&entry, 1);
}

void EntryStore::append(const SparseEntry* entries, size_t count) {
  while (count > 0) {
    if ((size_ & kMask) == 0 && (size_ >> kChunkShift) == chunks_.size()) {
      chunks_.push_back(std::unique_ptr<SparseEntry[]>(new SparseEntry[kMask + 1]));
    }
    const size_t n = std::min<uint64_t>(count, kMask + 1 - (size_ & kMask));
    std::memcpy(&(*this)[size_], entries, n * sizeof *entries);
    size_ += n;
    entries += n;
    count -= n;
  }
}

// The entries are moved to their cells' places in one pass, each cell's
// place known from a count of its entries, then each cell's entries are put
// in gene order: in a file ordered by gene they mostly are already, and a
// cell's entries are few enough to sort in the cache.
void EntryStore::sortByCell() {
  uint32_t cells = 0;
  for (uint64_t k = 0; k < size_; ++k) cells = std::max(cells, (*this)[k].cell + 1);
  std::vector<uint64_t> next(uint64_t{cells} + 1, 0);
  for (uint64_t k = 0; k < size_; ++k) ++next[(*this)[k].cell + 1];
  for (uint32_t c = 0; c < cells; ++c) next[c + 1] += next[c];
  std::vector<uint64_t> end(next.begin() + 1, next.end());
  // Each entry out of place is swapped into the next free place of its
  // cell until the place at hand holds one of the cell being filled.
  for (uint32_t c = 0; c < cells; ++c) {
    for (uint64_t k = next[c]; k < end[c]; k = ++next[c]) {
      SparseEntry entry = (*this)[k];
      while (entry.cell != c) std::swap(entry, (*this)[next[entry.cell]++]);
      (*this)[k] = entry;
    }
  }
  const auto byGene = [](const SparseEntry& a, const SparseEntry& b) { return a.gene < b.gene; };
  uint64_t start = 0;
  for (uint32_t c = 0; c < cells; ++c) {
    if (start == end[c]) continue;
    if ((start >> kChunkShift) == ((end[c] - 1) >> kChunkShift)) {
      // Within one chunk, the usual case: sorted in place as an array.
      SparseEntry* first = &(*this)[start];
      std::sort(first, first + (end[c] - start), byGene);
    } else {
      std::sort(EntryIterator(this, static_cast<int64_t>(start)),
                EntryIterator(this, static_cast<int64_t>(end[c])), byGene);
    }
    start = end[c];
  }
}

uint32_t& RecentTexts::slot(std::string_view text) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return slots_[(hash ^ hash >> 32) & (kSlots - 1)];
}

bool ValuePool::add(std::string_view text, uint32_t* offset) {
  uint32_t& recent = recent_.slot(text);
  if (recent != 0 && equalsText(this->text(recent - 1), text)) {
    *offset = recent - 1;
    return true;
  }
  char* room = reserve(text.size() + 1, offset);
  if (room == nullptr) return false;
  std::memcpy(room, text.data(), text.size());
  room[text.size()] = '\0';
  recent = *offset + 1;
  return true;
}

char* ValuePool::reserve(size_t size, uint32_t* offset) {
  constexpr size_t kChunkBytes = size_t{1} << kChunkShift;
  constexpr size_t kMostChunks = size_t{kPoolBit} >> kChunkShift;
  if (size > kChunkBytes) return nullptr;
  if (chunks_.empty() || used_ + size > kChunkBytes) {
    if (chunks_.size() == kMostChunks) return nullptr;
    chunks_.push_back(std::unique_ptr<char[]>(new char[kChunkBytes]));
    used_ = 0;
  }
  *offset = static_cast<uint32_t>((chunks_.size() - 1) << kChunkShift | used_);
  char* room = chunks_.back().get() + used_;
  used_ += size;
  held_ += size;
  return room;
}

bool encodeValue(std::string_view text, ValuePool& pool, uint32_t* code) {
  if (encodeDecimal(text, code)) return true;
  uint32_t offset = 0;
  if (!pool.add(text, &offset)) return false;
  *code = kPoolBit | offset;
  return true;
}

char* writeValue(char* to, uint32_t code, const ValuePool& pool) {
  if (code & kPoolBit) {
    const char* text = pool.text(code & ~kPoolBit);
    size_t size = std::strlen(text);
    std::memcpy(to, text, size);
    return to + size;
  }
  if (code < 10) {
    *to = static_cast<char>('0' + code);
    return to + 1;
  }
  if (code & kNegativeBit) *to++ = '-';
  const uint32_t decimals = (code & ~kNegativeBit) >> kDecimalsShift;
  const uint32_t digits = code & kDigitsMask;
  const uint32_t scale = kPowersOfTen[decimals];
  to = std::to_chars(to, to + 16, digits / scale).ptr;
  if (decimals == 0) return to;
  *to++ = '.';
  uint32_t fraction = digits % scale;
  for (uint32_t k = decimals; k-- > 0;) {
    to[k] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return to + decimals;
}

std::string loadSparseMatrix(const SparseInputs& inputs,
                             const std::function<bool(std::string_view)>& keepCell,
                             SparseMatrix* matrix) {
  try {
    return load(inputs, keepCell, *matrix);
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
