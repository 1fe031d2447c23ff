// See run_report.h.
#include "run/run_report.h"

#include "console/messages.h"
#include "console/read_progress.h"
#include "platform/platform.h"

void RunReport::print(const std::string& text) {
  if (progress_ != nullptr && platform::stdoutSharesStderrTerminal()) {
    eraseReadProgress(*progress_);
  }
  platform::WriteFailure failure;
  if (platform::writeStdout(text, &failure)) return;
  // Set before the closed-pipe test, so output cut off by head still gives exit status 1, though
  // nothing is said.
  failed_ = true;
  if (failure.closedPipe || stdoutFailureSaid_) return;
  warn(stdoutWriteError(failure.reason));
  stdoutFailureSaid_ = true;
}

void RunReport::printFailure(const std::string& text) {
  print(text);
  // Needed even when the write succeeds, since print sets the flag only when its own write fails.
  failed_ = true;
}

void RunReport::warn(const std::string& message) {
  // Unlike print, needs no terminal test: the message goes to the stream the progress line is on.
  if (progress_ != nullptr) eraseReadProgress(*progress_);
  platform::writeStderr(stderrLine(message));
}

void RunReport::fail(const std::string& message) {
  warn(message);
  failed_ = true;
}
