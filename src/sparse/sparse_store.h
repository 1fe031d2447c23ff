// The loaded form of a sparse matrix: the stored values of the cells a run
// keeps, 12 bytes each, in chunks that never move, with their value texts
// coded in 32 bits (a short decimal as its number, any other text in a pool
// of texts), and the names and counts the dense text is made from.
#ifndef CLUSTSPLIT_SPARSE_SPARSE_STORE_H_
#define CLUSTSPLIT_SPARSE_SPARSE_STORE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// One stored value of a kept cell: 12 bytes.
struct SparseEntry {
  uint32_t gene;   // row of the matrix, from 0
  uint32_t cell;   // column, from 0
  uint32_t value;  // see encodeValue()
};

// Entries in fixed-size chunks, so that growing never copies them and the
// memory held stays close to what they need.
class EntryStore {
 public:
  static constexpr unsigned kChunkShift = 16;

  void push(const SparseEntry& entry);
  void append(const SparseEntry* entries, size_t count);
  // Makes chunks ahead for the entries to come, on the calling thread, at
  // once with other threads and with the one that adds entries: until as
  // many are ready as |count| entries take and one more. The first writes
  // into a chunk fault its pages in, which costs more than copying the
  // entries there; the threads that parse the entries share that work.
  void makeRoom(uint64_t count);
  // Makes the store hold |size| entries, those past the old size unset.
  void resize(uint64_t size);
  // Puts |count| entries at |k| on, the store holding them already.
  void copyIn(uint64_t k, const SparseEntry* entries, size_t count);
  // Empties the store; its memory is kept for the entries to come.
  void clear() { size_ = 0; }
  uint64_t size() const { return size_; }
  // The entries from |k| on that lie one after another in memory: as many
  // as |*count| says, at most |end| - |k|.
  SparseEntry* run(uint64_t k, uint64_t end, size_t* count) {
    *count = static_cast<size_t>(std::min(end - k, (kMask + 1) - (k & kMask)));
    return &(*this)[k];
  }
  SparseEntry& operator[](uint64_t k) { return chunks_[k >> kChunkShift][k & kMask]; }
  const SparseEntry& operator[](uint64_t k) const { return chunks_[k >> kChunkShift][k & kMask]; }
  // Groups the entries by gene, in increasing order, in place, on up to
  // |threads| threads (a gene's entries come in no particular order of
  // cells), and returns where each of the |genes| genes' entries start,
  // then the end.
  std::vector<uint64_t> sortByGene(uint32_t genes, size_t threads);
  // How many entries the genes before each of the |genes| genes have, then
  // all of them, counted on up to |threads| threads.
  std::vector<uint64_t> countByGene(uint32_t genes, size_t threads) const;
  // Groups the entries as sortByGene() does, |starts| being what
  // countByGene() gives.
  void placeByGene(const std::vector<uint64_t>& starts, size_t threads);

 private:
  static constexpr uint64_t kMask = (uint64_t{1} << kChunkShift) - 1;
  // Chunks made by makeRoom(), not yet taken.
  struct ReadyChunks {
    std::mutex mutex;
    std::vector<std::unique_ptr<SparseEntry[]>> chunks;
    size_t making = 0;
  };
  // A chunk past the last: a ready one, else a new one.
  void addChunk();
  // Moves the entries so that part p holds [next[p], end[p]) of them, as
  // partOf tells each entry's part; next[p] starts where part p does.
  template <typename PartOf>
  void permute(std::vector<uint64_t>& next, const std::vector<uint64_t>& end, PartOf partOf);
  // Moves the entries [first, end) of genes below |middle| before the
  // others, and returns where they end.
  uint64_t part(uint64_t first, uint64_t end, uint32_t middle);
  // Parts each range of genes (by its first gene, then the end) at its
  // middle gene, on up to |threads| threads; |starts| gives each gene's
  // place.
  void partRanges(const std::vector<uint32_t>& ranges, const std::vector<uint32_t>& middles,
                  const std::vector<uint64_t>& starts, size_t threads);

  std::vector<std::unique_ptr<SparseEntry[]>> chunks_;
  uint64_t size_ = 0;
  std::unique_ptr<ReadyChunks> ready_ = std::make_unique<ReadyChunks>();
};

// Where texts added lately are, by a hash of the text, so that a text seen
// again soon after (the same value in nearby entries, as normalised data has
// for the same count in a cell) is found and kept once. Fixed in size: a
// text seen long before may be kept again.
class RecentTexts {
 public:
  RecentTexts() : slots_(kSlots, 0) {}
  // The slot of |text|: 0, or the offset + 1 of the text last added there.
  uint32_t& slot(std::string_view text);
  void clear() { std::fill(slots_.begin(), slots_.end(), 0); }

