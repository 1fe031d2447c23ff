// What a run says on standard output and standard error, and whether any of
// it reported a failure: the run's exit status is 1 then, 0 otherwise.
#ifndef CLUSTSPLIT_RUN_RUN_REPORT_H_
#define CLUSTSPLIT_RUN_RUN_REPORT_H_

#include <string>

struct ReadProgress;

class RunReport {
 public:
  // The progress line drawn while the report writes, or none. It is erased
  // before every line on standard error, and before standard output when
  // that is the same terminal, so that no message runs into it.
  void setProgress(ReadProgress* progress) { progress_ = progress; }

  // Standard output: a count line. A failed write is a failure, said once
  // on standard error unless standard output is a closed pipe (head), which
  // is the reader's choice.
  void print(const std::string& text);
  // Standard output: a message that a file could not be opened or created.
  void printFailure(const std::string& text);
  // Standard error, a line: a warning that leaves the status as it is.
  void warn(const std::string& message);
  // Standard error, a line: a failure.
  void fail(const std::string& message);

  int exitStatus() const { return failed_ ? 1 : 0; }

 private:
  ReadProgress* progress_ = nullptr;
  bool failed_ = false;
  bool stdoutFailureSaid_ = false;
};

#endif  // CLUSTSPLIT_RUN_RUN_REPORT_H_
