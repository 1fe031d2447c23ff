// Finding the tabs of a line, the one scan every matrix line gets, and
// splitting a line into field positions with it.
#ifndef CLUSTSPLIT_INPUT_TAB_FIELDS_H_
#define CLUSTSPLIT_INPUT_TAB_FIELDS_H_

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define CLUSTSPLIT_HAVE_SSE2 1
#endif
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace tab_fields_detail {
#if CLUSTSPLIT_HAVE_SSE2
inline unsigned lowestSetBit(unsigned mask) {
#if defined(_MSC_VER) && !defined(__clang__)
  unsigned long index;
  _BitScanForward(&index, mask);
  return static_cast<unsigned>(index);
#else
  return static_cast<unsigned>(__builtin_ctz(mask));
#endif
}
#endif
}  // namespace tab_fields_detail

// Calls onTab(position) for each tab in data[from, size), in order, until it
// returns false. Sixteen bytes at a time where SSE2 is there (every x86-64
// processor), with memchr for the rest.
template <typename OnTab>
void forEachTab(const char* data, size_t from, size_t size, OnTab&& onTab) {
  size_t pos = from;
#if CLUSTSPLIT_HAVE_SSE2
  const __m128i tab = _mm_set1_epi8('\t');
  for (; pos + 16 <= size; pos += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, tab)));
    while (mask != 0) {
      if (!onTab(pos + tab_fields_detail::lowestSetBit(mask))) return;
      mask &= mask - 1;
    }
  }
#endif
  while (pos < size) {
    const void* found = std::memchr(data + pos, '\t', size - pos);
    if (found == nullptr) return;
    size_t at = static_cast<size_t>(static_cast<const char*>(found) - data);
    if (!onTab(at)) return;
    pos = at + 1;
  }
}

// Finds the first |maxFields| fields of |line| (at least one). Returns how
// many were found, n, and fills |starts| with n + 1 offsets: field k is
// line[starts[k], starts[k + 1] - 1), so starts[n] is one past the end of the
// last field found plus one. Scanning stops once |maxFields| fields are known.
size_t splitTabFields(std::string_view line, size_t maxFields, std::vector<size_t>& starts);

#endif  // CLUSTSPLIT_INPUT_TAB_FIELDS_H_
