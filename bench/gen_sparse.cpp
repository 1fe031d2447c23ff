// gen_sparse: writes a Cell Ranger folder of a cell atlas's size (a million
// cells by default) straight from a seed, for benchmarking clustsplit on
// inputs whose dense matrix would not fit on a disk. Built and run by
// bench/atlas.sh --million; see bench/README.md.
//
//   gen_sparse [options] OUTDIR > matrix.mtx
//
// Output:
//   stdout                   the Matrix Market coordinate matrix, genes by
//                            cells, ordered by cell with rows rising inside
//                            each cell, as Cell Ranger writes matrix.mtx
//                            (the caller compresses it)
//   OUTDIR/barcodes.tsv      the cells, 16 bases and "-1", sorted
//   OUTDIR/features.tsv      id, name and "Gene Expression", the MT- block
//                            near the end as in 10x Genomics' lists
//   OUTDIR/clusters.txt      "cellname cluster", as gen_data writes it
//   OUTDIR/params.txt        the parameters and what came out
//
// The genes, cells and clusters are gen_data's for the same --genes, --mt,
// --cells, --clusters and --seed (gen_common.h). Each cell stores about
// --per-cell counts, more in cells of a greater sequencing depth: the MT-
// genes in nearly every cell, with high counts, and the others drawn with
// gen_data's log-normal detection rates, their counts its zero-truncated
// Poisson. Each cell draws from its own stream, and the number of entries
// comes first in it, so the size line is known before the entries are made.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gen_common.h"

namespace gen {
const char kProgram[] = "gen_sparse";
}

namespace {

using namespace gen;

struct Options {
  long genes = 20000;
  long cells = 1000000;
  long perCell = 300;
  long clusters = 20;
  int mt = 13;
  uint64_t seed = 1;
  std::string outdir;
};

const char kUsage[] =
    "usage: gen_sparse [options] OUTDIR > matrix.mtx\n"
    "  --genes N          genes (default 20000, the MT- genes included)\n"
    "  --cells N          cells (default 1000000)\n"
    "  --per-cell N       stored counts in a cell, on average (default 300)\n"
    "  --clusters K       clusters 0..K-1, uneven sizes, each non-empty (default 20)\n"
    "  --mt N             MT- genes, 0..13 (default 13)\n"
    "  --seed S           random seed (default 1)\n";

// A deeper cell's MT- counts grow with its depth up to this, which keeps
// the Poisson's exp(-mu) from underflowing in the rare deepest cells.
constexpr double kMaxMtDepth = 8.0;
constexpr double kMtDetection = 0.99;

// Walker's alias table: draws an index with chance proportional to its
// weight from one uniform number.
class AliasTable {
 public:
  explicit AliasTable(const std::vector<double>& weights)
      : keep_(weights.size()), alias_(weights.size()) {
    const size_t n = weights.size();
    double total = 0;
    for (double w : weights) total += w;
    std::vector<double> scaled(n);
    std::vector<uint32_t> small, large;
    for (size_t i = 0; i < n; ++i) {
      scaled[i] = weights[i] * double(n) / total;
      (scaled[i] < 1.0 ? small : large).push_back(uint32_t(i));
    }
    while (!small.empty() && !large.empty()) {
      uint32_t s = small.back(), l = large.back();
      small.pop_back();
      keep_[s] = scaled[s];
      alias_[s] = l;
      scaled[l] -= 1.0 - scaled[s];
      if (scaled[l] < 1.0) {
        large.pop_back();
        small.push_back(l);
      }
    }
    for (uint32_t i : large) keep_[i] = 1.0, alias_[i] = i;
    for (uint32_t i : small) keep_[i] = 1.0, alias_[i] = i;  // rounding left it just short
  }

  uint32_t draw(Rng& rng) const {
    double u = rng.uniform() * double(keep_.size());
    uint32_t i = uint32_t(u);
    return u - i < keep_[i] ? i : alias_[i];
  }

