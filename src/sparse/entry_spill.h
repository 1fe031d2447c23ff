// Kept entries set aside in a temporary file when they pass the memory a
// run may use (--memory): each time the store fills, its entries are
// grouped by gene and written out, then their value texts that are not
// small decimals; the store starts afresh. Once every entry is out, the
// genes are cut into blocks whose entries fit the budget, and each block is
// read back in turn to write its rows, each write's run of a gene's entries
// copied to where the gene's entries go, so that they need no grouping
// again: the entries are written and read once more, the input is not read
// again. The file has no name, so no way the program ends leaves it behind.
#ifndef CLUSTSPLIT_SPARSE_ENTRY_SPILL_H_
#define CLUSTSPLIT_SPARSE_ENTRY_SPILL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sparse/sparse_store.h"

class EntrySpill {
 public:
  // Makes the file in |directory| for a matrix of |genes| genes; null, with
  // the reason, when it cannot be made.
  static std::unique_ptr<EntrySpill> create(const std::string& directory, uint32_t genes,
                                            std::string* reason);
  ~EntrySpill();
  EntrySpill(const EntrySpill&) = delete;
  EntrySpill& operator=(const EntrySpill&) = delete;

  // Moves |m|'s entries and their texts into the file, grouping them by
  // gene on up to |threads| threads, and empties its store. False, with
  // the system's reason, when the writing fails.
  bool write(SparseMatrix& m, size_t threads, std::string* reason);

  // The genes in blocks, in order, each block as many parts as fit
  // |budget| bytes in memory and |mostTexts| bytes of texts, or one part
  // that does not.
  std::vector<GeneBlock> blocks(uint64_t budget, uint64_t mostTexts) const;

  // Replaces |m|'s entries by those of |block|, grouped by gene. False,
  // with the reason, when the reading fails.
  bool read(const GeneBlock& block, SparseMatrix& m, std::string* reason) const;

 private:
  // What one write() put in the file: its entries, grouped by gene, from
  // |entriesAt|, and the texts of those that have one, in the same order,
  // from |textsAt|. Per part, then the end: the entries before it and the
  // bytes of text before it.
  struct Spilled {
    uint64_t entriesAt = 0;
    uint64_t textsAt = 0;
    std::vector<uint64_t> entryStarts;
    std::vector<uint64_t> textStarts;
  };

  EntrySpill(platform::File file, uint32_t genes);
  // The first gene of part |part|; the genes for |parts_|.
  uint32_t firstGene(uint32_t part) const;
  bool writeTexts(const SparseMatrix& m, Spilled& spilled, std::string* reason);
  // Copies the block's entries of one write to the places |next| gives
  // each gene, moving it on, their texts pooled afresh.
  bool readEntries(const Spilled& spilled, const GeneBlock& block, SparseMatrix& m,
                   std::vector<uint64_t>& next, std::string* reason) const;

  platform::File file_;
  const uint32_t genes_;
  const uint32_t parts_;
  uint64_t size_ = 0;  // bytes written
  std::vector<Spilled> spilled_;
  std::vector<uint64_t> keptOf_;  // entries of each gene, in every write
};

#endif  // CLUSTSPLIT_SPARSE_ENTRY_SPILL_H_
