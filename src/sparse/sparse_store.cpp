// See sparse_store.h.
#include "sparse/sparse_store.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <utility>

namespace {

// Value codes: a pool offset, or sign, digits after the point and the digits.
constexpr uint32_t kNegativeBit = 1u << 30;
constexpr unsigned kDecimalsShift = 27;
constexpr uint32_t kDigitsMask = (1u << kDecimalsShift) - 1;
constexpr uint32_t kMaxDecimals = 7;
constexpr uint32_t kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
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

bool equalsText(const char* kept, std::string_view text) {
  return std::strncmp(kept, text.data(), text.size()) == 0 && kept[text.size()] == '\0';
}

// The number a small decimal's text is written back from, if it is one.
bool encodeDecimal(std::string_view text, uint32_t* code) {
  if (text.size() <= kMostCodedDigits && (text.size() == 1 || text[0] != '0')) {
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
  if (whole.size() + fraction.size() > kMostCodedDigits) return false;
  uint32_t digits = 0;
  for (char c : whole) digits = digits * 10 + static_cast<uint32_t>(c - '0');
  for (char c : fraction) digits = digits * 10 + static_cast<uint32_t>(c - '0');
  *code = sign | static_cast<uint32_t>(fraction.size()) << kDecimalsShift | digits;
  return true;
}

void EntryStore::push(const SparseEntry& entry) {
  // Stored in place: a copy through append() costs a call for 12 bytes.
  if ((size_ & kMask) == 0 && (size_ >> kChunkShift) == chunks_.size()) {
    chunks_.push_back(std::unique_ptr<SparseEntry[]>(new SparseEntry[kMask + 1]));
  }
  (*this)[size_++] = entry;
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
  constexpr size_t kMostChunks = size_t{kPoolCodeBit} >> kChunkShift;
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
  *code = kPoolCodeBit | offset;
  return true;
}

char* writeValue(char* to, uint32_t code, const ValuePool& pool) {
  if (code & kPoolCodeBit) {
    const char* text = pool.text(code & ~kPoolCodeBit);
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

void sizeZeroText(SparseMatrix& m) {
  const uint64_t genes = m.geneNameEnds.size();
  m.denseBytes += m.header.size() + m.geneNames.size() + genes + 2 * genes * m.cells;
}

bool keepValue(SparseMatrix& m, uint32_t gene, uint32_t cell, std::string_view text) {
  SparseEntry entry{gene, cell, 0};
  if (!encodeValue(text, m.pool, &entry.value)) return false;
  m.entries.push(entry);
  m.longestValue = std::max(m.longestValue, text.size());
  m.denseBytes += text.size() - 1;
  return true;
}

void indexKeptEntries(SparseMatrix& m, const std::vector<char>& kept) {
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

void keepFeatures(SparseMatrix& m, std::string_view id, std::string_view name,
                  std::string_view type) {
  m.features.append(id);
  m.features += '\t';
  m.features.append(name.empty() ? id : name);
  m.features += '\t';
  m.features.append(type.empty() ? std::string_view("Gene Expression") : type);
  m.featureEnds.push_back(m.features.size());
}