 private:
  std::vector<double> keep_;
  std::vector<uint32_t> alias_;
};

// What the genes are to the sampler: which are MT-, each other gene's chance
// of being stored in a cell of depth 1 and the Poisson mean of its counts.
struct GeneModel {
  std::vector<uint32_t> mtRows, otherRows;  // 0-based rows
  std::vector<double> rate, mu;             // of otherRows[i]
  std::vector<double> mtMu;                 // of mtRows[i], at depth 1
  double otherPerCell = 0;                  // stored counts of other genes at depth 1
};

// gen_data's detection weights, scaled so that a cell of depth 1 stores
// perCell counts, MT- ones included.
GeneModel geneModel(const Options& opt, const std::vector<std::string>& genes) {
  Rng rateRng(streamSeed(opt.seed, kGeneRates));
  std::vector<double> weight(genes.size());
  for (double& w : weight) w = std::exp(1.5 * rateRng.normal());
  GeneModel model;
  for (size_t g = 0; g < genes.size(); ++g)
    (genes[g].compare(0, 3, "MT-") == 0 ? model.mtRows : model.otherRows).push_back(uint32_t(g));
  // At most half the other genes, so that drawing them without repeats ends.
  double target = std::min(double(opt.perCell) - kMtDetection * double(model.mtRows.size()),
                           0.5 * double(model.otherRows.size()));
  target = std::max(target, 1.0);
  auto sum = [&](double scale) {
    double total = 0;
    for (uint32_t g : model.otherRows) total += std::min(0.98, scale * weight[g]);
    return total;
  };
  double lo = 0, hi = 1;
  while (sum(hi) < target && hi < 1e12) hi *= 2;
  for (int i = 0; i < 60; ++i) {
    double mid = (lo + hi) / 2;
    (sum(mid) < target ? lo : hi) = mid;
  }
  for (uint32_t g : model.otherRows) {
    double r = std::min(0.98, hi * weight[g]);
    model.rate.push_back(r);
    model.mu.push_back(-std::log(1.0 - r));
    model.otherPerCell += r;
  }
  for (uint32_t g : model.mtRows) model.mtMu.push_back(20.0 + 10.0 * double(g % 7));
  return model;
}

// Per-cell sequencing depth, mean 1, as gen_data draws it.
std::vector<double> cellDepths(const Options& opt) {
  Rng rng(streamSeed(opt.seed, kCellSizes));
  std::vector<double> depth(opt.cells);
  double sum = 0;
  for (double& d : depth) sum += d = std::exp(0.5 * rng.normal());
  for (double& d : depth) d *= double(opt.cells) / sum;
  return depth;
}

// The first draws of a cell's stream: which MT- genes it stores, and how
// many other genes.
struct CellPlan {
  std::vector<bool> mtStored;
  long others = 0;
  long entries() const { return others + std::count(mtStored.begin(), mtStored.end(), true); }
};

CellPlan planCell(Rng& rng, const GeneModel& model, double depth) {
  CellPlan plan;
  plan.mtStored.resize(model.mtRows.size());
  for (size_t i = 0; i < model.mtRows.size(); ++i) plan.mtStored[i] = rng.uniform() < kMtDetection;
  double expected = model.otherPerCell * depth;
  plan.others = std::min(long(expected + rng.uniform()), long(model.otherRows.size() / 2));
  return plan;
}

// The matrix on stdout through one large buffer.
class Writer {
 public:
  Writer() : buffer_(1 << 24) {}
  ~Writer() { flush(); }

  void number(uint64_t v) {
    reserve(24);
    end_ = std::to_chars(end_, buffer_.data() + buffer_.size(), v).ptr;
  }
  void text(const char* s, size_t n) {
    reserve(n);
    end_ = std::copy(s, s + n, end_);
  }
  void byte(char c) {
    reserve(1);
    *end_++ = c;
  }
  void flush() {
    size_t n = size_t(end_ - buffer_.data());
    if (n && std::fwrite(buffer_.data(), 1, n, stdout) != n) die("write error on stdout");
    end_ = buffer_.data();
  }

