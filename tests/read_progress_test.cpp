// The text of the progress display.
#include "console/read_progress.h"

#include <gtest/gtest.h>

namespace {

// Checks the wording of the progress line and when a display draws, erases and redraws it. The
// wording is tested from a label, byte counts and elapsed seconds alone. The drawing tests move a
// display's times into the past instead of sleeping.
TEST(ReadProgress, TextWithAndWithoutAKnownSize) {
  const uint64_t mib = 1 << 20;
  EXPECT_EQ(progressText("", 50 * mib, 200 * mib, 2.0),
            "clustsplit: 50.0 MiB of 200.0 MiB (25%), 25.0 MiB/s, 0:06 left");
  EXPECT_EQ(progressText("pass 2 of 3", 3 * mib, -1, 1.5),
            "clustsplit: pass 2 of 3: 3.0 MiB read, 2.0 MiB/s");
  // The remaining 359990 MiB at 10 MiB/s take 35999 s, which is 9:59:59.
  EXPECT_EQ(progressText("", 10 * mib, 360000 * mib, 1.0),
            "clustsplit: 10.0 MiB of 360000.0 MiB (0%), 10.0 MiB/s, 9:59:59 left");
}

// A display started long enough ago that the next read is due for a redraw.
ReadProgress dueForRedraw(bool enabled) {
  ReadProgress progress = startReadProgress(enabled, 100, "");
  progress.started -= std::chrono::seconds(5);
  progress.lastDrawn = progress.started;
  return progress;
}

TEST(ReadProgress, OnlyAnEnabledDisplayDraws) {
  for (bool enabled : {false, true}) {
    ReadProgress progress = dueForRedraw(enabled);
    progress.bytesRead(40);
    progress.bytesRead(60);
    EXPECT_EQ(progress.bytesSoFar, 100u);
    EXPECT_EQ(progress.drawnText.empty(), !enabled) << "enabled " << enabled;
    eraseReadProgress(progress);
    EXPECT_TRUE(progress.drawnText.empty());
  }
}

TEST(ReadProgress, ErasedLineIsDrawnAgainAtTheNextRedraw) {
  ReadProgress progress = dueForRedraw(true);
  progress.bytesRead(40);
  ASSERT_FALSE(progress.drawnText.empty());
  eraseReadProgress(progress);
  EXPECT_TRUE(progress.drawnText.empty());
  // Puts the last draw a second back, so that the next read is due without waiting.
  progress.lastDrawn -= std::chrono::seconds(1);
  progress.bytesRead(20);
  // 40 + 20 of 100 bytes is 60%; the sizes, in MiB, round to 0.0.
  EXPECT_NE(progress.drawnText.find("60"), std::string::npos) << progress.drawnText;
  eraseReadProgress(progress);
}

}  // namespace
