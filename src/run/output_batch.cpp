// See output_batch.h.
#include "run/output_batch.h"

#include <algorithm>
#include <utility>

#include "console/messages.h"

namespace {

struct CreatedOutput {
  ClusterOutput output;
  std::string failure;  // the creation failure, printed in the cluster's turn
  bool outOfHandles = false;
};

// An existing output path that is one of the inputs must not be emptied.
bool isInputFile(const std::string& name, const std::vector<std::string>& inputPaths) {
  platform::FileIdentity output, input;
  if (!platform::identifyPath(name, &output)) return false;
  for (const std::string& path : inputPaths) {
    if (platform::identifyPath(path, &input) && input == output) return true;
  }
  return false;
}

// How an output's file is made: created, and an existing one emptied or kept.
using Creator = platform::CreateResult (*)(const std::string& path, platform::File* file,
                                           std::string* reason);

CreatedOutput createClusterOutput(int64_t cluster, size_t bufferBytes,
                                  const std::vector<std::string>& inputPaths,
                                  Creator create = platform::createOrTruncate) {
  CreatedOutput created;
  created.output.cluster = cluster;
  const std::string name = clusterFileName(cluster);
  if (isInputFile(name, inputPaths)) {
    created.failure = creationFailureMessage(name, kWouldOverwriteInput);
    return created;
  }
  platform::File file;
  std::string reason;
  platform::CreateResult result = create(name, &file, &reason);
  if (result == platform::CreateResult::created) {
    created.output.outputfile = OutputFile(fileSink(file), bufferBytes);
    return created;
  }
  created.outOfHandles = result == platform::CreateResult::outOfHandles;
  created.failure = creationFailureMessage(name, reason);
  return created;
}

void addToBatch(OutputBatch& batch, CreatedOutput created) {
  platform::FileIdentity file;
  if (created.output.outputfile.isOpen() &&
      platform::identifyPath(clusterFileName(created.output.cluster), &file)) {
    batch.files.push_back(file);
  }
  batch.outputs.push_back(std::move(created.output));
  batch.creationFailures.push_back(std::move(created.failure));
}

// Whether |name| is already a file of the batch, through a link. Each file
// must be written and closed before the next cluster empties it again, as if
// every cluster had a pass of its own.
bool isFileOfBatch(const OutputBatch& batch, const std::string& name) {
  platform::FileIdentity file;
  return platform::identifyPath(name, &file) &&
         std::find(batch.files.begin(), batch.files.end(), file) != batch.files.end();
}

}  // namespace

std::string clusterFileName(int64_t cluster) {
  return std::to_string(cluster) + ".txt";
}

OutputBatch startBatch(int64_t first, size_t bufferBytes,
                       const std::vector<std::string>& inputPaths) {
  OutputBatch batch;
  addToBatch(batch, createClusterOutput(first, bufferBytes, inputPaths));
  return batch;
}

OutputBatch startUnfilledBatch(int64_t first, const std::vector<std::string>& inputPaths) {
  OutputBatch batch;
  addToBatch(batch, createClusterOutput(first, 0, inputPaths, platform::createOrOpen));
  return batch;
}

void fillBatch(OutputBatch& batch, size_t wanted, size_t bufferBytes,
               const std::vector<std::string>& inputPaths) {
  const int64_t first = batch.outputs.front().cluster;
  while (batch.outputs.size() < wanted) {
    int64_t cluster = first + static_cast<int64_t>(batch.outputs.size());
    if (isFileOfBatch(batch, clusterFileName(cluster))) return;
    CreatedOutput created = createClusterOutput(cluster, bufferBytes, inputPaths);
    if (created.outOfHandles) return;  // the cluster waits for the next batch
    addToBatch(batch, std::move(created));
  }
}

void closeBatch(OutputBatch& batch, RunReport& report) {
  for (ClusterOutput& out : batch.outputs) {
    std::string reason;
    if (!out.outputfile.close(&reason)) {
      report.fail(outputWriteError(clusterFileName(out.cluster), reason));
    }
  }
}
