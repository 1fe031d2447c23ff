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
// GCC and clang compile AVX2 code in functions marked for it, whatever the
// build's target; whether the processor has it is asked at run time.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define CLUSTSPLIT_HAVE_AVX2 1
#endif

namespace tab_fields_detail {
#if CLUSTSPLIT_HAVE_SSE2
// Bit k set when data[k] is a tab, for the sixteen bytes at |data|.
inline unsigned tabMask16(const char* data) {
  __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\t'))));
}

inline unsigned setBits(unsigned mask) {
#if defined(_MSC_VER) && !defined(__clang__)
  return __popcnt(mask);
#else
  return static_cast<unsigned>(__builtin_popcount(mask));
#endif
}

inline unsigned lowestSetBit(unsigned mask) {
#if defined(_MSC_VER) && !defined(__clang__)
  unsigned long index;
  _BitScanForward(&index, mask);
  return static_cast<unsigned>(index);
#else
  return static_cast<unsigned>(__builtin_ctz(mask));
#endif
}

// The position of the |n|th (from 1) set bit of |mask|, which has at least n.
inline unsigned nthSetBit(unsigned mask, size_t n) {
  for (; n > 1; --n) mask &= mask - 1;
  return lowestSetBit(mask);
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
  for (; pos + 16 <= size; pos += 16) {
    unsigned mask = tab_fields_detail::tabMask16(data + pos);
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

// Skips |n| (at least 1) tabs of data[from, size): returns the position
// after the nth, or, when there are fewer, size + 1 with |found| set to how
// many there are. Counts tabs sixteen bytes at a time, so that a line is
// crossed at the speed of the scan however many fields it passes.
inline size_t skipTabs(const char* data, size_t from, size_t size, size_t n, size_t* found) {
  size_t pos = from;
  size_t left = n;
#if CLUSTSPLIT_HAVE_SSE2
  for (; pos + 16 <= size; pos += 16) {
    unsigned mask = tab_fields_detail::tabMask16(data + pos);
    unsigned count = tab_fields_detail::setBits(mask);
    if (count >= left) return pos + tab_fields_detail::nthSetBit(mask, left) + 1;
    left -= count;
  }
#endif
  for (; pos < size; ++pos) {
    if (data[pos] == '\t' && --left == 0) return pos + 1;
  }
  *found = n - left;
  return size + 1;
}

#if CLUSTSPLIT_HAVE_AVX2
// skipTabs thirty-two bytes at a time, for processors with AVX2.
__attribute__((target("avx2,popcnt"))) inline size_t skipTabsAvx2(const char* data, size_t from,
                                                                  size_t size, size_t n,
                                                                  size_t* found) {
  size_t pos = from;
  size_t left = n;
  const __m256i tab = _mm256_set1_epi8('\t');
  for (; pos + 32 <= size; pos += 32) {
    __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + pos));
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, tab)));
    unsigned count = static_cast<unsigned>(__builtin_popcount(mask));
    if (count >= left) return pos + tab_fields_detail::nthSetBit(mask, left) + 1;
    left -= count;
  }
  size_t rest = 0;
  size_t at = skipTabs(data, pos, size, left, &rest);
  *found = n - left + rest;
  return at;
}
#endif

// skipTabs with the widest vectors this processor has.
using SkipTabs = size_t (*)(const char* data, size_t from, size_t size, size_t n, size_t* found);
SkipTabs fastestSkipTabs();

// Finds the first |maxFields| fields of |line| (at least one). Returns how
// many were found, n, and fills |starts| with n + 1 offsets: field k is
// line[starts[k], starts[k + 1] - 1), so starts[n] is one past the end of the
// last field found plus one. Scanning stops once |maxFields| fields are known.
size_t splitTabFields(std::string_view line, size_t maxFields, std::vector<size_t>& starts);

#endif  // CLUSTSPLIT_INPUT_TAB_FIELDS_H_
