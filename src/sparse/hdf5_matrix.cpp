// See hdf5_matrix.h. The file's layout is told by what it holds, in this
// order: Cell Ranger 3 (a group "matrix"), loom (a dataset "matrix"),
// AnnData ("obs" and "var"), Cell Ranger 2 (groups of genomes). Names are
// read in blocks, compressed sparse arrays in windows of entries and dense
// matrices in blocks of rows, each through HDF5's chunk cache, so that
// memory holds one window or block besides the kept values. HDF5's own
// printing of errors is turned off: a failure is said once, here, naming
// the object in the file and HDF5's reason.
#include "sparse/hdf5_matrix.h"

#include <hdf5.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace {

// Entries of a compressed sparse matrix read at a time, and bytes of a
// dense matrix's block of rows.
constexpr uint64_t kWindowEntries = uint64_t{1} << 20;
constexpr uint64_t kDenseBlockBytes = uint64_t{64} << 20;
constexpr hsize_t kNamesPerBlock = 1 << 16;
// HDF5's chunk cache for each open dataset: room for the chunks a window
// spans, so that none is inflated twice.
constexpr size_t kChunkCacheBytes = size_t{32} << 20;
constexpr size_t kChunkCacheSlots = 12421;  // a prime, as HDF5 advises

// Why the file cannot be used, without its name, which loadHdf5Matrix()
// puts first.
struct Fault {
  std::string what;
};

[[noreturn]] void fail(std::string what) {
  throw Fault{std::move(what)};
}

// HDF5's words for the error it met last: the deepest description on its
// error stack.
std::string hdf5Reason() {
  std::string reason;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned n, const H5E_error2_t* error, void* data) -> herr_t {
        if (n == 0 && error->desc != nullptr) *static_cast<std::string*>(data) = error->desc;
        return 0;
      },
      &reason);
  return reason.empty() ? "HDF5 error" : reason;
}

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
  ~Handle() {
    if (id_ < 0) return;
    switch (H5Iget_type(id_)) {
      case H5I_FILE:
        H5Fclose(id_);
        break;
      case H5I_GROUP:
        H5Gclose(id_);
        break;
      case H5I_DATASET:
        H5Dclose(id_);
        break;
      case H5I_DATASPACE:
        H5Sclose(id_);
        break;
      case H5I_DATATYPE:
        H5Tclose(id_);
        break;
      case H5I_ATTR:
        H5Aclose(id_);
        break;
      case H5I_GENPROP_LST:
        H5Pclose(id_);
        break;
      default:
        H5Oclose(id_);
    }
  }
  hid_t id() const { return id_; }
  bool valid() const { return id_ >= 0; }

 private:
  hid_t id_ = -1;
};

// |id| from an HDF5 call about |what|, or the fault of that call.
Handle checked(hid_t id, const std::string& what) {
  if (id < 0) fail(what + ": " + hdf5Reason());
  return Handle(id);
}

void check(herr_t status, const std::string& what) {
  if (status < 0) fail(what + ": " + hdf5Reason());
}

enum class ObjectKind { none, group, dataset, other };

// What |path| ("a/b") names under |place|. Each step is looked up in turn:
// HDF5 takes a path through a missing group for an error.
ObjectKind kindOf(hid_t place, const std::string& path) {
  for (size_t slash = path.find('/');; slash = path.find('/', slash + 1)) {
    const std::string step = path.substr(0, slash);
    if (H5Lexists(place, step.c_str(), H5P_DEFAULT) <= 0 ||
        H5Oexists_by_name(place, step.c_str(), H5P_DEFAULT) <= 0) {
      return ObjectKind::none;
    }
    if (slash == std::string::npos) break;
  }
  Handle object(H5Oopen(place, path.c_str(), H5P_DEFAULT));
  if (!object.valid()) return ObjectKind::other;
  switch (H5Iget_type(object.id())) {
    case H5I_GROUP:
      return ObjectKind::group;
    case H5I_DATASET:
      return ObjectKind::dataset;
    default:
      return ObjectKind::other;
  }
}

