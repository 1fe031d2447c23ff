// The ordered pipeline on its own: every output takes every piece in input
// order, whatever the workers, outputs and timing; failures stop it; with no
// thread to be had the calling thread does all the work; slots are
// prepared before any work.
#include "pipeline/ordered_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// Numbers 0 .. pieces - 1, each transformed into its square, some slowly,
// taken by every output into a list of its own.
struct Squares {
  struct Piece {
    uint64_t number = 0;
    uint64_t square = 0;
  };
  struct Worker {
    std::thread::id thread;
  };

  uint64_t pieces = 0;
  size_t outputCount = 1;
  uint64_t failAt = UINT64_MAX;  // transform throws bad_alloc here
  // Workers but the caller run out of memory at every transform from this
  // piece on: they hand the piece back and leave.
  uint64_t othersFailFrom = UINT64_MAX;
  uint64_t stopAt = UINT64_MAX;  // output 0's take says stop here
  size_t workersLeftOut = 0;     // makeWorker fails for this many threads
  bool callerLeftOut = false;    // and for the calling thread too
  std::thread::id caller = std::this_thread::get_id();

  uint64_t next = 0;
  std::vector<std::vector<uint64_t>> taken;
  std::mutex seenMutex;
  std::set<std::thread::id> transformedOn;
  std::atomic<size_t> weightInFlight{0};
  std::atomic<size_t> mostWeightSeen{0};
  std::atomic<size_t> leftOut{0};

  Worker makeWorker() {
    const bool isCaller = std::this_thread::get_id() == caller;
    if (isCaller ? callerLeftOut : leftOut.fetch_add(1) < workersLeftOut) throw std::bad_alloc();
    return {std::this_thread::get_id()};
  }
  static size_t weightOf(uint64_t number) { return 1 + number % 3; }
  size_t claim(Piece& piece) {
    if (next == pieces) return 0;
    piece.number = next++;
    const size_t now = weightInFlight += weightOf(piece.number);
    size_t most = mostWeightSeen.load();
    while (now > most && !mostWeightSeen.compare_exchange_weak(most, now)) {
    }
    return weightOf(piece.number);
  }
  void transform(Piece& piece, Worker& worker) {
    if (piece.number == failAt) throw std::bad_alloc();
    if (piece.number >= othersFailFrom && worker.thread != caller) throw std::bad_alloc();
    if (piece.number % 7 == 0) std::this_thread::yield();
    piece.square = piece.number * piece.number;
    std::lock_guard<std::mutex> lock(seenMutex);
    transformedOn.insert(worker.thread);
  }
  size_t outputs() const { return outputCount; }
  bool take(size_t output, Piece& piece) {
    taken[output].push_back(piece.square);
    return !(output == 0 && piece.number == stopAt);
  }
  void release(Piece& piece) { weightInFlight -= weightOf(piece.number); }

  Squares(uint64_t pieces, size_t outputs) : pieces(pieces), outputCount(outputs), taken(outputs) {}
};

std::vector<uint64_t> squaresTo(uint64_t pieces) {
  std::vector<uint64_t> squares;
  for (uint64_t k = 0; k < pieces; ++k) squares.push_back(k * k);
  return squares;
}

bool noThread(void (*)(void*), void*, platform::Thread*) {
  return false;
}

class Orders : public testing::TestWithParam<std::tuple<size_t, size_t, size_t>> {};

TEST_P(Orders, EveryOutputTakesEveryPieceInInputOrder) {
  const auto [workers, outputs, spare] = GetParam();
  Squares stages(2000, outputs);
  pipeline::Settings settings;
  settings.workers = workers;
  settings.spareSlots = spare;
  settings.mostWeightInFlight = 5;
  ASSERT_TRUE(pipeline::runOrdered(stages, settings));
  for (size_t k = 0; k < outputs; ++k) EXPECT_EQ(stages.taken[k], squaresTo(2000)) << k;
  EXPECT_EQ(stages.weightInFlight.load(), 0u);
  // A claim waits while the limit is reached, so one piece at most goes past it.
  EXPECT_LE(stages.mostWeightSeen.load(), 5u + 2u);
}

INSTANTIATE_TEST_SUITE_P(WorkersOutputsAndSlots, Orders,
                         testing::Combine(testing::Values(1, 2, 3, 8), testing::Values(0, 1, 5),
                                          testing::Values(0, 6)));

// Squares whose slots are prepared: each piece is marked with the order it
// was prepared in, which its transforms then find on it.
struct PreparedSquares : Squares {
  struct Piece : Squares::Piece {
    size_t prepared = 0;  // 1 + the order of its preparation, 0 when it had none
  };
  using Squares::Squares;

  std::vector<std::thread::id> preparedOn;
  std::vector<size_t> claimedBeforePrepared;
  std::vector<size_t> preparedsSeen;

  void prepare(Piece& piece) {
    preparedOn.push_back(std::this_thread::get_id());
    claimedBeforePrepared.push_back(next);
    piece.prepared = preparedOn.size();
  }
  size_t claim(Piece& piece) { return Squares::claim(piece); }
  void transform(Piece& piece, Worker& worker) {
    Squares::transform(piece, worker);
    std::lock_guard<std::mutex> lock(seenMutex);
    preparedsSeen.push_back(piece.prepared);
  }
  bool take(size_t output, Piece& piece) { return Squares::take(output, piece); }
  void release(Piece& piece) { Squares::release(piece); }
};

