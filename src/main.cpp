// clustsplit: splits a gene expression matrix by cell cluster.
//
//   clustsplit [OPTION]... CLUSTERS MATRIX FIRST LAST
//   clustsplit --help | -h | --version
//
// The entry point: the command line (its rules in command_line.h), then
// the run over the range (run/split_run.h), and the last word when memory
// runs out.
#include <new>
#include <string>
#include <vector>

#include "clusters/matrix_pass.h"
#include "command_line.h"
#include "console/messages.h"
#include "platform/platform.h"
#include "run/split_run.h"

namespace {

// The options clustsplit knows.
const std::vector<KnownOption> kOptions = {
    {"help", 'h', false},  {"version", '\0', false}, {"group", '\0', true},
    {"layer", '\0', true}, {"raw", '\0', false},
};

// The positional arguments a run takes: CLUSTERS MATRIX FIRST LAST.
constexpr size_t kRunArguments = 4;

// --help, -h or --version anywhere: the usage or the version on standard
// output, whichever comes first. Returns whether |line| asked for one.
bool answerInfoRequest(const CommandLine& line, int* status) {
  for (const auto& option : line.options) {
    if (option.first == "help" || option.first == "version") {
      std::string text = option.first == "help" ? std::string(kUsage) : versionLine();
      *status = platform::writeStdout(text) ? 0 : 1;
      return true;
    }
  }
  return false;
}

// An unknown option, a missing value or too few positional arguments:
// what is wrong, then the usage. Returns whether |line| was refused.
bool refuseCommandLine(const CommandLine& line) {
  if (!line.error.empty()) {
    platform::writeStderr(stderrLine(line.error));
  } else if (line.positionals.size() < kRunArguments) {
    platform::writeStdout(kLackOfArguments);
  } else {
    return false;
  }
  platform::writeStderr(kUsage);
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
  // The program's name, when it is there, is not an argument.
  std::vector<std::string> arguments(args.begin() + (args.empty() ? 0 : 1), args.end());
  CommandLine line = parseCommandLine(arguments, kOptions);
  int status = 0;
  if (answerInfoRequest(line, &status)) return status;
  if (refuseCommandLine(line)) return 2;
  const std::vector<std::string>& run = line.positionals;
  if (run.size() > kRunArguments) {
    platform::writeStderr(
        stderrLine(extraArgumentsWarning(run.size() - kRunArguments, run[kRunArguments])));
  }
  SplitRequest request{run[0], run[1], run[2], run[3], passTuning(), {}};
  for (const auto& [name, value] : line.options) {
    if (name == "group") request.inside.group = value;
    if (name == "layer") request.inside.layer = value;
    if (name == "raw") request.inside.raw = true;
  }
  return splitClusters(request);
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
