// See pseudobulk.h.
#include "output/pseudobulk.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

void GeneSum::add(const ValueNumber& v) {
  value += v.value;
  if (!allWhole) return;
  if (!v.isWhole) {
    allWhole = false;
    return;
  }
  if (v.wholeTooLarge || __builtin_add_overflow(whole, v.whole, &whole)) overflowed = true;
}

std::string GeneSum::text() const {
  if (allWhole) return std::to_string(whole);
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Inf" : "Inf";
  char digits[64];
  const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, written.ptr);
}

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

const char* fieldEnd(const char* p, const char* end) {
  const char* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<size_t>(end - p)));
  return tab != nullptr ? tab : end;
}

// The bytes of the values 0, each followed by its tab, that |p| starts
// with: up to 16 bytes at a time (8 without SSE2), 0 when the first value
// is another.
size_t leadingZeros(const char* p, const char* end) {
#ifdef __SSE2__
  if (end - p >= 16) {
    const __m128i pattern = _mm_set1_epi16(static_cast<short>('0' | '\t' << 8));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(next, pattern)));
    return same == 0xFFFF ? 16 : static_cast<size_t>(__builtin_ctz(~same)) / 2 * 2;
  }
#else
  if (end - p >= 8) {
    uint64_t next, zeros;
    std::memcpy(&next, p, 8);
    std::memcpy(&zeros, "0\t0\t0\t0\t", 8);
    if (next == zeros) return 8;
  }
#endif
  return end - p >= 2 && p[0] == '0' && p[1] == '\t' ? 2 : 0;
}

// Adds the row's values, each followed by a tab, from |p| to |end| to
// |sum| exactly while they are whole (beyond 64 bits, the sum overflows).
// Returns the first value that is not whole, or null. Most values are 0,
// which adds nothing, passed over four at a time where they come in a run;
// most others are plain digits, read here.
const char* sumWholeValues(const char* p, const char* end, GeneSum* sum) {
  int64_t whole = 0;
  bool overflowed = false;
  while (p < end) {
    if (const size_t zeros = leadingZeros(p, end)) {
      p += zeros;
      continue;
    }
    const char* q = p;
    int64_t digits = 0;
    while (q < end && isDigit(*q) && q - p < 18) digits = digits * 10 + (*q++ - '0');
    if (q > p && q < end && *q == '\t') {
      overflowed |= __builtin_add_overflow(whole, digits, &whole);
      p = q + 1;
      continue;
    }
    const char* tab = fieldEnd(p, end);
    const ValueNumber v = readValueNumber({p, static_cast<size_t>(tab - p)});
    if (!v.isWhole) return p;
    overflowed |= v.wholeTooLarge || __builtin_add_overflow(whole, v.whole, &whole);
    p = tab + 1;
  }
  sum->whole = whole;
  sum->overflowed = overflowed;
  return nullptr;
}

// Adds every value from |p| to |end| to |sum| in double precision, in
// order. Returns the first value that is no number, or null.
const char* sumAllValues(const char* p, const char* end, GeneSum* sum) {
  while (p < end) {
    const char* tab = fieldEnd(p, end);
    const ValueNumber v = readValueNumber({p, static_cast<size_t>(tab - p)});
    if (!v.isNumber) return p;
    sum->add(v);
    p = tab + 1;
  }
  return nullptr;
}

}  // namespace

// Fills a column from its cluster's text. Lines cut between pieces are
// kept until their end arrives; a line whole in a piece is read in place.
class SumSink : public OutputSink {
 public:
  SumSink(PseudobulkTable* table, size_t column)
      : table_(table), column_(&table->columns_[column]), column(column) {}

  void write(const char* data, size_t size) override {
    const char* end = data + size;
    while (data < end && !column_->fault.found) {
      const char* lf = static_cast<const char*>(std::memchr(data, '\n', end - data));
      if (lf == nullptr) {
        partial_.append(data, end);
        return;
      }
      if (partial_.empty()) {
        takeLine({data, static_cast<size_t>(lf - data)});
      } else {
        partial_.append(data, lf);
        takeLine(partial_);
        partial_.clear();
      }
      data = lf + 1;
    }
  }

  bool close(std::string*) override {
    std::string().swap(partial_);
    return true;
  }