bool has(hid_t place, const std::string& path) {
  return kindOf(place, path) != ObjectKind::none;
}

// The names of the members of the group |path| ("" for |place| itself), in
// HDF5's order (by name).
std::vector<std::string> membersOf(hid_t place, const std::string& path) {
  std::vector<std::string> names;
  if (!path.empty() && kindOf(place, path) != ObjectKind::group) return names;
  Handle group(H5Gopen2(place, path.empty() ? "." : path.c_str(), H5P_DEFAULT));
  H5Literate(
      group.id(), H5_INDEX_NAME, H5_ITER_INC, nullptr,
      [](hid_t, const char* name, const H5L_info_t*, void* data) -> herr_t {
        static_cast<std::vector<std::string>*>(data)->push_back(name);
        return 0;
      },
      &names);
  return names;
}

// "a, b and c", or "none".
std::string listed(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string text;
  for (size_t k = 0; k < names.size(); ++k) {
    if (k > 0) text += k + 1 == names.size() ? " and " : ", ";
    text += names[k];
  }
  return text;
}

// Strings of variable length in memory, in the character set of |type|
// (UTF-8 as h5py writes them, or ASCII): HDF5 converts between neither.
Handle variableStringType(hid_t type) {
  Handle memory(H5Tcopy(H5T_C_S1));
  H5Tset_size(memory.id(), H5T_VARIABLE);
  H5Tset_cset(memory.id(), H5Tget_cset(type));
  return memory;
}

// The text of |object|'s attribute |name| when it is a string (the first of
// an array of them), fixed or variable in length; else the empty text.
std::string textAttribute(hid_t object, const char* name) {
  if (H5Aexists(object, name) <= 0) return {};
  Handle attribute(H5Aopen(object, name, H5P_DEFAULT));
  Handle type(H5Aget_type(attribute.id()));
  Handle space(H5Aget_space(attribute.id()));
  const hssize_t count = H5Sget_simple_extent_npoints(space.id());
  if (H5Tget_class(type.id()) != H5T_STRING || count < 1) return {};
  if (H5Tis_variable_str(type.id()) > 0) {
    std::vector<char*> texts(static_cast<size_t>(count), nullptr);
    Handle memory = variableStringType(type.id());
    if (H5Aread(attribute.id(), memory.id(), texts.data()) < 0) return {};
    std::string text = texts[0] != nullptr ? texts[0] : "";
    H5Dvlen_reclaim(memory.id(), space.id(), H5P_DEFAULT, texts.data());
    return text;
  }
  const size_t size = H5Tget_size(type.id());
  std::vector<char> bytes(size * static_cast<size_t>(count));
  if (H5Aread(attribute.id(), type.id(), bytes.data()) < 0) return {};
  return std::string(bytes.data(), strnlen(bytes.data(), size));
}

// The integers of |object|'s attribute |name|, or none.
std::vector<int64_t> integerAttribute(hid_t object, const char* name) {
  if (H5Aexists(object, name) <= 0) return {};
  Handle attribute(H5Aopen(object, name, H5P_DEFAULT));
  Handle type(H5Aget_type(attribute.id()));
  Handle space(H5Aget_space(attribute.id()));
  const hssize_t count = H5Sget_simple_extent_npoints(space.id());
  if (H5Tget_class(type.id()) != H5T_INTEGER || count < 1) return {};
  std::vector<int64_t> values(static_cast<size_t>(count));
  if (H5Aread(attribute.id(), H5T_NATIVE_INT64, values.data()) < 0) return {};
  return values;
}

// A dataset open for reading, with its path for the texts.
struct Dataset {
  Handle handle;
  std::string path;
  std::vector<hsize_t> dims;
};

