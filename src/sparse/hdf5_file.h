// What the HDF5 readers share (hdf5_matrix.cpp, hdf5_entries.cpp): HDF5
// identifiers closed when they go, a fault thrown as far as the loader and
// said there after the file's name, objects looked up, datasets read by
// blocks, values in the memory type of theirs and their texts, and where
// the kept values go. Built only where the build has HDF5.
#ifndef CLUSTSPLIT_SPARSE_HDF5_FILE_H_
#define CLUSTSPLIT_SPARSE_HDF5_FILE_H_

#include <hdf5.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sparse/sparse_store.h"

namespace h5 {

// HDF5's chunk cache for each open dataset: room for a few chunks, which
// reading in order needs; more only grows the memory a run takes.
constexpr size_t kChunkCacheBytes = size_t{2} << 20;
constexpr size_t kChunkCacheSlots = 521;  // a prime, as HDF5 advises

// Why the file cannot be used, without its name, which the loader puts
// first.
struct Fault {
  std::string what;
};

[[noreturn]] inline void fail(std::string what) {
  throw Fault{std::move(what)};
}

// HDF5's words for the error it met last: the deepest description on its
// error stack.
std::string hdf5Reason();

// An HDF5 identifier, closed when it goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(hid_t id) : id_(id) {}
  Handle(Handle&& other) noexcept : id_(std::exchange(other.id_, -1)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(id_, other.id_);
    return *this;
  }
  ~Handle();
  hid_t id() const { return id_; }
  bool valid() const { return id_ >= 0; }

 private:
  hid_t id_ = -1;
};

// |id| from an HDF5 call about |what|, or the fault of that call.
Handle checked(hid_t id, const std::string& what);
void check(herr_t status, const std::string& what);

enum class ObjectKind { none, group, dataset, other };

// What |path| ("a/b") names under |place|.
ObjectKind kindOf(hid_t place, const std::string& path);
bool has(hid_t place, const std::string& path);

// The names of the members of the group |path| ("" for |place| itself), in
// HDF5's order (by name).
std::vector<std::string> membersOf(hid_t place, const std::string& path);

// "a, b and c", or "none".
std::string listed(const std::vector<std::string>& names);

// Strings of variable length in memory, in the character set of |type|
// (UTF-8 as h5py writes them, or ASCII): HDF5 converts between neither.
Handle variableStringType(hid_t type);

// The text of |object|'s attribute |name| when it is a string (the first of
// an array of them), fixed or variable in length; else the empty text.
std::string textAttribute(hid_t object, const char* name);

// The integers of |object|'s attribute |name|, or none.
std::vector<int64_t> integerAttribute(hid_t object, const char* name);

// A dataset open for reading, with its path for the texts.
struct Dataset {
  Handle handle;
  std::string path;
  std::vector<hsize_t> dims;
};

Dataset openDataset(hid_t file, const std::string& path);

// The length of a list (a dataset of one dimension), else a fault.
uint64_t lengthOf(const Dataset& dataset);

// Reads the block of |dataset| from |start| on, |count| values a dimension,
// as |memoryType| into |into|.
void readBlock(const Dataset& dataset, const std::vector<hsize_t>& start,
               const std::vector<hsize_t>& count, hid_t memoryType, void* into);

// How values are held in memory: integers as 64 bits of their sign,
// floating-point values in their own precision, for their shortest text.
enum class ValueType { signedInteger, unsignedInteger, float32, float64 };

ValueType valueTypeOf(const Dataset& dataset);
hid_t memoryTypeOf(ValueType type);
size_t bytesOf(ValueType type);

// Values of a dataset, in the memory type of theirs.
struct Values {
  ValueType type = ValueType::float64;
  std::vector<char> bytes;
};

void readValues(const Dataset& dataset, const std::vector<hsize_t>& start,
                const std::vector<hsize_t>& count, Values& values);

// Calls |f| with the values as an array of their memory type.
template <typename F>
void withValues(const Values& values, F&& f) {
  const char* bytes = values.bytes.data();
  switch (values.type) {
    case ValueType::signedInteger:
      return f(reinterpret_cast<const int64_t*>(bytes));
    case ValueType::unsignedInteger:
      return f(reinterpret_cast<const uint64_t*>(bytes));
    case ValueType::float32:
      return f(reinterpret_cast<const float*>(bytes));
    case ValueType::float64:
      return f(reinterpret_cast<const double*>(bytes));
  }
}

