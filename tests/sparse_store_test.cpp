// The store of a sparse matrix's values: value texts written back as they
// were read, and the entries ordered by cell whatever order they came in.
#include "sparse/sparse_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ValueCodes, EveryTextIsWrittenBackAsItWasRead) {
  ValuePool pool;
  for (const char* text :
       {"0",          "7",   "10",   "12345678", "123456789",  "007",       "-3",
        "+3",         "0.5", "0.10", "-0.25",    "-0",         "0.0000001", "1234567.8",
        "1.23456789", "1e3", ".5",   "5.",       "4294967295", "99999999"}) {
    uint32_t code = 0;
    ASSERT_TRUE(encodeValue(text, pool, &code)) << text;
    char written[64];
    EXPECT_EQ(std::string(written, writeValue(written, code, pool)), text);
  }
}

TEST(ValueCodes, OtherTextsAreKeptOnce) {
  ValuePool pool;
  uint32_t first = 0, second = 0;
  ASSERT_TRUE(encodeValue("1.5e-03", pool, &first));
  ASSERT_TRUE(encodeValue("1.5e-03", pool, &second));
  EXPECT_EQ(first, second);
  EXPECT_EQ(pool.size(), 8u);
}

TEST(ValueCodes, ManyDifferentTextsAreAllWrittenBack) {
  // More texts than the pool finds again, over more than one of its chunks.
  ValuePool pool;
  std::vector<uint32_t> codes;
  const int count = 1500000;
  for (int k = 0; k < count; ++k) {
    uint32_t code = 0;
    ASSERT_TRUE(encodeValue(std::to_string(k) + ".25e-3", pool, &code));
    codes.push_back(code);
  }
  EXPECT_GT(pool.size(), uint64_t{1} << ValuePool::kChunkShift);
  char written[64];
  for (int k = 0; k < count; k += 9973) {
    EXPECT_EQ(std::string(written, writeValue(written, codes[k], pool)),
              std::to_string(k) + ".25e-3");
  }
}

// Values that all differ fill the pool of texts long before their entries
// pass the budget: they are set aside then, and read back in blocks whose
// texts fit the pool, so that a run keeps them whatever --memory says.
TEST(KeptValues, TextsBeyondThePoolAreSetAsideWhateverTheBudget) {
  SparseMatrix m;
  m.pool = ValuePool(2);  // 32 MiB of texts
  const uint32_t genes = 40, cells = 10000;
  for (uint32_t g = 0; g < genes; ++g) {
    m.geneNames += "G" + std::to_string(g);
    m.geneNameEnds.push_back(m.geneNames.size());
  }
  m.cells = cells;
  // 400,000 texts of 100 bytes each, 38 MiB.
  const auto text = [](uint32_t g, uint32_t c) {
    std::string t = std::to_string(g) + "." + std::to_string(c) + "e-";
    return t + std::string(100 - t.size(), '7');
  };
  std::string reason;
  for (uint32_t c = 0; c < cells; ++c) {
    for (uint32_t g = 0; g < genes; ++g) ASSERT_TRUE(keepValue(m, g, c, text(g, c)));
    ASSERT_TRUE(keepWithinBudget(m, &reason)) << reason;
  }
  ASSERT_TRUE(orderKeptEntries(m, 2, &reason)) << reason;
  EXPECT_GT(m.geneBlocks.size(), 2u);
  CellOrder order(cells);
  uint32_t next = 0;
  for (size_t block = 0; block < m.geneBlocks.size(); ++block) {
    ASSERT_TRUE(loadGeneBlock(m, block, &reason)) << reason;
    ASSERT_EQ(m.geneBlocks[block].first, next);
    for (uint32_t g = m.geneBlocks[block].first; g < m.geneBlocks[block].end; ++g) {
      uint32_t cell = 0;
      EXPECT_TRUE(order.forEachValue(m, g, [&](uint32_t c, uint32_t code) {
        char written[128];
        if (c != cell++ || std::string(written, writeValue(written, code, m.pool)) != text(g, c)) {
          ADD_FAILURE() << "gene " << g << ", cell " << c;
        }
      }));
      EXPECT_EQ(cell, cells) << "gene " << g;
    }
    next = m.geneBlocks[block].end;
  }
  EXPECT_EQ(next, genes);
}

