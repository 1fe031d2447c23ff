// See tab_fields.h.
#include "input/tab_fields.h"

#include <algorithm>

size_t splitTabFields(std::string_view line, size_t maxFields, std::vector<size_t>& starts) {
  // A line has at most one field more than it has bytes.
  maxFields = std::max<size_t>(1, std::min(maxFields, line.size() + 1));
  if (starts.size() < maxFields + 1) starts.resize(maxFields + 1);
  size_t* out = starts.data();
  out[0] = 0;
  // Tab t ends field t and starts field t + 1; |maxFields| tabs are enough.
  size_t tabs = 0;
  forEachTab(line.data(), 0, line.size(), [&](size_t at) {
    out[++tabs] = at + 1;
    return tabs < maxFields;
  });
  if (tabs == maxFields) return tabs;
  out[tabs + 1] = line.size() + 1;
  return tabs + 1;
}

SkipTabs fastestSkipTabs() {
#if CLUSTSPLIT_HAVE_AVX2
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) return skipTabsAvx2;
#endif
  return skipTabs;
}
