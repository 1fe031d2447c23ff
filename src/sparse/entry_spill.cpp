// See entry_spill.h. Entries go out and come back as the store holds them,
// 12 bytes each, straight from and into its chunks; the texts of pooled
// values follow each write's entries, NUL-ended, and are pooled afresh as a
// block is read.
#include "sparse/entry_spill.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

// Genes go to the file in parts of about equal numbers of genes, so that
// blocks can be cut fine enough for skewed genes; each write notes where
// each part's entries start.
constexpr uint32_t kMostParts = 1024;

// Texts are written and read through a buffer this large, which may grow
// for one longer text.
constexpr size_t kTextBufferBytes = 1 << 20;

}  // namespace

std::unique_ptr<EntrySpill> EntrySpill::create(const std::string& directory, uint32_t genes,
                                               std::string* reason) {
  platform::File file;
  if (!platform::createTemporaryFile(directory, &file, reason)) return nullptr;
  return std::unique_ptr<EntrySpill>(new EntrySpill(file, genes));
}

EntrySpill::EntrySpill(platform::File file, uint32_t genes)
    : file_(file),
      genes_(genes),
      parts_(std::clamp<uint32_t>(genes, 1, kMostParts)),
      keptOf_(genes, 0) {}

EntrySpill::~EntrySpill() {
  std::string ignored;
  platform::closeFile(&file_, &ignored);
}

uint32_t EntrySpill::firstGene(uint32_t part) const {
  return static_cast<uint32_t>(uint64_t{part} * genes_ / parts_);
}

bool EntrySpill::write(SparseMatrix& m, size_t threads, std::string* reason) {
  const std::vector<uint64_t> geneStarts = m.entries.sortByGene(genes_, threads);
  Spilled spilled;
  spilled.entriesAt = size_;
  for (uint32_t part = 0; part <= parts_; ++part) {
    spilled.entryStarts.push_back(geneStarts[firstGene(part)]);
  }
  for (uint32_t gene = 0; gene < genes_; ++gene) {
    keptOf_[gene] += geneStarts[gene + 1] - geneStarts[gene];
  }
  const uint64_t count = m.entries.size();
  for (uint64_t k = 0; k < count;) {
    size_t run = 0;
    const SparseEntry* entries = m.entries.run(k, count, &run);
    const size_t bytes = run * sizeof(SparseEntry);
    if (!platform::writeAll(file_, reinterpret_cast<const char*>(entries), bytes, reason)) {
      return false;
    }
    size_ += bytes;
    k += run;
  }
  spilled.textsAt = size_;
  if (!writeTexts(m, spilled, reason)) return false;
  spilled_.push_back(std::move(spilled));
  m.entries.clear();
  m.pool.clear();
  return true;
}

// The pooled texts in the order of their entries, each with its NUL.
bool EntrySpill::writeTexts(const SparseMatrix& m, Spilled& spilled, std::string* reason) {
  spilled.textStarts.assign(uint64_t{parts_} + 1, 0);
  if (m.pool.size() == 0) return true;
  std::vector<char> buffer;
  buffer.reserve(kTextBufferBytes);
  uint64_t written = 0;
  const auto flush = [&] {
    if (!platform::writeAll(file_, buffer.data(), buffer.size(), reason)) return false;
    written += buffer.size();
    buffer.clear();
    return true;
  };
  for (uint32_t part = 0; part < parts_; ++part) {
    for (uint64_t k = spilled.entryStarts[part]; k < spilled.entryStarts[part + 1]; ++k) {
      const uint32_t code = m.entries[k].value;
      if ((code & kPoolCodeBit) == 0) continue;
      const char* text = m.pool.text(code & ~kPoolCodeBit);
      const size_t size = std::strlen(text) + 1;
      if (buffer.size() + size > kTextBufferBytes && !buffer.empty() && !flush()) return false;
      buffer.insert(buffer.end(), text, text + size);
    }
    spilled.textStarts[part + 1] = written + buffer.size();
  }
  if (!flush()) return false;
  size_ += written;
  return true;
}

std::vector<GeneBlock> EntrySpill::blocks(uint64_t budget, uint64_t mostTexts) const {
  std::vector<GeneBlock> blocks;
  uint64_t held = 0, heldTexts = 0;
  for (uint32_t part = 0; part < parts_; ++part) {
    uint64_t bytes = 0, texts = 0;
    for (const Spilled& s : spilled_) {
      bytes += (s.entryStarts[part + 1] - s.entryStarts[part]) * sizeof(SparseEntry);
      texts += s.textStarts[part + 1] - s.textStarts[part];
    }
    bytes += texts;
    if (blocks.empty() || held + bytes > budget || heldTexts + texts > mostTexts) {
      blocks.push_back({firstGene(part), firstGene(part + 1), part, part + 1});
      held = bytes;
      heldTexts = texts;
    } else {
      blocks.back().end = firstGene(part + 1);
      blocks.back().endPart = part + 1;
      held += bytes;
      heldTexts += texts;
    }
  }
  return blocks;
}

