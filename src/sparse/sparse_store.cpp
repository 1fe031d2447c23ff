// See sparse_store.h.
#include "sparse/sparse_store.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "pipeline/ordered_pipeline.h"
#include "sparse/entry_spill.h"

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

void EntryStore::addChunk() {
  {
    std::lock_guard<std::mutex> lock(ready_->mutex);
    if (!ready_->chunks.empty()) {
      chunks_.push_back(std::move(ready_->chunks.back()));
      ready_->chunks.pop_back();
      return;
    }
  }
  chunks_.push_back(std::unique_ptr<SparseEntry[]>(new SparseEntry[kMask + 1]));
}

void EntryStore::makeRoom(uint64_t count) {
  size_t make = 0;
  {
    std::lock_guard<std::mutex> lock(ready_->mutex);
    const uint64_t wanted = (count + kMask) / (kMask + 1) + 1;
    const uint64_t held = ready_->chunks.size() + ready_->making;
    make = static_cast<size_t>(held < wanted ? wanted - held : 0);
    ready_->making += make;
  }
  for (; make > 0; --make) {
    std::unique_ptr<SparseEntry[]> chunk(new SparseEntry[kMask + 1]);
    std::memset(chunk.get(), 0, (kMask + 1) * sizeof(SparseEntry));
    std::lock_guard<std::mutex> lock(ready_->mutex);
    ready_->chunks.push_back(std::move(chunk));
    --ready_->making;
  }
}

void EntryStore::push(const SparseEntry& entry) {
  // Stored in place: a copy through append() costs a call for 12 bytes.
  if ((size_ & kMask) == 0 && (size_ >> kChunkShift) == chunks_.size()) addChunk();
  (*this)[size_++] = entry;
}

void EntryStore::resize(uint64_t size) {
  while (chunks_.size() << kChunkShift < size) addChunk();
  size_ = size;
}

void EntryStore::copyIn(uint64_t k, const SparseEntry* entries, size_t count) {
  while (count > 0) {
    size_t run = 0;
    SparseEntry* to = this->run(k, k + count, &run);
    std::memcpy(to, entries, run * sizeof *entries);
    k += run;
    entries += run;
    count -= run;
  }
}

void EntryStore::append(const SparseEntry* entries, size_t count) {
  while (count > 0) {
    if ((size_ & kMask) == 0 && (size_ >> kChunkShift) == chunks_.size()) addChunk();
    const size_t n = std::min<uint64_t>(count, kMask + 1 - (size_ & kMask));
    std::memcpy(&(*this)[size_], entries, n * sizeof *entries);
    size_ += n;
    entries += n;
    count -= n;
  }
}

namespace {

// Work on pieces of the entries, numbered 0 to |count|, spread over threads
// by the ordered pipeline: |work| on any thread, then |take| in order, on
// one thread at a time. Each piece has counts of its own to fill.
template <typename Work, typename Take>
class PieceStages {
 public:
  struct Piece {
    size_t index = 0;
    std::vector<uint64_t> counts;
  };
  struct Worker {};

  PieceStages(size_t count, Work& work, Take& take) : count_(count), work_(work), take_(take) {}
  Worker makeWorker() { return {}; }
  size_t claim(Piece& piece) {
    if (next_ == count_) return 0;
    piece.index = next_++;
    return 1;
  }
  void transform(Piece& piece, Worker&) { work_(piece.index, piece.counts); }
  size_t outputs() const { return 1; }
  bool take(size_t, Piece& piece) {
    take_(piece.index, piece.counts);
    return true;
  }
  void release(Piece&) {}

 private:
  const size_t count_;
  size_t next_ = 0;
  Work& work_;
  Take& take_;
};

template <typename Work, typename Take>
void forEachPiece(size_t count, size_t threads, Work work, Take take) {
  PieceStages<Work, Take> stages(count, work, take);
  pipeline::Settings settings;
  settings.workers = threads;
  settings.spareSlots = 2;
  pipeline::runOrdered(stages, settings);
}

// Entries a piece of the count holds: whole chunks.
constexpr unsigned kCountedChunks = 16;
// Entries a range of genes holds at most, on the whole, when they go to
// their genes: few enough that the places they go stay in the cache.
constexpr uint64_t kMostRangeEntries = 1 << 20;

}  // namespace