TEST(EntryStore, GroupsByGeneAcrossChunksOnAnyThreads) {
  // Ordered by gene, as some files come, by cell, as most do, and shuffled:
  // genes of a few entries and of more than a chunk's.
  for (int order = 0; order < 3; ++order) {
    std::vector<SparseEntry> entries;
    for (uint32_t gene = 0; gene < 300; ++gene) {
      for (uint32_t cell = 0; cell < 700; ++cell) {
        if ((gene * 7 + cell * 13) % 5 != 0 || cell == 3)
          entries.push_back({gene, cell, gene ^ cell});
      }
    }
    for (uint32_t cell = 700; cell < 700 + 70000; ++cell) entries.push_back({7, cell, cell});
    const auto byCell = [](const SparseEntry& a, const SparseEntry& b) {
      return a.cell != b.cell ? a.cell < b.cell : a.gene < b.gene;
    };
    const auto byGene = [](const SparseEntry& a, const SparseEntry& b) {
      return a.gene != b.gene ? a.gene < b.gene : a.cell < b.cell;
    };
    if (order == 1) std::sort(entries.begin(), entries.end(), byCell);
    if (order == 2) std::reverse(entries.begin(), entries.end());
    std::vector<SparseEntry> sorted = entries;
    std::sort(sorted.begin(), sorted.end(), byGene);
    const uint32_t genes = 301;  // one without entries
    std::vector<uint64_t> starts(genes + 1, 0);
    for (const SparseEntry& e : sorted) ++starts[e.gene + 1];
    for (uint32_t g = 0; g < genes; ++g) starts[g + 1] += starts[g];
    for (size_t threads : {1, 3, 16}) {
      SCOPED_TRACE(testing::Message() << "order " << order << ", " << threads << " threads");
      SparseMatrix m;
      m.entries.append(entries.data(), entries.size());
      m.geneStarts = m.entries.sortByGene(genes, threads);
      EXPECT_EQ(m.geneStarts, starts);
      ASSERT_EQ(m.entries.size(), sorted.size());
      // Grouped by gene; each gene's entries read back in cell order.
      CellOrder cellOrder(700 + 70000);
      uint64_t at = 0;
      for (uint32_t g = 0; g < genes; ++g) {
        for (uint64_t k = m.geneStarts[g]; k < m.geneStarts[g + 1]; ++k) {
          ASSERT_EQ(m.entries[k].gene, g) << k;
        }
        EXPECT_TRUE(cellOrder.forEachValue(m, g, [&](uint32_t cell, uint32_t value) {
          ASSERT_EQ(cell, sorted[at].cell) << at;
          ASSERT_EQ(value, sorted[at].value) << at;
          ++at;
        }));
      }
      EXPECT_EQ(at, sorted.size());
    }
  }
}

TEST(EntryStore, TakesChunksMadeAheadOnOtherThreads) {
  // Threads make room as parsing workers do while one thread appends
  // pieces and single entries, as the loader's take does, then empties the
  // store and fills it again, as a spill does: every entry must read back
  // in place, none written over by another through a chunk handed out twice.
  constexpr uint64_t kPieces = 60, kPieceSize = 40000;
  EntryStore store;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    store.clear();
    std::atomic<uint64_t> piecesMade{0};
    std::vector<std::thread> makers;
    for (int t = 0; t < 4; ++t) {
      makers.emplace_back([&] {
        while (piecesMade.fetch_add(1) < kPieces) store.makeRoom(kPieceSize);
      });
    }
    std::vector<SparseEntry> piece(kPieceSize);
    uint64_t next = 0;
    for (uint64_t p = 0; p < kPieces; ++p) {
      for (SparseEntry& e : piece) {
        e = {static_cast<uint32_t>(next % 997), static_cast<uint32_t>(next), round ^ 0x55u};
        ++next;
      }
      store.append(piece.data(), piece.size());
      store.push({1, static_cast<uint32_t>(next++), round ^ 0x55u});
    }
    for (std::thread& t : makers) t.join();
    ASSERT_EQ(store.size(), next);
    for (uint64_t k = 0; k < next; ++k) {
      const SparseEntry& e = store[k];
      const uint32_t gene = (k + 1) % (kPieceSize + 1) == 0 ? 1 : static_cast<uint32_t>(k % 997);
      ASSERT_TRUE(e.cell == k && e.gene == gene && e.value == (round ^ 0x55u)) << k;
    }
  }
}