 private:
  static constexpr size_t kSlots = 4096;
  std::vector<uint32_t> slots_;
};

// Value texts that are not small decimals, each ended by a NUL, in chunks
// that never move, so that the pool grows without copying. It holds at most
// a text and a byte for each value added, and once each text added lately.
class ValuePool {
 public:
  static constexpr unsigned kChunkShift = 24;
  static constexpr size_t kChunkBytes = size_t{1} << kChunkShift;
  // The chunks a pool holds at most: as many as a value code can tell.
  static constexpr size_t kMostChunks = (size_t{1} << 31) >> kChunkShift;

  // A pool of at most |mostChunks| chunks (no more than kMostChunks).
  explicit ValuePool(size_t mostChunks = kMostChunks)
      : mostChunks_(std::min(mostChunks, kMostChunks)) {}

  // Where |text| is, added unless it is among the recent texts; false when
  // the pool is full.
  bool add(std::string_view text, uint32_t* offset);
  // Room for |size| bytes in one piece, at |*offset|, for texts made
  // elsewhere; null when the pool is full.
  char* reserve(size_t size, uint32_t* offset);
  const char* text(uint32_t offset) const {
    return chunks_[offset >> kChunkShift].get() + (offset & kChunkMask);
  }
  // Bytes of text held.
  uint64_t size() const { return held_; }
  // Bytes of text the pool may take at most, and those it may still take.
  uint64_t capacity() const { return uint64_t{mostChunks_} << kChunkShift; }
  uint64_t room() const {
    return (uint64_t{mostChunks_ - chunks_.size()} << kChunkShift) +
           (chunks_.empty() ? 0 : kChunkBytes - used_);
  }
  // Empties the pool and gives its memory back.
  void clear();

 private:
  static constexpr uint32_t kChunkMask = (uint32_t{1} << kChunkShift) - 1;
  size_t mostChunks_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t used_ = 0;  // of the last chunk
  uint64_t held_ = 0;
  RecentTexts recent_;
};

// The value text as a 32-bit code: a decimal of at most eight digits, with a
// sign and up to seven after the point written exactly as it would be
// written back ("5", "0.25", "-1.50"), is held as the number; any other text
// goes into |pool| and the code says where. Returns false when the pool is
// full.
bool encodeValue(std::string_view text, ValuePool& pool, uint32_t* code);
// The code of a short decimal, as encodeValue() gives it, without a pool;
// false for any other text.
bool encodeDecimal(std::string_view text, uint32_t* code);
// A code with this bit set is its text's offset in the pool, and the
// digits a decimal's code holds at most.
constexpr uint32_t kPoolCodeBit = 1u << 31;
constexpr size_t kMostCodedDigits = 8;
// What a value code is before encodeValue() has seen the text.
constexpr uint32_t kUncodedValue = kPoolCodeBit;
// Whether the NUL-ended text |kept|, as the pool holds texts, is |text|.
bool equalsText(const char* kept, std::string_view text);
// Writes the text of |code| at |to| and returns its end.
char* writeValue(char* to, uint32_t code, const ValuePool& pool);
// The same for a code whose text, if it is no short decimal, is at its
// offset in |texts|, not in a pool.
char* writeValue(char* to, uint32_t code, const char* texts);

class EntrySpill;
struct SparseMatrix;

// What an outlet makes of one piece of entries for its outputs, kept by the
// loader with the piece and reused.
class OutletPiece {
 public:
  virtual ~OutletPiece() = default;
};

// What takes the kept entries as they are loaded, instead of the store:
// outputs written straight from a matrix read in the order of its cells.
// A loader makes each piece of entries on any worker, and its outputs take
// the pieces in load order, as the ordered pipeline runs them, while it
// checks, in order too, that the entries come by cell, each cell's genes
// rising; at the first that does not, the outlet is stopped and the load
// ends.
class EntryOutlet {
 public:
  virtual ~EntryOutlet() = default;
  // Called once the names are in, before any entry, with the files the
  // matrix is read from; false leaves the entries to the store.
  virtual bool open(const SparseMatrix& m, const std::vector<std::string>& readFrom) = 0;
  virtual std::unique_ptr<OutletPiece> makePiece() const = 0;
  // Makes |piece| of the |count| entries at |entries|, on any thread, at
  // once with other pieces. A value whose code has kPoolCodeBit set is the
  // NUL-ended text at that offset in |texts|.
  virtual void make(const SparseEntry* entries, size_t count, const char* texts,
                    OutletPiece& piece) const = 0;
  // The outputs, each of which takes every piece, one at a time.
  virtual size_t outputs() const = 0;
  virtual void take(size_t output, OutletPiece& piece) = 0;
  // The entries left the order of cells: the outlet takes no more.
  virtual void stop() = 0;
};

