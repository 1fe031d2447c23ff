// Temporary files for the unit tests: inputs with given bytes, outputs read
// back whole, and a reading of one left early.
#ifndef CLUSTSPLIT_TESTS_TEST_FILES_H_
#define CLUSTSPLIT_TESTS_TEST_FILES_H_

#include <cstddef>
#include <string>

#include "platform/platform.h"

// A file in the system's temporary directory, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& contents = "");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  platform::File openForReading() const;
  platform::File create() const;
  std::string contents() const;

 private:
  std::string path_;
};

// Reads a little of a file of |bytes| through a ByteSource that may use
// |threads|, and drops it: whatever runs ahead of the reading must stop, not
// wait for room, for the test to go on.
void readALittleAndLeave(const std::string& bytes, size_t threads);

#endif  // CLUSTSPLIT_TESTS_TEST_FILES_H_
