// Fuzzes the HDF5 matrix reader on files built from the input in each layout
// it reads (Cell Ranger 3 and 2, AnnData CSR, CSC and dense, loom), with
// offsets, indices, shapes and names drawn from the input, in or out of
// range. The reader must refuse what a plain reference finds wrong, and
// otherwise keep exactly the reference's values of the kept cells, ordered
// by cell and gene, on any number of threads; nothing may be read out of
// bounds.
//
// Input: five parameter bytes (layout and how the lists are chunked and
// compressed, cells, genes, value type, kept cells and threads), then the bytes the offsets,
// indices, values and names are drawn from.
#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "collecting_outlet.h"
#include "fuzz_check.h"
#include "sparse/hdf5_matrix.h"
#include "sparse/sparse_store.h"

namespace {

// Bytes drawn one at a time; zeros once they run out.
class Draw {
 public:
  Draw(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

enum Layout { cellRanger3, cellRanger2, annDataCsr, annDataCsc, annDataDense, loom, kLayouts };

struct Matrix {
  Layout layout = cellRanger3;
  uint64_t cells = 0, genes = 0;
  bool floats = false;  // float32 values, else int32
  std::vector<std::string> cellNames, geneNames;
  // Compressed sparse: by cell for Cell Ranger and CSR, by gene for CSC.
  std::vector<int64_t> offsets, indices, shape;
  std::vector<int32_t> values;  // a float file holds each halved
  std::vector<int32_t> dense;   // rows by the file's first dimension
};

bool byCell(Layout layout) {
  return layout != annDataCsc;
}

// Mostly in range, sometimes just out of it.
int64_t drawIndex(Draw& draw, uint64_t bound) {
  const uint8_t b = draw.byte();
  if (b >= 250) return b == 255 ? -1 : static_cast<int64_t>(bound) + (b - 250);
  return bound == 0 ? 0 : b % static_cast<int64_t>(bound);
}

std::string drawName(Draw& draw, char prefix, size_t k) {
  const uint8_t b = draw.byte();
  std::string name = prefix + std::to_string(k);
  if (b == 1) name += '\t';
  if (b == 2) name = prefix + std::to_string(0);  // the same name twice is allowed
  return name;
}

Matrix drawMatrix(const uint8_t* params, Draw& draw) {
  Matrix m;
  m.layout = static_cast<Layout>(params[0] % kLayouts);
  m.cells = params[1] % 6;
  m.genes = params[2] % 6;
  m.floats = params[3] & 1;
  for (uint64_t k = 0; k < m.cells; ++k) m.cellNames.push_back(drawName(draw, 'c', k));
  for (uint64_t k = 0; k < m.genes; ++k) m.geneNames.push_back(drawName(draw, 'g', k));
  // A name list one too long or short, now and then.
  if (params[3] & 2) m.cellNames.push_back("extra");
  if (params[3] & 4 && !m.geneNames.empty()) m.geneNames.pop_back();
  if (m.layout == annDataDense || m.layout == loom) {
    const uint64_t rows = m.layout == loom ? m.genes : m.cells;
    const uint64_t columns = m.layout == loom ? m.cells : m.genes;
    for (uint64_t k = 0; k < rows * columns; ++k) m.dense.push_back(draw.byte() % 4);
    return m;
  }
  const uint64_t majors = byCell(m.layout) ? m.cells : m.genes;
  const uint64_t minors = byCell(m.layout) ? m.genes : m.cells;
  const uint64_t stored = draw.byte() % 12;
  m.offsets.push_back(draw.byte() == 7 ? 1 : 0);
  for (uint64_t k = 0; k < majors; ++k) {
    const uint8_t b = draw.byte();
    const int64_t step = b >= 250 ? -1 : b % 4;
    m.offsets.push_back(m.offsets.back() + step);
  }
  if (params[3] & 8) m.offsets.push_back(m.offsets.back());  // one offset too many
  for (uint64_t k = 0; k < stored; ++k) {
    m.indices.push_back(drawIndex(draw, minors));
    m.values.push_back(1 + draw.byte() % 9);
  }
  m.shape = {static_cast<int64_t>(m.genes), static_cast<int64_t>(m.cells)};
  if (m.layout == annDataCsr || m.layout == annDataCsc) std::swap(m.shape[0], m.shape[1]);
  if (params[3] & 16) m.shape[0] += 1;
  return m;
}

// Writing the file, as the tools that make such files write them.
struct Writer {
  hid_t file;
  // Lists chunked by so many values (none when 0), data by |dataChunk|,
  // shuffled and deflated when |compressed|, as h5py writes them.
  hsize_t chunk = 0;
  hsize_t dataChunk = 0;
  bool compressed = false;

  // A fixed-size dataset's chunks are no longer than it.
  hid_t creation(const std::vector<hsize_t>& dims, hsize_t chunkValues) const {
    hid_t list = H5Pcreate(H5P_DATASET_CREATE);
    if (dims.size() != 1 || dims[0] == 0 || chunkValues == 0) return list;
    chunkValues = std::min(chunkValues, dims[0]);
    H5Pset_chunk(list, 1, &chunkValues);
    if (compressed) {
      H5Pset_shuffle(list);
      H5Pset_deflate(list, 1);
    }
    return list;
  }

  void ints(hid_t place, const char* name, const std::vector<int64_t>& values) {
    const hsize_t n = values.size();
    hid_t space = H5Screate_simple(1, &n, nullptr);
    hid_t list = creation({n}, chunk);
    hid_t set = H5Dcreate2(place, name, H5T_STD_I64LE, space, H5P_DEFAULT, list, H5P_DEFAULT);
    if (n > 0) H5Dwrite(set, H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    H5Dclose(set);
    H5Pclose(list);
    H5Sclose(space);
  }

  void values(hid_t place, const char* name, const std::vector<int32_t>& counts,
              std::vector<hsize_t> dims, bool floats) {
    std::vector<float> halves(counts.begin(), counts.end());
    for (float& v : halves) v /= 2;
    hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
    hid_t list = creation(dims, dataChunk);
    hid_t set = H5Dcreate2(place, name, floats ? H5T_IEEE_F32LE : H5T_STD_I32LE, space, H5P_DEFAULT,
                           list, H5P_DEFAULT);
    if (!counts.empty()) {
      H5Dwrite(set, floats ? H5T_NATIVE_FLOAT : H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT,
               floats ? static_cast<const void*>(halves.data()) : counts.data());
    }
    H5Dclose(set);
    H5Pclose(list);
    H5Sclose(space);
  }

  // Fixed-length strings, as Cell Ranger and loompy write them.
  void names(hid_t place, const char* name, const std::vector<std::string>& names) {
    size_t width = 1;
    for (const std::string& n : names) width = std::max(width, n.size());
    std::vector<char> bytes(names.size() * width, '\0');
    for (size_t k = 0; k < names.size(); ++k) names[k].copy(bytes.data() + k * width, width);
    hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, width);
    const hsize_t n = names.size();
    hid_t space = H5Screate_simple(1, &n, nullptr);
    hid_t set = H5Dcreate2(place, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    if (n > 0) H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data());
    H5Dclose(set);
    H5Sclose(space);
    H5Tclose(type);
  }

  // A string attribute of variable length in UTF-8, as h5py writes it.
  void text(hid_t place, const char* name, const char* value) {
    hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, H5T_VARIABLE);
    H5Tset_cset(type, H5T_CSET_UTF8);
    hid_t space = H5Screate(H5S_SCALAR);
    hid_t attribute = H5Acreate2(place, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(attribute, type, &value);
    H5Aclose(attribute);
    H5Sclose(space);
    H5Tclose(type);
  }

  void shapeAttribute(hid_t place, const std::vector<int64_t>& shape) {
    const hsize_t n = shape.size();
    hid_t space = H5Screate_simple(1, &n, nullptr);
    hid_t attribute = H5Acreate2(place, "shape", H5T_STD_I64LE, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(attribute, H5T_NATIVE_INT64, shape.data());
    H5Aclose(attribute);
    H5Sclose(space);
  }

  hid_t group(hid_t place, const char* name) {
    return H5Gcreate2(place, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  }

  void sparseArrays(hid_t place, const Matrix& m) {
    ints(place, "indptr", m.offsets);
    ints(place, "indices", m.indices);
    values(place, "data", m.values, {m.values.size()}, m.floats);
  }

  void annDataTable(const char* name, const std::vector<std::string>& names) {
    hid_t table = group(file, name);
    text(table, "_index", "_index");
    this->names(table, "_index", names);
    H5Gclose(table);
  }

  void write(const Matrix& m) {
    switch (m.layout) {
      case cellRanger3:
      case cellRanger2: {
        const bool three = m.layout == cellRanger3;
        hid_t matrix = group(file, three ? "matrix" : "GRCh38");
        sparseArrays(matrix, m);
        ints(matrix, "shape", m.shape);
        names(matrix, "barcodes", m.cellNames);
        if (three) {
          hid_t features = group(matrix, "features");
          names(features, "name", m.geneNames);
          H5Gclose(features);
        } else {
          names(matrix, "gene_names", m.geneNames);
        }
        H5Gclose(matrix);
        break;
      }
      case annDataCsr:
      case annDataCsc: {
        hid_t x = group(file, "X");
        text(x, "encoding-type", m.layout == annDataCsr ? "csr_matrix" : "csc_matrix");
        shapeAttribute(x, m.shape);
        sparseArrays(x, m);
        H5Gclose(x);
        annDataTable("obs", m.cellNames);
        annDataTable("var", m.geneNames);
        break;
      }
      case annDataDense:
        values(file, "X", m.dense, {m.cells, m.genes}, m.floats);
        annDataTable("obs", m.cellNames);
        annDataTable("var", m.geneNames);
        break;
      case loom: {
        values(file, "matrix", m.dense, {m.genes, m.cells}, m.floats);
        hid_t rows = group(file, "row_attrs");
        names(rows, "Gene", m.geneNames);
        H5Gclose(rows);
        hid_t columns = group(file, "col_attrs");
        names(columns, "CellID", m.cellNames);
        H5Gclose(columns);
        break;
      }
      case kLayouts:
        break;
    }
  }
};

// The kept values by (cell, gene), as their texts, when the reference finds
// the matrix sound; else false.
bool referenceValues(const Matrix& m, const std::vector<char>& kept,
                     std::map<std::pair<uint64_t, uint64_t>, std::string>* values) {
  // The file's own counts are its names': a dense matrix must agree.
  const uint64_t cells = m.cellNames.size(), genes = m.geneNames.size();
  for (const auto* names : {&m.cellNames, &m.geneNames}) {
    for (const std::string& name : *names) {
      if (name.find('\t') != std::string::npos) return false;
    }
  }
  auto text = [&](int32_t count) {
    if (!m.floats) return std::to_string(count);
    return count % 2 == 0 ? std::to_string(count / 2) : std::to_string(count / 2) + ".5";
  };
  if (m.layout == annDataDense || m.layout == loom) {
    if (cells != m.cells || genes != m.genes) return false;
    for (uint64_t cell = 0; cell < m.cells; ++cell) {
      for (uint64_t gene = 0; gene < m.genes; ++gene) {
        const int32_t v =
            m.layout == loom ? m.dense[gene * m.cells + cell] : m.dense[cell * m.genes + gene];
        if (v != 0 && kept[cell]) (*values)[{cell, gene}] = text(v);
      }
    }
    return true;
  }
  const bool cellMajor = byCell(m.layout);
  const uint64_t majors = cellMajor ? cells : genes;
  const uint64_t minors = cellMajor ? genes : cells;
  const int64_t shapeCells =
      m.layout == cellRanger3 || m.layout == cellRanger2 ? m.shape[1] : m.shape[0];
  const int64_t shapeGenes =
      m.layout == cellRanger3 || m.layout == cellRanger2 ? m.shape[0] : m.shape[1];
  if (shapeCells != static_cast<int64_t>(cells) || shapeGenes != static_cast<int64_t>(genes)) {
    return false;
  }
  if (m.offsets.size() != majors + 1 || m.offsets[0] < 0) return false;
  for (size_t k = 1; k < m.offsets.size(); ++k) {
    if (m.offsets[k] < m.offsets[k - 1]) return false;
  }
  if (static_cast<uint64_t>(m.offsets.back()) > m.indices.size()) return false;
  for (uint64_t major = 0; major < majors; ++major) {
    // The values of cells not kept are not read, nor checked.
    if (cellMajor && !kept[major]) continue;
    for (int64_t k = m.offsets[major]; k < m.offsets[major + 1]; ++k) {
      const int64_t minor = m.indices[k];
      if (minor < 0 || static_cast<uint64_t>(minor) >= minors) return false;
      const uint64_t cell = cellMajor ? major : minor;
      const uint64_t gene = cellMajor ? minor : major;
      if (!kept[cell]) continue;
      if (!values->emplace(std::make_pair(cell, gene), text(m.values[k])).second) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  Draw draw(data + 5, size - 5);
  const Matrix m = drawMatrix(data, draw);
  std::vector<char> kept(m.cellNames.size());
  for (size_t k = 0; k < kept.size(); ++k) kept[k] = (data[4] >> k) & 1;

  static const std::string path = "/tmp/hdf5_matrix_fuzz." + std::to_string(getpid()) + ".h5";
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  Writer writer{H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT)};
  writer.chunk = (data[0] >> 4) & 3;
  writer.dataChunk = writer.chunk + ((data[0] >> 6) & 1);
  writer.compressed = (data[0] & 8) != 0;
  const size_t threads = 1 + (data[4] >> 6);
  fuzzCheck(writer.file >= 0, "the file is made");
  writer.write(m);
  H5Fclose(writer.file);

  size_t column = 0;
  SparseMatrix loaded;
  const std::string fault = loadHdf5Matrix(
      path, Hdf5Choice{}, [&](std::string_view) { return kept[column++] != 0; }, &loaded, threads);
  std::map<std::pair<uint64_t, uint64_t>, std::string> expected;
  const bool sound = referenceValues(m, kept, &expected);
  if (fault.empty() != sound) std::fprintf(stderr, "reader: \"%s\"\n", fault.c_str());
  fuzzCheck(fault.empty() == sound, "refused exactly when the reference finds a fault");
  if (!sound) return 0;

  // The entries come grouped by gene, where geneStarts says, or in runs
  // grouped by gene, as many of each as geneStarts says, a gene's read in
  // the order of cells; each once.
  std::map<std::pair<uint64_t, uint64_t>, std::string> got;
  const std::vector<uint64_t>& starts = loaded.geneStarts;
  fuzzCheck(loaded.entries.size() == 0 || (starts.size() == loaded.geneNameEnds.size() + 1 &&
                                           starts.back() == loaded.entries.size()),
            "each gene's entries are where geneStarts says");
  const auto keep = [&](const SparseEntry& e) {
    char text[64];
    const bool added = got.emplace(std::make_pair(uint64_t{e.cell}, uint64_t{e.gene}),
                                   std::string(text, writeValue(text, e.value, loaded.pool)))
                           .second;
    fuzzCheck(added, "each entry once");
  };
  if (loaded.runStarts.empty()) {
    for (uint64_t k = 0; k < loaded.entries.size(); ++k) {
      const SparseEntry& e = loaded.entries[k];
      fuzzCheck(
          e.gene < loaded.geneNameEnds.size() && starts[e.gene] <= k && k < starts[e.gene + 1],
          "each gene's entries are where geneStarts says");
      keep(e);
    }
  } else {
    CellOrder order(loaded.cells);
    for (uint32_t gene = 0; gene + 1 < starts.size(); ++gene) {
      uint64_t count = 0;
      uint32_t lastCell = 0;
      order.forEachValue(loaded, gene, [&](uint32_t cell, uint32_t value) {
        fuzzCheck(count == 0 || cell > lastCell, "a gene's values in runs come by cell");
        lastCell = cell;
        ++count;
        keep(SparseEntry{gene, cell, value});
      });
      fuzzCheck(count == starts[gene + 1] - starts[gene],
                "as many values in runs as geneStarts says");
    }
    fuzzCheck(got.size() == loaded.entries.size(), "every entry in runs is read");
  }
  fuzzCheck(got == expected, "the kept values are the reference's");

  // Loaded again into an outlet: unless the values leave the order of
  // cells, which stops it, it takes them in that order, each once.
  CollectingOutlet outlet;
  SparseMatrix streamed;
  streamed.budget.outlet = &outlet;
  column = 0;
  const std::string streamFault = loadHdf5Matrix(
      path, Hdf5Choice{}, [&](std::string_view) { return kept[column++] != 0; }, &streamed,
      threads);
  if (outlet.stopped) return 0;
  fuzzCheck(streamFault.empty(), "a matrix that loads was refused as it streamed");
  std::vector<TextEntry> wanted;
  for (const auto& [place, value] : expected) wanted.emplace_back(place.first, place.second, value);
  fuzzCheck(outlet.taken == wanted, "the outlet took other values, or in another order");
  return 0;
}
