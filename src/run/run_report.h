// What a run says on standard output and standard error, and whether any of
// it reported a failure: the run's exit status is 1 then, 0 otherwise.
#ifndef CLUSTSPLIT_RUN_RUN_REPORT_H_
#define CLUSTSPLIT_RUN_RUN_REPORT_H_

#include <string>

class RunReport {
 public:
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
  bool failed_ = false;
  bool stdoutFailureSaid_ = false;
};

#endif  // CLUSTSPLIT_RUN_RUN_REPORT_H_
