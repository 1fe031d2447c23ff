// See hdf5_entries.h. The stored values are cut into pieces of entries
// that go through the ordered pipeline: claimed one at a time, since HDF5
// is not to be called from two threads at once; decoded and made into kept
// values on any worker; taken into the matrix in order. When both arrays
// can be read as stored (chunked alike, compressed by deflate and shuffle
// at most, of little-endian numbers), a piece is one chunk of each, read
// raw by the claim and inflated by the worker; otherwise it is a window of
// entries that HDF5 reads and decodes in the claim. A piece none of whose
// entries is a kept cell's is not read at all.
#include "sparse/hdf5_entries.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "input/inflater.h"
#include "pipeline/ordered_pipeline.h"

namespace h5 {
namespace {

// Entries of a window that HDF5 decodes, and the bytes of the pieces in
// flight at most.
constexpr uint64_t kWindowEntries = uint64_t{1} << 18;
constexpr size_t kMostWeightInFlight = size_t{32} << 20;
// Entries a piece of chunks read as the file stores them holds at the
// least, whole chunks: anndata writes chunks of some 9,600 values, and a
// piece is a run of the store's (sparse_store.h), which must not be many.
constexpr uint64_t kLeastChunkedPieceEntries = uint64_t{1} << 16;
// Inflating keeps ahead of the store on this many workers, with this many
// pieces in flight beyond one a worker; more would only hold more memory.
constexpr size_t kMostWorkers = 6;
constexpr size_t kSparePieces = 2;

// How a list's chunks can be read as stored, to be decoded elsewhere.
struct RawReading {
  bool raw = false;
  hsize_t chunk = 0;      // values a chunk
  size_t valueBytes = 0;  // bytes of a value in the file
  bool isFloat = false;
  bool isSigned = true;
  int deflate = -1;  // the filters' places in the dataset's pipeline, or -1
  int shuffle = -1;
};

RawReading rawReadingOf(const Dataset& dataset) {
  RawReading reading;
  Handle creation(H5Dget_create_plist(dataset.handle.id()));
  Handle type(H5Dget_type(dataset.handle.id()));
  if (!creation.valid() || !type.valid() || dataset.dims.size() != 1) return reading;
  if (H5Pget_layout(creation.id()) != H5D_CHUNKED) return reading;
  if (H5Pget_chunk(creation.id(), 1, &reading.chunk) != 1 || reading.chunk == 0) return reading;
  const H5T_class_t kind = H5Tget_class(type.id());
  reading.valueBytes = H5Tget_size(type.id());
  reading.isFloat = kind == H5T_FLOAT;
  reading.isSigned = kind == H5T_INTEGER && H5Tget_sign(type.id()) != H5T_SGN_NONE;
  const size_t size = reading.valueBytes;
  const bool knownInteger =
      kind == H5T_INTEGER && (size == 1 || size == 2 || size == 4 || size == 8);
  const bool knownFloat = reading.isFloat && (size == 4 || size == 8);
  if (H5Tget_order(type.id()) != H5T_ORDER_LE || !(knownInteger || knownFloat)) return reading;
  const int filters = H5Pget_nfilters(creation.id());
  for (int k = 0; k < filters; ++k) {
    unsigned flags = 0, config = 0;
    size_t parameters = 0;
    const H5Z_filter_t filter = H5Pget_filter2(creation.id(), static_cast<unsigned>(k), &flags,
                                               &parameters, nullptr, 0, nullptr, &config);
    if (filter == H5Z_FILTER_DEFLATE) {
      reading.deflate = k;
    } else if (filter == H5Z_FILTER_SHUFFLE) {
      reading.shuffle = k;
    } else {
      return reading;
    }
  }
  // Written, values are shuffled before they are deflated.
  reading.raw = reading.shuffle < 0 || reading.deflate < 0 || reading.shuffle < reading.deflate;
  return reading;
}

// A chunk as the file stores it, and the filters skipped for it.
struct RawChunk {
  std::vector<unsigned char> bytes;
  uint32_t skipped = 0;
};

void readRawChunk(const Dataset& dataset, const RawReading& reading, hsize_t index,
                  RawChunk& chunk) {
  hsize_t offset = index * reading.chunk;
  hsize_t size = 0;
  check(H5Dget_chunk_storage_size(dataset.handle.id(), &offset, &size), dataset.path);
  chunk.bytes.resize(size);
  check(
      H5Dread_chunk(dataset.handle.id(), H5P_DEFAULT, &offset, &chunk.skipped, chunk.bytes.data()),
      dataset.path);
}

bool applies(int filter, uint32_t skipped) {
  return filter >= 0 && (skipped & (uint32_t{1} << filter)) == 0;
}

// The chunk's values as the file's type has them, inflated and unshuffled
// as its filters say: a pointer into |inflated| or |plain|.
const unsigned char* decodeChunk(const RawReading& reading, const RawChunk& chunk,
                                 std::vector<unsigned char>& inflated,
                                 std::vector<unsigned char>& plain, const std::string& path) {
  const size_t bytes = reading.chunk * reading.valueBytes;
  const unsigned char* values = chunk.bytes.data();
  if (applies(reading.deflate, chunk.skipped)) {
    inflated.resize(bytes);
    if (!inflateZlibStream(values, chunk.bytes.size(), inflated.data(), bytes)) {
      fail(path + ": damaged compressed data in a chunk");
    }
    values = inflated.data();
  } else if (chunk.bytes.size() < bytes) {
    fail(path + ": a chunk shorter than its values");
  }
  if (!applies(reading.shuffle, chunk.skipped)) return values;
  // Shuffled, the values' first bytes come first, then their second bytes...
  const size_t width = reading.valueBytes, count = reading.chunk;
  plain.resize(bytes);
  for (size_t b = 0; b < width; ++b) {
    const unsigned char* from = values + b * count;
    for (size_t k = 0; k < count; ++k) plain[k * width + b] = from[k];
  }
  return plain.data();
}

// |count| little-endian integers of |width| bytes, signed or not, as int64.
void toInt64(const unsigned char* from, size_t width, bool isSigned, size_t count, int64_t* to) {
  for (size_t k = 0; k < count; ++k, from += width) {
    uint64_t value = 0;
    std::memcpy(&value, from, width);
    if (isSigned && width < 8 && (value >> (8 * width - 1)) != 0)
      value |= ~uint64_t{0} << (8 * width);
    to[k] = static_cast<int64_t>(value);
  }
}

// |count| of the chunk's values in their memory type (hdf5_file.h), at |to|.
void toValues(const RawReading& reading, const unsigned char* from, size_t count, char* to) {
  if (reading.isFloat) {
    // The memory type is the file's: float32 or float64, little-endian.
    std::memcpy(to, from, count * reading.valueBytes);
    return;
  }
  // Integers as 64 bits; unsigned ones above 2^63 keep their bits.
  toInt64(from, reading.valueBytes, reading.isSigned, count, reinterpret_cast<int64_t*>(to));
}

struct EntryPiece {
  uint64_t first = 0;  // entries [first, first + count)
  uint64_t count = 0;
  bool read = false;  // false: it holds no kept cell's entry, and was not read
  std::vector<RawChunk> rawIndices, rawData;  // the piece's chunks
  std::vector<int64_t> others;                // each entry's gene (by cell) or cell (by gene)
  Values values;
  KeptPiece kept;
  std::string fault;  // the first entry out of range
};

class EntryStages {
 public:
  using Piece = EntryPiece;
  struct Worker {
    std::vector<unsigned char> inflated, plain;
  };

