// See sparse_text.h.
#include "sparse/sparse_text.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

// "0\t" pairs, copied a run at a time.
constexpr size_t kZeroRunBytes = 8192;
struct ZeroRun {
  char bytes[kZeroRunBytes];
  ZeroRun() {
    for (size_t k = 0; k < kZeroRunBytes; k += 2) {
      bytes[k] = '0';
      bytes[k + 1] = '\t';
    }
  }
};
const ZeroRun kZeros;

// Hands out |text| once.
class HeldText : public TextGenerator {
 public:
  explicit HeldText(std::string_view text) : rest_(text) {}
  size_t generate(char* buffer, size_t size) override {
    const size_t n = std::min(size, rest_.size());
    std::memcpy(buffer, rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

}  // namespace

char* writeZeroValues(char* to, size_t count) {
  // Short runs, the usual case, move in one fixed-size copy into the slack.
  static_assert(kZeroValuesSlack <= kZeroRunBytes, "the slack is copied from one run");
  if (count <= kZeroValuesSlack / 2) {
    std::memcpy(to, kZeros.bytes, kZeroValuesSlack);
    return to + 2 * count;
  }
  while (count > 0) {
    const size_t n = std::min(count, kZeroRunBytes / 2);
    std::memcpy(to, kZeros.bytes, 2 * n);
    to += 2 * n;
    count -= n;
  }
  return to;
}

ByteSource sparseHeaderText(const SparseMatrix& matrix, ReadObserver* progress) {
  return ByteSource(std::make_unique<HeldText>(matrix.header), progress);
}

std::string_view GeneRuns::geneName(uint32_t gene) const {
  const size_t start = gene == 0 ? 0 : m_.geneNameEnds[gene - 1];
  return std::string_view(m_.geneNames).substr(start, m_.geneNameEnds[gene] - start);
}

size_t GeneRuns::denseRowBound(uint32_t gene) const {
  const uint64_t entries = m_.geneStarts[gene + 1] - m_.geneStarts[gene];
  return geneName(gene).size() + 1 + 2 * size_t{m_.cells} +
         static_cast<size_t>(entries) * m_.longestValue + kZeroValuesSlack;
}

// The row as "name\t", each value with a tab after it, and the last tab made
// the line feed.
char* GeneRuns::writeDenseRow(char* to, uint32_t gene, CellOrder& order) const {
  const std::string_view name = geneName(gene);
  std::memcpy(to, name.data(), name.size());
  to += name.size();
  if (m_.cells == 0) {
    *to++ = '\n';
    return to;
  }
  *to++ = '\t';
  uint32_t next = 0;  // the first column not yet written
  order.forEachValue(m_, gene, [&](uint32_t cell, uint32_t value) {
    to = writeZeroValues(to, cell - next);
    to = writeValue(to, value, m_.pool);
    *to++ = '\t';
    next = cell + 1;
  });
  to = writeZeroValues(to, m_.cells - next);
  to[-1] = '\n';
  return to;
}

void GeneRuns::startBlock(const GeneBlock& block, uint64_t entriesBefore) {
  gene_ = block.first;
  end_ = block.end;
  entriesBefore_ = entriesBefore;
}

size_t GeneRuns::claim(GeneRun& run) {
  if (gene_ == end_) return 0;
  run.first = gene_;
  size_t bound = 0;
  do {
    bound += denseRowBound(gene_++);
  } while (gene_ < end_ && bound < blockBytes_);
  run.end = gene_;
  tellClaimed(run.end);
  return bound;
}

// Tells the bytes of dense text the genes claimed up to |end| stand for:
// each row's name and zeros exactly, and of the bytes its values take
// beyond a zero's, the share of its entries; the last claim tells the rest.
void GeneRuns::tellClaimed(uint32_t end) {
  if (progress_ == nullptr) return;
  const uint64_t zeroBytes = m_.header.size() + m_.geneNames.size() +
                             (2 * uint64_t{m_.cells} + 1) * m_.geneNameEnds.size();
  const uint64_t valueBytes = m_.denseBytes - zeroBytes;
  const uint64_t total = m_.keptEntries;
  uint64_t bytes = 0;
  for (uint32_t g = genesTold_; g < end; ++g)
    bytes += geneName(g).size() + 1 + 2 * uint64_t{m_.cells};
  genesTold_ = end;
  const uint64_t entriesTold = entriesBefore_ + m_.geneStarts[end];
  const uint64_t valuesTold =
      entriesTold == total
          ? valueBytes
          : static_cast<uint64_t>(static_cast<double>(valueBytes) * entriesTold / total);
  bytes += valuesTold - valueBytesTold_;
  valueBytesTold_ = valuesTold;
  progress_->bytesRead(bytes);
}
