// The decimal integer rule; see decimal_integer.h.
#include "input/decimal_integer.h"

#include <limits>

int64_t parseDecimalInteger(std::string_view text) {
  constexpr uint64_t kUnsignedMax = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kSignedMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kSignedMin = std::numeric_limits<int64_t>::min();

  bool negative = false;
  size_t pos = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    pos = 1;
  }
  if (pos == text.size()) return 0;

  uint64_t magnitude = 0;
  for (; pos < text.size(); ++pos) {
    // Characters below '0' wrap around to huge unsigned values, so the one comparison rejects them
    // along with those above '9'.
    unsigned digit = static_cast<unsigned char>(text[pos]) - unsigned{'0'};
    if (digit > 9) return 0;
    // Tested before multiplying, since the product could wrap. For a last digit 6 the limit is
    // 1844674407370955160, so 18446744073709551616 is clamped here.
    if (magnitude > (kUnsignedMax - digit) / 10) {
      return negative ? kSignedMin : static_cast<int64_t>(kSignedMax);
    }
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    // A magnitude of 2^63 also returns here, with its exact value; negating it as int64_t would
    // not be possible.
    if (magnitude > kSignedMax) return kSignedMin;
    return -static_cast<int64_t>(magnitude);
  }
  return magnitude > kSignedMax ? static_cast<int64_t>(kSignedMax)
                                : static_cast<int64_t>(magnitude);
}

bool isDecimalInteger(std::string_view text) {
  // Every other text gives 0; a number may give 0 only as digits alone.
  if (parseDecimalInteger(text) != 0) return true;
  size_t pos = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  // The position test turns away an empty text and a lone sign, while "-00" passes.
  return pos < text.size() && text.find_first_not_of("0", pos) == std::string_view::npos;
}
