// The buffered output file: what it writes, and what moving it leaves.
#include "clusters/output_file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "test_files.h"

namespace {

// Checks that buffered, oversized and reserved writes reach the file in order, and that a move
// hands the open file and its pending bytes to the new object.
TEST(OutputFile, WritesThroughItsBufferAndPastIt) {
  TempFile target;
  OutputFile out(fileSink(target.create()), 8);
  out.append("gene\t");
  out.append("a value longer than the buffer\t");
  char* room = out.reserve(3);
  ASSERT_NE(room, nullptr);
  room[0] = 'x';
  room[1] = '\n';
  // commit takes the end of what was written: 2 of the 3 reserved bytes count.
  out.commit(room + 2);
  std::string reason;
  ASSERT_TRUE(out.close(&reason)) << reason;
  EXPECT_EQ(target.contents(), "gene\ta value longer than the buffer\tx\n");
}

TEST(OutputFile, AMovedFromFileIsClosedAndDropsWrites) {
  TempFile target;
  OutputFile source(fileSink(target.create()), 64);
  source.append("kept ");
  OutputFile moved(std::move(source));
  EXPECT_FALSE(source.isOpen());
  // A closed file has no room to give, so reserve returns null.
  EXPECT_EQ(source.reserve(1), nullptr);
  source.append("dropped");
  std::string reason;
  // Closing the emptied object succeeds and leaves the file to its new owner.
  EXPECT_TRUE(source.close(&reason));
  ASSERT_TRUE(moved.isOpen());
  moved.append("and more");
  ASSERT_TRUE(moved.close(&reason)) << reason;
  EXPECT_EQ(target.contents(), "kept and more");
}

}  // namespace
