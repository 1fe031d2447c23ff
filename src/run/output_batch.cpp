// See output_batch.h.
#include "run/output_batch.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "console/messages.h"
#include "output/gzip_sink.h"
#include "output/output_files.h"
#include "pipeline/ordered_pipeline.h"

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

namespace {

// The batch's files closed on the pipeline's workers, each its own piece:
// the last buffer of a file is a write of up to 1 MiB, and a gzip or Matrix
// Market sink has more to do at its end. What fails is said in the batch's
// order. A closing that runs out of memory is not tried again, which would
// write a buffer twice: it is thrown on, in order, as the run's last word.
class Closing {
 public:
  struct Piece {
    size_t output = 0;
    bool closed = true;
    bool refusedValue = false;
    bool outOfMemory = false;
    std::string reason;
  };
  struct Worker {};

  Closing(OutputBatch& batch, const OutputContext& context, RunReport& report)
      : batch_(batch), context_(context), report_(report) {}

  Worker makeWorker() { return {}; }
  size_t claim(Piece& piece) {
    if (next_ == batch_.outputs.size()) return 0;
    piece.output = next_++;
    return 1;
  }
  void transform(Piece& piece, Worker&) {
    piece.reason.clear();
    piece.refusedValue = false;
    piece.outOfMemory = false;
    try {
      piece.closed =
          batch_.outputs[piece.output].outputfile.close(&piece.reason, &piece.refusedValue);
    } catch (const std::bad_alloc&) {
      piece.outOfMemory = true;
    }
  }
  size_t outputs() const { return 1; }
  bool take(size_t, Piece& piece) {
    if (piece.outOfMemory) throw std::bad_alloc();
    if (piece.closed) return true;
    const std::string path = clusterOutputPath(context_, batch_.outputs[piece.output].cluster);
    report_.fail(piece.refusedValue ? inputProblem(path, piece.reason)
                                    : outputWriteError(path, piece.reason));
    return true;
  }
  void release(Piece&) {}

 private:
  OutputBatch& batch_;
  const OutputContext& context_;
  RunReport& report_;
  size_t next_ = 0;
};

}  // namespace

void closeBatch(OutputBatch& batch, const OutputContext& context, RunReport& report,
                size_t threads) {
  Closing closing(batch, context, report);
  pipeline::Settings settings;
  settings.workers = std::min(threads, batch.outputs.size());
  settings.spareSlots = 0;
  pipeline::runOrdered(closing, settings);
}
