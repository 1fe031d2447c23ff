// The store of a sparse matrix's values: value texts written back as they
// were read, and the entries ordered by cell whatever order they came in.
#include "sparse/sparse_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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

TEST(EntryStore, SortsByCellThenGeneAcrossChunks) {
  // Ordered by gene, as some files come, and shuffled: cells of a few
  // entries and of more than a chunk's.
  for (bool shuffled : {false, true}) {
    std::vector<SparseEntry> entries;
    for (uint32_t gene = 0; gene < 300; ++gene) {
      for (uint32_t cell = 0; cell < 700; ++cell) {
        if ((gene * 7 + cell * 13) % 5 != 0 || cell == 3)
          entries.push_back({gene, cell, gene ^ cell});
      }
    }
    for (uint32_t gene = 300; gene < 300 + 70000; ++gene) entries.push_back({gene, 650, gene});
    if (shuffled) std::reverse(entries.begin(), entries.end());
    EntryStore store;
    store.append(entries.data(), entries.size());
    store.sortByCell();
    std::sort(entries.begin(), entries.end(), [](const SparseEntry& a, const SparseEntry& b) {
      return a.cell != b.cell ? a.cell < b.cell : a.gene < b.gene;
    });
    ASSERT_EQ(store.size(), entries.size());
    for (uint64_t k = 0; k < entries.size(); ++k) {
      ASSERT_EQ(store[k].cell, entries[k].cell) << k;
      ASSERT_EQ(store[k].gene, entries[k].gene) << k;
      ASSERT_EQ(store[k].value, entries[k].value) << k;
    }
  }
}

}  // namespace
