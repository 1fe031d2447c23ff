// See output_batch.h.
#include "run/output_batch.h"

#include <algorithm>
#include <utility>

#include "console/messages.h"
#include "output/gzip_sink.h"
#include "output/output_files.h"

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

CreatedOutput createClusterOutput(int64_t cluster, size_t bufferBytes, const OutputContext& context,
                                  ExistingOutput existing = ExistingOutput::emptied) {
  CreatedOutput created;
  created.output.cluster = cluster;
  const std::string name = clusterOutputPath(context, cluster);
  for (const std::string& file : filesOfOutput(context.settings, name)) {
    if (isInputFile(file, context.inputPaths)) {
      created.failure = creationFailureMessage(file, kWouldOverwriteInput);
      return created;
    }
  }
  std::unique_ptr<OutputSink> sink;
  std::string reason;
  platform::CreateResult result =
      createOutput(context.settings, name, existing, &sink, &reason, context.sparse);
  if (result == platform::CreateResult::created) {
    created.output.outputfile = OutputFile(std::move(sink), bufferBytes);
    return created;
  }
  created.outOfHandles = result == platform::CreateResult::outOfHandles;
  created.failure = creationFailureMessage(name, reason);
  return created;
}

void addToBatch(OutputBatch& batch, CreatedOutput created, const OutputContext& context) {
  platform::FileIdentity file;
  if (created.output.outputfile.isOpen() &&
      platform::identifyPath(clusterOutputPath(context, created.output.cluster), &file)) {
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

std::string clusterName(const OutputContext& context, int64_t cluster) {
  if (context.names.empty()) return std::to_string(cluster);
  return context.names[static_cast<size_t>(cluster)];
}

std::string clusterFileName(const OutputContext& context, int64_t cluster) {
  if (context.fileNames.empty()) return clusterName(context, cluster);
  return context.fileNames[static_cast<size_t>(cluster)];
}

std::string clusterOutputPath(const OutputContext& context, int64_t cluster) {
  return outputPath(context.settings, clusterFileName(context, cluster));
}

OutputBatch startBatch(int64_t first, size_t bufferBytes, const OutputContext& context) {
  OutputBatch batch;
  addToBatch(batch, createClusterOutput(first, bufferBytes, context), context);
  return batch;
}

OutputBatch startUnfilledBatch(int64_t first, const OutputContext& context) {
  OutputBatch batch;
  addToBatch(batch, createClusterOutput(first, 0, context, ExistingOutput::kept), context);
  return batch;
}

void fillBatch(OutputBatch& batch, size_t wanted, size_t bufferBytes,
               const OutputContext& context) {
  const int64_t first = batch.outputs.front().cluster;
  while (batch.outputs.size() < wanted) {
    int64_t cluster = first + static_cast<int64_t>(batch.outputs.size());
    if (isFileOfBatch(batch, clusterOutputPath(context, cluster))) return;
    CreatedOutput created = createClusterOutput(cluster, bufferBytes, context);
    if (created.outOfHandles) return;  // the cluster waits for the next batch
    addToBatch(batch, std::move(created), context);
  }
}

OutputBatch startSumBatch(int64_t first, size_t count, PseudobulkTable& table) {
  // Small buffers: a column takes every row, and many columns are usual.
  constexpr size_t kSumBufferBytes = 32 << 10;
  OutputBatch batch;
  for (size_t k = 0; k < count; ++k) {
    ClusterOutput out;
    out.cluster = static_cast<int64_t>(static_cast<uint64_t>(first) + k);
    out.outputfile = OutputFile(table.sink(k), kSumBufferBytes);
    batch.outputs.push_back(std::move(out));
    batch.creationFailures.emplace_back();
  }
  return batch;
}

void writeSumTable(const PseudobulkTable& table, const OutputContext& context,
                   const std::string& matrixPath, RunReport& report) {
  const std::string path = sumTablePath(context.settings);
  const SumFault fault = table.fault();
  if (fault.found) {
    report.fail(fault.overflow
                    ? sumOverflowMessage(fault.gene, table.columnName(fault.column), path)
                    : sumNotNumberMessage(matrixPath, fault.gene, fault.cell,
                                          quotedField(fault.value), path));
    return;
  }
  if (isInputFile(path, context.inputPaths)) {
    report.printFailure(creationFailureMessage(path, kWouldOverwriteInput));
    return;
  }
  platform::File file;
  std::string reason;
  if (platform::createOrTruncate(path, &file, &reason) != platform::CreateResult::created) {
    report.printFailure(creationFailureMessage(path, reason));
    return;
  }
  std::unique_ptr<OutputSink> sink = fileSink(file);
  if (context.settings.gzip) sink = gzipSink(std::move(sink));
  table.write(*sink);
  if (!sink->close(&reason)) report.fail(outputWriteError(path, reason));
}

void closeBatch(OutputBatch& batch, const OutputContext& context, RunReport& report) {
  for (ClusterOutput& out : batch.outputs) {
    std::string reason;
    bool refusedValue = false;
    if (!out.outputfile.close(&reason, &refusedValue)) {
      const std::string path = clusterOutputPath(context, out.cluster);
      report.fail(refusedValue ? inputProblem(path, reason) : outputWriteError(path, reason));
    }
  }
}