  // What the claims tell of the reading.
  struct Progress {
    ReadObserver* observer = nullptr;
    uint64_t fileBytes = 0;
  };

  EntryStages(const CompressedArrays& arrays, const Dataset& indices, const Dataset& data,
              std::vector<int64_t> starts, uint64_t stored, KeptValues& kept, Progress progress)
      : progress_(progress),
        arrays_(arrays),
        indices_(indices),
        data_(data),
        starts_(std::move(starts)),
        stored_(stored),
        kept_(kept),
        rawIndices_(rawReadingOf(indices)),
        rawData_(rawReadingOf(data)),
        valueType_(valueTypeOf(data)) {
    raw_ = rawIndices_.raw && rawData_.raw && rawIndices_.chunk == rawData_.chunk;
    pieceEntries_ =
        raw_ ? rawData_.chunk * std::max<uint64_t>(1, kLeastChunkedPieceEntries / rawData_.chunk)
             : kWindowEntries;
    if (arrays.byCell) keptRanges();
  }

  Worker makeWorker() { return {}; }

  size_t claim(EntryPiece& piece) {
    // A build of HDF5 for threads keeps an error stack, and whether to print
    // it, for each thread, and any worker may claim; one without keeps them
    // for the process, and may not be called by two threads at once, which
    // claims never are.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    if (next_ >= stored_) return 0;
    piece.first = next_;
    piece.count = std::min<uint64_t>(pieceEntries_, stored_ - next_);
    next_ += piece.count;
    piece.read = holdsKept(piece.first, piece.first + piece.count);
    piece.fault.clear();
    if (!piece.read) return 1;
    if (raw_) {
      const hsize_t first = piece.first / rawData_.chunk;
      const size_t chunks =
          static_cast<size_t>((piece.count + rawData_.chunk - 1) / rawData_.chunk);
      piece.rawIndices.resize(chunks);
      piece.rawData.resize(chunks);
      size_t bytes = 0;
      for (size_t c = 0; c < chunks; ++c) {
        readRawChunk(indices_, rawIndices_, first + c, piece.rawIndices[c]);
        readRawChunk(data_, rawData_, first + c, piece.rawData[c]);
        bytes += piece.rawIndices[c].bytes.size() + piece.rawData[c].bytes.size();
      }
      if (progress_.observer != nullptr) progress_.observer->bytesRead(bytes);
      return bytes + 28 * piece.count;
    }
    piece.others.resize(piece.count);
    readBlock(indices_, {piece.first}, {piece.count}, H5T_NATIVE_INT64, piece.others.data());
    piece.values.type = valueType_;
    readValues(data_, {piece.first}, {piece.count}, piece.values);
    if (progress_.observer != nullptr) {
      progress_.observer->bytesRead(progress_.fileBytes * piece.count / stored_);
    }
    return 28 * piece.count;
  }

