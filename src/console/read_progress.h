// Progress of a long read, shown on standard error when it is a terminal:
// bytes read of the total (or bytes read, when the size is unknown), the
// rate and the time left, redrawn a few times a second and erased at the end.
#ifndef CLUSTSPLIT_CONSOLE_READ_PROGRESS_H_
#define CLUSTSPLIT_CONSOLE_READ_PROGRESS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "input/byte_source.h"

struct ReadProgress : ReadObserver {
  using Clock = std::chrono::steady_clock;
  // Counts the bytes, and redraws the line when it is due.
  void bytesRead(uint64_t bytes) override;

  bool enabled = false;
  int64_t totalBytes = -1;  // -1: unknown, as for a pipe
  std::string label;        // what is being read, such as "pass 2 of 3"
  uint64_t bytesSoFar = 0;
  Clock::time_point started;
  Clock::time_point lastDrawn;
  std::string drawnText;  // what the line shows now; empty when nothing is shown
};

// A display for reading |totalBytes|; nothing is ever drawn unless |enabled|.
ReadProgress startReadProgress(bool enabled, int64_t totalBytes, std::string label);

// Erases the line, if one was drawn: at the end, and before any other text
// is written to the same terminal. Reading on draws it again at the next
// redraw.
void eraseReadProgress(ReadProgress& progress);

// The text of one redraw, such as
// "pass 1 of 2: 120.0 MiB of 191.0 MiB (62%), 450.1 MiB/s, 0:00 left".
std::string progressText(const std::string& label, uint64_t bytesRead, int64_t totalBytes,
                         double seconds);

#endif  // CLUSTSPLIT_CONSOLE_READ_PROGRESS_H_
