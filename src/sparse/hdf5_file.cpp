// See hdf5_file.h.
#include "sparse/hdf5_file.h"

#include <cstring>

#include "console/messages.h"

namespace h5 {

// Wraps the HDF5 C library for the matrix readers, then gathers the entries they make. Failed
// calls that go through checked() or check() become faults with HDF5's own reason, and
// openDataset() yields the Dataset whose dims and path the later readings go by. Values read that
// way are made into a KeptPiece, which a worker may group by gene or make for an outlet.
// KeptValues::take() must then get the pieces one at a time in file order, since it compares each
// with the last place taken. finish() comes last: it orders the store and, only if that order was
// ever broken, looks for doubled values.
Handle::~Handle() {
  if (id_ < 0) return;
  // The kind is asked of the identifier itself, as HDF5 closes each kind by a call of its own.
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

std::string hdf5Reason() {
  std::string reason;
  // Walking upward starts at the innermost error, so n == 0 is where the failure arose, not the
  // outer call that passed it on. Most HDF5 calls clear this stack on entry, so the reason must be
  // fetched before another is made.
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned n, const H5E_error2_t* error, void* data) -> herr_t {
        if (n == 0 && error->desc != nullptr) *static_cast<std::string*>(data) = error->desc;
        return 0;
      },
      &reason);
  return reason.empty() ? "HDF5 error" : reason;
}

Handle checked(hid_t id, const std::string& what) {
  if (id < 0) fail(what + ": " + hdf5Reason());
  return Handle(id);
}

void check(herr_t status, const std::string& what) {
  if (status < 0) fail(what + ": " + hdf5Reason());
}