Dataset openDataset(hid_t file, const std::string& path) {
  if (kindOf(file, path) != ObjectKind::dataset) fail("no dataset " + path);
  Dataset dataset;
  dataset.path = path;
  Handle access = checked(H5Pcreate(H5P_DATASET_ACCESS), path);
  H5Pset_chunk_cache(access.id(), kChunkCacheSlots, kChunkCacheBytes, 1.0);
  dataset.handle = checked(H5Dopen2(file, path.c_str(), access.id()), path);
  Handle space = checked(H5Dget_space(dataset.handle.id()), path);
  const int rank = H5Sget_simple_extent_ndims(space.id());
  if (rank < 0) fail(path + ": " + hdf5Reason());
  dataset.dims.resize(static_cast<size_t>(rank));
  H5Sget_simple_extent_dims(space.id(), dataset.dims.data(), nullptr);
  return dataset;
}

uint64_t lengthOf(const Dataset& dataset) {
  if (dataset.dims.size() != 1) fail(dataset.path + ": not a list");
  return dataset.dims[0];
}

// Reads the block of |dataset| from |start| on, |count| values a dimension,
// as |memoryType| into |into|.
void readBlock(const Dataset& dataset, const std::vector<hsize_t>& start,
               const std::vector<hsize_t>& count, hid_t memoryType, void* into) {
  Handle fileSpace = checked(H5Dget_space(dataset.handle.id()), dataset.path);
  check(H5Sselect_hyperslab(fileSpace.id(), H5S_SELECT_SET, start.data(), nullptr, count.data(),
                            nullptr),
        dataset.path);
  Handle memorySpace = checked(
      H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr), dataset.path);
  check(
      H5Dread(dataset.handle.id(), memoryType, memorySpace.id(), fileSpace.id(), H5P_DEFAULT, into),
      dataset.path);
}

// A name as it may stand in the dense text: a tab or line end in it would
// make other fields or rows.
void checkName(std::string_view name, const std::string& path, uint64_t k) {
  if (name.find_first_of("\t\r\n") != std::string_view::npos) {
    fail(path + ": name " + std::to_string(k + 1) + " holds a tab or line end");
  }
}

// Calls |take| with each string of the list |path|, in order.
template <typename Take>
void readNames(hid_t file, const std::string& path, Take&& take) {
  const Dataset names = openDataset(file, path);
  const uint64_t length = lengthOf(names);
  Handle type = checked(H5Dget_type(names.handle.id()), path);
  if (H5Tget_class(type.id()) != H5T_STRING) fail(path + ": not a list of names");
  const bool variable = H5Tis_variable_str(type.id()) > 0;
  const size_t size = variable ? sizeof(char*) : H5Tget_size(type.id());
  Handle memory = variable ? variableStringType(type.id()) : Handle(H5Tcopy(type.id()));
  std::vector<char> block;
  for (uint64_t first = 0; first < length; first += kNamesPerBlock) {
    const hsize_t count = std::min<uint64_t>(kNamesPerBlock, length - first);
    block.assign(count * size, 0);
    readBlock(names, {first}, {count}, memory.id(), block.data());
    for (hsize_t k = 0; k < count; ++k) {
      const char* at = block.data() + k * size;
      std::string_view name;
      if (variable) {
        const char* text = *reinterpret_cast<char* const*>(at);
        name = text != nullptr ? std::string_view(text) : std::string_view();
      } else {
        name = std::string_view(at, strnlen(at, size));
      }
      checkName(name, path, first + k);
      take(name);
    }
    if (variable) {
      Handle space(H5Screate_simple(1, &count, nullptr));
      H5Dvlen_reclaim(memory.id(), space.id(), H5P_DEFAULT, block.data());
    }
  }
}

// How values are read into memory: integers as 64 bits of their sign,
// floating-point values in their own precision, for their shortest text.
enum class ValueType { signedInteger, unsignedInteger, float32, float64 };