// The genes are counted on every thread, a run of chunks each.
std::vector<uint64_t> EntryStore::countByGene(uint32_t genes, size_t threads) const {
  threads = size_ <= kMask ? 1 : std::max<size_t>(threads, 1);
  std::vector<uint64_t> starts(uint64_t{genes} + 1, 0);
  const uint64_t chunks = (size_ + kMask) >> kChunkShift;
  const size_t pieces = static_cast<size_t>((chunks + kCountedChunks - 1) / kCountedChunks);
  forEachPiece(
      pieces, threads,
      [&](size_t piece, std::vector<uint64_t>& counts) {
        counts.assign(genes, 0);
        const uint64_t first = uint64_t{piece} * kCountedChunks << kChunkShift;
        const uint64_t end = std::min(size_, first + (uint64_t{kCountedChunks} << kChunkShift));
        for (uint64_t k = first; k < end; ++k) ++counts[(*this)[k].gene];
      },
      [&](size_t, std::vector<uint64_t>& counts) {
        for (uint32_t g = 0; g < genes; ++g) starts[g + 1] += counts[g];
      });
  for (uint32_t g = 0; g < genes; ++g) starts[g + 1] += starts[g];
  return starts;
}

std::vector<uint64_t> EntryStore::sortByGene(uint32_t genes, size_t threads) {
  std::vector<uint64_t> starts = countByGene(genes, threads);
  placeByGene(starts, threads);
  return starts;
}

// The entries are moved to their genes' places in place. Ranges of genes
// are halved, each range's entries parted into those of its first half and
// the rest by two scans from both ends, until there are a few ranges per
// thread; the ranges of each halving are parted on threads of their own.
// Each range's entries then go to their genes, on a thread of its own.
void EntryStore::placeByGene(const std::vector<uint64_t>& starts, size_t threads) {
  // A chunk's entries are grouped sooner than threads are started.
  threads = size_ <= kMask ? 1 : std::max<size_t>(threads, 1);
  const auto genes = static_cast<uint32_t>(starts.size() - 1);
  if (genes == 0) return;  // and no entries

  // Ranges of genes, by their first gene, then the end: a few for each
  // thread, and small enough to be sorted in the cache.
  std::vector<uint32_t> ranges = {0, genes};
  while (ranges.size() - 1 < 4 * threads || size_ / (ranges.size() - 1) > kMostRangeEntries) {
    std::vector<uint32_t> halved(1, 0);
    std::vector<uint32_t> middles;
    for (size_t r = 0; r + 1 < ranges.size(); ++r) {
      const uint32_t first = ranges[r], end = ranges[r + 1];
      // The gene where the range's entries reach half of them.
      const uint64_t half = starts[first] + (starts[end] - starts[first]) / 2;
      const uint32_t middle = static_cast<uint32_t>(
          std::upper_bound(starts.begin() + first + 1, starts.begin() + end, half) -
          starts.begin() - 1);
      middles.push_back(std::max(middle, first + 1));
      if (end - first >= 2) halved.push_back(middles.back());
      halved.push_back(end);
    }
    if (halved.size() == ranges.size()) break;  // every range is a gene
    partRanges(ranges, middles, starts, threads);
    ranges = std::move(halved);
  }

  forEachPiece(
      ranges.size() - 1, threads,
      [&](size_t r, std::vector<uint64_t>&) {
        const uint32_t firstGene = ranges[r], endGene = ranges[r + 1];
        std::vector<uint64_t> next(starts.begin() + firstGene, starts.begin() + endGene);
        std::vector<uint64_t> end(starts.begin() + firstGene + 1, starts.begin() + endGene + 1);
        permute(next, end, [&](const SparseEntry& e) { return e.gene - firstGene; });
      },
      [](size_t, std::vector<uint64_t>&) {});
}

