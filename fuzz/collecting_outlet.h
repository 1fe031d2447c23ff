// An outlet for the loaders' fuzz targets: it takes every matrix it is
// offered and keeps the entries its one output takes, in that order, with
// their value texts, so that a target can hold them against the store's.
#ifndef CLUSTSPLIT_FUZZ_COLLECTING_OUTLET_H_
#define CLUSTSPLIT_FUZZ_COLLECTING_OUTLET_H_

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "sparse/sparse_store.h"

// An entry as (cell, gene, value text): in the order of cells, then genes.
using TextEntry = std::tuple<uint32_t, uint32_t, std::string>;

// The text of a value code whose pool texts are |pool|'s.
std::string valueText(uint32_t code, const ValuePool& pool);

class CollectingOutlet : public EntryOutlet {
 public:
  struct Piece : OutletPiece {
    std::vector<TextEntry> entries;
  };

  std::vector<TextEntry> taken;
  bool stopped = false;

  bool open(const SparseMatrix&, const std::vector<std::string>&) override { return true; }
  std::unique_ptr<OutletPiece> makePiece() const override { return std::make_unique<Piece>(); }
  void make(const SparseEntry* entries, size_t count, const char* texts,
            OutletPiece& piece) const override;
  size_t outputs() const override { return 1; }
  void take(size_t, OutletPiece& piece) override;
  void stop() override { stopped = true; }
};

#endif  // CLUSTSPLIT_FUZZ_COLLECTING_OUTLET_H_
