// See mtx_folder.h.
#include "output/mtx_folder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "console/messages.h"
#include "output/value_number.h"

const char* const kMtxFolderFiles[3] = {"matrix.mtx.gz", "barcodes.tsv.gz", "features.tsv.gz"};

namespace {

constexpr char kPartSuffix[] = ".part";

// The banner and the size line are known only at the end. They are the
// text of the file's first gzip member, stored, not deflated, at a fixed
// size: a comment line takes up the room the two lines leave, and the
// member is written again at close.
constexpr size_t kHeadText = 128;
constexpr size_t kHeadMember = 18 + 5 + kHeadText + 8;

std::string headMember(bool integer, uint64_t genes, uint64_t cells, uint64_t entries) {
  std::string text = "%%MatrixMarket matrix coordinate ";
  text += integer ? "integer" : "real";
  text += " general\n";
  const std::string size =
      std::to_string(genes) + " " + std::to_string(cells) + " " + std::to_string(entries) + "\n";
  text += '%';
  text.append(kHeadText - text.size() - size.size() - 1, ' ');
  text += '\n';
  text += size;
  std::string member = {'\x1f', '\x8b', 8, 4, 0, 0, 0, 0, 0, '\xff', 6, 0, 'B', 'C', 2, 0};
  const auto put16 = [&](uint32_t v) {
    member += static_cast<char>(v & 0xff);
    member += static_cast<char>((v >> 8) & 0xff);
  };
  const auto put32 = [&](uint32_t v) {
    put16(v & 0xffff);
    put16(v >> 16);
  };
  put16(kHeadMember - 1);
  member += '\1';  // the last block, stored
  put16(kHeadText);
  put16(~kHeadText & 0xffff);
  member += text;
  put32(gzipCrc(0, text.data(), text.size()));
  put32(kHeadText);
  return member;
}

// Writes to a file the folder closes itself.
class BorrowedFileSink : public OutputSink {
 public:
  explicit BorrowedFileSink(platform::File file) : file_(file) {}
  void write(const char* data, size_t size) override {
    if (error_.empty()) platform::writeAll(file_, data, size, &error_);
  }
  bool close(std::string* reason) override {
    if (error_.empty()) return true;
    *reason = error_;
    return false;
  }

 private:
  platform::File file_;
  std::string error_;
};

// Nothing is written: the folder of a matrix that cannot be read.
class KeptFolderSink : public OutputSink {
 public:
  void write(const char*, size_t) override {}
  bool close(std::string*) override { return true; }
};

class MtxFolderSink : public OutputSink {
 public:
  MtxFolderSink(std::string folder, bool madeFolder, const SparseMatrix* sparse,
                DeflateBackend backend)
      : folder_(std::move(folder)), madeFolder_(madeFolder), sparse_(sparse) {
    for (int k = 0; k < 3; ++k) paths_[k] = folder_ + "/" + kMtxFolderFiles[k];
    backend_ = backend;
  }
  ~MtxFolderSink() override {
    if (!closed_) {
      std::string ignored;
      abandon(&ignored);
    }
  }

  // Creates the three files under their temporary names.
  platform::CreateResult open(std::string* reason) {
    for (int k = 0; k < 3; ++k) {
      platform::CreateResult result =
          platform::createOrTruncate(paths_[k] + kPartSuffix, &files_[k], reason);
      if (result != platform::CreateResult::created) {
        closed_ = true;
        removeAll();
        return result;
      }
      gzip_[k] = gzipSink(std::make_unique<BorrowedFileSink>(files_[k]), backend_);
    }
    const std::string room(kHeadMember, '\0');
    if (!platform::writeAll(files_[0], room.data(), room.size(), &error_)) failed_ = true;
    return platform::CreateResult::created;
  }

  void write(const char* data, size_t size) override {
    // Cut short, the text is no longer looked at: the matrix it came from
    // may be gone.
    if (failed_ || cutShort_ || size == 0) return;
    const char* end = data + size;
    if (!carry_.empty()) {
      const char* lf = static_cast<const char*>(std::memchr(data, '\n', size));
      if (lf == nullptr) {
        carry_.append(data, size);
        return;
      }
      carry_.append(data, lf - data);
      takeLine(carry_.data(), carry_.data() + carry_.size());
      carry_.clear();
      data = lf + 1;
    }
    while (data < end && !failed_) {
      const char* lf = static_cast<const char*>(std::memchr(data, '\n', end - data));
      if (lf == nullptr) {
        carry_.assign(data, end - data);
        break;
      }
      takeLine(data, lf);
      data = lf + 1;
    }
    if (entriesUsed_ >= kGzipMemberText) flushEntries();
  }

