// gen_data: writes a 10x-like dense expression matrix and a cluster file for
// benchmarking clustsplit. Built and run by bench/generate_data.sh; see
// bench/README.md.
//
//   gen_data [options] [OUTDIR]        (OUTDIR defaults to bench/data)
//
// Output, in OUTDIR:
//   matrix.txt    tab-separated; a header of cell names (no field for the gene
//                 column), then one line per gene: its name and one value per cell
//   clusters.txt  "cellname cluster" per line, as R's
//                 write.table(idents, quote = FALSE, col.names = FALSE) writes it
//                 (with --x-header, R's "x" header line first, as col.names = TRUE)
//   params.txt    the parameters and what came out (zero fraction, cluster sizes)
//
// Everything is drawn from a small self-contained generator (splitmix64), never
// from <random>'s distributions, whose output differs between standard
// libraries: the same options and seed give the same bytes on any compiler.
// Each part has its own stream, so changing the number of clusters changes the
// cluster file alone, and each gene row its own, so rows do not depend on
// each other. The streams, names and clusters are gen_common.h's, shared
// with gen_sparse.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gen_common.h"

namespace gen {
const char kProgram[] = "gen_data";
}

namespace {

using namespace gen;

struct Options {
  long genes = 20000;
  long cells = 5000;
  long clusters = 20;
  double zeros = 0.9;
  bool decimal = false;
  int decimals = 4;
  int mt = 13;
  uint64_t seed = 1;
  bool xHeader = false;
  bool onlyClusters = false;
  std::string clustersName = "clusters.txt";
  std::string matrixName = "matrix.txt";
  std::string outdir = "bench/data";
};

const char kUsage[] =
    "usage: gen_data [options] [OUTDIR]\n"
    "  --genes N          gene rows (default 20000, the MT- genes included)\n"
    "  --cells N          cells, i.e. matrix columns (default 5000)\n"
    "  --clusters K       clusters 0..K-1, uneven sizes, each non-empty (default 20)\n"
    "  --zeros F          fraction of zero values, about (default 0.9)\n"
    "  --values KIND      counts (integers, default) or decimal (log-normalised, 1.2345)\n"
    "  --decimals D       digits after the point for --values decimal (default 4)\n"
    "  --mt N             MT- genes, 0..13 (default 13)\n"
    "  --seed S           random seed (default 1)\n"
    "  --x-header         start the cluster file with R's \"x\" header line\n"
    "  --only-clusters    write the cluster file alone (same cells as the matrix\n"
    "                     for the same --cells and --seed)\n"
    "  --clusters-file F  name of the cluster file in OUTDIR (default clusters.txt)\n"
    "  --matrix-file F    name of the matrix in OUTDIR (default matrix.txt)\n";

void appendInt(std::string& out, long v) {
  char buf[24];
  int n = 0;
  do buf[n++] = char('0' + v % 10);
  while ((v /= 10) > 0);
  while (n > 0) out.push_back(buf[--n]);
}

// "%.*f" with the trailing zeros dropped, as R writes numbers (1.2, 0.5307).
void appendDecimal(std::string& out, double v, int decimals) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  if (std::memchr(buf, '.', n)) {
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n > 0 && buf[n - 1] == '.') --n;
  }
  out.append(buf, n);
}

struct MatrixStats {
  uint64_t values = 0, zeros = 0, bytes = 0;
};

MatrixStats writeMatrix(const Options& opt, const std::vector<std::string>& genes,
                        const std::vector<std::string>& cells) {
  // Per-cell sequencing depth, mean 1.
  Rng sizeRng(streamSeed(opt.seed, kCellSizes));
  std::vector<double> depth(opt.cells);
  double sum = 0;
  for (double& d : depth) sum += d = std::exp(0.5 * sizeRng.normal());
  for (double& d : depth) d *= opt.cells / sum;

  // Per-gene detection rate: log-normal weights scaled so the clipped rates
  // average 1 - zeros.
  Rng rateRng(streamSeed(opt.seed, kGeneRates));
  std::vector<double> weight(genes.size());
  for (double& w : weight) w = std::exp(1.5 * rateRng.normal());
  std::vector<bool> mito(genes.size());
  for (size_t g = 0; g < genes.size(); ++g) mito[g] = genes[g].compare(0, 3, "MT-") == 0;
  // The mean chance of a value not being zero, over the genes and a sample
  // of the cells' depths, for a given scale of the weights.
  std::vector<double> depthSample;
  for (long c = 0; c < opt.cells; c += std::max(1L, opt.cells / 256))
    depthSample.push_back(depth[c]);
  auto meanRate = [&](double scale) {
    double total = 0;
    for (size_t g = 0; g < genes.size(); ++g) {
      if (mito[g]) {
        total += 0.99;
        continue;
      }
      double r = std::min(0.98, scale * weight[g]), cells = 0;
      for (double d : depthSample) cells += std::min(0.995, r * d);
      total += cells / depthSample.size();
    }
    return total / genes.size();
  };
  double target = 1.0 - opt.zeros, lo = 0, hi = 1;
  while (meanRate(hi) < target && hi < 1e12) hi *= 2;
  for (int i = 0; i < 60; ++i) {
    double mid = (lo + hi) / 2;
    (meanRate(mid) < target ? lo : hi) = mid;
  }
  std::vector<double> rate(genes.size()), mu(genes.size());
  double expectedDepth = 0;  // expected counts of a cell of depth 1
  for (size_t g = 0; g < genes.size(); ++g) {
    rate[g] = mito[g] ? 0.99 : std::min(0.98, hi * weight[g]);
    // Mean of the non-zero counts grows with the detection rate, as for a
    // Poisson of mean mu, whose chance of not being zero is 1 - exp(-mu).
    mu[g] = mito[g] ? 20.0 + 10.0 * double(g % 7) : -std::log(1.0 - rate[g]);
    expectedDepth += rate[g] * mu[g] / (1.0 - std::exp(-mu[g]));
  }

  std::string path = opt.outdir + "/" + opt.matrixName;
  FILE* f = openOut(path);
  MatrixStats stats;
  std::string line;
  for (size_t c = 0; c < cells.size(); ++c) {
    if (c) line.push_back('\t');
    line += cells[c];
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), f);
  stats.bytes += line.size();
  for (size_t g = 0; g < genes.size(); ++g) {
    Rng rng(streamSeed(opt.seed, kRows, g));
    line.assign(genes[g]);
    for (long c = 0; c < opt.cells; ++c) {
      line.push_back('\t');
      double p = std::min(0.995, rate[g] * (mito[g] ? 1.0 : depth[c]));
      if (rng.uniform() >= p) {
        line.push_back('0');
        ++stats.zeros;
        continue;
      }
      long count = positiveCount(rng, mito[g] ? mu[g] * depth[c] : mu[g]);
      if (opt.decimal) {
        appendDecimal(line, std::log1p(count * 1e4 / (expectedDepth * depth[c])), opt.decimals);
      } else {
        appendInt(line, count);
      }
    }
    line.push_back('\n');
    stats.values += opt.cells;
    std::fwrite(line.data(), 1, line.size(), f);
    stats.bytes += line.size();
  }
  closeOut(f, path);
  return stats;
}