namespace {

// Entries a slice of a range holds at the least when the range is parted
// on several threads.
constexpr uint64_t kLeastSliceEntries = 1 << 16;

// A slice of a range of genes' entries, parted on its own: [first, lowEnd)
// of genes below the range's middle, [lowEnd, end) the others.
struct Slice {
  size_t range;
  uint64_t first, end, lowEnd;
};

// Places of entries on the wrong side of a range's middle, in order.
struct Places {
  uint64_t first, end;
};

// The |at|th place of |segments|, and the segment it is in.
std::pair<size_t, uint64_t> placeAt(const std::vector<Places>& segments, uint64_t at) {
  size_t k = 0;
  while (at >= segments[k].end - segments[k].first) {
    at -= segments[k].end - segments[k].first;
    ++k;
  }
  return {k, segments[k].first + at};
}

}  // namespace

// Each range (of two genes or more) is cut into slices, as many as there
// are threads for it, which are parted on threads of their own. What each
// slice left on the wrong side of the range's middle, where its entries
// below the middle end (known from the counts), is then swapped in turn,
// again a share on each thread.
void EntryStore::partRanges(const std::vector<uint32_t>& ranges,
                            const std::vector<uint32_t>& middles,
                            const std::vector<uint64_t>& starts, size_t threads) {
  const size_t count = ranges.size() - 1;
  std::vector<Slice> slices;
  std::vector<size_t> firstSlice;  // per range, then the end
  for (size_t r = 0; r < count; ++r) {
    firstSlice.push_back(slices.size());
    if (ranges[r + 1] - ranges[r] < 2) continue;
    const uint64_t first = starts[ranges[r]], size = starts[ranges[r + 1]] - first;
    const uint64_t shares =
        std::clamp<uint64_t>(threads / count, 1, std::max<uint64_t>(1, size / kLeastSliceEntries));
    for (uint64_t k = 0; k < shares; ++k) {
      slices.push_back({r, first + size * k / shares, first + size * (k + 1) / shares, 0});
    }
  }
  firstSlice.push_back(slices.size());
  forEachPiece(
      slices.size(), threads,
      [&](size_t k, std::vector<uint64_t>&) {
        Slice& slice = slices[k];
        slice.lowEnd = part(slice.first, slice.end, middles[slice.range]);
      },
      [](size_t, std::vector<uint64_t>&) {});
  forEachPiece(
      slices.size(), threads,
      [&](size_t k, std::vector<uint64_t>&) {
        const size_t r = slices[k].range;
        const uint64_t middle = starts[middles[r]];
        std::vector<Places> high, low;  // above the middle's place, below it
        uint64_t misplaced = 0;
        for (size_t j = firstSlice[r]; j < firstSlice[r + 1]; ++j) {
          const Slice& slice = slices[j];
          if (slice.lowEnd < std::min(slice.end, middle)) {
            high.push_back({slice.lowEnd, std::min(slice.end, middle)});
            misplaced += high.back().end - high.back().first;
          }
          if (std::max(slice.first, middle) < slice.lowEnd) {
            low.push_back({std::max(slice.first, middle), slice.lowEnd});
          }
        }
        // This slice's share of the swaps.
        const uint64_t shares = firstSlice[r + 1] - firstSlice[r], share = k - firstSlice[r];
        const uint64_t from = misplaced * share / shares, to = misplaced * (share + 1) / shares;
        if (from == to) return;
        auto [h, hAt] = placeAt(high, from);
        auto [l, lAt] = placeAt(low, from);
        for (uint64_t n = from; n < to; ++n) {
          if (hAt == high[h].end) hAt = high[++h].first;
          if (lAt == low[l].end) lAt = low[++l].first;
          std::swap((*this)[hAt++], (*this)[lAt++]);
        }
      },
      [](size_t, std::vector<uint64_t>&) {});
}