  bool refusedValue() const override { return refusedValue_; }
  bool canTakeStoredValues() const override { return true; }
  void takeStoredValues() override { storedValues_ = true; }
  void takeEntries(const std::vector<std::string_view>* rowNames) override {
    rowNames_ = rowNames;
    for (std::string_view name : *rowNames) {
      ++genes_;
      writeFeatures(name);
    }
  }
  void cutShort() override { cutShort_ = true; }

  bool close(std::string* reason) override {
    if (cutShort_) {
      // What went wrong is the matrix's, said already.
      std::string ignored;
      abandon(&ignored);
      return true;
    }
    if (!failed_ && !carry_.empty()) {
      takeLine(carry_.data(), carry_.data() + carry_.size());
      carry_.clear();
    }
    if (failed_) return abandon(reason);
    flushEntries();
    closed_ = true;
    for (int k = 0; k < 3; ++k) {
      std::string why;
      if (!gzip_[k]->close(&why) && error_.empty()) error_ = why;
    }
    const std::string head =
        headMember(allWhole_, genes_, cellCount(), static_cast<uint64_t>(entryCount_));
    if (error_.empty()) platform::writeAt(files_[0], 0, head.data(), head.size(), &error_);
    for (platform::File& file : files_) {
      std::string why;
      if (!platform::closeFile(&file, &why) && error_.empty()) error_ = why;
    }
    for (int k = 0; k < 3 && error_.empty(); ++k) {
      platform::renameReplacing(paths_[k] + kPartSuffix, paths_[k], &error_);
    }
    if (!error_.empty()) {
      removeAll();
      *reason = error_;
      return false;
    }
    return true;
  }

 private:
  bool abandon(std::string* reason) {
    closed_ = true;
    for (platform::File& file : files_) {
      std::string ignored;
      platform::closeFile(&file, &ignored);
    }
    removeAll();
    *reason = error_;
    return false;
  }

  // The temporary files, and the folder when this run made it and it is
  // left empty.
  void removeAll() {
    for (platform::File& file : files_) {
      std::string ignored;
      platform::closeFile(&file, &ignored);
    }
    for (const std::string& path : paths_) platform::removeFile(path + kPartSuffix);
    if (madeFolder_) platform::removeEmptyDirectory(folder_);
  }

  void fail(std::string error) {
    error_ = std::move(error);
    failed_ = true;
  }

  void takeLine(const char* from, const char* end) {
    if (!headerSeen_) {
      headerSeen_ = true;
      takeHeader(from, end);
    } else if (rowNames_ != nullptr) {
      takeEntry(from, end);
    } else if (storedValues_) {
      takeStoredRow(from, end);
    } else {
      takeRow(from, end);
    }
  }

  // The cells are the header's fields after the first, each followed by a
  // tab.
  void takeHeader(const char* from, const char* end) {
    const char* p = static_cast<const char*>(std::memchr(from, '\t', end - from));
    while (p != nullptr && p + 1 < end) {
      const char* cell = p + 1;
      p = static_cast<const char*>(std::memchr(cell, '\t', end - cell));
      const char* cellEnd = p == nullptr ? end : p;
      barcodes_.append(cell, cellEnd - cell);
      barcodes_ += '\n';
      barcodeEnds_.push_back(barcodes_.size());
    }
    gzip_[1]->write(barcodes_.data(), barcodes_.size());
  }

  size_t cellCount() const { return barcodeEnds_.size(); }

  // The name of cell |cell| (from 0).
  std::string_view cellName(size_t cell) const {
    const size_t start = cell == 0 ? 0 : barcodeEnds_[cell - 1];
    return std::string_view(barcodes_).substr(start, barcodeEnds_[cell] - 1 - start);
  }

