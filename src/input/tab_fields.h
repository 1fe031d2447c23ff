// Splitting a line at tabs into field positions, the one scan every matrix
// line gets.
#ifndef CLUSTSPLIT_INPUT_TAB_FIELDS_H_
#define CLUSTSPLIT_INPUT_TAB_FIELDS_H_

#include <cstddef>
#include <string_view>
#include <vector>

// Finds the first |maxFields| fields of |line| (at least one). Returns how
// many were found, n, and fills |starts| with n + 1 offsets: field k is
// line[starts[k], starts[k + 1] - 1), so starts[n] is one past the end of the
// last field found plus one. Scanning stops once |maxFields| fields are known.
size_t splitTabFields(std::string_view line, size_t maxFields, std::vector<size_t>& starts);

#endif  // CLUSTSPLIT_INPUT_TAB_FIELDS_H_
