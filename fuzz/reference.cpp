// See reference.h. Wide arithmetic (unsigned __int128) stands in for the
// program's overflow checks, so the two cannot share a mistake.
#include "reference.h"

#include <limits>

std::string referenceTrim(std::string_view text) {
  auto isLineEnd = [](char c) { return c == '\r' || c == '\n'; };
  while (!text.empty() && isLineEnd(text.front())) text.remove_prefix(1);
  while (!text.empty() && isLineEnd(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::string> referenceFields(std::string_view text, char separator) {
  std::vector<std::string> fields(1);
  for (char c : text) {
    if (c == separator) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::vector<std::string> referenceLines(std::string_view text) {
  std::vector<std::string> lines = referenceFields(text, '\n');
  for (std::string& line : lines) line = referenceTrim(line);
  return lines;
}

int64_t referenceDecimal(std::string_view text) {
  const unsigned __int128 unsignedMax = std::numeric_limits<uint64_t>::max();
  const unsigned __int128 signedMax = std::numeric_limits<int64_t>::max();
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  unsigned __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > unsignedMax) break;
  }
  if (negative) {
    if (value > signedMax + 1) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(-static_cast<__int128>(value));
  }
  return value > signedMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(value);
}

bool referenceIsNumber(std::string_view text) {
  const unsigned __int128 unsignedMax = std::numeric_limits<uint64_t>::max();
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > unsignedMax) return true;  // the limit, whatever follows
  }
  return true;
}