  void transform(EntryPiece& piece, Worker& worker) {
    piece.kept.clear();
    if (!piece.read) return;
    if (raw_) decodeRaw(piece, worker);
    keepValues(piece);
    if (kept_.outlet() != nullptr && piece.fault.empty()) piece.kept.makeFor(*kept_.outlet());
    if (kept_.outlet() == nullptr) piece.kept.groupByGene(kept_.genes());
  }

  // The checks and the store, then the outputs of the outlet that takes
  // the values, if one does.
  size_t outputs() const { return 1 + (kept_.outlet() != nullptr ? kept_.outlet()->outputs() : 0); }

  bool take(size_t output, EntryPiece& piece) {
    if (output > 0) {
      if (piece.kept.outletMade) kept_.outlet()->take(output - 1, *piece.kept.outletPiece);
      return true;
    }
    if (!piece.fault.empty()) {
      fault_ = piece.fault;
      return false;
    }
    kept_.take(piece.kept, data_.path);
    return true;
  }

  void release(EntryPiece&) {}

  const std::string& fault() const { return fault_; }

 private:
  // The entries of the kept cells, as ranges in order.
  void keptRanges() {
    for (uint64_t cell = 0; cell < arrays_.cells; ++cell) {
      const uint64_t begin = static_cast<uint64_t>(starts_[cell]);
      const uint64_t end = static_cast<uint64_t>(starts_[cell + 1]);
      if (!kept_.keeps(cell) || begin == end) continue;
      if (!ranges_.empty() && ranges_.back().second == begin) {
        ranges_.back().second = end;
      } else {
        ranges_.emplace_back(begin, end);
      }
    }
  }

  // Whether entries [first, end) hold a kept cell's; asked in order.
  bool holdsKept(uint64_t first, uint64_t end) {
    if (!arrays_.byCell) return true;
    while (range_ < ranges_.size() && ranges_[range_].second <= first) ++range_;
    return range_ < ranges_.size() && ranges_[range_].first < end;
  }

  void decodeRaw(EntryPiece& piece, Worker& worker) {
    piece.others.resize(piece.count);
    piece.values.type = valueType_;
    piece.values.bytes.resize(piece.count * bytesOf(valueType_));
    for (size_t c = 0; c < piece.rawData.size(); ++c) {
      const uint64_t at = c * rawData_.chunk;
      const size_t count =
          static_cast<size_t>(std::min<uint64_t>(rawData_.chunk, piece.count - at));
      const unsigned char* indices = decodeChunk(rawIndices_, piece.rawIndices[c], worker.inflated,
                                                 worker.plain, indices_.path);
      toInt64(indices, rawIndices_.valueBytes, rawIndices_.isSigned, count,
              piece.others.data() + at);
      const unsigned char* data =
          decodeChunk(rawData_, piece.rawData[c], worker.inflated, worker.plain, data_.path);
      toValues(rawData_, data, count, piece.values.bytes.data() + at * bytesOf(valueType_));
    }
  }

