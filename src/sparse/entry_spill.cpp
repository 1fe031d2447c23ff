// See entry_spill.h. Entries go out and come back as the store holds them,
// 12 bytes each, straight from and into its chunks; the texts of pooled
// values follow each write's entries, NUL-ended, and are pooled afresh as a
// block is read.
#include "sparse/entry_spill.h"

#include <algorithm>
#include <cstring>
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
    : file_(file), genes_(genes), parts_(std::clamp<uint32_t>(genes, 1, kMostParts)) {}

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

std::vector<GeneBlock> EntrySpill::blocks(uint64_t budget) const {
  std::vector<GeneBlock> blocks;
  uint64_t held = 0;
  for (uint32_t part = 0; part < parts_; ++part) {
    uint64_t bytes = 0;
    for (const Spilled& s : spilled_) {
      bytes += (s.entryStarts[part + 1] - s.entryStarts[part]) * sizeof(SparseEntry) +
               (s.textStarts[part + 1] - s.textStarts[part]);
    }
    if (blocks.empty() || held + bytes > budget) {
      blocks.push_back({firstGene(part), firstGene(part + 1), part, part + 1});
      held = bytes;
    } else {
      blocks.back().end = firstGene(part + 1);
      blocks.back().endPart = part + 1;
      held += bytes;
    }
  }
  return blocks;
}

bool EntrySpill::read(const GeneBlock& block, SparseMatrix& m, size_t threads,
                      std::string* reason) const {
  m.entries.clear();
  m.pool.clear();
  uint64_t count = 0;
  for (const Spilled& s : spilled_) {
    count += s.entryStarts[block.endPart] - s.entryStarts[block.firstPart];
  }
  m.entries.resize(count);
  uint64_t first = 0;
  for (const Spilled& s : spilled_) {
    if (!readEntries(s, block, m, first, reason) || !readTexts(s, block, m, first, reason)) {
      return false;
    }
    first += s.entryStarts[block.endPart] - s.entryStarts[block.firstPart];
  }
  m.geneStarts = m.entries.sortByGene(genes_, threads);
  return true;
}

// The block's entries of one write, into the store from |first| on.
bool EntrySpill::readEntries(const Spilled& spilled, const GeneBlock& block, SparseMatrix& m,
                             uint64_t first, std::string* reason) const {
  const uint64_t from = spilled.entryStarts[block.firstPart];
  const uint64_t end = first + spilled.entryStarts[block.endPart] - from;
  uint64_t offset = spilled.entriesAt + from * sizeof(SparseEntry);
  for (uint64_t k = first; k < end;) {
    size_t run = 0;
    SparseEntry* entries = m.entries.run(k, end, &run);
    const size_t bytes = run * sizeof(SparseEntry);
    if (!readExactly(offset, reinterpret_cast<char*>(entries), bytes, reason)) return false;
    offset += bytes;
    k += run;
  }
  return true;
}

// The texts of the block's pooled values of one write, pooled again and
// their entries' codes set to them.
bool EntrySpill::readTexts(const Spilled& spilled, const GeneBlock& block, SparseMatrix& m,
                           uint64_t first, std::string* reason) const {
  uint64_t offset = spilled.textsAt + spilled.textStarts[block.firstPart];
  uint64_t left = spilled.textStarts[block.endPart] - spilled.textStarts[block.firstPart];
  if (left == 0) return true;
  std::vector<char> buffer(kTextBufferBytes);
  size_t at = 0, held = 0;  // the texts not yet pooled are [at, held)
  const uint64_t end = first + spilled.entryStarts[block.endPart] -
                       spilled.entryStarts[block.firstPart];
  for (uint64_t k = first; k < end; ++k) {
    uint32_t& code = m.entries[k].value;
    if ((code & kPoolCodeBit) == 0) continue;
    const char* nul = nullptr;
    while ((nul = static_cast<const char*>(std::memchr(buffer.data() + at, '\0', held - at))) ==
           nullptr) {
      if (left == 0) {
        *reason = "the temporary file of kept values ends within a value";
        return false;
      }
      std::memmove(buffer.data(), buffer.data() + at, held - at);
      held -= at;
      at = 0;
      if (held == buffer.size()) buffer.resize(2 * buffer.size());
      const size_t size = static_cast<size_t>(std::min<uint64_t>(left, buffer.size() - held));
      if (!readExactly(offset, buffer.data() + held, size, reason)) return false;
      offset += size;
      left -= size;
      held += size;
    }
    uint32_t pooled = 0;
    if (!m.pool.add(std::string_view(buffer.data() + at, nul - (buffer.data() + at)), &pooled)) {
      *reason = "too many different values to keep";
      return false;
    }
    code = kPoolCodeBit | pooled;
    at = static_cast<size_t>(nul + 1 - buffer.data());
  }
  return true;
}

bool EntrySpill::readExactly(uint64_t offset, char* to, size_t size, std::string* reason) const {
  while (size > 0) {
    const int64_t got = platform::readAt(file_, offset, to, size, reason);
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