// The entries [first, end) parted: those of genes below |middle| first.
// Blocks at both ends are looked over for entries on the wrong side without
// a branch, then those are swapped: a branch on each entry's side would be
// guessed wrong about every other time.
uint64_t EntryStore::part(uint64_t first, uint64_t end, uint32_t middle) {
  constexpr unsigned kBlock = 64;
  uint8_t wrongLow[kBlock], wrongHigh[kBlock];
  unsigned lowCount = 0, highCount = 0, lowAt = 0, highAt = 0;
  uint64_t low = first, high = end;  // [low, high) is yet to be parted
  while (high - low > 2 * kBlock) {
    if (lowCount == 0) {
      lowAt = 0;
      for (unsigned k = 0; k < kBlock; ++k) {
        wrongLow[lowCount] = static_cast<uint8_t>(k);
        lowCount += (*this)[low + k].gene >= middle;
      }
    }
    if (highCount == 0) {
      highAt = 0;
      for (unsigned k = 0; k < kBlock; ++k) {
        wrongHigh[highCount] = static_cast<uint8_t>(k);
        highCount += (*this)[high - 1 - k].gene < middle;
      }
    }
    const unsigned swaps = std::min(lowCount, highCount);
    for (unsigned k = 0; k < swaps; ++k) {
      std::swap((*this)[low + wrongLow[lowAt + k]], (*this)[high - 1 - wrongHigh[highAt + k]]);
    }
    lowCount -= swaps;
    highCount -= swaps;
    lowAt += swaps;
    highAt += swaps;
    if (lowCount == 0) low += kBlock;
    if (highCount == 0) high -= kBlock;
  }
  for (;;) {
    while (low < high && (*this)[low].gene < middle) ++low;
    while (low < high && (*this)[high - 1].gene >= middle) --high;
    if (low == high) return low;
    std::swap((*this)[low++], (*this)[--high]);
  }
}