// What the kept entries and their value texts may take in memory (--memory),
// and where they are set aside beyond it.
struct StoreBudget {
  uint64_t bytes = UINT64_MAX;
  std::string spillDirectory;     // empty: the working directory
  size_t threads = 1;             // that group the entries set aside by gene
  EntryOutlet* outlet = nullptr;  // offered the entries before the store keeps them
};

// Genes [first, end) whose entries are in memory together, and the spill's
// parts that hold them.
struct GeneBlock {
  uint32_t first = 0, end = 0;
  uint32_t firstPart = 0, endPart = 0;
};

struct SparseMatrix {
  SparseMatrix();
  SparseMatrix(SparseMatrix&&);
  SparseMatrix& operator=(SparseMatrix&&);
  ~SparseMatrix();

  std::string header;  // the dense header line: cell names joined by tabs, LF
  uint32_t cells = 0;
  std::string geneNames;  // back to back
  std::vector<size_t> geneNameEnds;
  // Each gene's features, "id\tname\ttype", back to back, when the matrix
  // has them (a Cell Ranger folder or HDF5 file); else empty.
  std::string features;
  std::vector<size_t> featureEnds;
  // The entries of the genes before each gene, then all of them: where
  // each gene's entries start, unless they are in runs.
  std::vector<uint64_t> geneStarts;
  EntryStore entries;  // kept entries by gene, or in runs (see CellOrder)
  // When not empty, where each run of the entries starts, then the end:
  // the entries of a matrix read in the order of its cells, run after run
  // as they were read, each run's grouped by gene, a gene's in the order of
  // its cells. They were not moved any further.
  std::vector<uint64_t> runStarts;
  ValuePool pool;
  // The kept entries in memory hold one block of genes at a time: the one
  // block of every gene while they fit the budget, else the blocks of the
  // entries set aside in |spill|, loaded one after another.
  StoreBudget budget;
  EntryOutlet* outlet = nullptr;  // budget.outlet, once it took the entries
  std::unique_ptr<EntrySpill> spill;
  std::vector<GeneBlock> geneBlocks;
  size_t loadedBlock = 0;
  uint64_t keptEntries = 0;  // in every block
  size_t longestValue = 1;   // bytes of the longest kept value text
  uint64_t denseBytes = 0;   // size of the dense text
};

// Filling a SparseMatrix, whatever it is read from: the header and the gene
// names first, then the kept entries, then the index.
//
// Adds to |m|'s size of dense text what it holds with every value "0": the
// header, and each gene's name and row of zeros. The header and names must
// be in, and |m|.cells set.
void sizeZeroText(SparseMatrix& m);
// Keeps a gene's features: its id, name and type, a missing name being the
// id, a missing type "Gene Expression".
void keepFeatures(SparseMatrix& m, std::string_view id, std::string_view name,
                  std::string_view type);
// Once the header, names and features are in, before any entry: offers the
// entries to the budget's outlet, if any, |readFrom| being the matrix's files.
void offerEntries(SparseMatrix& m, const std::vector<std::string>& readFrom);
// Keeps the value |text| of gene |gene| in cell |cell|; false when the pool
// of texts is full.
bool keepValue(SparseMatrix& m, uint32_t gene, uint32_t cell, std::string_view text);
// Once a piece of entries is kept: sets the entries in memory aside when
// they pass the budget. False, with the reason, when that fails.
[[nodiscard]] bool keepWithinBudget(SparseMatrix& m, std::string* reason);
// Groups the kept entries by gene once they are all in, on up to |threads|
// threads, and notes where each gene's entries start; entries set aside are
// so grouped as each block is loaded. False, with the reason, when the last
// of them cannot be set aside.
[[nodiscard]] bool orderKeptEntries(SparseMatrix& m, size_t threads, std::string* reason);
// Groups entries held in runs by gene, in place, on up to |threads|
// threads, as a matrix read in any other order has them.
void groupRunsByGene(SparseMatrix& m, size_t threads);
// Puts the entries of m.geneBlocks[|block|] in memory, grouped by gene,
// unless they are there. False, with the reason, when they cannot be read.
[[nodiscard]] bool loadGeneBlock(SparseMatrix& m, size_t block, std::string* reason);