TEST(OrderedPipeline, EverySlotIsPreparedOnceOnTheCallingThreadBeforeAnyClaim) {
  for (size_t workers : {1, 4}) {
    PreparedSquares stages(300, 2);
    pipeline::Settings settings;
    settings.workers = workers;
    settings.spareSlots = 3;
    ASSERT_TRUE(pipeline::runOrdered(stages, settings)) << workers;
    for (const auto& taken : stages.taken) EXPECT_EQ(taken, squaresTo(300)) << workers;
    const size_t slots = workers + 3;
    EXPECT_EQ(stages.preparedOn, std::vector<std::thread::id>(slots, std::this_thread::get_id()))
        << workers;
    EXPECT_EQ(stages.claimedBeforePrepared, std::vector<size_t>(slots, 0)) << workers;
    // Each slot's piece keeps what was prepared in it, round after round.
    std::vector<size_t> seen = stages.preparedsSeen;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen.front(), 1u) << workers;
    EXPECT_EQ(seen.back(), slots) << workers;
  }
}

TEST(OrderedPipeline, EmptyInputGivesNothing) {
  Squares stages(0, 3);
  pipeline::Settings settings;
  settings.workers = 4;
  ASSERT_TRUE(pipeline::runOrdered(stages, settings));
  for (const auto& taken : stages.taken) EXPECT_TRUE(taken.empty());
}

TEST(OrderedPipeline, WithoutThreadsTheCallerDoesEverything) {
  Squares stages(500, 3);
  pipeline::Settings settings;
  settings.workers = 8;
  settings.startThread = &noThread;
  ASSERT_TRUE(pipeline::runOrdered(stages, settings));
  for (const auto& taken : stages.taken) EXPECT_EQ(taken, squaresTo(500));
  EXPECT_EQ(stages.transformedOn, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(OrderedPipeline, WorkersWithoutMemoryForTheirStateLeaveTheWorkToTheOthers) {
  for (bool callerLeftOut : {false, true}) {
    Squares stages(800, 2);
    stages.workersLeftOut = 5;
    stages.callerLeftOut = callerLeftOut;
    pipeline::Settings settings;
    settings.workers = 7;  // one thread besides the caller makes its state
    ASSERT_TRUE(pipeline::runOrdered(stages, settings)) << callerLeftOut;
    for (const auto& taken : stages.taken) EXPECT_EQ(taken, squaresTo(800));
    EXPECT_EQ(stages.transformedOn.count(std::this_thread::get_id()), callerLeftOut ? 0u : 1u);
    EXPECT_LE(stages.transformedOn.size(), 2u);
  }
}

TEST(OrderedPipeline, WorkersOutOfMemoryHandTheirPieceBackAndLeave) {
  Squares stages(3000, 3);
  stages.othersFailFrom = 200;
  pipeline::Settings settings;
  settings.workers = 6;
  ASSERT_TRUE(pipeline::runOrdered(stages, settings));
  for (const auto& taken : stages.taken) EXPECT_EQ(taken, squaresTo(3000));
}

TEST(OrderedPipeline, TheLastWorkerOutOfMemoryStopsIt) {
  Squares stages(3000, 1);
  stages.othersFailFrom = 200;
  stages.caller = std::thread::id();  // no worker is spared
  pipeline::Settings settings;
  settings.workers = 4;
  EXPECT_THROW(pipeline::runOrdered(stages, settings), std::bad_alloc);
  EXPECT_LE(stages.taken[0].size(), 200u);
}

TEST(OrderedPipeline, NoWorkerAtAllIsOutOfMemory) {
  Squares stages(10, 1);
  stages.callerLeftOut = true;
  pipeline::Settings settings;
  settings.workers = 3;
  settings.startThread = &noThread;
  EXPECT_THROW(pipeline::runOrdered(stages, settings), std::bad_alloc);
}

TEST(OrderedPipeline, AFailingStageStopsEveryWorkerAndIsThrownToTheCaller) {
  for (size_t workers : {1, 4}) {
    Squares stages(5000, 2);
    stages.failAt = 1234;
    pipeline::Settings settings;
    settings.workers = workers;
    EXPECT_THROW(pipeline::runOrdered(stages, settings), std::bad_alloc) << workers;
    // Nothing from the failed piece on was taken.
    for (const auto& taken : stages.taken) EXPECT_LE(taken.size(), 1234u) << workers;
  }
}

TEST(OrderedPipeline, ATakeThatSaysStopEndsThePipeline) {
  for (size_t workers : {1, 4}) {
    Squares stages(5000, 2);
    stages.stopAt = 100;
    pipeline::Settings settings;
    settings.workers = workers;
    EXPECT_FALSE(pipeline::runOrdered(stages, settings)) << workers;
    ASSERT_EQ(stages.taken[0].size(), 101u) << workers;
    EXPECT_EQ(stages.taken[0], squaresTo(101)) << workers;
    EXPECT_LT(stages.next, 5000u) << workers;
  }
}

}  // namespace
