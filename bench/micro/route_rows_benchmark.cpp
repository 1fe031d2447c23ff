// Micro-benchmark of the row routing, the hot loop of the matrix pass: a
// block of 10x-like gene rows (5,000 cells, 90% zeros) routed into
// in-memory pieces, for a full split into 20 clusters, for one large
// cluster and for one small one. Reports bytes of input routed per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "clusters/row_routing.h"

namespace {

constexpr int kCells = 5000;
constexpr int kRows = 200;

std::string makeBlock() {
  std::mt19937 random(1);
  std::uniform_int_distribution<int> value(0, 99);
  std::string block;
  for (int row = 0; row < kRows; ++row) {
    block += "GENE" + std::to_string(row);
    for (int cell = 0; cell < kCells; ++cell) {
      int v = value(random);
      block += '\t';
      block += v < 90 ? "0" : std::to_string(v - 89);
    }
    block += '\n';
  }
  return block;
}

// Outputs for clusters 0..clusters-1, cell c in cluster c % |spread|.
std::vector<ClusterOutput> makeSelection(int clusters, int spread) {
  std::vector<ClusterOutput> outputs(static_cast<size_t>(clusters));
  for (int c = 0; c < clusters; ++c) {
    outputs[static_cast<size_t>(c)].cluster = c;
    // A file handle that is never written: only pieces are.
    outputs[static_cast<size_t>(c)].outputfile = OutputFile(fileSink(platform::File{0}), 1);
  }
  for (int cell = 0; cell < kCells; ++cell) {
    if (cell % spread < clusters) {
      outputs[static_cast<size_t>(cell % spread)].selectedFields.push_back(
          static_cast<size_t>(cell) + 1);
    }
  }
  return outputs;
}

void routeBlock(benchmark::State& state, int clusters, int spread) {
  const std::string block = makeBlock() + std::string(kLineReadSlack, '\0');
  const std::string_view lines(block.data(), block.size() - kLineReadSlack);
  const std::vector<ClusterOutput> outputs = makeSelection(clusters, spread);
  const RowRoutes routes = makeRowRoutes(outputs, kCells + 1, false);
  RowRouter router = makeRowRouter(routes);
  std::vector<OutputShare> pieces(outputs.size());
  std::vector<OutputShare*> targets;
  for (OutputShare& piece : pieces) targets.push_back(&piece);
  for (auto _ : state) {
    for (OutputShare& piece : pieces) piece.used = 0;
    RoutedLines routed = routeLines(router, targets.data(), outputs, lines);
    benchmark::DoNotOptimize(routed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(lines.size()));
}

void FullSplit(benchmark::State& state) {
  routeBlock(state, 20, 20);
}
void OneLargeCluster(benchmark::State& state) {
  routeBlock(state, 1, 7);  // about the largest cluster's 15% of the cells
}
void OneSmallCluster(benchmark::State& state) {
  routeBlock(state, 1, 34);  // about the smallest cluster's 3%
}

BENCHMARK(FullSplit);
BENCHMARK(OneLargeCluster);
BENCHMARK(OneSmallCluster);

}  // namespace

BENCHMARK_MAIN();