ValueType valueTypeOf(const Dataset& dataset) {
  Handle type = checked(H5Dget_type(dataset.handle.id()), dataset.path);
  switch (H5Tget_class(type.id())) {
    case H5T_INTEGER:
      return H5Tget_sign(type.id()) == H5T_SGN_NONE ? ValueType::unsignedInteger
                                                    : ValueType::signedInteger;
    case H5T_FLOAT:
      return H5Tget_size(type.id()) <= 4 ? ValueType::float32 : ValueType::float64;
    default:
      fail(dataset.path + ": values neither integers nor floating-point numbers");
  }
}

hid_t memoryTypeOf(ValueType type) {
  switch (type) {
    case ValueType::signedInteger:
      return H5T_NATIVE_INT64;
    case ValueType::unsignedInteger:
      return H5T_NATIVE_UINT64;
    case ValueType::float32:
      return H5T_NATIVE_FLOAT;
    case ValueType::float64:
      break;
  }
  return H5T_NATIVE_DOUBLE;
}

size_t bytesOf(ValueType type) {
  return type == ValueType::float32 ? 4 : 8;
}

// Values read from a dataset, in the memory type of theirs.
struct Values {
  ValueType type = ValueType::float64;
  std::vector<char> bytes;
};

void readValues(const Dataset& dataset, const std::vector<hsize_t>& start,
                const std::vector<hsize_t>& count, Values& values) {
  size_t n = 1;
  for (hsize_t c : count) n *= c;
  values.bytes.resize(n * bytesOf(values.type));
  readBlock(dataset, start, count, memoryTypeOf(values.type), values.bytes.data());
}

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

std::string_view valueText(float value, char* room) {
  return floatText(value, room);
}

std::string_view valueText(double value, char* room) {
  return floatText(value, room);
}

// Where the kept values go: the matrix, with the order they came in.
class KeptValues {
 public:
  KeptValues(SparseMatrix& m, std::vector<char> kept) : m_(m), kept_(std::move(kept)) {}

  bool keeps(uint64_t cell) const { return kept_[cell] != 0; }

  template <typename Value>
  void keep(uint32_t gene, uint32_t cell, Value value, const std::string& path) {
    char room[kValueRoom];
    if (!keepValue(m_, gene, cell, valueText(value, room))) {
      fail(path + ": too many different values to keep");
    }
    const uint64_t place = uint64_t{cell} << 32 | gene;
    if (m_.entries.size() > 1 && place <= lastPlace_) inOrder_ = false;
    lastPlace_ = place;
  }

  // Orders the kept values by cell, then gene, and indexes them; a place
  // that holds two values is a fault.
  void finish(const std::string& path) {
    EntryStore& entries = m_.entries;
    if (!inOrder_) {
      entries.sortByCell();
      for (uint64_t k = 1; k < entries.size(); ++k) {
        const SparseEntry& a = entries[k - 1];
        const SparseEntry& b = entries[k];
        if (a.cell == b.cell && a.gene == b.gene) {
          fail(path + ": a second value for gene " + std::to_string(b.gene + 1) + " in cell " +
               std::to_string(b.cell + 1));
        }
      }
    }
    indexKeptEntries(m_, kept_);
  }

 private:
  SparseMatrix& m_;
  std::vector<char> kept_;
  bool inOrder_ = true;
  uint64_t lastPlace_ = 0;
};

// Where a layout's values are: compressed sparse arrays in a group (data,
// indices, indptr), by cell (Cell Ranger's columns, AnnData's CSR rows) or
// by gene, or a dense matrix, its rows genes or cells.
struct Layout {
  std::string kind;  // "Cell Ranger", "AnnData", "loom", for the texts
  std::string cellNames;
  std::string geneNames;
  std::string geneIds, geneTypes;  // Cell Ranger's, where the file has them
  std::string sparseGroup;  // when the values are compressed sparse
  bool byCell = true;
  std::string dense;  // when they are a dense matrix
  bool denseRowsAreGenes = false;
  uint64_t cells = 0, genes = 0;  // as the sparse group's shape gives them
};