ObjectKind kindOf(hid_t place, const std::string& path) {
  // Each step is looked up in turn: HDF5 takes a path through a missing
  // group for an error.
  for (size_t slash = path.find('/');; slash = path.find('/', slash + 1)) {
    // For "raw/X" the steps are "raw", then "raw/X"; with no slash left, substr takes the whole
    // path.
    const std::string step = path.substr(0, slash);
    // A soft link can exist while its target does not, hence the second question. An error from
    // either call also counts as none.
    if (H5Lexists(place, step.c_str(), H5P_DEFAULT) <= 0 ||
        H5Oexists_by_name(place, step.c_str(), H5P_DEFAULT) <= 0) {
      return ObjectKind::none;
    }
    if (slash == std::string::npos) break;
  }
  Handle object(H5Oopen(place, path.c_str(), H5P_DEFAULT));
  // Something is there but cannot be opened: has() still answers true for it.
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

std::vector<std::string> membersOf(hid_t place, const std::string& path) {
  std::vector<std::string> names;
  // An empty path stands for |place| itself. A missing path, or one that is no group, has no
  // members rather than being a fault.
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

// Three names give "a, b and c", two give "a and b".
std::string listed(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string text;
  for (size_t k = 0; k < names.size(); ++k) {
    if (k > 0) text += k + 1 == names.size() ? " and " : ", ";
    text += names[k];
  }
  return text;
}

Handle variableStringType(hid_t type) {
  Handle memory(H5Tcopy(H5T_C_S1));
  H5Tset_size(memory.id(), H5T_VARIABLE);
  // HDF5 does not convert between ASCII and UTF-8 strings, so the memory type takes the character
  // set of the stored one.
  H5Tset_cset(memory.id(), H5Tget_cset(type));
  return memory;
}

std::string textAttribute(hid_t object, const char* name) {
  // An attribute that is absent, not text, without elements or unreadable gives an empty text; of
  // several elements the first is returned.
  if (H5Aexists(object, name) <= 0) return {};
  Handle attribute(H5Aopen(object, name, H5P_DEFAULT));
  Handle type(H5Aget_type(attribute.id()));
  Handle space(H5Aget_space(attribute.id()));
  const hssize_t count = H5Sget_simple_extent_npoints(space.id());
  if (H5Tget_class(type.id()) != H5T_STRING || count < 1) return {};
  if (H5Tis_variable_str(type.id()) > 0) {
    // H5Aread always reads the whole attribute, so there must be room for every element, though
    // one is used.
    std::vector<char*> texts(static_cast<size_t>(count), nullptr);
    Handle memory = variableStringType(type.id());
    if (H5Aread(attribute.id(), memory.id(), texts.data()) < 0) return {};
    std::string text = texts[0] != nullptr ? texts[0] : "";
    // HDF5 allocated these strings; they are released only after the first has been copied.
    H5Dvlen_reclaim(memory.id(), space.id(), H5P_DEFAULT, texts.data());
    return text;
  }
  const size_t size = H5Tget_size(type.id());
  std::vector<char> bytes(size * static_cast<size_t>(count));
  if (H5Aread(attribute.id(), type.id(), bytes.data()) < 0) return {};
  // A text of fixed size that fills its field has no ending zero, so the search for one stops at
  // |size|.
  return std::string(bytes.data(), strnlen(bytes.data(), size));
}

// All the elements in stored order, widened to 64 bits; empty when the attribute is absent, of
// another class or unreadable.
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

namespace {

// A dataset compressed by a filter this build lacks (LZF, Blosc, ...: h5py
// and anndata offer them) is refused plainly, before HDF5 looks for it
// among plugins and says so in its own words.
void refuseMissingFilters(const Dataset& dataset) {
  Handle creation(H5Dget_create_plist(dataset.handle.id()));
  if (!creation.valid()) return;
  const int filters = H5Pget_nfilters(creation.id());
  for (int k = 0; k < filters; ++k) {
    unsigned flags = 0, config = 0;
    size_t parameters = 0;
    char name[64] = {0};
    const H5Z_filter_t filter = H5Pget_filter2(creation.id(), static_cast<unsigned>(k), &flags,
                                               &parameters, nullptr, sizeof name, name, &config);
    if (filter >= 0 && H5Zfilter_avail(filter) <= 0) {
      // A filter without a name is called by its number.
      const std::string called = name[0] != '\0' ? name : "filter " + std::to_string(filter);
      fail(dataset.path + ": compressed by " + called + " (HDF5 filter " + std::to_string(filter) +
           "), which this build does not read: write the file again" +
           " with gzip compression (anndata: write_h5ad(f, compression=\"gzip\"))");
    }
  }
}

}  // namespace

Dataset openDataset(hid_t file, const std::string& path) {
  if (kindOf(file, path) != ObjectKind::dataset) fail("no dataset " + path);
  Dataset dataset;
  dataset.path = path;
  Handle access = checked(H5Pcreate(H5P_DATASET_ACCESS), path);
  // The cache is settled when the dataset is opened, so this must come before H5Dopen2. The 1.0
  // lets chunks already read in full be dropped first.
  H5Pset_chunk_cache(access.id(), kChunkCacheSlots, kChunkCacheBytes, 1.0);
  dataset.handle = checked(H5Dopen2(file, path.c_str(), access.id()), path);
  refuseMissingFilters(dataset);
  Handle space = checked(H5Dget_space(dataset.handle.id()), path);
  const int rank = H5Sget_simple_extent_ndims(space.id());
  if (rank < 0) fail(path + ": " + hdf5Reason());
  // A scalar has rank 0 and so no dims, which lengthOf() refuses as not a list.
  dataset.dims.resize(static_cast<size_t>(rank));
  H5Sget_simple_extent_dims(space.id(), dataset.dims.data(), nullptr);
  return dataset;
}

uint64_t lengthOf(const Dataset& dataset) {
  if (dataset.dims.size() != 1) fail(dataset.path + ": not a list");
  return dataset.dims[0];
}

// |start| and |count| hold one number per dimension, and |into| must have room for the product of
// |count| in |memoryType|, to which HDF5 converts.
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

ValueType valueTypeOf(const Dataset& dataset) {
  Handle type = checked(H5Dget_type(dataset.handle.id()), dataset.path);
  switch (H5Tget_class(type.id())) {
    case H5T_INTEGER:
      return H5Tget_sign(type.id()) == H5T_SGN_NONE ? ValueType::unsignedInteger
                                                    : ValueType::signedInteger;
    case H5T_FLOAT:
      // Narrower floats, such as 16-bit ones, fit float32 exactly.
      return H5Tget_size(type.id()) <= 4 ? ValueType::float32 : ValueType::float64;
    case H5T_ENUM:
      fail(dataset.path + ": values of an enumerated type, as h5py writes booleans: write them" +
           " as integers first (astype(\"int8\"))");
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

// Must agree with memoryTypeOf(): readValues() sizes its buffer by this, and HDF5 fills it by that
// type.
size_t bytesOf(ValueType type) {
  return type == ValueType::float32 ? 4 : 8;
}

void readValues(const Dataset& dataset, const std::vector<hsize_t>& start,
                const std::vector<hsize_t>& count, Values& values) {
  // |values.type| must be set by the caller beforehand, as it decides both the room and the
  // conversion.
  size_t n = 1;
  for (hsize_t c : count) n *= c;
  values.bytes.resize(n * bytesOf(values.type));
  readBlock(dataset, start, count, memoryTypeOf(values.type), values.bytes.data());
}

namespace {

uint64_t placeOf(const SparseEntry& e) {
  // Comparing places orders entries by cell, then gene: cell 1, gene 9 comes before cell 2, gene
  // 0. Equal places mean two values for one gene in one cell.
  return uint64_t{e.cell} << 32 | e.gene;
}

}  // namespace

void KeptPiece::groupByGene(uint32_t genes) {
  if (entries.empty()) return;
  for (size_t k = 1; k < entries.size(); ++k) {
    // Places that do not strictly rise leave the piece ungrouped, and take() then looks at its
    // entries one by one.
    if (placeOf(entries[k]) <= placeOf(entries[k - 1])) return;
  }
  firstPlace = placeOf(entries.front());
  lastPlace = placeOf(entries.back());
  geneNext.assign(size_t{genes} + 1, 0);
  // Counting one slot further on makes the sums below each gene's first place. With 3 genes and
  // entries of genes 2, 0, 2, the counts 0 1 0 2 become 0 1 1 3, and the entries go to places 1, 0
  // and 2. Entries of a gene keep their order, so their cells still rise.
  for (const SparseEntry& e : entries) ++geneNext[e.gene + 1];
  for (size_t g = 1; g < geneNext.size(); ++g) geneNext[g] += geneNext[g - 1];
  ungrouped.swap(entries);
  entries.resize(ungrouped.size());
  size_t u = 0;  // the next uncoded entry, by where it came
  for (uint32_t k = 0; k < ungrouped.size(); ++k) {
    const uint32_t to = geneNext[ungrouped[k].gene]++;
    entries[to] = ungrouped[k];
    // |uncoded| rises until it is rewritten here, so one pass finds each. Its own order stays,
    // since the texts are matched to it by position.
    if (u < uncoded.size() && uncoded[u] == k) uncoded[u++] = to;
  }
  grouped = true;
}

void KeptValues::take(KeptPiece& piece, const std::string& path) {
  if (piece.grouped) {
    // groupByGene() found the places within the piece rising, so comparing its ends is enough.
    if (anyTaken_ && piece.firstPlace <= lastPlace_) inOrder_ = false;
    lastPlace_ = piece.lastPlace;
    anyTaken_ = true;
  } else {
    for (const SparseEntry& e : piece.entries) {
      const uint64_t place = placeOf(e);
      if (anyTaken_ && place <= lastPlace_) inOrder_ = false;
      lastPlace_ = place;
      anyTaken_ = true;
      inRuns_ = false;
    }
  }
  if (m_.outlet != nullptr) return passOn(piece, path);
  const uint64_t first = m_.entries.size();
  if (piece.grouped) runStarts_.push_back(first);
  m_.entries.append(piece.entries.data(), piece.entries.size());
  const char* text = piece.texts.data();
  // The texts lie one after another, each ended by a zero, in the order of |uncoded|.
  for (uint32_t k : piece.uncoded) {
    const std::string_view value(text);
    text += value.size() + 1;
    if (!encodeValue(value, m_.pool, &m_.entries[first + k].value)) {
      fail(path + ": too many different values to keep");
    }
  }
  m_.longestValue = std::max(m_.longestValue, piece.longest);
  m_.denseBytes += piece.textBytes;
  std::string reason;
  // Comes last, since the store may be written out and emptied here, after which |first| would no
  // longer find the piece's entries.
  if (!keepWithinBudget(m_, &reason)) fail(spillFailure(m_.budget.spillDirectory, reason));
}

void KeptPiece::makeFor(const EntryOutlet& outlet) {
  uint32_t offset = 0;
  for (uint32_t k : uncoded) {
    // The code holds where the text starts in the piece's own |texts|, not in the matrix's pool:
    // after "0.12345" at 0, the next starts at 8.
    entries[k].value = kPoolCodeBit | offset;
    offset += static_cast<uint32_t>(std::strlen(texts.data() + offset)) + 1;
  }
  if (outletPiece == nullptr) outletPiece = outlet.makePiece();
  outlet.make(entries.data(), entries.size(), texts.data(), *outletPiece);
  outletMade = true;
}

// The piece to the outlet, made and taken here when no pipeline did so.
void KeptValues::passOn(KeptPiece& piece, const std::string& path) {
  EntryOutlet& outlet = *m_.outlet;
  // Entries passed on are not stored, so finish() could not sort them afterwards.
  if (!inOrder_) {
    outlet.stop();
    fail(path + ": values out of the order of cells");
  }
  // The pipeline hands such a piece to the outlet through its own outputs; doing so here too would
  // give it twice.
  if (piece.outletMade) return;
  piece.makeFor(outlet);
  for (size_t k = 0; k < outlet.outputs(); ++k) outlet.take(k, *piece.outletPiece);
}

void KeptValues::finish(const std::string& path, size_t threads) {
  // Run starts hold only if every piece came grouped and in order and nothing was set aside. Runs
  // of 100 and 50 entries give 0, 100, 150, the last being the end.
  if (inOrder_ && inRuns_ && m_.spill == nullptr && !runStarts_.empty()) {
    m_.runStarts = runStarts_;
    m_.runStarts.push_back(m_.entries.size());
  }
  std::string reason;
  if (!orderKeptEntries(m_, threads, &reason)) {
    fail(spillFailure(m_.budget.spillDirectory, reason));
  }
  // Places that strictly rose throughout cannot hold the same gene and cell twice.
  if (inOrder_) return;
  // The fault named is the first place of two values in the order of cells:
  // each gene's cells are marked, and a cell marked already is one.
  // Entries set aside are looked over a block of genes at a time.
  const EntryStore& entries = m_.entries;
  std::vector<char> marked(m_.cells, 0);
  uint32_t gene = 0, cell = 0;
  bool twice = false;
  for (size_t block = 0; block < m_.geneBlocks.size(); ++block) {
    if (!loadGeneBlock(m_, block, &reason))
      fail(spillReadFailure(m_.budget.spillDirectory, reason));
    for (uint32_t g = m_.geneBlocks[block].first; g < m_.geneBlocks[block].end; ++g) {
      for (uint64_t k = m_.geneStarts[g]; k < m_.geneStarts[g + 1]; ++k) {
        const uint32_t c = entries[k].cell;
        // The lowest cell wins, and within it the lowest gene, since genes are gone through in
        // rising order and a tie does not replace.
        if (marked[c] && (!twice || c < cell)) {
          twice = true;
          gene = g;
          cell = c;
        }
        marked[c] = 1;
      }
      // Only the marks this gene set are cleared, so the work goes by the entries, not by genes
      // times cells.
      for (uint64_t k = m_.geneStarts[g]; k < m_.geneStarts[g + 1]; ++k) {
        marked[entries[k].cell] = 0;
      }
    }
  }
  // Values merely out of order are no fault here, as they have been sorted. The message counts
  // genes and cells from 1.
  if (twice) {
    fail(path + ": a second value for gene " + std::to_string(gene + 1) + " in cell " +
         std::to_string(cell + 1));
  }
}

}  // namespace h5
