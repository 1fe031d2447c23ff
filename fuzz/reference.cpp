// See reference.h. Wide arithmetic (unsigned __int128) stands in for the
// program's overflow checks, so the two cannot share a mistake.
#include "reference.h"

#include <cctype>
#include <limits>
#include <map>
#include <regex>
#include <utility>

std::string referenceTrim(std::string_view text) {
  auto isLineEnd = [](char c) { return c == '\r' || c == '\n'; };
  while (!text.empty() && isLineEnd(text.front())) text.remove_prefix(1);
  while (!text.empty() && isLineEnd(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::string> referenceFields(std::string_view text, char separator) {
  // Starting with one empty field makes n separators give n + 1 fields: empty text gives one, and
  // "a\t\tb\t" gives "a", "", "b" and "".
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

std::vector<std::string> referenceTextLines(std::string_view text) {
  const size_t firstEnd = text.find_first_of("\r\n");
  // Skips the whole run of CRs, so "a\r\r\nb" counts as ending in LF, while "a\rb" stops at 'b'
  // and is CR alone. With no line end at all, or CRs up to the end of the text, this is npos and
  // the plain LF cut applies.
  const size_t afterCrs = text.find_first_not_of('\r', firstEnd);
  const bool crAlone = firstEnd != std::string_view::npos && text[firstEnd] == '\r' &&
                       afterCrs != std::string_view::npos && text[afterCrs] != '\n';
  if (!crAlone) return referenceLines(text);
  std::string cut(text);
  // A CRLF later in such a text becomes two line ends: "a\rb\r\nc" gives "a", "b", "" and "c".
  for (char& c : cut) {
    if (c == '\r') c = '\n';
  }
  return referenceLines(cut);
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
    // Stops before later characters are looked at, so twenty 9s followed by "x" still clamp,
    // whereas "9223372036854775808x" is past the signed limit but not this one, reaches the "x"
    // and gives 0. It also keeps |value| far from overflowing 128 bits.
    if (value > unsignedMax) break;
  }
  if (negative) {
    // The negative side reaches one further than the positive: a magnitude of 2^63 is converted
    // exactly, and larger ones clamp.
    if (value > signedMax + 1) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(-static_cast<__int128>(value));
  }
  return value > signedMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(value);
}

// Walks the text as referenceDecimal does and has to stop at the same limit, so that a 0 from
// there can be told apart as a real zero or as no number.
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

namespace {

std::vector<std::string> referenceWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // The added space ends the last word; runs of blanks give no empty words.
  for (char c : line + " ") {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Digits alone, at most |limit|.
bool referenceNumber(const std::string& text, unsigned __int128 limit, unsigned __int128* value) {
  if (!std::regex_match(text, std::regex("[0-9]+"))) return false;
  unsigned __int128 v = 0;
  for (char c : text) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked at each digit, so |v| cannot wrap however long the digits run; leading zeros are
    // accepted.
    if (v > limit) return false;
  }
  *value = v;
  return true;
}

}  // namespace

bool referenceSparseDense(const std::vector<std::string>& cells, const std::vector<bool>& kept,
                          const std::vector<std::string>& genes, std::string_view mtx,
                          std::string* dense) {
  const unsigned __int128 largest = std::numeric_limits<uint64_t>::max() / 100;
  std::vector<std::string> lines = referenceTextLines(mtx);
  // referenceTextLines gives at least one line, so lines[0] exists even for empty input.
  std::vector<std::string> banner = referenceWords(lines[0]);
  if (banner.size() != 5 || banner[0] != "%%MatrixMarket" || lowered(banner[1]) != "matrix" ||
      lowered(banner[2]) != "coordinate" || lowered(banner[4]) != "general") {
    return false;
  }
  const std::string kind = lowered(banner[3]);
  if (kind != "integer" && kind != "real" && kind != "pattern") return false;
  const std::regex value(
      kind == "integer" ? "[+-]?[0-9]+"
                        : "[+-]?(([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][+-]?[0-9]+)?|nan|inf|infinity)",
      std::regex::icase);
  std::vector<std::vector<std::string>> content;
  for (size_t k = 1; k < lines.size(); ++k) {
    // A line of blanks alone is not empty here: it counts as content with no words and makes the
    // file invalid.
    if (!lines[k].empty() && lines[k][0] != '%') content.push_back(referenceWords(lines[k]));
  }
  if (content.empty() || content[0].size() != 3) return false;
  unsigned __int128 rows, columns, entries;
  if (!referenceNumber(content[0][0], largest, &rows) ||
      !referenceNumber(content[0][1], largest, &columns) ||
      !referenceNumber(content[0][2], largest, &entries)) {
    return false;
  }
  if (rows != genes.size() || columns != cells.size() || entries != content.size() - 1) {
    return false;
  }
  std::map<std::pair<size_t, size_t>, std::string> stored;
  for (size_t k = 1; k < content.size(); ++k) {
    const std::vector<std::string>& words = content[k];
    if (words.size() != (kind == "pattern" ? 2u : 3u)) return false;
    unsigned __int128 row, column;
    if (!referenceNumber(words[0], largest, &row) || !referenceNumber(words[1], largest, &column)) {
      return false;
    }
    if (row < 1 || row > rows || column < 1 || column > columns) return false;
    if (kind != "pattern" && !std::regex_match(words[2], value)) return false;
    // Entries count from 1, |genes| and |cells| from 0; the range check above keeps the
    // subtraction from wrapping.
    auto place = std::make_pair(static_cast<size_t>(row - 1), static_cast<size_t>(column - 1));
    // A second entry for the same place is refused, even with an equal value.
    if (!stored.emplace(place, kind == "pattern" ? "1" : words[2]).second) return false;
  }
  std::string text;
  for (size_t c = 0; c < cells.size(); ++c) text += (c > 0 ? "\t" : "") + cells[c];
  text += "\n";
  for (size_t g = 0; g < genes.size(); ++g) {
    text += genes[g];
    for (size_t c = 0; c < cells.size(); ++c) {
      auto found = stored.find({g, c});
      // Values are copied as the file spells them, so 1e3 stays "1e3"; a stored entry of a cell
      // that is not kept becomes "0".
      text += "\t" + (kept[c] && found != stored.end() ? found->second : std::string("0"));
    }
    text += "\n";
  }
  *dense = text;
  return true;
}
