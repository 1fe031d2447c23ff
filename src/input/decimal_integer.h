// The decimal integer rule that turns command-line arguments and the cluster
// field of the cluster file into cluster numbers.
#ifndef CLUSTSPLIT_INPUT_DECIMAL_INTEGER_H_
#define CLUSTSPLIT_INPUT_DECIMAL_INTEGER_H_

#include <cstdint>
#include <string_view>

// An optional '+' or '-' and one or more ASCII digits, nothing else; any other
// text gives 0. Values beyond the 64-bit range give the nearest limit: as soon
// as the digits read so far exceed the largest unsigned 64-bit value, that
// limit is the result, whatever characters follow.
int64_t parseDecimalInteger(std::string_view text);

// Whether |text| reads as a number by that rule, as opposed to text that
// counts as 0 without being one.
bool isDecimalInteger(std::string_view text);

#endif  // CLUSTSPLIT_INPUT_DECIMAL_INTEGER_H_