Options parse(int argc, char** argv) {
  Options opt;
  bool outdirSet = false;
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
      opt.cells = numberArg("--cells", value(), 1, 10000000);
    } else if (a == "--clusters") {
      opt.clusters = numberArg("--clusters", value(), 1, 1000000);
    } else if (a == "--zeros") {
      char* end;
      const char* text = value();
      opt.zeros = std::strtod(text, &end);
      if (*end || end == text || !(opt.zeros >= 0 && opt.zeros < 1))
        die("--zeros: expected 0 <= F < 1");
    } else if (a == "--values") {
      std::string v = value();
      if (v != "counts" && v != "decimal") die("--values: counts or decimal");
      opt.decimal = v == "decimal";
    } else if (a == "--decimals") {
      opt.decimals = (int)numberArg("--decimals", value(), 1, 15);
    } else if (a == "--mt") {
      opt.mt = (int)numberArg("--mt", value(), 0, 13);
    } else if (a == "--seed") {
      opt.seed = (uint64_t)numberArg("--seed", value(), 0, 0x7fffffffffffffffL);
    } else if (a == "--x-header") {
      opt.xHeader = true;
    } else if (a == "--only-clusters") {
      opt.onlyClusters = true;
    } else if (a == "--clusters-file") {
      opt.clustersName = value();
    } else if (a == "--matrix-file") {
      opt.matrixName = value();
    } else if (!a.empty() && a[0] == '-') {
      die("unknown option " + a + "\n" + kUsage);
    } else if (!outdirSet) {
      opt.outdir = a;
      outdirSet = true;
    } else {
      die("more than one OUTDIR");
    }
  }
  if (opt.clusters > opt.cells) die("--clusters: more clusters than cells");
  if (opt.mt > opt.genes) die("--mt: more MT- genes than genes");
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);
  std::vector<std::string> cells = cellNames(opt.cells, opt.seed);
  std::vector<long> cluster = clusterOf(opt.cells, opt.clusters, opt.seed);
  writeClusters(opt.outdir + "/" + opt.clustersName, opt.xHeader, cells, cluster);
  std::vector<long> sizes(opt.clusters);
  for (long k : cluster) ++sizes[k];

  std::string paramsPath =
      opt.outdir + "/" + (opt.onlyClusters ? opt.clustersName + ".params.txt" : "params.txt");
  FILE* p = openOut(paramsPath);
  std::fprintf(p, "seed %llu\ngenes %ld\ncells %ld\nclusters %ld\nmt_genes %d\nvalues %s\n",
               (unsigned long long)opt.seed, opt.genes, opt.cells, opt.clusters, opt.mt,
               opt.decimal ? "decimal" : "counts");
  std::fprintf(p, "x_header %s\nclusters_file %s\n", opt.xHeader ? "yes" : "no",
               opt.clustersName.c_str());
  if (!opt.onlyClusters) {
    std::vector<std::string> genes = geneNames(opt.genes, opt.mt, opt.seed);
    MatrixStats stats = writeMatrix(opt, genes, cells);
    std::fprintf(p, "matrix_file %s\nmatrix_bytes %llu\nzero_fraction %.4f\n",
                 opt.matrixName.c_str(), (unsigned long long)stats.bytes,
                 stats.values ? (double)stats.zeros / stats.values : 0.0);
  }
  std::fprintf(p, "cluster_sizes");
  for (long s : sizes) std::fprintf(p, " %ld", s);
  std::fprintf(p, "\n");
  closeOut(p, paramsPath);
  std::fputs(paramsPath.c_str(), stderr);
  std::fputs(":\n", stderr);
  std::FILE* in = std::fopen(paramsPath.c_str(), "r");
  char buf[4096];
  size_t n;
  while (in && (n = std::fread(buf, 1, sizeof buf, in)) > 0) std::fwrite(buf, 1, n, stderr);
  if (in) std::fclose(in);
  return 0;
}