void checkNameCount(uint64_t names, uint64_t expected, const std::string& path,
                    const std::string& shapeOf) {
  if (names != expected) {
    fail(path + " has " + std::to_string(names) + " names, but " + shapeOf + " has " +
         std::to_string(expected));
  }
}

// The compressed sparse values of |layout|, window by window.
void readCompressed(hid_t file, const Layout& layout, KeptValues& kept) {
  const std::string& group = layout.sparseGroup;
  const Dataset indptr = openDataset(file, group + "/indptr");
  const Dataset indices = openDataset(file, group + "/indices");
  const Dataset data = openDataset(file, group + "/data");
  const uint64_t majors = layout.byCell ? layout.cells : layout.genes;
  const uint64_t minors = layout.byCell ? layout.genes : layout.cells;
  if (lengthOf(indptr) != majors + 1) {
    fail(indptr.path + ": " + std::to_string(lengthOf(indptr)) + " offsets for " +
         std::to_string(majors) + (layout.byCell ? " cells" : " genes"));
  }
  std::vector<int64_t> starts(majors + 1);
  readBlock(indptr, {0}, {majors + 1}, H5T_NATIVE_INT64, starts.data());
  const uint64_t stored = std::min(lengthOf(indices), lengthOf(data));
  for (uint64_t k = 0; k <= majors; ++k) {
    const bool rising = k == 0 ? starts[0] >= 0 : starts[k] >= starts[k - 1];
    if (!rising || static_cast<uint64_t>(starts[k]) > stored) {
      fail(indptr.path + ": offset " + std::to_string(k + 1) + " (" + std::to_string(starts[k]) +
           ") out of order or beyond the " + std::to_string(stored) + " stored values");
    }
  }

  Values values{valueTypeOf(data), {}};
  std::vector<int64_t> minor;
  uint64_t windowStart = 0, windowEnd = 0;
  for (uint64_t major = 0; major < majors; ++major) {
    if (layout.byCell && !kept.keeps(major)) continue;
    const uint64_t end = static_cast<uint64_t>(starts[major + 1]);
    for (uint64_t k = static_cast<uint64_t>(starts[major]); k < end; ++k) {
      if (k >= windowEnd) {
        windowStart = k;
        windowEnd = std::min(stored, k + kWindowEntries);
        const hsize_t count = windowEnd - windowStart;
        minor.resize(count);
        readBlock(indices, {windowStart}, {count}, H5T_NATIVE_INT64, minor.data());
        readValues(data, {windowStart}, {count}, values);
      }
      const int64_t other = minor[k - windowStart];
      if (other < 0 || static_cast<uint64_t>(other) >= minors) {
        fail(indices.path + ": " + (layout.byCell ? "gene " : "cell ") + std::to_string(other) +
             " at entry " + std::to_string(k + 1) + ", but the matrix has " +
             std::to_string(minors) + (layout.byCell ? " genes" : " cells"));
      }
      const uint32_t cell = static_cast<uint32_t>(layout.byCell ? major : other);
      const uint32_t gene = static_cast<uint32_t>(layout.byCell ? other : major);
      if (!kept.keeps(cell)) continue;
      withValues(values,
                 [&](const auto* v) { kept.keep(gene, cell, v[k - windowStart], data.path); });
    }
  }
}