bool EntrySpill::read(const GeneBlock& block, SparseMatrix& m, std::string* reason) const {
  m.entries.clear();
  m.pool.clear();
  // Each gene's entries where the grouping by gene would put them.
  m.geneStarts.assign(uint64_t{genes_} + 1, 0);
  for (uint32_t gene = block.first; gene < block.end; ++gene) {
    m.geneStarts[gene + 1] = m.geneStarts[gene] + keptOf_[gene];
  }
  std::fill(m.geneStarts.begin() + block.end + 1, m.geneStarts.end(), m.geneStarts[block.end]);
  m.entries.resize(m.geneStarts[block.end]);
  std::vector<uint64_t> next(m.geneStarts.begin(), m.geneStarts.end() - 1);
  for (const Spilled& s : spilled_) {
    if (!readEntries(s, block, m, next, reason)) return false;
  }
  return true;
}

namespace {

// Entries read from the file at a time.
constexpr size_t kReadEntries = 1 << 18;

bool readExactly(platform::File file, uint64_t offset, char* to, size_t size, std::string* reason) {
  while (size > 0) {
    const int64_t got = platform::readAt(file, offset, to, size, reason);
    if (got < 0) return false;
    if (got == 0) {
      *reason = "the temporary file of kept values is shorter than written";
      return false;
    }
    to += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<size_t>(got);
  }
  return true;
}

// The NUL-ended texts of [offset, offset + size) of the file, one after
// another, read a buffer at a time.
class SpilledTexts {
 public:
  SpilledTexts(platform::File file, uint64_t offset, uint64_t size)
      : file_(file), offset_(offset), left_(size) {}

  // The next text; false, with the reason, when the file ends first.
  bool next(std::string_view* text, std::string* reason) {
    const char* nul = nullptr;
    while ((nul = findNul()) == nullptr) {
      if (left_ == 0) {
        *reason = "the temporary file of kept values ends within a value";
        return false;
      }
      if (at_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + at_, held_ - at_);
        held_ -= at_;
        at_ = 0;
      }
      if (held_ == buffer_.size()) buffer_.resize(std::max(kTextBufferBytes, 2 * buffer_.size()));
      const size_t size = static_cast<size_t>(std::min<uint64_t>(left_, buffer_.size() - held_));
      if (!readExactly(file_, offset_, buffer_.data() + held_, size, reason)) return false;
      offset_ += size;
      left_ -= size;
      held_ += size;
    }
    *text = std::string_view(buffer_.data() + at_, static_cast<size_t>(nul - buffer_.data()) - at_);
    at_ = static_cast<size_t>(nul + 1 - buffer_.data());
    return true;
  }

 private:
  const char* findNul() const {
    if (at_ == held_) return nullptr;
    return static_cast<const char*>(std::memchr(buffer_.data() + at_, '\0', held_ - at_));
  }

  platform::File file_;
  uint64_t offset_;
  uint64_t left_;
  std::vector<char> buffer_;
  size_t at_ = 0, held_ = 0;  // the texts not yet taken are [at_, held_)
};

}  // namespace

bool EntrySpill::readEntries(const Spilled& spilled, const GeneBlock& block, SparseMatrix& m,
                             std::vector<uint64_t>& next, std::string* reason) const {
  const uint64_t first = spilled.entryStarts[block.firstPart];
  const uint64_t end = spilled.entryStarts[block.endPart];
  const uint64_t textsFrom = spilled.textStarts[block.firstPart];
  SpilledTexts texts(file_, spilled.textsAt + textsFrom,
                     spilled.textStarts[block.endPart] - textsFrom);
  const bool pooled = spilled.textStarts[block.endPart] > textsFrom;
  std::vector<SparseEntry> read(static_cast<size_t>(std::min<uint64_t>(end - first, kReadEntries)));
  for (uint64_t k = first; k < end;) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(end - k, read.size()));
    if (!readExactly(file_, spilled.entriesAt + k * sizeof(SparseEntry),
                     reinterpret_cast<char*>(read.data()), count * sizeof(SparseEntry), reason)) {
      return false;
    }
    k += count;
    for (size_t j = 0; pooled && j < count; ++j) {
      if ((read[j].value & kPoolCodeBit) == 0) continue;
      std::string_view text;
      uint32_t offset = 0;
      if (!texts.next(&text, reason)) return false;
      if (!m.pool.add(text, &offset)) {
        *reason = "too many different values to keep";
        return false;
      }
      read[j].value = kPoolCodeBit | offset;
    }
    // The entries come grouped by gene: each run of a gene goes where the
    // gene's entries of the writes before it end.
    for (size_t j = 0; j < count;) {
      const uint32_t gene = read[j].gene;
      size_t runEnd = j + 1;
      while (runEnd < count && read[runEnd].gene == gene) ++runEnd;
      m.entries.copyIn(next[gene], read.data() + j, runEnd - j);
      next[gene] += runEnd - j;
      j = runEnd;
    }
  }
  return true;
}
