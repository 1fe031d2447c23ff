// Progress of a long read, shown on standard error when it is a terminal:
// bytes read of the total (or bytes read, when the size is unknown), the
// rate and the time left, redrawn a few times a second and erased at the end.
#ifndef CLUSTSPLIT_INPUT_READ_PROGRESS_H_
#define CLUSTSPLIT_INPUT_READ_PROGRESS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

struct ReadProgress {
  using Clock = std::chrono::steady_clock;
  bool enabled = false;
  int64_t totalBytes = -1;  // -1: unknown, as for a pipe
  std::string label;        // what is being read, such as "pass 2 of 3"
  uint64_t bytesRead = 0;
  Clock::time_point started;
  Clock::time_point lastDrawn;
  std::string drawnText;  // what the line shows now; empty when nothing is shown
};

// A display for reading |totalBytes|; nothing is ever drawn unless |enabled|.
ReadProgress startReadProgress(bool enabled, int64_t totalBytes, std::string label);

void noteBytesRead(ReadProgress& progress, uint64_t bytes);

// Erases the line, if one was drawn: at the end, and before any other text
// is written to the same terminal. Reading on draws it again at the next
// redraw.
void eraseReadProgress(ReadProgress& progress);

// The text of one redraw, such as
// "pass 1 of 2: 120.0 MiB of 191.0 MiB (62%), 450.1 MiB/s, 0:00 left".
std::string progressText(const std::string& label, uint64_t bytesRead, int64_t totalBytes,
                         double seconds);

#endif  // CLUSTSPLIT_INPUT_READ_PROGRESS_H_