TEST(CellOrder, ReadsEntriesInRunsAsTheSortedStore) {
  // A matrix read by cell, in runs of uneven sizes (one of a single entry,
  // cells cut between runs), each grouped by gene as the loader keeps
  // them, against the same entries sorted by gene; the genes asked for in
  // turn, skipping some, going back, and each twice, as a row's writer
  // counts a gene's values before it writes them.
  constexpr uint32_t kGenes = 40, kCells = 300;
  std::vector<SparseEntry> byCell;
  for (uint32_t cell = 0; cell < kCells; ++cell) {
    for (uint32_t gene = 0; gene < kGenes; ++gene) {
      if ((gene * 31 + cell * 17) % 7 < 2 || gene == 3)
        byCell.push_back({gene, cell, gene * 1000 + cell});
    }
  }
  SparseMatrix inRuns, sorted;
  sorted.entries.append(byCell.data(), byCell.size());
  sorted.geneStarts = sorted.entries.sortByGene(kGenes + 1, 1);
  const size_t cuts[] = {0, 1, 250, 251, 1300, byCell.size() - 7, byCell.size()};
  for (size_t r = 0; r + 1 < std::size(cuts); ++r) {
    std::vector<SparseEntry> run(byCell.begin() + cuts[r], byCell.begin() + cuts[r + 1]);
    std::stable_sort(run.begin(), run.end(),
                     [](const SparseEntry& a, const SparseEntry& b) { return a.gene < b.gene; });
    inRuns.runStarts.push_back(inRuns.entries.size());
    inRuns.entries.append(run.data(), run.size());
  }
  inRuns.runStarts.push_back(inRuns.entries.size());
  inRuns.geneStarts = inRuns.entries.countByGene(kGenes + 1, 3);
  EXPECT_EQ(inRuns.geneStarts, sorted.geneStarts);

  const auto valuesOf = [](SparseMatrix& m, CellOrder& order, uint32_t gene) {
    std::vector<uint64_t> values;
    EXPECT_TRUE(order.forEachValue(m, gene, [&](uint32_t cell, uint32_t value) {
      values.push_back(uint64_t{cell} << 32 | value);
    }));
    return values;
  };
  const uint32_t asked[] = {0, 1, 2, 3, 3, 5, 6, 20, 21, 39, 40, 4, 0, 17, 16, 38};
  CellOrder runsOrder(kCells), sortedOrder(kCells);
  for (uint32_t gene : asked) {
    SCOPED_TRACE(gene);
    std::vector<uint64_t> counted;
    runsOrder.forEachEntry(inRuns, gene, [&](const SparseEntry& e) {
      EXPECT_EQ(e.gene, gene);
      counted.push_back(uint64_t{e.cell} << 32 | e.value);
    });
    const std::vector<uint64_t> values = valuesOf(inRuns, runsOrder, gene);
    EXPECT_EQ(values, valuesOf(sorted, sortedOrder, gene));
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_EQ(counted, values);
  }
}

TEST(CellOrder, TellsOfTwoValuesInOneCell) {
  SparseMatrix m;
  const SparseEntry entries[] = {{0, 5, 1}, {0, 2, 2}, {1, 3, 3}, {1, 3, 4}, {1, 0, 5}};
  m.entries.append(entries, 5);
  m.geneStarts = {0, 2, 5};
  // Few cells: the values are marked in a map; many: sorted.
  for (uint32_t cells : {6u, 1000u}) {
    SCOPED_TRACE(cells);
    CellOrder order(cells);
    std::vector<uint32_t> taken;
    const auto take = [&](uint32_t cell, uint32_t value) {
      taken.push_back(cell);
      taken.push_back(value);
    };
    EXPECT_TRUE(order.forEachValue(m, 0, take));
    EXPECT_EQ(taken, (std::vector<uint32_t>{2, 2, 5, 1}));
    EXPECT_FALSE(order.forEachValue(m, 1, take));
    EXPECT_EQ(taken.size(), 4u);
    // The marks are cleared either way.
    EXPECT_TRUE(order.forEachValue(m, 0, take));
    EXPECT_EQ(taken.size(), 8u);
  }
}

}  // namespace