  // Each row becomes its gene and its sum, a value that sums to itself,
  // where that is no longer: most of the adding is then done on the
  // threads that route the rows. A row with a fault stays as it is, for
  // takeLine to find, and so does a double sum whose text would read back
  // as a whole number, which takeLine would print otherwise.
  size_t condenseRows(char* data, size_t size) const override {
    char* out = data;
    const char* const end = data + size;
    for (const char* line = data; line < end;) {
      const char* lf = static_cast<const char*>(std::memchr(line, '\n', end - line));
      const char* next = lf != nullptr ? lf + 1 : end;
      const char* const lineEnd = lf != nullptr ? lf : end;
      const char* tab = fieldEnd(line, lineEnd);
      std::string sumText;
      if (tab < lineEnd) {
        GeneSum sum;
        if (sumWholeValues(tab + 1, lineEnd, &sum) != nullptr) {
          sum.allWhole = false;
          if (sumAllValues(tab + 1, lineEnd, &sum) == nullptr) sumText = sum.text();
          if (readValueNumber(sumText).isWhole) sumText.clear();
        } else if (!sum.failed()) {
          sumText = sum.text();
        }
      }
      const size_t gene = static_cast<size_t>(tab - line);
      if (!sumText.empty() && gene + sumText.size() + 3 <= static_cast<size_t>(next - line)) {
        std::memmove(out, line, gene + 1);
        std::memcpy(out + gene + 1, sumText.data(), sumText.size());
        out += gene + 1 + sumText.size();
        *out++ = '\t';
        *out++ = '\n';
      } else {
        std::memmove(out, line, static_cast<size_t>(next - line));
        out += next - line;
      }
      line = next;
    }
    return static_cast<size_t>(out - data);
  }

 private:
  void takeLine(std::string_view line) {
    if (!headerSeen_) {
      headerSeen_ = true;
      header_.assign(line);
      return;
    }
    const size_t nameEnd = std::min(line.find('\t'), line.size());
    const std::string_view gene = line.substr(0, nameEnd);
    const char* const values = line.data() + std::min(nameEnd + 1, line.size());
    const char* const end = line.data() + line.size();
    GeneSum sum;
    const char* other = sumWholeValues(values, end, &sum);
    if (other != nullptr) {
      // Not every value is whole: the sum is that of doubles, from the
      // row's first value on, in order.
      sum.allWhole = false;
      other = sumAllValues(values, end, &sum);
    }
    if (other != nullptr) {
      const std::string_view text(other, static_cast<size_t>(fieldEnd(other, end) - other));
      fail(gene, static_cast<size_t>(std::count(values, other, '\t')), text);
      return;
    }
    if (sum.failed() && !column_->fault.found) {
      SumFault& fault = column_->fault;
      fault.found = fault.overflow = true;
      fault.row = column_->sums.size();
      fault.column = column;
      fault.gene.assign(gene);
      return;
    }
    column_->sums.push_back(sum);
    if (column == 0) table_->genes_.emplace_back(gene);
  }

  // The header's field |cell| after "gene": the value's cell.
  std::string cellName(size_t cell) const {
    size_t from = std::min(header_.find('\t'), header_.size());
    for (size_t k = 0; k <= cell && from < header_.size(); ++k) {
      const size_t start = from + 1;
      from = std::min(header_.find('\t', start), header_.size());
      if (k == cell) return header_.substr(start, from - start);
    }
    return {};
  }

  void fail(std::string_view gene, size_t cell, std::string_view value) {
    SumFault& fault = column_->fault;
    fault.found = true;
    fault.row = column_->sums.size();
    fault.column = column;
    fault.gene.assign(gene);
    fault.cell = cellName(cell);
    fault.value.assign(value);
  }

  PseudobulkTable* table_;
  PseudobulkTable::Column* column_;
  const size_t column;
  bool headerSeen_ = false;
  std::string header_;
  std::string partial_;
};

PseudobulkTable::PseudobulkTable(std::vector<std::string> columnNames)
    : names_(std::move(columnNames)), columns_(names_.size()) {}

std::unique_ptr<OutputSink> PseudobulkTable::sink(size_t column) {
  return std::make_unique<SumSink>(this, column);
}

SumFault PseudobulkTable::fault() const {
  SumFault first;
  for (const Column& column : columns_) {
    if (column.fault.found && (!first.found || column.fault.row < first.row)) first = column.fault;
  }
  return first;
}

void PseudobulkTable::write(OutputSink& to) const {
  std::string text = "gene";
  // A label may hold a tab: in the header it is a space, so that the
  // header keeps a field a cluster.
  for (const std::string& name : names_) {
    text += '\t';
    for (char c : name) text += c == '\t' || c == '\r' || c == '\n' ? ' ' : c;
  }
  text += '\n';
  for (size_t row = 0; row < genes_.size(); ++row) {
    text += genes_[row];
    for (const Column& column : columns_) {
      text += '\t';
      text += row < column.sums.size() ? column.sums[row].text() : "0";
    }
    text += '\n';
    if (text.size() >= (64 << 10)) {
      to.write(text.data(), text.size());
      text.clear();
    }
  }
  to.write(text.data(), text.size());
}
