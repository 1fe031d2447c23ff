// See collecting_outlet.h.
#include "collecting_outlet.h"

namespace {

// The empty pool is enough, since callers pass only codes without kPoolCodeBit.
std::string decimalText(uint32_t code) {
  char text[kMostCodedDigits + 2];
  return std::string(text, writeValue(text, code, ValuePool()));
}

}  // namespace

std::string valueText(uint32_t code, const ValuePool& pool) {
  return code & kPoolCodeBit ? std::string(pool.text(code & ~kPoolCodeBit)) : decimalText(code);
}

void CollectingOutlet::make(const SparseEntry* entries, size_t count, const char* texts,
                            OutletPiece& piece) const {
  std::vector<TextEntry>& made = static_cast<Piece&>(piece).entries;
  // A reused piece would otherwise deliver its earlier entries again.
  made.clear();
  for (size_t k = 0; k < count; ++k) {
    const uint32_t code = entries[k].value;
    // With kPoolCodeBit set, the other bits are an offset into |texts|, where a NUL ends the text;
    // valueText hands them to a pool instead.
    made.emplace_back(
        entries[k].cell, entries[k].gene,
        code & kPoolCodeBit ? std::string(texts + (code & ~kPoolCodeBit)) : decimalText(code));
  }
}

// Appends in call order, without sorting, so |taken| is ordered only if the pieces come in order.
void CollectingOutlet::take(size_t, OutletPiece& piece) {
  const std::vector<TextEntry>& made = static_cast<Piece&>(piece).entries;
  taken.insert(taken.end(), made.begin(), made.end());
}