// Room for the longest text of a value.
constexpr size_t kValueRoom = 32;

template <typename Integer>
std::string_view valueText(Integer value, char* room) {
  return std::string_view(room, std::to_chars(room, room + kValueRoom, value).ptr - room);
}

// A whole number below 2^53 in magnitude in integer digits, as R writes
// it; any other the shortest text that reads back as the same value of
// its type.
template <typename Float>
std::string_view floatText(Float value, char* room) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Inf" : "Inf";
  if (std::trunc(value) == value && std::fabs(value) < 0x1p53) {
    return valueText(static_cast<int64_t>(value), room);
  }
  return std::string_view(room, std::to_chars(room, room + kValueRoom, value).ptr - room);
}

inline std::string_view valueText(float value, char* room) {
  return floatText(value, room);
}

inline std::string_view valueText(double value, char* room) {
  return floatText(value, room);
}

// Kept values made on any thread, to be taken into the matrix in order: the
// entries, each value coded as a short decimal or, uncoded, its text in
// |texts|, ended by a NUL, in the entries' order.
struct KeptPiece {
  std::vector<SparseEntry> entries;
  std::vector<uint32_t> uncoded;  // of the entries, those whose text is in |texts|
  std::string texts;
  uint64_t textBytes = 0;  // the values' texts' bytes beyond one each
  size_t longest = 0;
  // What the outlet that takes the entries made of them, once it has.
  std::unique_ptr<OutletPiece> outletPiece;
  bool outletMade = false;
  // Whether the entries, in the order of cells and each cell's genes
  // rising as they came, are grouped by gene, a run of the store's; then
  // the first and last of their places (cell, then gene) as they came.
  bool grouped = false;
  uint64_t firstPlace = 0, lastPlace = 0;
  std::vector<SparseEntry> ungrouped;  // room for grouping
  std::vector<uint32_t> geneNext;

  void clear() {
    entries.clear();
    uncoded.clear();
    texts.clear();
    textBytes = 0;
    longest = 0;
    outletMade = false;
    grouped = false;
  }

  // Groups the entries of the |genes| genes by gene, on any thread, when
  // they come in the order of cells, each cell's genes rising.
  void groupByGene(uint32_t genes);

  // Has |outlet| make the piece, on any thread: the uncoded values' codes
  // become their texts' offsets.
  void makeFor(const EntryOutlet& outlet);

  template <typename Value>
  void add(uint32_t gene, uint32_t cell, Value value) {
    char room[kValueRoom];
    const std::string_view text = valueText(value, room);
    SparseEntry entry{gene, cell, kUncodedValue};
    if (!encodeDecimal(text, &entry.value)) {
      uncoded.push_back(static_cast<uint32_t>(entries.size()));
      texts.append(text);
      texts.push_back('\0');
    }
    entries.push_back(entry);
    textBytes += text.size() - 1;
    longest = std::max(longest, text.size());
  }
};

// Where the kept values go: the matrix, with the order they came in.
class KeptValues {
 public:
  KeptValues(SparseMatrix& m, std::vector<char> kept) : m_(m), kept_(std::move(kept)) {}

  bool keeps(uint64_t cell) const { return kept_[cell] != 0; }
  uint32_t genes() const { return static_cast<uint32_t>(m_.geneNameEnds.size()); }
  // What takes the values as they come, if anything does (sparse_store.h).
  EntryOutlet* outlet() const { return m_.outlet; }

  // Takes |piece|'s values, after those taken before, into the store, or
  // checks their order for the outlet, which takes |piece| here unless
  // its outputs take it in a pipeline; |path| names the values in a fault.
  void take(KeptPiece& piece, const std::string& path);

  // Groups the kept values by gene, on up to |threads| threads, unless
  // they are in runs by gene (sparse_store.h); a place that holds two
  // values is a fault.
  void finish(const std::string& path, size_t threads);

 private:
  void passOn(KeptPiece& piece, const std::string& path);

  SparseMatrix& m_;
  std::vector<char> kept_;
  bool inOrder_ = true;
  bool anyTaken_ = false;
  uint64_t lastPlace_ = 0;
  // Where each grouped piece's entries start in the store, while every
  // piece taken was grouped.
  std::vector<uint64_t> runStarts_;
  bool inRuns_ = true;
};

}  // namespace h5

#endif  // CLUSTSPLIT_SPARSE_HDF5_FILE_H_
