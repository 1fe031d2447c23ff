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
// each other.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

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

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "gen_data: %s\n", text.c_str());
  std::exit(2);
}

// splitmix64: tiny, fast, and the same everywhere.
struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed) {}
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double uniform() { return (next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
  uint64_t below(uint64_t n) { return next() % n; }
  double normal() {  // Box-Muller
    double u = uniform(), v = uniform();
    return std::sqrt(-2.0 * std::log(1.0 - u)) * std::cos(6.283185307179586 * v);
  }
};

uint64_t streamSeed(uint64_t seed, uint64_t stream, uint64_t index = 0) {
  Rng mix(seed * 0x2545f4914f6cdd1dULL ^ (stream << 48) ^ index);
  mix.next();
  return mix.next();
}

enum Stream : uint64_t { kCellNames = 1, kCellSizes, kGeneNames, kGeneRates, kClusters, kRows };

// Real human gene symbols, the first names used; the rest are made in the
// patterns real annotations have (ZNF123, SLC25A4, LINC01234, AC012345.1, ...).
const char* const kRealGenes[] = {
    "ACTB",    "GAPDH",    "B2M",      "MALAT1",   "TMSB4X",   "FTL",      "FTH1",    "EEF1A1",
    "TPT1",    "PTMA",     "LYZ",      "S100A8",   "S100A9",   "CD74",     "HLA-DRA", "HLA-A",
    "HLA-B",   "HLA-C",    "HLA-E",    "HLA-DRB1", "HLA-DPA1", "HLA-DPB1", "CD3D",    "CD3E",
    "CD3G",    "CD2",      "CD4",      "CD8A",     "CD8B",     "CD14",     "FCGR3A",  "MS4A1",
    "CD79A",   "CD79B",    "NKG7",     "GNLY",     "GZMA",     "GZMB",     "GZMK",    "GZMH",
    "PRF1",    "CCL5",     "CST3",     "FCER1A",   "PPBP",     "PF4",      "IL7R",    "CCR7",
    "SELL",    "LEF1",     "TCF7",     "FOXP3",    "IL2RA",    "CTLA4",    "PDCD1",   "LAG3",
    "HAVCR2",  "TIGIT",    "ITGAM",    "ITGAX",    "CD68",     "CD163",    "MRC1",    "CSF1R",
    "APOE",    "APOC1",    "C1QA",     "C1QB",     "C1QC",     "VIM",      "LGALS1",  "LGALS3",
    "ANXA1",   "ANXA2",    "S100A4",   "S100A6",   "S100A10",  "S100A11",  "CALM1",   "CALM2",
    "MYL6",    "MYL9",     "TAGLN",    "ACTA2",    "COL1A1",   "COL1A2",   "COL3A1",  "COL6A1",
    "DCN",     "LUM",      "SPARC",    "FN1",      "PECAM1",   "VWF",      "CDH5",    "KDR",
    "EPCAM",   "KRT8",     "KRT18",    "KRT19",    "KRT5",     "KRT14",    "MKI67",   "TOP2A",
    "PCNA",    "MCM2",     "CCNB1",    "CDK1",     "HMGB2",    "TUBA1B",   "TUBB",    "STMN1",
    "H2AFZ",   "HIST1H4C", "JUN",      "JUNB",     "FOS",      "FOSB",     "EGR1",    "IER2",
    "DUSP1",   "ZFP36",    "KLF2",     "KLF6",     "NFKBIA",   "TNF",      "IL1B",    "CXCL8",
    "CXCL10",  "ISG15",    "IFIT1",    "IFIT3",    "MX1",      "STAT1",    "IRF7",    "XBP1",
    "MZB1",    "JCHAIN",   "IGKC",     "IGHM",     "IGHG1",    "IGLC2",    "HBB",     "HBA1",
    "HBA2",    "ALB",      "APOA1",    "TTR",      "INS",      "GCG",      "SST",     "PPY",
    "NEUROD1", "SOX2",     "SOX9",     "PAX6",     "NES",      "GFAP",     "AQP4",    "OLIG2",
    "MBP",     "PLP1",     "SNAP25",   "SYT1",     "GAD1",     "GAD2",     "SLC17A7", "RBFOX3",
    "TUBB3",   "DCX",      "MAP2",     "NEFL",     "CD34",     "PTPRC",    "SPI1",    "CEBPA",
    "CEBPB",   "GATA1",    "GATA2",    "GATA3",    "TBX21",    "RORC",     "EOMES",   "PRDM1",
    "BCL6",    "BCL2",     "MYC",      "TP53",     "CDKN1A",   "CDKN2A",   "MDM2",    "EGFR",
    "ERBB2",   "KRAS",     "NRAS",     "BRAF",     "PIK3CA",   "PTEN",     "AKT1",    "MTOR",
    "VEGFA",   "HIF1A",    "LDHA",     "PKM",      "ENO1",     "PGK1",     "TPI1",    "ALDOA",
    "SOD1",    "SOD2",     "PRDX1",    "TXN",      "GPX1",     "CAT",      "HSPA1A",  "HSPA1B",
    "HSPA8",   "HSP90AA1", "HSP90AB1", "HSPB1",    "DNAJB1",   "UBB",      "UBC",     "UBA52",
    "NACA",    "BTF3",     "EIF1",     "EIF4A1",   "PABPC1",   "NPM1",     "NCL",     "HNRNPA1",
    "SRSF3",   "SERF2",    "COX4I1",   "COX7C",    "ATP5F1E",  "NDUFA4",   "UQCRH",   "CHCHD2",
    "SNRPD2",  "ARHGDIB",  "CFL1",     "PFN1",     "CORO1A",   "LAPTM5",   "LCP1",    "RAC2",
    "SRGN",    "TYROBP",   "FCER1G",   "AIF1",     "LST1",     "IFITM2",   "IFITM3",  "SAT1",
    "NEAT1",   "XIST",     "RPS4Y1",   "DDX3Y",    "UTY",      "KDM5D",    "EIF1AY",  "ZFY",
    "USP9Y",   "GNAS",     "CD52",     "CD37",     "CD48",     "CD53",     "CD69",    "CD83",
    "CD86",    "CD1C",     "CLEC10A",  "CLEC4C",   "LILRA4",   "IRF8",     "TCL1A",   "FCRLA",
    "BANK1",   "PAX5",     "CD19",     "CD22",     "CR2",      "KLRB1",    "KLRD1",   "KLRF1",
    "NCAM1",   "FGFBP2",   "SPON2",    "CX3CR1",   "TRDC",     "TRGC1",    "TRAC",    "TRBC1",
    "TRBC2",   "LTB",      "MAL",      "NOSIP",    "LDHB",     "RGS1",     "RGS2",    "CXCR4",
    "ZNF683",  "AQP3",     "CRIP1",    "CRIP2",    "TIMP1",    "TIMP3",    "MMP2",    "MMP9",
    "SPP1",    "CHI3L1",   "SERPINA1", "SERPINE1", "IGFBP7",   "IGFBP3",   "CTGF",    "CYR61",
    "THBS1",   "POSTN",    "BGN",      "MGP",      "CFD",      "APOD",     "PLA2G2A", "SCGB1A1",
    "SCGB3A1", "SFTPC",    "SFTPB",    "SFTPA1",   "AGER",     "MUC5AC",   "MUC5B",   "FOXJ1",
    "TPPP3",   "CAPS",     "PIFO",     "KRT7",     "KRT17",    "CLDN4",    "ELF3"};

const char* const kMtGenes[] = {"MT-ND1",  "MT-ND2", "MT-CO1", "MT-CO2",  "MT-ATP8",
                                "MT-ATP6", "MT-CO3", "MT-ND3", "MT-ND4L", "MT-ND4",
                                "MT-ND5",  "MT-ND6", "MT-CYB"};

const char* const kFamilies[] = {"ZNF",   "SLC",   "TMEM",  "CCDC",  "FAM",    "KIAA", "LRRC",
                                 "ANKRD", "C1orf", "C2orf", "C5orf", "C11orf", "TRIM", "KLHL",
                                 "WDR",   "PRR",   "RNF",   "SNORD", "MIR",    "OR",   "KRTAP",
                                 "RPL",   "RPS",   "PCDHG", "ABCA",  "DNAH",   "MYO",  "ARHGAP"};

std::string madeGeneName(Rng& rng) {
  char buf[48];
  uint64_t kind = rng.below(10);
  if (kind < 4) {  // a family member: ZNF123, SLC25A4, KRTAP4-11
    const char* family = kFamilies[rng.below(sizeof kFamilies / sizeof *kFamilies)];
    uint64_t n = 1 + rng.below(999);
    if (std::strcmp(family, "SLC") == 0) {
      std::snprintf(buf, sizeof buf, "SLC%lluA%llu", (unsigned long long)(1 + rng.below(60)),
                    (unsigned long long)(1 + rng.below(30)));
    } else if (std::strcmp(family, "KRTAP") == 0 || std::strcmp(family, "PCDHG") == 0) {
      std::snprintf(buf, sizeof buf, "%s%llu-%llu", family, (unsigned long long)(1 + rng.below(30)),
                    (unsigned long long)(1 + rng.below(12)));
    } else if (std::strcmp(family, "OR") == 0) {
      std::snprintf(buf, sizeof buf, "OR%llu%c%llu", (unsigned long long)(1 + rng.below(14)),
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"[rng.below(26)],
                    (unsigned long long)(1 + rng.below(20)));
    } else if (family[std::strlen(family) - 1] == 'f') {  // C1orf112
      std::snprintf(buf, sizeof buf, "%s%llu", family, (unsigned long long)(1 + rng.below(250)));
    } else {
      std::snprintf(buf, sizeof buf, "%s%llu%s", family, (unsigned long long)n,
                    rng.below(4) == 0 ? (rng.below(2) ? "A" : "B") : "");
    }
  } else if (kind < 6) {  // a long non-coding RNA: LINC01234
    std::snprintf(buf, sizeof buf, "LINC%05llu", (unsigned long long)(1 + rng.below(99999)));
  } else if (kind < 9) {  // a clone-based name: AC012345.1, AL627309.5, AP001234.2
    static const char* const kClones[] = {"AC", "AL", "AP", "AF", "BX", "CR", "Z"};
    std::snprintf(buf, sizeof buf, "%s%06llu.%llu", kClones[rng.below(7)],
                  (unsigned long long)rng.below(1000000), (unsigned long long)(1 + rng.below(5)));
  } else {  // antisense and divergent transcripts: FOXP1-AS1, HOXA-DT
    const char* base = kRealGenes[rng.below(sizeof kRealGenes / sizeof *kRealGenes)];
    std::snprintf(buf, sizeof buf, "%s-%s%llu", base, rng.below(3) ? "AS" : "DT",
                  (unsigned long long)(1 + rng.below(3)));
  }
  return buf;
}

// Gene names, unique, in a shuffled order, with the MT- block near the end as
// in 10x Genomics' feature lists (a few other genes after it).
std::vector<std::string> geneNames(const Options& opt) {
  Rng rng(streamSeed(opt.seed, kGeneNames));
  long others = opt.genes - opt.mt;
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  names.reserve(opt.genes);
  for (const char* name : kRealGenes) {
    if ((long)names.size() == others) break;
    if (seen.insert(name).second) names.push_back(name);
  }
  while ((long)names.size() < others) {
    std::string name = madeGeneName(rng);
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  for (size_t i = names.size(); i > 1; --i) std::swap(names[i - 1], names[rng.below(i)]);
  long tail = std::min<long>(others, std::max<long>(0, std::min<long>(40, others / 100)));
  std::vector<std::string> all(names.begin(), names.end() - tail);
  for (int i = 0; i < opt.mt; ++i) all.push_back(kMtGenes[i]);
  all.insert(all.end(), names.end() - tail, names.end());
  return all;
}

// 16 random bases and "-1", unique, sorted as Cell Ranger lists barcodes.
std::vector<std::string> cellNames(const Options& opt) {
  Rng rng(streamSeed(opt.seed, kCellNames));
  std::unordered_set<std::string> seen;
  std::vector<std::string> names;
  names.reserve(opt.cells);
  while ((long)names.size() < opt.cells) {
    std::string name(16, 'A');
    uint64_t bits = rng.next();
    for (int i = 0; i < 16; ++i) name[i] = "ACGT"[(bits >> (2 * i)) & 3];
    name += "-1";
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Uneven cluster sizes, cluster 0 the largest as Seurat numbers them, each
// cluster with at least one cell.
std::vector<long> clusterOf(const Options& opt) {
  Rng rng(streamSeed(opt.seed, kClusters, (uint64_t)opt.clusters));
  long k = opt.clusters;
  std::vector<double> cumulative(k);
  double total = 0;
  for (long i = 0; i < k; ++i) cumulative[i] = total += std::pow(i + 1.0, -0.6);
  std::vector<long> cluster(opt.cells);
  for (long c = 0; c < opt.cells; ++c) {
    double u = rng.uniform() * total;
    cluster[c] = std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin();
    if (cluster[c] >= k) cluster[c] = k - 1;
  }
  // The first K cells of a random order take one cluster each.
  std::vector<long> order(opt.cells);
  for (long c = 0; c < opt.cells; ++c) order[c] = c;
  for (long i = 0; i < k; ++i) {
    std::swap(order[i], order[i + rng.below(opt.cells - i)]);
    cluster[order[i]] = i;
  }
  return cluster;
}

FILE* openOut(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) die("cannot create " + path + ": " + std::strerror(errno));
  static std::vector<std::vector<char>> buffers;
  buffers.emplace_back(1 << 20);
  std::setvbuf(f, buffers.back().data(), _IOFBF, buffers.back().size());
  return f;
}

void closeOut(FILE* f, const std::string& path) {
  if (std::ferror(f) || std::fclose(f) != 0) die("write error on " + path);
}

void writeClusters(const Options& opt, const std::vector<std::string>& cells,
                   const std::vector<long>& cluster) {
  std::string path = opt.outdir + "/" + opt.clustersName;
  FILE* f = openOut(path);
  if (opt.xHeader) std::fputs("x\n", f);
  for (size_t c = 0; c < cells.size(); ++c)
    std::fprintf(f, "%s %ld\n", cells[c].c_str(), cluster[c]);
  closeOut(f, path);
}

// Zero-truncated Poisson by inversion: a count given that it is not zero.
long positiveCount(Rng& rng, double mu) {
  double p = std::exp(-mu), cdf = p, u = p + rng.uniform() * (1.0 - p);
  long k = 0;
  while (cdf < u && k < 100000) {
    ++k;
    p *= mu / k;
    cdf += p;
  }
  return std::max(k, 1L);
}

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

long numberArg(const char* name, const char* text, long min, long max) {
  char* end;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || *end || end == text || v < min || v > max) {
    die(std::string(name) + ": expected a whole number from " + std::to_string(min) + " to " +
        std::to_string(max) + ", got '" + text + "'");
  }
  return v;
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
  std::vector<std::string> cells = cellNames(opt);
  std::vector<long> cluster = clusterOf(opt);
  writeClusters(opt, cells, cluster);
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
    std::vector<std::string> genes = geneNames(opt);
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