// A gene's stored values in the order of their cells, as the store holds
// them in any. A gene with values in one cell in sixteen or more has them
// marked in a map of the cells, which is then read in order; one with
// fewer has them sorted, so that a matrix of very many cells needs no map
// of them for its rarer genes. Entries in runs are read run after run, from
// where the gene's entries start in each, which is searched for only when
// the genes asked for go back or skip some. One for each thread that reads
// genes.
class CellOrder {
 public:
  explicit CellOrder(uint32_t cells) : cells_(cells) {}

  // Calls |take|(cell, value code) for each stored value of |gene|, cells
  // increasing. Returns false, calling nothing, when a cell holds two.
  template <typename Take>
  bool forEachValue(const SparseMatrix& m, uint32_t gene, Take take) {
    if (!m.runStarts.empty()) {
      forEachInRuns(m, gene, take);
      return true;  // the cells of a matrix read in their order come once
    }
    const uint64_t first = m.geneStarts[gene], end = m.geneStarts[gene + 1];
    return 16 * (end - first) < cells_ ? sorted(m, first, end, take) : mapped(m, first, end, take);
  }

  // Calls |take|(entry) for each stored value of |gene|, in any order.
  template <typename Take>
  void forEachEntry(const SparseMatrix& m, uint32_t gene, Take take) {
    if (!m.runStarts.empty()) {
      forEachInRuns(m, gene, [&](uint32_t cell, uint32_t value) {
        take(SparseEntry{gene, cell, value});
      });
      return;
    }
    for (uint64_t k = m.geneStarts[gene]; k < m.geneStarts[gene + 1]; ++k) take(m.entries[k]);
  }

 private:
  template <typename Take>
  void forEachInRuns(const SparseMatrix& m, uint32_t gene, Take take) {
    findInRuns(m, gene);
    for (size_t r = 0; r + 1 < m.runStarts.size(); ++r) {
      const uint64_t end = m.runStarts[r + 1];
      uint64_t k = runAt_[r];
      for (; k < end && m.entries[k].gene == gene; ++k) take(m.entries[k].cell, m.entries[k].value);
      runEnd_[r] = k;
    }
    runsWalked_ = true;
  }
  // Sets runAt_ to where |gene|'s entries start in each run.
  void findInRuns(const SparseMatrix& m, uint32_t gene);

  template <typename Take>
  bool sorted(const SparseMatrix& m, uint64_t first, uint64_t end, Take& take) {
    few_.clear();
    for (uint64_t k = first; k < end; ++k)
      few_.push_back(uint64_t{m.entries[k].cell} << 32 | m.entries[k].value);
    std::sort(few_.begin(), few_.end());
    for (size_t k = 1; k < few_.size(); ++k) {
      if (few_[k] >> 32 == few_[k - 1] >> 32) return false;
    }
    for (uint64_t v : few_) take(static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v));
    return true;
  }

  template <typename Take>
  bool mapped(const SparseMatrix& m, uint64_t first, uint64_t end, Take& take) {
    if (values_.empty()) {
      marks_.assign((uint64_t{cells_} + 63) / 64, 0);
      values_.resize(cells_);
    }
    bool twice = false;
    for (uint64_t k = first; k < end; ++k) {
      const SparseEntry& e = m.entries[k];
      const uint64_t bit = uint64_t{1} << (e.cell & 63);
      twice |= (marks_[e.cell >> 6] & bit) != 0;
      marks_[e.cell >> 6] |= bit;
      values_[e.cell] = e.value;
    }
    for (size_t word = 0; word < marks_.size(); ++word) {
      for (uint64_t bits = marks_[word]; bits != 0; bits &= bits - 1) {
        const uint32_t cell = static_cast<uint32_t>(word * 64 + lowestBit(bits));
        if (!twice) take(cell, values_[cell]);
      }
      marks_[word] = 0;
    }
    return !twice;
  }

  static unsigned lowestBit(uint64_t bits) { return static_cast<unsigned>(__builtin_ctzll(bits)); }

  const uint32_t cells_;
  uint32_t runsGene_ = 0;         // the gene runAt_ is for
  bool runsWalked_ = false;       // runEnd_ is where its entries end
  std::vector<uint64_t> runAt_;   // per run
  std::vector<uint64_t> runEnd_;  // per run
  std::vector<uint64_t> few_;     // cell and value of a rarer gene's values
  std::vector<uint64_t> marks_;
  std::vector<uint32_t> values_;
};

#endif  // CLUSTSPLIT_SPARSE_SPARSE_STORE_H_
