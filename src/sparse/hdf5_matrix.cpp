// See hdf5_matrix.h. The file's layout is told by what it holds, in this
// order: Cell Ranger 3 (a group "matrix"), loom (a dataset "matrix"),
// AnnData ("obs" and "var"), Cell Ranger 2 (groups of genomes). Names are
// read in blocks and dense matrices in blocks of rows, each through HDF5's
// chunk cache, so that memory holds one block besides the kept values;
// compressed sparse arrays are read by hdf5_entries.h. HDF5's own printing
// of errors is turned off: a failure is said once, here, naming the object
// in the file and HDF5's reason.
#include "sparse/hdf5_matrix.h"

#include <hdf5.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "sparse/hdf5_entries.h"
#include "sparse/hdf5_file.h"

namespace {

using namespace h5;

// Bytes of a dense matrix's block of rows, and names read at a time.
constexpr uint64_t kDenseBlockBytes = uint64_t{64} << 20;
constexpr hsize_t kNamesPerBlock = 1 << 16;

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

// Where a layout's values are: compressed sparse arrays in a group (data,
// indices, indptr), by cell (Cell Ranger's columns, AnnData's CSR rows) or
// by gene, or a dense matrix, its rows genes or cells.
struct Layout {
  std::string kind;  // "Cell Ranger", "AnnData", "loom", for the texts
  std::string cellNames;
  std::string geneNames;
  std::string geneIds, geneTypes;  // Cell Ranger's, where the file has them
  std::string sparseGroup;         // when the values are compressed sparse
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

// The dense matrix of |layout|, a block of rows at a time; zeros are not
// kept, as a sparse matrix does not store them.
void readDense(hid_t file, const Layout& layout, KeptValues& kept, ReadObserver* progress) {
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
  KeptPiece piece;
  const uint64_t rowBytes = std::max<uint64_t>(1, columns * bytesOf(values.type));
  const uint64_t rowsPerBlock = std::max<uint64_t>(1, kDenseBlockBytes / rowBytes);
  hsize_t fileBytes = 0;
  H5Fget_filesize(file, &fileBytes);
  for (uint64_t first = 0; first < rows; first += rowsPerBlock) {
    const uint64_t count = std::min(rowsPerBlock, rows - first);
    // The block's share of the file, read or passed over.
    if (progress != nullptr) progress->bytesRead(fileBytes * count / rows);
    if (!layout.denseRowsAreGenes) {
      bool any = false;
      for (uint64_t row = first; row < first + count && !any; ++row) any = kept.keeps(row);
      if (!any) continue;
    }
    readValues(matrix, {first, 0}, {count, columns}, values);
    piece.clear();
    withValues(values, [&](const auto* v) {
      for (uint64_t r = 0; r < count; ++r) {
        for (uint64_t c = 0; c < columns; ++c) {
          const auto value = v[r * columns + c];
          if (value == 0) continue;
          const uint64_t row = first + r;
          const uint32_t cell = static_cast<uint32_t>(layout.denseRowsAreGenes ? c : row);
          const uint32_t gene = static_cast<uint32_t>(layout.denseRowsAreGenes ? row : c);
          if (kept.keeps(cell)) piece.add(gene, cell, value);
        }
      }
    });
    kept.take(piece, matrix.path);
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

void load(hid_t file, const std::string& path, const Hdf5Choice& choice,
          const std::function<bool(std::string_view)>& keepCell, size_t threads,
          ReadObserver* progress, SparseMatrix& m) {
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
  offerEntries(m, {path});
  KeptValues values(m, std::move(kept));
  if (layout.sparseGroup.empty()) {
    layout.cells = cells;
    layout.genes = genes;
    readDense(file, layout, values, progress);
    values.finish(layout.dense, threads);
  } else {
    checkNameCount(cells, layout.cells, layout.cellNames, layout.sparseGroup + "'s shape");
    checkNameCount(genes, layout.genes, layout.geneNames, layout.sparseGroup + "'s shape");
    readCompressedEntries(file, {layout.sparseGroup, layout.byCell, layout.cells, layout.genes},
                          values, threads, progress);
    values.finish(layout.sparseGroup, threads);
  }
}

}  // namespace

bool readsHdf5() {
  return true;
}

std::string loadHdf5Matrix(const std::string& path, const Hdf5Choice& choice,
                           const std::function<bool(std::string_view)>& keepCell,
                           SparseMatrix* matrix, size_t threads, ReadProgress* progress) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  try {
    // Read without HDF5's file lock, as h5py does with HDF5_USE_FILE_LOCKING
    // set to FALSE: a file a notebook holds open for writing is still read.
    Handle access(H5Pcreate(H5P_FILE_ACCESS));
    H5Pset_file_locking(access.id(), false, true);
    Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, access.id()));
    if (!file.valid()) return path + ": cannot be read as HDF5: " + hdf5Reason();
    hsize_t size = 0;
    if (progress != nullptr && H5Fget_filesize(file.id(), &size) >= 0) {
      progress->totalBytes = static_cast<int64_t>(size);
    }
    load(file.id(), path, choice, keepCell, threads, progress, *matrix);
    return {};
  } catch (const Fault& fault) {
    return path + ": " + fault.what;
  } catch (const std::bad_alloc&) {
    return path + ": out of memory keeping the stored values of the selected cells (" +
           std::to_string(matrix->entries.size()) + " kept so far, 12 bytes each)";
  }
}
