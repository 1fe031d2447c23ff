// See value_number.h.
#include "output/value_number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The white space strtod skips before a number in the C locale.
bool isCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A whole number from its double, exact when it fits in 64 bits.
void setWholeOf(ValueNumber& v) {
  if (!std::isfinite(v.value) || v.value != std::trunc(v.value)) return;
  v.isWhole = true;
  if (v.value >= -9223372036854775808.0 && v.value < 9223372036854775808.0) {
    v.whole = static_cast<int64_t>(v.value);
  } else {
    v.wholeTooLarge = true;
  }
}

// The usual value: an optional sign, digits, and an optional point followed
// by zeros only. False when |text| is not of that form.
bool readPlainWhole(std::string_view text, ValueNumber* v) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
  const size_t digitsFrom = i;
  uint64_t magnitude = 0;
  bool tooLarge = false;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (magnitude > (UINT64_MAX - digit) / 10) tooLarge = true;
    magnitude = magnitude * 10 + digit;
  }
  if (i == digitsFrom) return false;
  if (i < text.size()) {
    if (text[i] != '.') return false;
    for (++i; i < text.size(); ++i) {
      if (text[i] != '0') return false;
    }
  }
  v->isNumber = true;
  v->isWhole = true;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (tooLarge || magnitude > limit) {
    v->wholeTooLarge = true;
    std::string copy(text);
    v->value = std::strtod(copy.c_str(), nullptr);
    return true;
  }
  v->whole = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  v->value = static_cast<double>(v->whole);
  return true;
}

// Any other number strtod reads: decimal or hexadecimal, with an exponent,
// infinity or NaN, after white space and a sign.
ValueNumber readOtherNumber(std::string_view text) {
  ValueNumber v;
  size_t i = 0;
  while (i < text.size() && isCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  const char* from = text.data() + i;
  const char* end = text.data() + text.size();
  std::chars_format form = std::chars_format::general;
  if (end - from > 2 && from[0] == '0' && (from[1] == 'x' || from[1] == 'X')) {
    from += 2;
    form = std::chars_format::hex;
  }
  // from_chars takes no sign of its own here: one after ours is no number.
  if (from == end || *from == '-' || *from == '+') return v;
  double value = 0;
  const std::from_chars_result read = std::from_chars(from, end, value, form);
  if (read.ptr != end) return v;
  if (read.ec == std::errc::result_out_of_range) {
    // Beyond double's range either way: strtod says which way it rounds.
    std::string copy(text);
    char* stop = nullptr;
    value = std::strtod(copy.c_str(), &stop);
    if (negative) value = -value;  // strtod took the sign; undo the one below
  } else if (read.ec != std::errc()) {
    return v;
  }
  v.isNumber = true;
  v.value = negative ? -value : value;
  setWholeOf(v);
  return v;
}

}  // namespace

ValueNumber readValueNumber(std::string_view text) {
  ValueNumber v;
  if (text.size() == 1 && text[0] == '0') {
    v.isNumber = v.isWhole = true;
    return v;
  }
  if (readPlainWhole(text, &v)) return v;
  return readOtherNumber(text);
}