// The dense matrix of |layout|, a block of rows at a time; zeros are not
// kept, as a sparse matrix does not store them.
void readDense(hid_t file, const Layout& layout, KeptValues& kept) {
  const Dataset matrix = openDataset(file, layout.dense);
  if (matrix.dims.size() != 2) fail(matrix.path + ": not a matrix of two dimensions");
  const uint64_t rows = matrix.dims[0], columns = matrix.dims[1];
  const uint64_t cells = layout.denseRowsAreGenes ? columns : rows;
  const uint64_t genes = layout.denseRowsAreGenes ? rows : columns;
  const std::string shape = matrix.path + "'s " + (layout.denseRowsAreGenes ? "columns" : "rows");
  checkNameCount(layout.cells, cells, layout.cellNames, shape);
  checkNameCount(layout.genes, genes, layout.geneNames,
                 matrix.path + "'s " + (layout.denseRowsAreGenes ? "rows" : "columns"));
  Values values{valueTypeOf(matrix), {}};
  const uint64_t rowBytes = std::max<uint64_t>(1, columns * bytesOf(values.type));
  const uint64_t rowsPerBlock = std::max<uint64_t>(1, kDenseBlockBytes / rowBytes);
  for (uint64_t first = 0; first < rows; first += rowsPerBlock) {
    const uint64_t count = std::min(rowsPerBlock, rows - first);
    if (!layout.denseRowsAreGenes) {
      bool any = false;
      for (uint64_t row = first; row < first + count && !any; ++row) any = kept.keeps(row);
      if (!any) continue;
    }
    readValues(matrix, {first, 0}, {count, columns}, values);
    withValues(values, [&](const auto* v) {
      for (uint64_t r = 0; r < count; ++r) {
        for (uint64_t c = 0; c < columns; ++c) {
          const auto value = v[r * columns + c];
          if (value == 0) continue;
          const uint64_t row = first + r;
          const uint32_t cell = static_cast<uint32_t>(layout.denseRowsAreGenes ? c : row);
          const uint32_t gene = static_cast<uint32_t>(layout.denseRowsAreGenes ? row : c);
          if (kept.keeps(cell)) kept.keep(gene, cell, value, matrix.path);
        }
      }
    });
  }
}

// The cells and genes a sparse group's "shape" dataset (Cell Ranger: genes,
// then cells) gives.
void readShapeDataset(hid_t file, Layout& layout) {
  const Dataset shape = openDataset(file, layout.sparseGroup + "/shape");
  if (lengthOf(shape) != 2) fail(shape.path + ": not two numbers");
  int64_t dims[2];
  readBlock(shape, {0}, {2}, H5T_NATIVE_INT64, dims);
  if (dims[0] < 0 || dims[1] < 0) fail(shape.path + ": a negative size");
  layout.genes = static_cast<uint64_t>(dims[0]);
  layout.cells = static_cast<uint64_t>(dims[1]);
}

Layout cellRangerLayout(hid_t file, const std::string& group, const char* geneNames) {
  Layout layout;
  layout.kind = "Cell Ranger";
  layout.sparseGroup = group;
  layout.cellNames = group + "/barcodes";
  layout.geneNames = group + "/" + geneNames;
  const bool version3 = std::string_view(geneNames) == "features/name";
  layout.geneIds = group + (version3 ? "/features/id" : "/genes");
  if (!has(file, layout.geneIds)) layout.geneIds.clear();
  if (version3 && has(file, group + "/features/feature_type")) {
    layout.geneTypes = group + "/features/feature_type";
  }
  readShapeDataset(file, layout);
  return layout;
}

// Cell Ranger 2's groups of genomes: those with the arrays and names.
std::vector<std::string> genomeGroups(hid_t file) {
  std::vector<std::string> genomes;
  for (const std::string& name : membersOf(file, "")) {
    if (has(file, name + "/indptr") && has(file, name + "/gene_names") &&
        has(file, name + "/barcodes")) {
      genomes.push_back(name);
    }
  }
  return genomes;
}

// The layer |name| of the group |layers|, or the fault naming those there.
std::string layerPath(hid_t file, const std::string& layers, const std::string& name) {
  const std::string path = layers + "/" + name;
  if (!has(file, path)) {
    fail("no layer " + name + " (" + path +
         "); the layers are: " + listed(membersOf(file, layers)));
  }
  return path;
}

void refuseChoices(const Hdf5Choice& choice, const std::string& kind, ChoicesHad had) {
  const std::string fault = choiceFault(choice, kind, had);
  if (!fault.empty()) fail(fault);
}

