// See test_files.h.
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "input/byte_source.h"

namespace {

// Gives the tests files that exist as long as their object does. Each object takes a path from
// here, writes its contents there when built and removes the file when destroyed. The handles it
// opens belong to the caller, who closes them. The counter sets apart the paths of one process,
// the tag those of different processes.
std::string freshPath() {
  // A tag of this process's own: test processes run side by side (ctest -j),
  // and std::rand() gives each of them the same sequence.
  static const std::string processTag = std::to_string(std::random_device{}());
  static int counter = 0;
  auto dir = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = dir / ("clustsplit_test_" + processTag + "_" + std::to_string(++counter));
    if (!std::filesystem::exists(candidate)) return candidate.string();
  }
}

}  // namespace

TempFile::TempFile(const std::string& contents) : path_(freshPath()) {
  // Binary, so that line ends and compressed bytes reach the file unchanged.
  std::ofstream out(path_, std::ios::binary);
  out << contents;
  if (!out) throw std::runtime_error("cannot write " + path_);
}

TempFile::~TempFile() {
  std::remove(path_.c_str());
}

platform::File TempFile::openForReading() const {
  platform::File file;
  std::string reason;
  if (!platform::openForReading(path_, &file, &reason)) throw std::runtime_error(reason);
  return file;
}

platform::File TempFile::create() const {
  platform::File file;
  std::string reason;
  // The constructor has already made the file, so this empties it and drops the initial contents.
  if (platform::createOrTruncate(path_, &file, &reason) != platform::CreateResult::created) {
    throw std::runtime_error(reason);
  }
  return file;
}

std::string TempFile::contents() const {
  std::ifstream in(path_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void readALittleAndLeave(const std::string& bytes, size_t threads) {
  TempFile file(bytes);
  platform::File handle = file.openForReading();
  {
    // The inner scope destroys the source while its handle is still open; the handle is closed
    // only afterwards.
    ByteSource source(handle, nullptr, inflateBackEnds().front(), kCompressedReadBytes, threads);
    char buffer[100];
    EXPECT_GT(source.read(buffer, sizeof buffer), 0);
    // |bytes| must yield more data than the first read takes.
    EXPECT_GT(source.read(buffer, sizeof buffer), 0);
  }
  std::string ignored;
  platform::closeFile(&handle, &ignored);
}
