// See read_progress.h. Lines are redrawn with a carriage return and padded
// with spaces rather than terminal escapes, which every console understands.
#include "console/read_progress.h"

#include <cstdio>

#include "platform/platform.h"

namespace {

// The first redraw waits, so that quick runs show nothing at all.
constexpr auto kFirstDraw = std::chrono::milliseconds(500);
// Checked only when a block of bytes arrives, so a stalled read leaves the line as it was.
constexpr auto kRedraw = std::chrono::milliseconds(250);

std::string mebibytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return text;
}

std::string duration(double seconds) {
  // Rounding before the split lets seconds carry: 59.6 becomes 60 and shows as 1:00, not 0:60.
  long long whole = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                  whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

void draw(ReadProgress& progress, const std::string& text) {
  std::string line = "\r" + text;
  // A shorter text would leave the tail of the longer one on screen, so spaces cover it. drawnText
  // keeps the text without that padding, as the columns past it are blank by then.
  if (text.size() < progress.drawnText.size()) {
    line.append(progress.drawnText.size() - text.size(), ' ');
  }
  platform::writeStderr(line);
  progress.drawnText = text;
}

}  // namespace

ReadProgress startReadProgress(bool enabled, int64_t totalBytes, std::string label) {
  ReadProgress progress;
  progress.enabled = enabled;
  progress.totalBytes = totalBytes;
  progress.label = std::move(label);
  progress.started = progress.lastDrawn = ReadProgress::Clock::now();
  return progress;
}

void ReadProgress::bytesRead(uint64_t bytes) {
  // Counted even when disabled; only the drawing is skipped.
  bytesSoFar += bytes;
  if (!enabled) return;
  auto now = Clock::now();
  // Both waits must have passed: the first since the start, the second since the last redraw.
  if (now - started < kFirstDraw || now - lastDrawn < kRedraw) return;
  lastDrawn = now;
  double seconds = std::chrono::duration<double>(now - started).count();
  draw(*this, progressText(label, bytesSoFar, totalBytes, seconds));
}

void eraseReadProgress(ReadProgress& progress) {
  if (progress.drawnText.empty()) return;
  // The second carriage return leaves the cursor at the line's start for whatever is written next.
  // Clearing drawnText then makes a repeated call write nothing.
  platform::writeStderr("\r" + std::string(progress.drawnText.size(), ' ') + "\r");
  progress.drawnText.clear();
}

std::string progressText(const std::string& label, uint64_t bytesRead, int64_t totalBytes,
                         double seconds) {
  std::string text = label.empty() ? "clustsplit: " : "clustsplit: " + label + ": ";
  double rate = seconds > 0 ? static_cast<double>(bytesRead) / seconds : 0;
  if (totalBytes >= 0) {
    double total = static_cast<double>(totalBytes);
    // An empty input counts as 100%, which avoids dividing by zero. The cast truncates, so 199 of
    // 200 bytes show as 99%.
    int percent =
        totalBytes > 0 ? static_cast<int>(100.0 * static_cast<double>(bytesRead) / total) : 100;
    text += mebibytes(static_cast<double>(bytesRead)) + " of " + mebibytes(total) + " (" +
            std::to_string(percent) + "%)";
  } else {
    text += mebibytes(static_cast<double>(bytesRead)) + " read";
  }
  text += ", " + mebibytes(rate) + "/s";
  // No time left is given without a rate to divide by, or once more bytes were read than the
  // total, where it would be negative.
  if (totalBytes >= 0 && rate > 0 &&
      static_cast<double>(bytesRead) <= static_cast<double>(totalBytes)) {
    text += ", " +
            duration((static_cast<double>(totalBytes) - static_cast<double>(bytesRead)) / rate) +
            " left";
  }
  return text;
}