// AnnData's names of obs or var: the dataset the group's "_index"
// attribute names.
std::string annDataNames(hid_t file, const std::string& table) {
  const ObjectKind kind = kindOf(file, table);
  if (kind == ObjectKind::dataset) {
    fail(table +
         " is a table as anndata wrote it before version 0.7: write the file again with"
         " a current anndata (anndata.read_h5ad, then write_h5ad)");
  }
  if (kind != ObjectKind::group) fail("no " + table);
  Handle group(H5Gopen2(file, table.c_str(), H5P_DEFAULT));
  std::string index = textAttribute(group.id(), "_index");
  if (index.empty()) index = "_index";
  return table + "/" + index;
}

Layout annDataLayout(hid_t file, const Hdf5Choice& choice) {
  refuseChoices(choice, "an AnnData file", {false, true, true});
  if (choice.raw && !choice.layer.empty()) fail("--raw and --layer: one matrix at a time");
  Layout layout;
  layout.kind = "AnnData";
  const std::string base = choice.raw ? "raw/" : "";
  if (choice.raw && !has(file, "raw/X")) fail("--raw: no raw matrix (raw/X)");
  std::string matrix = base + "X";
  if (!choice.layer.empty()) {
    matrix = layerPath(file, "layers", choice.layer);
  } else if (!has(file, matrix)) {
    fail("no X; pick a layer with --layer: " + listed(membersOf(file, "layers")));
  }
  layout.cellNames = annDataNames(file, "obs");
  layout.geneNames = annDataNames(file, base + "var");
  if (kindOf(file, matrix) == ObjectKind::dataset) {
    layout.dense = matrix;
    return layout;
  }
  Handle group = checked(H5Gopen2(file, matrix.c_str(), H5P_DEFAULT), matrix);
  std::string encoding = textAttribute(group.id(), "encoding-type");
  if (encoding.empty()) encoding = textAttribute(group.id(), "h5sparse_format");
  if (encoding == "csr_matrix" || encoding == "csr") {
    layout.byCell = true;
  } else if (encoding == "csc_matrix" || encoding == "csc") {
    layout.byCell = false;
  } else {
    fail(matrix + ": a matrix encoded as \"" + encoding +
         "\", neither dense nor csr_matrix nor csc_matrix");
  }
  std::vector<int64_t> shape = integerAttribute(group.id(), "shape");
  if (shape.empty()) shape = integerAttribute(group.id(), "h5sparse_shape");
  if (shape.size() != 2 || shape[0] < 0 || shape[1] < 0) fail(matrix + ": no shape of two sizes");
  layout.sparseGroup = matrix;
  layout.cells = static_cast<uint64_t>(shape[0]);
  layout.genes = static_cast<uint64_t>(shape[1]);
  return layout;
}

Layout loomLayout(hid_t file, const Hdf5Choice& choice) {
  refuseChoices(choice, "a loom file", {false, true, false});
  Layout layout;
  layout.kind = "loom";
  layout.dense = choice.layer.empty() ? "matrix" : layerPath(file, "layers", choice.layer);
  layout.denseRowsAreGenes = true;
  layout.cellNames = "col_attrs/CellID";
  layout.geneNames = "row_attrs/Gene";
  return layout;
}

// What |file| holds, as |choice| picks it.
Layout findLayout(hid_t file, const Hdf5Choice& choice) {
  const ObjectKind matrix = kindOf(file, "matrix");
  if (matrix == ObjectKind::group && has(file, "matrix/features/name")) {
    refuseChoices(choice, "a Cell Ranger 3 file", {});
    return cellRangerLayout(file, "matrix", "features/name");
  }
  if (matrix == ObjectKind::dataset) return loomLayout(file, choice);
  if (has(file, "obs") && has(file, "var")) return annDataLayout(file, choice);
  const std::vector<std::string> genomes = genomeGroups(file);
  if (genomes.empty()) fail("an HDF5 file, but not a Cell Ranger, AnnData or loom matrix");
  refuseChoices(choice, "a Cell Ranger 2 file", {true, false, false});
  std::string genome = choice.group;
  if (genome.empty()) {
    if (genomes.size() > 1) {
      fail("a Cell Ranger file of " + std::to_string(genomes.size()) + " genomes, " +
           listed(genomes) + ": pick one with --group NAME");
    }
    genome = genomes.front();
  } else if (std::find(genomes.begin(), genomes.end(), genome) == genomes.end()) {
    fail("--group " + genome + ": no such genome; the genomes are: " + listed(genomes));
  }
  return cellRangerLayout(file, genome, "gene_names");
}