 private:
  void reserve(size_t n) {
    if (size_t(buffer_.data() + buffer_.size() - end_) < n) flush();
  }
  std::vector<char> buffer_;
  char* end_ = buffer_.data();
};

// What a row is to the sampler: kMt + its MT- index, or its index among
// the other genes.
constexpr uint32_t kMt = 0x80000000u;

std::vector<uint32_t> rowCodes(const GeneModel& model, long genes) {
  std::vector<uint32_t> code(genes);
  for (size_t i = 0; i < model.mtRows.size(); ++i) code[model.mtRows[i]] = kMt + uint32_t(i);
  for (size_t i = 0; i < model.otherRows.size(); ++i) code[model.otherRows[i]] = uint32_t(i);
  return code;
}

uint64_t writeMatrix(const Options& opt, const GeneModel& model, const std::vector<double>& depth) {
  uint64_t total = 0;
  for (long c = 0; c < opt.cells; ++c) {
    Rng rng(streamSeed(opt.seed, kCellEntries, uint64_t(c)));
    total += uint64_t(planCell(rng, model, depth[c]).entries());
  }
  Writer out;
  const std::string banner =
      "%%MatrixMarket matrix coordinate integer general\n"
      "%metadata_json: {\"software_version\": \"gen_sparse\"}\n";
  out.text(banner.data(), banner.size());
  out.number(uint64_t(opt.genes));
  out.byte(' ');
  out.number(uint64_t(opt.cells));
  out.byte(' ');
  out.number(total);
  out.byte('\n');

  const AliasTable sampler(model.rate);
  const std::vector<uint32_t> code = rowCodes(model, opt.genes);
  // A cell's stored rows, one bit each: set while drawing, read in rising
  // order (and cleared) while writing.
  std::vector<uint64_t> stored((opt.genes + 63) / 64);
  uint64_t written = 0;
  for (long c = 0; c < opt.cells; ++c) {
    Rng rng(streamSeed(opt.seed, kCellEntries, uint64_t(c)));
    const CellPlan plan = planCell(rng, model, depth[c]);
    for (size_t i = 0; i < plan.mtStored.size(); ++i)
      if (plan.mtStored[i]) stored[model.mtRows[i] / 64] |= uint64_t(1) << (model.mtRows[i] % 64);
    for (long drawn = 0; drawn < plan.others;) {
      uint32_t row = model.otherRows[sampler.draw(rng)];
      uint64_t& word = stored[row / 64];
      const uint64_t bit = uint64_t(1) << (row % 64);
      if (word & bit) continue;
      word |= bit;
      ++drawn;
    }
    const double mtDepth = std::min(depth[c], kMaxMtDepth);
    for (size_t w = 0; w < stored.size(); ++w) {
      for (uint64_t bits = stored[w]; bits; bits &= bits - 1) {
        const uint32_t row = uint32_t(w * 64 + __builtin_ctzll(bits));
        const uint32_t k = code[row];
        const long count = k & kMt ? positiveCount(rng, model.mtMu[k - kMt] * mtDepth)
                                   : positiveCount(rng, model.mu[k]);
        out.number(row + 1);
        out.byte(' ');
        out.number(uint64_t(c) + 1);
        out.byte(' ');
        out.number(uint64_t(count));
        out.byte('\n');
        ++written;
      }
      stored[w] = 0;
    }
  }
  out.flush();
  if (written != total) die("the entries written differ from the size line");
  return total;
}

// barcodes.tsv and features.tsv (ids as dense_to_cellranger makes them).
void writeNames(const Options& opt, const std::vector<std::string>& cells,
                const std::vector<std::string>& genes) {
  std::string path = opt.outdir + "/barcodes.tsv";
  FILE* f = openOut(path);
  for (const std::string& cell : cells) std::fprintf(f, "%s\n", cell.c_str());
  closeOut(f, path);
  path = opt.outdir + "/features.tsv";
  f = openOut(path);
  for (size_t g = 0; g < genes.size(); ++g)
    std::fprintf(f, "ENSG%011zu\t%s\tGene Expression\n", g + 1, genes[g].c_str());
  closeOut(f, path);
}

Options parse(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--genes") {
      opt.genes = numberArg("--genes", value(), 1, 100000000);
    } else if (a == "--cells") {
      opt.cells = numberArg("--cells", value(), 1, 100000000);
    } else if (a == "--per-cell") {
      opt.perCell = numberArg("--per-cell", value(), 1, 100000000);
    } else if (a == "--clusters") {
      opt.clusters = numberArg("--clusters", value(), 1, 1000000);
    } else if (a == "--mt") {
      opt.mt = (int)numberArg("--mt", value(), 0, 13);
    } else if (a == "--seed") {
      opt.seed = (uint64_t)numberArg("--seed", value(), 0, 0x7fffffffffffffffL);
    } else if (!a.empty() && a[0] == '-') {
      die("unknown option " + a + "\n" + kUsage);
    } else if (opt.outdir.empty()) {
      opt.outdir = a;
    } else {
      die("more than one OUTDIR");
    }
  }
  if (opt.outdir.empty()) die(std::string("no OUTDIR\n") + kUsage);
  if (opt.clusters > opt.cells) die("--clusters: more clusters than cells");
  if (opt.mt >= opt.genes) die("--mt: as many MT- genes as genes, or more");
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  const std::vector<std::string> cells = cellNames(opt.cells, opt.seed);
  const std::vector<long> cluster = clusterOf(opt.cells, opt.clusters, opt.seed);
  const std::vector<std::string> genes = geneNames(opt.genes, opt.mt, opt.seed);
  writeNames(opt, cells, genes);
  writeClusters(opt.outdir + "/clusters.txt", false, cells, cluster);
  const uint64_t stored = writeMatrix(opt, geneModel(opt, genes), cellDepths(opt));

  std::vector<long> sizes(opt.clusters);
  for (long k : cluster) ++sizes[k];
  const std::string path = opt.outdir + "/params.txt";
  FILE* p = openOut(path);
  std::fprintf(p, "seed %llu\ngenes %ld\ncells %ld\nper_cell %ld\nclusters %ld\nmt_genes %d\n",
               (unsigned long long)opt.seed, opt.genes, opt.cells, opt.perCell, opt.clusters,
               opt.mt);
  std::fprintf(p, "stored %llu\ncluster_sizes", (unsigned long long)stored);
  for (long s : sizes) std::fprintf(p, " %ld", s);
  std::fprintf(p, "\n");
  closeOut(p, path);
  return 0;
}