  // The piece's entries of kept cells, each checked and its value made.
  void keepValues(EntryPiece& piece) {
    const uint64_t majors = starts_.size() - 1;
    const uint64_t minors = arrays_.byCell ? arrays_.genes : arrays_.cells;
    const uint64_t begin = std::max(piece.first, static_cast<uint64_t>(starts_.front()));
    const uint64_t end = std::min(piece.first + piece.count, static_cast<uint64_t>(starts_.back()));
    if (begin >= end) return;
    // The cell or gene whose entries hold |begin|.
    uint64_t major = static_cast<uint64_t>(
        std::upper_bound(starts_.begin(), starts_.end(), static_cast<int64_t>(begin)) -
        starts_.begin() - 1);
    withValues(piece.values, [&](const auto* values) {
      for (uint64_t k = begin; k < end; ++k) {
        while (major < majors && static_cast<uint64_t>(starts_[major + 1]) <= k) ++major;
        if (arrays_.byCell && !kept_.keeps(major)) continue;
        const int64_t other = piece.others[k - piece.first];
        if (other < 0 || static_cast<uint64_t>(other) >= minors) {
          piece.fault = outOfRange(other, k, minors);
          return;
        }
        const uint64_t cell = arrays_.byCell ? major : static_cast<uint64_t>(other);
        const uint64_t gene = arrays_.byCell ? static_cast<uint64_t>(other) : major;
        if (!kept_.keeps(cell)) continue;
        piece.kept.add(static_cast<uint32_t>(gene), static_cast<uint32_t>(cell),
                       values[k - piece.first]);
      }
    });
  }

  std::string outOfRange(int64_t other, uint64_t entry, uint64_t minors) const {
    const char* what = arrays_.byCell ? "gene" : "cell";
    return indices_.path + ": " + what + " " + std::to_string(other) + " at entry " +
           std::to_string(entry + 1) + ", but the matrix has " + std::to_string(minors) + " " +
           what + "s";
  }

  const Progress progress_;
  const CompressedArrays& arrays_;
  const Dataset& indices_;
  const Dataset& data_;
  const std::vector<int64_t> starts_;
  const uint64_t stored_;
  KeptValues& kept_;
  const RawReading rawIndices_, rawData_;
  const ValueType valueType_;
  bool raw_ = false;
  uint64_t pieceEntries_ = kWindowEntries;
  uint64_t next_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;  // of kept cells' entries
  size_t range_ = 0;
  std::string fault_;
};

// The offsets of indptr, one a cell or gene and the end, checked.
std::vector<int64_t> readOffsets(const Dataset& indptr, uint64_t majors, uint64_t stored,
                                 bool byCell) {
  if (lengthOf(indptr) != majors + 1) {
    fail(indptr.path + ": " + std::to_string(lengthOf(indptr)) + " offsets for " +
         std::to_string(majors) + (byCell ? " cells" : " genes"));
  }
  std::vector<int64_t> starts(majors + 1);
  readBlock(indptr, {0}, {majors + 1}, H5T_NATIVE_INT64, starts.data());
  for (uint64_t k = 0; k <= majors; ++k) {
    const bool rising = k == 0 ? starts[0] >= 0 : starts[k] >= starts[k - 1];
    if (!rising || static_cast<uint64_t>(starts[k]) > stored) {
      fail(indptr.path + ": offset " + std::to_string(k + 1) + " (" + std::to_string(starts[k]) +
           ") out of order or beyond the " + std::to_string(stored) + " stored values");
    }
  }
  return starts;
}

}  // namespace

void readCompressedEntries(hid_t file, const CompressedArrays& arrays, KeptValues& kept,
                           size_t threads, ReadObserver* progress) {
  const Dataset indptr = openDataset(file, arrays.group + "/indptr");
  const Dataset indices = openDataset(file, arrays.group + "/indices");
  for (const Dataset* list : {&indptr, &indices}) {
    if (valueTypeOf(*list) != ValueType::signedInteger &&
        valueTypeOf(*list) != ValueType::unsignedInteger) {
      fail(list->path + ": not integers");
    }
  }
  const Dataset data = openDataset(file, arrays.group + "/data");
  const uint64_t stored = std::min(lengthOf(indices), lengthOf(data));
  const uint64_t majors = arrays.byCell ? arrays.cells : arrays.genes;
  hsize_t fileSize = 0;
  H5Fget_filesize(file, &fileSize);
  EntryStages stages(arrays, indices, data, readOffsets(indptr, majors, stored, arrays.byCell),
                     stored, kept, {progress, fileSize});
  pipeline::Settings settings;
  settings.workers = std::clamp<size_t>(threads, 1, kMostWorkers);
  settings.spareSlots = kSparePieces;
  settings.mostWeightInFlight = kMostWeightInFlight;
  if (!pipeline::runOrdered(stages, settings)) fail(stages.fault());
}

}  // namespace h5