  // A row of the text: a value for each cell.
  void takeRow(const char* from, const char* end) {
    const char* tab = static_cast<const char*>(std::memchr(from, '\t', end - from));
    const char* nameEnd = tab == nullptr ? end : tab;
    const std::string_view name(from, nameEnd - from);
    startRow(name);
    const char* p = tab == nullptr ? end : tab + 1;
    const size_t cells = cellCount();
    for (size_t cell = 0; cell < cells; ++cell) {
      // Most values are "0": four at a time, then one.
      while (cell + 4 <= cells && end - p >= 8 && std::memcmp(p, "0\t0\t0\t0\t", 8) == 0) {
        p += 8;
        cell += 4;
      }
      if (cell == cells) break;
      if (end - p >= 2 && p[0] == '0' && p[1] == '\t') {
        p += 2;
        continue;
      }
      const char* valueEnd = p;
      if (p < end) {
        valueEnd = static_cast<const char*>(std::memchr(p, '\t', end - p));
        if (valueEnd == nullptr) valueEnd = end;
      }
      const std::string_view value(p, valueEnd - p);
      p = valueEnd < end ? valueEnd + 1 : end;
      if (!takeValue(name, cell, value)) return;
    }
  }

  // A row of stored values: "N V" and a tab for the value of each cell N
  // that stores one.
  void takeStoredRow(const char* from, const char* end) {
    const char* tab = static_cast<const char*>(std::memchr(from, '\t', end - from));
    const char* nameEnd = tab == nullptr ? end : tab;
    const std::string_view name(from, nameEnd - from);
    startRow(name);
    const char* p = tab == nullptr ? end : tab + 1;
    while (p < end) {
      size_t cell = 0;
      for (; *p != ' '; ++p) cell = cell * 10 + static_cast<size_t>(*p - '0');
      const char* value = p + 1;
      const char* valueEnd = static_cast<const char*>(std::memchr(value, '\t', end - value));
      p = valueEnd + 1;
      if (!takeValue(name, cell - 1, std::string_view(value, valueEnd - value))) return;
    }
  }

  // An entry: "G N V", the value V of row G in cell N.
  void takeEntry(const char* from, const char* end) {
    const char* p = from;
    size_t row = 0;
    for (; *p != ' '; ++p) row = row * 10 + static_cast<size_t>(*p - '0');
    geneLength_ = static_cast<size_t>(p + 1 - from);
    std::memcpy(geneText_, from, geneLength_);
    size_t cell = 0;
    for (++p; *p != ' '; ++p) cell = cell * 10 + static_cast<size_t>(*p - '0');
    ++p;
    takeValue((*rowNames_)[row - 1], cell - 1, std::string_view(p, static_cast<size_t>(end - p)));
  }

  // Counts the row of gene |name| and writes its features; its entry lines
  // start with the gene's number and a space.
  void startRow(std::string_view name) {
    ++genes_;
    writeFeatures(name);
    char* geneEnd = std::to_chars(geneText_, geneText_ + sizeof geneText_ - 1, genes_).ptr;
    *geneEnd++ = ' ';
    geneLength_ = static_cast<size_t>(geneEnd - geneText_);
  }

  // Writes the entry line of |value| in cell |cell| (from 0) of the row
  // started last, unless it is a zero; false, failing, when it is no number.
  bool takeValue(std::string_view name, size_t cell, std::string_view value) {
    // Digits without a leading zero are the integer's text already.
    bool plainDigits = !value.empty() && value.size() <= 18 && value[0] != '0';
    for (size_t k = 0; plainDigits && k < value.size(); ++k) {
      plainDigits = static_cast<unsigned>(value[k] - '0') <= 9;
    }
    int64_t whole = 0;
    const ValueKind kind = plainDigits ? ValueKind::whole : classifyValue(value, &whole);
    if (kind == ValueKind::zero) return true;
    if (kind == ValueKind::notNumber) {
      fail(valueNotNumberFault(name, cellName(cell), value));
      refusedValue_ = true;
      return false;
    }
    char* out = entryRoom(geneLength_ + value.size() + 48);
    std::memcpy(out, geneText_, geneLength_);
    out += geneLength_;
    out = std::to_chars(out, out + 24, cell + 1).ptr;
    *out++ = ' ';
    if (plainDigits) {
      std::memcpy(out, value.data(), value.size());
      out += value.size();
    } else if (kind == ValueKind::whole) {
      out = std::to_chars(out, out + 24, whole).ptr;
    } else {
      allWhole_ = false;
      std::memcpy(out, value.data(), value.size());
      out += value.size();
    }
    *out++ = '\n';
    entriesUsed_ = static_cast<size_t>(out - entries_.data());
    ++entryCount_;
    return true;
  }