// Each entry out of place is swapped into the next free place of its part
// until the place at hand holds one of the part being filled.
template <typename PartOf>
void EntryStore::permute(std::vector<uint64_t>& next, const std::vector<uint64_t>& end,
                         PartOf partOf) {
  for (size_t part = 0; part < next.size(); ++part) {
    for (uint64_t k = next[part]; k < end[part]; k = ++next[part]) {
      SparseEntry entry = (*this)[k];
      for (size_t p = partOf(entry); p != part; p = partOf(entry)) {
        std::swap(entry, (*this)[next[p]++]);
      }
      (*this)[k] = entry;
    }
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

void ValuePool::clear() {
  chunks_.clear();
  used_ = 0;
  held_ = 0;
  recent_.clear();
}

char* ValuePool::reserve(size_t size, uint32_t* offset) {
  static_assert(kMostChunks << kChunkShift == kPoolCodeBit, "a code tells every offset");
  if (size > kChunkBytes) return nullptr;
  if (chunks_.empty() || used_ + size > kChunkBytes) {
    if (chunks_.size() >= mostChunks_) return nullptr;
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

namespace {

char* writeText(char* to, const char* text) {
  const size_t size = std::strlen(text);
  std::memcpy(to, text, size);
  return to + size;
}

char* writeDecimal(char* to, uint32_t code) {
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

}  // namespace

char* writeValue(char* to, uint32_t code, const ValuePool& pool) {
  return code & kPoolCodeBit ? writeText(to, pool.text(code & ~kPoolCodeBit))
                             : writeDecimal(to, code);
}

char* writeValue(char* to, uint32_t code, const char* texts) {
  return code & kPoolCodeBit ? writeText(to, texts + (code & ~kPoolCodeBit))
                             : writeDecimal(to, code);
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

SparseMatrix::SparseMatrix() = default;
SparseMatrix::SparseMatrix(SparseMatrix&&) = default;
SparseMatrix& SparseMatrix::operator=(SparseMatrix&&) = default;
SparseMatrix::~SparseMatrix() = default;

namespace {

// What one piece of entries kept may add beyond the budget before it is
// looked at: the pool's next chunk of texts, the store's next chunk of
// entries and a block's entries.
constexpr uint64_t kStoreSlack = (uint64_t{1} << ValuePool::kChunkShift) +
                                 (sizeof(SparseEntry) << EntryStore::kChunkShift) + (8 << 20);

// What the kept entries and texts may hold before they are set aside: the
// budget less the slack, or half of a budget too small for it, so that a
// small budget still sets aside many entries at a time and reads back
// blocks of many genes.
uint64_t keptBytesAllowed(const StoreBudget& budget) {
  return budget.bytes > 2 * kStoreSlack ? budget.bytes - kStoreSlack : budget.bytes / 2;
}

uint64_t storeBytes(const SparseMatrix& m) {
  return m.entries.size() * sizeof(SparseEntry) + m.pool.size();
}

uint32_t genesOf(const SparseMatrix& m) {
  return static_cast<uint32_t>(m.geneNameEnds.size());
}

// Whether the pool has room left for the texts of the next piece of
// entries: an eighth of what it takes (256 MiB), far more than a piece's.
bool poolHasRoom(const ValuePool& pool) {
  return pool.room() >= pool.capacity() / 8;
}

}  // namespace

void offerEntries(SparseMatrix& m, const std::vector<std::string>& readFrom) {
  if (m.budget.outlet != nullptr && m.budget.outlet->open(m, readFrom)) m.outlet = m.budget.outlet;
}

// The entries are set aside too when the pool of texts fills, whatever the
// budget: values that all differ fill it before their entries pass 4 GiB.
bool keepWithinBudget(SparseMatrix& m, std::string* reason) {
  const uint64_t held = storeBytes(m);
  if (held == 0 || (held <= keptBytesAllowed(m.budget) && poolHasRoom(m.pool))) return true;
  if (m.spill == nullptr) {
    m.spill = EntrySpill::create(m.budget.spillDirectory, genesOf(m), reason);
    if (m.spill == nullptr) return false;
  }
  m.keptEntries += m.entries.size();
  return m.spill->write(m, m.budget.threads, reason);
}

bool orderKeptEntries(SparseMatrix& m, size_t threads, std::string* reason) {
  if (m.spill == nullptr) {
    m.geneStarts = m.runStarts.empty() ? m.entries.sortByGene(genesOf(m), threads)
                                       : m.entries.countByGene(genesOf(m), threads);
    m.geneBlocks = {GeneBlock{0, genesOf(m), 0, 1}};
    m.keptEntries = m.entries.size();
    return true;
  }
  m.keptEntries += m.entries.size();
  if (m.entries.size() > 0 && !m.spill->write(m, threads, reason)) return false;
  // A block's texts fill at most half the pool: the ends of its chunks
  // that no text fits in take room too.
  m.geneBlocks = m.spill->blocks(keptBytesAllowed(m.budget), m.pool.capacity() / 2);
  m.loadedBlock = m.geneBlocks.size();  // none
  return true;
}

void groupRunsByGene(SparseMatrix& m, size_t threads) {
  if (m.runStarts.empty()) return;
  m.entries.placeByGene(m.geneStarts, threads);
  m.runStarts.clear();
}

bool loadGeneBlock(SparseMatrix& m, size_t block, std::string* reason) {
  if (m.spill == nullptr || m.loadedBlock == block) return true;
  m.loadedBlock = m.geneBlocks.size();
  if (!m.spill->read(m.geneBlocks[block], m, reason)) return false;
  m.loadedBlock = block;
  return true;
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

void CellOrder::findInRuns(const SparseMatrix& m, uint32_t gene) {
  const size_t runs = m.runStarts.size() - 1;
  if (runAt_.size() != runs) {
    runAt_.assign(m.runStarts.begin(), m.runStarts.end() - 1);
    runEnd_.resize(runs);
    runsGene_ = 0;
    runsWalked_ = false;
  }
  if (gene == runsGene_) return;
  const uint32_t previous = runsGene_;
  const bool next = gene == previous + 1;
  runsGene_ = gene;
  if (next && runsWalked_) {
    // The next gene's entries start where the last's ended.
    runAt_.swap(runEnd_);
    runsWalked_ = false;
    return;
  }
  runsWalked_ = false;
  for (size_t r = 0; r < runs; ++r) {
    const uint64_t end = m.runStarts[r + 1];
    uint64_t k = gene > previous ? runAt_[r] : m.runStarts[r];
    if (next) {
      // The next gene, as a run of genes asks for them: past the last's.
      while (k < end && m.entries[k].gene < gene) ++k;
    } else {
      for (uint64_t count = end - k; count > 0;) {
        const uint64_t half = count / 2;
        if (m.entries[k + half].gene < gene) {
          k += half + 1;
          count -= half + 1;
        } else {
          count = half;
        }
      }
    }
    runAt_[r] = k;
  }
}
