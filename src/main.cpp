// clustsplit: splits a gene expression matrix by cell cluster.
//
//   clustsplit [OPTION]... CLUSTERS MATRIX FIRST LAST
//   clustsplit --help | -h | --version
//
// The entry point: the command line (its rules in command_line.h), then
// the run over the range (run/split_run.h), and the last word when memory
// runs out.
#include <cctype>
#include <cstdint>
#include <cstring>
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
    {"help", 'h', false},   {"version", '\0', false}, {"output-dir", 'o', true},
    {"all", '\0', false},   {"labels", '\0', false},  {"format", '\0', true},
    {"gzip", '\0', false},  {"sum", '\0', false},     {"group", '\0', true},
    {"layer", '\0', true},  {"raw", '\0', false},     {"threads", '\0', true},
    {"memory", '\0', true},
};

// Threads --threads may ask for at most.
constexpr uint64_t kMostThreads = 1024;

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

// |text| as a count of at most |most|: decimal digits alone.
bool parseCount(const std::string& text, uint64_t most, uint64_t* count) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *count = value;
  return value <= most;
}

// |text| as a size in bytes: digits, then K, M, G or T (any case) for
// powers of 1024, or nothing for bytes; more than 0, less than 2^64.
bool parseSize(const std::string& text, uint64_t* bytes) {
  std::string digits = text;
  unsigned shift = 0;
  if (!digits.empty()) {
    const char* units = "KMGT";
    const char* unit = std::strchr(units, std::toupper(static_cast<unsigned char>(digits.back())));
    if (unit != nullptr && *unit != '\0') {
      shift = 10 * static_cast<unsigned>(unit - units + 1);
      digits.pop_back();
    }
  }
  uint64_t count = 0;
  if (!parseCount(digits, UINT64_MAX >> shift, &count) || count == 0) return false;
  *bytes = count << shift;
  return true;
}

// What the options given ask for, or the first fault in them. Repeated, an
// option's last value holds.
struct Request {
  SplitRequest split;
  std::string fault;
};

bool has(const CommandLine& line, std::string_view option) {
  for (const auto& given : line.options) {
    if (given.first == option) return true;
  }
  return false;
}

Request readOptions(const CommandLine& line) {
  Request request;
  SplitRequest& split = request.split;
  split.tuning = passTuning();
  for (const auto& [name, value] : line.options) {
    // A directory, layer or group named by nothing is no choice at all.
    const bool named = name == "output-dir" || name == "layer" || name == "group";
    if (named && value.empty() && request.fault.empty()) {
      request.fault = optionValueMissingMessage("--" + std::string(name));
    }
    if (name == "output-dir") split.output.directory = value;
    if (name == "all") split.clusters = ClusterChoice::all;
    if (name == "labels") split.clusters = ClusterChoice::labels;
    if (name == "gzip") split.output.gzip = true;
    if (name == "sum") split.output.sum = true;
    if (name == "group") split.inside.group = value;
    if (name == "layer") split.inside.layer = value;
    if (name == "raw") split.inside.raw = true;
    if (name == "threads") {
      uint64_t threads = 0;
      if (parseCount(value, kMostThreads, &threads) && threads > 0) {
        split.tuning = passTuningFor(static_cast<size_t>(threads));
      } else if (request.fault.empty()) {
        request.fault = threadsValueMessage(value, kMostThreads);
      }
    }
    if (name == "memory" && !parseSize(value, &split.memory) && request.fault.empty()) {
      request.fault = memoryValueMessage(value);
    }
    if (name == "format") {
      if (value == "txt") {
        split.output.format = OutputFormat::text;
      } else if (value == "tsv") {
        split.output.format = OutputFormat::tsv;
      } else if (value == "mtx") {
        split.output.format = OutputFormat::mtx;
      } else if (request.fault.empty()) {
        request.fault = formatValueMessage(value);
      }
    }
  }
  if (request.fault.empty() && has(line, "all") && has(line, "labels")) {
    request.fault = optionsConflictMessage("--all", "--labels");
  }
  if (request.fault.empty() && split.output.sum && split.output.format == OutputFormat::mtx) {
    request.fault = optionsConflictMessage("--sum", "--format mtx");
  }
  return request;
}

// The positional arguments a run takes: CLUSTERS MATRIX FIRST LAST, or
// CLUSTERS MATRIX for every cluster.
size_t runArguments(const SplitRequest& request) {
  return request.clusters == ClusterChoice::range ? 4 : 2;
}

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

// An unknown option, a missing or wrong value, options that do not go
// together, or too few positional arguments: what is wrong, then the usage.
// Returns whether |line| was refused.
bool refuseCommandLine(const CommandLine& line, const Request& request) {
  if (!line.error.empty()) {
    platform::writeStderr(stderrLine(line.error));
  } else if (!request.fault.empty()) {
    platform::writeStderr(stderrLine(request.fault));
  } else if (line.positionals.size() >= runArguments(request.split)) {
    return false;
  } else if (request.split.clusters == ClusterChoice::range) {
    platform::writeStdout(kLackOfArguments);
  } else {
    const bool all = request.split.clusters == ClusterChoice::all;
    platform::writeStderr(stderrLine(tooFewArgumentsMessage(all ? "--all" : "--labels")));
  }
  platform::writeStderr(kUsage);
  return true;
}

int runClustsplit(int argc, char** argv) {
  platform::reserveStandardStreams();
  platform::ignoreBrokenPipe();
  platform::setUpAllocator();
  std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  // The program's name, when it is there, is not an argument.
  std::vector<std::string> arguments(args.begin() + (args.empty() ? 0 : 1), args.end());
  CommandLine line = parseCommandLine(arguments, kOptions);
  int status = 0;
  if (answerInfoRequest(line, &status)) return status;
  Request request = readOptions(line);
  if (refuseCommandLine(line, request)) return 2;
  const std::vector<std::string>& run = line.positionals;
  const size_t needed = runArguments(request.split);
  if (run.size() > needed) {
    const char* last = needed == 4 ? "LAST" : "MATRIX";
    platform::writeStderr(
        stderrLine(extraArgumentsWarning(run.size() - needed, run[needed], last)));
  }
  SplitRequest& split = request.split;
  split.clustfilePath = run[0];
  split.matfilePath = run[1];
  if (needed == 4) {
    split.firstText = run[2];
    split.lastText = run[3];
  }
  return splitClusters(split);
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