  // A sparse matrix's own features, found by the name: the rows come in the
  // matrix's order, and those left out are mitochondrial genes, of other
  // names.
  void writeFeatures(std::string_view name) {
    std::string line;
    if (sparse_ != nullptr && !sparse_->featureEnds.empty()) {
      const size_t genes = sparse_->geneNameEnds.size();
      while (featureCursor_ < genes && geneName(featureCursor_) != name) ++featureCursor_;
      if (featureCursor_ < genes) {
        const size_t start = featureCursor_ == 0 ? 0 : sparse_->featureEnds[featureCursor_ - 1];
        line.assign(sparse_->features, start, sparse_->featureEnds[featureCursor_] - start);
        ++featureCursor_;
      }
    }
    if (line.empty()) {
      line.append(name);
      line += '\t';
      line.append(name);
      line += "\tGene Expression";
    }
    line += '\n';
    gzip_[2]->write(line.data(), line.size());
  }

  std::string_view geneName(size_t gene) const {
    const size_t start = gene == 0 ? 0 : sparse_->geneNameEnds[gene - 1];
    return std::string_view(sparse_->geneNames).substr(start, sparse_->geneNameEnds[gene] - start);
  }

  // Room for |size| bytes of entry lines, whose end the caller sets.
  char* entryRoom(size_t size) {
    if (entries_.size() - entriesUsed_ < size) {
      flushEntries();
      if (entries_.size() < size) entries_.resize(std::max(size, 2 * kGzipMemberText));
    }
    return entries_.data() + entriesUsed_;
  }

  void flushEntries() {
    gzip_[0]->write(entries_.data(), entriesUsed_);
    entriesUsed_ = 0;
  }

  std::string folder_;
  bool madeFolder_;
  const SparseMatrix* sparse_;
  DeflateBackend backend_;
  std::string paths_[3];
  platform::File files_[3];
  std::unique_ptr<OutputSink> gzip_[3];
  std::string carry_;  // a line not yet ended
  bool headerSeen_ = false;
  std::string barcodes_;  // the cells' names, each followed by a LF
  std::vector<size_t> barcodeEnds_;
  uint64_t genes_ = 0;
  char geneText_[24];  // the last row's gene number and a space
  size_t geneLength_ = 0;
  bool storedValues_ = false;  // rows come as their stored values
  // Every row's name, once the matrix comes as its entries.
  const std::vector<std::string_view>* rowNames_ = nullptr;
  bool cutShort_ = false;  // the text stops before the matrix's end
  uint64_t entryCount_ = 0;
  bool allWhole_ = true;
  size_t featureCursor_ = 0;
  std::vector<char> entries_;  // entry lines not yet compressed
  size_t entriesUsed_ = 0;
  std::string error_;
  bool failed_ = false;
  bool closed_ = false;
  bool refusedValue_ = false;
};

}  // namespace

ValueKind classifyValue(std::string_view text, int64_t* whole) {
  const ValueNumber number = readValueNumber(text);
  if (!number.isNumber) return ValueKind::notNumber;
  if (number.value == 0) return ValueKind::zero;
  if (number.isWhole && !number.wholeTooLarge) {
    *whole = number.whole;
    return ValueKind::whole;
  }
  return ValueKind::fraction;
}

platform::CreateResult createMtxFolder(const std::string& path, bool keep,
                                       const SparseMatrix* sparse,
                                       std::unique_ptr<OutputSink>* sink, std::string* reason,
                                       DeflateBackend backend) {
  bool existed = false;
  if (!platform::makeDirectory(path, &existed, reason)) return platform::CreateResult::failed;
  if (keep) {
    *sink = std::make_unique<KeptFolderSink>();
    return platform::CreateResult::created;
  }
  auto folder = std::make_unique<MtxFolderSink>(path, !existed, sparse, backend);
  const platform::CreateResult result = folder->open(reason);
  if (result == platform::CreateResult::created) *sink = std::move(folder);
  return result;
}
