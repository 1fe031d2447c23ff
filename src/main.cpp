// clustsplit: splits a gene expression matrix by cell cluster.
//
//   clustsplit CLUSTERS MATRIX FIRST LAST
//   clustsplit --help | -h | --version
//
// The entry point: the command line, then the run over the range
// (run/split_run.h), and the last word when memory runs out.
#include <new>
#include <string>
#include <vector>

#include "clusters/matrix_pass.h"
#include "console/messages.h"
#include "platform/platform.h"
#include "run/split_run.h"

namespace {

// --help, -h or --version alone: the usage or the version on standard
// output. Returns whether |args| asked for one.
bool answerInfoRequest(const std::vector<std::string>& args, int* status) {
  if (args.size() != 2) return false;
  std::string text;
  if (args[1] == "--help" || args[1] == "-h") {
    text = kUsage;
  } else if (args[1] == "--version") {
    text = versionLine();
  } else {
    return false;
  }
  *status = platform::writeStdout(text) ? 0 : 1;
  return true;
}

// How the gene rows are spread over threads. A test build of the program
// routes tiny blocks on a few threads, to show that the output is the same
// whatever the blocks and threads.
PassTuning passTuning() {
  PassTuning tuning = defaultPassTuning();
#ifdef CLUSTSPLIT_TEST_THREADS
  tuning.threads = CLUSTSPLIT_TEST_THREADS;
  tuning.blockBytes = CLUSTSPLIT_TEST_BLOCK_BYTES;
#endif
  return tuning;
}

int runClustsplit(int argc, char** argv) {
  platform::reserveStandardStreams();
  platform::ignoreBrokenPipe();
  platform::shareAllocatorAmongThreads();
  std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  int status = 0;
  if (answerInfoRequest(args, &status)) return status;
  if (args.size() < 5) {
    platform::writeStdout(kLackOfArguments);
    platform::writeStderr(kUsage);
    return 2;
  }
  return splitClusters({args[1], args[2], args[3], args[4], passTuning()});
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return runClustsplit(argc, argv);
  } catch (const std::bad_alloc&) {
    // Files still open are left as far as they were written.
    platform::writeStderr(stderrLine(kOutOfMemory));
    return 1;
  }
}