// Cell Ranger's ids and types of the genes, kept with the names when there
// is one of each for every gene.
void readFeatures(hid_t file, const Layout& layout, SparseMatrix& m) {
  if (layout.geneIds.empty()) return;
  const size_t genes = m.geneNameEnds.size();
  std::vector<std::string> ids, types;
  readNames(file, layout.geneIds, [&](std::string_view id) { ids.emplace_back(id); });
  if (!layout.geneTypes.empty()) {
    readNames(file, layout.geneTypes, [&](std::string_view type) { types.emplace_back(type); });
  }
  if (ids.size() != genes || (!types.empty() && types.size() != genes)) return;
  for (size_t gene = 0; gene < genes; ++gene) {
    const size_t start = gene == 0 ? 0 : m.geneNameEnds[gene - 1];
    keepFeatures(m, ids[gene],
                 std::string_view(m.geneNames).substr(start, m.geneNameEnds[gene] - start),
                 types.empty() ? std::string_view() : std::string_view(types[gene]));
  }
}

void load(hid_t file, const Hdf5Choice& choice,
          const std::function<bool(std::string_view)>& keepCell, SparseMatrix& m) {
  Layout layout = findLayout(file, choice);
  std::vector<char> kept;
  readNames(file, layout.cellNames, [&](std::string_view name) {
    if (!kept.empty()) m.header += '\t';
    m.header.append(name);
    kept.push_back(keepCell(name) ? 1 : 0);
  });
  m.header += '\n';
  readNames(file, layout.geneNames, [&](std::string_view name) {
    m.geneNames.append(name);
    m.geneNameEnds.push_back(m.geneNames.size());
  });
  readFeatures(file, layout, m);
  const uint64_t cells = kept.size(), genes = m.geneNameEnds.size();
  if (cells > std::numeric_limits<uint32_t>::max() ||
      genes > std::numeric_limits<uint32_t>::max()) {
    fail("more than 2^32 cells or genes");
  }
  m.cells = static_cast<uint32_t>(cells);
  sizeZeroText(m);
  KeptValues values(m, std::move(kept));
  if (layout.sparseGroup.empty()) {
    layout.cells = cells;
    layout.genes = genes;
    readDense(file, layout, values);
    values.finish(layout.dense);
  } else {
    checkNameCount(cells, layout.cells, layout.cellNames, layout.sparseGroup + "'s shape");
    checkNameCount(genes, layout.genes, layout.geneNames, layout.sparseGroup + "'s shape");
    readCompressed(file, layout, values);
    values.finish(layout.sparseGroup);
  }
}

}  // namespace

bool readsHdf5() {
  return true;
}

std::string loadHdf5Matrix(const std::string& path, const Hdf5Choice& choice,
                           const std::function<bool(std::string_view)>& keepCell,
                           SparseMatrix* matrix) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  try {
    Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
    if (!file.valid()) return path + ": cannot be read as HDF5: " + hdf5Reason();
    load(file.id(), choice, keepCell, *matrix);
    return {};
  } catch (const Fault& fault) {
    return path + ": " + fault.what;
  } catch (const std::bad_alloc&) {
    return path + ": out of memory keeping the stored values of the selected cells (" +
           std::to_string(matrix->entries.size()) + " kept so far, 12 bytes each)";
  }
}
