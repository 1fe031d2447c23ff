// What the bench's data generators share (gen_data.cpp, the dense matrix;
// gen_sparse.cpp, a Cell Ranger folder): the random streams, the gene and
// cell names, the clusters, the count distribution and the file helpers.
// The same seed gives both programs the same genes, cells and clusters.
// Header only: each generator is one source file built by lib.sh's
// helper_binary.
#pragma once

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

namespace gen {

// The generator's name, for its messages; each program defines it.
extern const char kProgram[];

[[noreturn]] inline void die(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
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

inline uint64_t streamSeed(uint64_t seed, uint64_t stream, uint64_t index = 0) {
  Rng mix(seed * 0x2545f4914f6cdd1dULL ^ (stream << 48) ^ index);
  mix.next();
  return mix.next();
}

// Each part of the data draws from its own stream.
enum Stream : uint64_t {
  kCellNames = 1,
  kCellSizes,
  kGeneNames,
  kGeneRates,
  kClusters,
  kRows,
  kCellEntries,  // gen_sparse: each cell's stored entries
};

// Real human gene symbols, the first names used; the rest are made in the
// patterns real annotations have (ZNF123, SLC25A4, LINC01234, AC012345.1, ...).
inline const char* const kRealGenes[] = {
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

inline const char* const kMtGenes[] = {"MT-ND1",  "MT-ND2", "MT-CO1", "MT-CO2",  "MT-ATP8",
                                       "MT-ATP6", "MT-CO3", "MT-ND3", "MT-ND4L", "MT-ND4",
                                       "MT-ND5",  "MT-ND6", "MT-CYB"};

inline const char* const kFamilies[] = {
    "ZNF",   "SLC",    "TMEM", "CCDC",  "FAM",  "KIAA", "LRRC", "ANKRD", "C1orf", "C2orf",
    "C5orf", "C11orf", "TRIM", "KLHL",  "WDR",  "PRR",  "RNF",  "SNORD", "MIR",   "OR",
    "KRTAP", "RPL",    "RPS",  "PCDHG", "ABCA", "DNAH", "MYO",  "ARHGAP"};

inline std::string madeGeneName(Rng& rng) {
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
inline std::vector<std::string> geneNames(long genes, int mt, uint64_t seed) {
  Rng rng(streamSeed(seed, kGeneNames));
  long others = genes - mt;
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  names.reserve(genes);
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
  for (int i = 0; i < mt; ++i) all.push_back(kMtGenes[i]);
  all.insert(all.end(), names.end() - tail, names.end());
  return all;
}

// 16 random bases and "-1", unique, sorted as Cell Ranger lists barcodes.
inline std::vector<std::string> cellNames(long cells, uint64_t seed) {
  Rng rng(streamSeed(seed, kCellNames));
  std::unordered_set<std::string> seen;
  std::vector<std::string> names;
  names.reserve(cells);
  while ((long)names.size() < cells) {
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
inline std::vector<long> clusterOf(long cells, long clusters, uint64_t seed) {
  Rng rng(streamSeed(seed, kClusters, (uint64_t)clusters));
  long k = clusters;
  std::vector<double> cumulative(k);
  double total = 0;
  for (long i = 0; i < k; ++i) cumulative[i] = total += std::pow(i + 1.0, -0.6);
  std::vector<long> cluster(cells);
  for (long c = 0; c < cells; ++c) {
    double u = rng.uniform() * total;
    cluster[c] = std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin();
    if (cluster[c] >= k) cluster[c] = k - 1;
  }
  // The first K cells of a random order take one cluster each.
  std::vector<long> order(cells);
  for (long c = 0; c < cells; ++c) order[c] = c;
  for (long i = 0; i < k; ++i) {
    std::swap(order[i], order[i + rng.below(cells - i)]);
    cluster[order[i]] = i;
  }
  return cluster;
}

inline FILE* openOut(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) die("cannot create " + path + ": " + std::strerror(errno));
  static std::vector<std::vector<char>> buffers;
  buffers.emplace_back(1 << 20);
  std::setvbuf(f, buffers.back().data(), _IOFBF, buffers.back().size());
  return f;
}

inline void closeOut(FILE* f, const std::string& path) {
  if (std::ferror(f) || std::fclose(f) != 0) die("write error on " + path);
}

// The cluster file as R's write.table(idents, quote = FALSE) writes it:
// "cellname cluster", after R's "x" header line with xHeader.
inline void writeClusters(const std::string& path, bool xHeader,
                          const std::vector<std::string>& cells, const std::vector<long>& cluster) {
  FILE* f = openOut(path);
  if (xHeader) std::fputs("x\n", f);
  for (size_t c = 0; c < cells.size(); ++c)
    std::fprintf(f, "%s %ld\n", cells[c].c_str(), cluster[c]);
  closeOut(f, path);
}

// Zero-truncated Poisson by inversion: a count given that it is not zero.
inline long positiveCount(Rng& rng, double mu) {
  double p = std::exp(-mu), cdf = p, u = p + rng.uniform() * (1.0 - p);
  long k = 0;
  while (cdf < u && k < 100000) {
    ++k;
    p *= mu / k;
    cdf += p;
  }
  return std::max(k, 1L);
}

inline long numberArg(const char* name, const char* text, long min, long max) {
  char* end;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno || *end || end == text || v < min || v > max) {
    die(std::string(name) + ": expected a whole number from " + std::to_string(min) + " to " +
        std::to_string(max) + ", got '" + text + "'");
  }
  return v;
}

}  // namespace gen
