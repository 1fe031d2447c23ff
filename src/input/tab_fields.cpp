// Tab splitting, sixteen bytes at a time where SSE2 is there (every x86-64
// processor), with memchr for the rest.
#include "input/tab_fields.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define CLUSTSPLIT_HAVE_SSE2 1
#endif
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace {

#if CLUSTSPLIT_HAVE_SSE2
unsigned lowestSetBit(unsigned mask) {
#if defined(_MSC_VER) && !defined(__clang__)
  unsigned long index;
  _BitScanForward(&index, mask);
  return static_cast<unsigned>(index);
#else
  return static_cast<unsigned>(__builtin_ctz(mask));
#endif
}
#endif

}  // namespace

size_t splitTabFields(std::string_view line, size_t maxFields, std::vector<size_t>& starts) {
  // A line has at most one field more than it has bytes.
  maxFields = std::max<size_t>(1, std::min(maxFields, line.size() + 1));
  if (starts.size() < maxFields + 1) starts.resize(maxFields + 1);
  const char* data = line.data();
  const size_t size = line.size();
  size_t* out = starts.data();
  out[0] = 0;
  // Tab t ends field t and starts field t + 1; |maxFields| tabs are enough.
  size_t tabs = 0;
  size_t pos = 0;
#if CLUSTSPLIT_HAVE_SSE2
  const __m128i tab = _mm_set1_epi8('\t');
  for (; pos + 16 <= size; pos += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, tab)));
    while (mask != 0) {
      out[++tabs] = pos + lowestSetBit(mask) + 1;
      if (tabs == maxFields) return tabs;
      mask &= mask - 1;
    }
  }
#endif
  while (pos < size) {
    const void* found = std::memchr(data + pos, '\t', size - pos);
    if (found == nullptr) break;
    pos = static_cast<size_t>(static_cast<const char*>(found) - data) + 1;
    out[++tabs] = pos;
    if (tabs == maxFields) return tabs;
  }
  out[tabs + 1] = size + 1;
  return tabs + 1;
}
