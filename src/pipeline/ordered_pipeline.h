// The one way clustsplit does work on several threads: an ordered pipeline.
//
// The input is cut into pieces, numbered in input order. Any worker claims
// the next piece (claim: one worker at a time, so reading and inflating stay
// serial), transforms it on its own, and then offers it to every output.
// Each output takes the pieces strictly in input order, one at a time, on
// whichever thread gets there first: the worker that made piece n takes it
// into every output no other thread is in, and whoever leaves an output
// takes what was made meanwhile. So different outputs are written on
// different threads, each output sees exactly what one thread would have
// given it, and no thread ever waits for a consumer to be woken.
//
// Ownership. Pieces live in a ring of slots; piece n is claimed into slot
// n mod the ring's size. A slot belongs, in turn, to the claiming worker
// (from claim() through transform()), to the outputs (each output reads it
// while it takes it, never writes it but for its own part), and to the ring
// again once every output has taken it (release()). A claim waits until its
// slot is free again and the pieces in flight weigh less than the limit, so
// memory stays bounded whatever the input.
//
// Deadlock freedom. A claim waits only for the slot of piece n - ring size,
// which has been claimed and is transformed by a worker that then offers it
// to every output without waiting for anything; an output it finds taken is
// emptied by the thread inside it, which looks again before it leaves. So
// every claimed piece reaches every output, and its slot comes free. A
// piece handed back wakes a waiting claim, which takes it instead. At the
// end of the input a worker waits, before it leaves, until every piece is
// transformed; the transforms it waits for need no lock to finish, and one
// that fails hands its piece back, which wakes it.
//
// Memory order. The handover between a worker that makes piece n and a
// thread leaving an output is a store followed by a load on each side (the
// maker stores the piece's number, then tries to enter the output; the
// leaver marks the output free, then looks for the piece). Only sequential
// consistency rules out both missing each other, so those atomics keep the
// default memory order.
//
// Threads. The calling thread is one of the workers; the others are started
// through the platform layer. A worker that cannot be started, or cannot
// make its state (memory), takes no part and the others do its share; one
// that runs out of memory in a transform hands the piece back for another
// to transform again, and leaves. With no other thread the calling thread
// does everything, through the same code. After the join every output has
// taken every piece claimed, unless a stage stopped the pipeline.
#ifndef CLUSTSPLIT_PIPELINE_ORDERED_PIPELINE_H_
#define CLUSTSPLIT_PIPELINE_ORDERED_PIPELINE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace pipeline {

struct Settings {
  size_t workers = 1;  // the calling thread among them
  // Slots beyond one a worker, so that claiming runs ahead of the
  // transforms and the slowest output behind them.
  size_t spareSlots = 6;
  // Claims wait while the pieces in flight weigh this much.
  size_t mostWeightInFlight = std::numeric_limits<size_t>::max();
  // How a worker thread is started; tests give one that fails.
  bool (*startThread)(void (*)(void*), void*, platform::Thread*) = &platform::startThread;
};

// Runs |stages| to the end of its input on settings.workers workers.
// Returns false when a take() stopped it. An exception a stage throws stops
// every stage and is thrown again here, after the join.
//
// Stages is a class with:
//   using Piece = ...;    default-constructed once a slot, reused round the ring
//   using Worker = ...;   a worker's own state
//   Worker makeWorker();                   on the worker's thread, first
//   size_t claim(Piece&);                  one at a time, in input order: fills
//                                          the piece and returns its weight (> 0),
//                                          or 0 at the end of the input
//   void transform(Piece&, Worker&);       by the worker that claimed it; when
//                                          it throws bad_alloc, again by another
//   size_t outputs() const;
//   bool take(size_t output, Piece&);      in input order for each output, one
//                                          thread at a time; false stops all
//   void release(Piece&);                  every output has taken the piece
// and may have:
//   void prepare(Piece&);                  once a slot, on the calling thread
//                                          before any worker starts: a piece's
//                                          memory had there is not allocated on
//                                          the workers, which would wait for the
//                                          allocator's one lock and, while the
//                                          heap grows, in their page faults
template <typename Stages>
bool runOrdered(Stages& stages, const Settings& settings);

// As runOrdered, for a pipeline that runs on a thread of its own ahead of
// a reader: what a stage threw is returned, for the reader to throw again,
// null when nothing was.
template <typename Stages>
std::exception_ptr runOrderedAhead(Stages& stages, const Settings& settings);

// Whether |Stage| has prepare(Part&), as Stages may.
template <typename Stage, typename Part, typename = void>
struct Prepares : std::false_type {};
template <typename Stage, typename Part>
struct Prepares<Stage, Part,
                std::void_t<decltype(std::declval<Stage&>().prepare(std::declval<Part&>()))>>
    : std::true_type {};

// How the pipeline's parts are made; only runOrdered() uses it.
namespace detail {

// How many workers spin for the claim lock before they sleep on it, and for
// how long at most: being put to sleep and woken costs more than a claim on
// busy machines.
constexpr int kMostSpinners = 2;
constexpr auto kSpinTime = std::chrono::milliseconds(1);

template <typename Stages>
class Pipeline {
 public:
  Pipeline(Stages& stages, const Settings& settings)
      : stages_(stages),
        settings_(settings),
        ringSize_(std::max<size_t>(1, settings.workers) + settings.spareSlots),
        ring_(new Slot[ringSize_]),
        outputCount_(stages.outputs()),
        outputs_(new Output[outputCount_]) {
    handedBack_.reserve(ringSize_);
    if constexpr (Prepares<Stages, Piece>::value) {
      for (size_t k = 0; k < ringSize_; ++k) stages_.prepare(ring_[k].piece);
    }
  }

  bool run() {
    std::vector<platform::Thread> threads;
    threads.reserve(settings_.workers);
    // Each worker counts as active from before it starts, so that none
    // hands a piece back to workers that are yet to come.
    workersActive_ = 1;  // the calling thread
    for (size_t k = 1; k < settings_.workers; ++k) {
      platform::Thread thread;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++workersActive_;
      }
      if (!settings_.startThread(&workOnThread, this, &thread)) {
        leave();
        break;
      }
      threads.push_back(thread);
    }
    work();
    for (platform::Thread thread : threads) platform::joinThread(thread);
    if (failure_) std::rethrow_exception(failure_);
    if (stopped_.load()) return false;
    // The workers that could make their state, if any, left before the end.
    if (!inputEnded_ || untransformed_ != 0) throw std::bad_alloc();
    // Every output took every piece; anything else is a fault of the
    // pipeline itself, which must not pass for a complete output.
    for (size_t k = 0; k < outputCount_; ++k) {
      if (outputs_[k].next != claimed_) std::terminate();
    }
    return true;
  }

 private:
  using Piece = typename Stages::Piece;
  using Worker = typename Stages::Worker;

  struct Slot {
    Piece piece;
    bool free = true;   // under mutex_
    size_t weight = 0;  // under mutex_
    // The piece's number + 1 once it is transformed (0 before the first),
    // and how many outputs have still to take it.
    std::atomic<uint64_t> readyAs{0};
    std::atomic<size_t> outputsLeft{0};
  };

  struct Output {
    std::atomic<bool> busy{false};
    uint64_t next = 0;  // the next piece to take, under |busy|
  };

  static void workOnThread(void* pipeline) { static_cast<Pipeline*>(pipeline)->work(); }

  Slot& slotOf(uint64_t n) { return ring_[n % ringSize_]; }

  // A worker: makes its state, then claims, transforms and offers pieces
  // until the input ends or the pipeline stops.
  void work() {
    try {
      Worker worker = makeWorker();
      uint64_t n = 0;
      while (nextPiece(&n)) {
        Slot& slot = slotOf(n);
        try {
          stages_.transform(slot.piece, worker);
        } catch (const std::bad_alloc&) {
          if (handBack(n)) return;
          throw;
        }
        transformed();
        slot.readyAs.store(n + 1);
        if (outputCount_ == 0) release(slot);
        // Each piece starts at another output, so that the workers spread
        // over the outputs instead of queueing for the same one.
        for (size_t k = 0; k < outputCount_; ++k) offer(outputs_[(n + k) % outputCount_]);
      }
    } catch (const WorkerLeftOut&) {
      leave();
    } catch (...) {
      stop(std::current_exception());
    }
  }

  // A worker that takes no part after all.
  void leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    --workersActive_;
    slotFreed_.notify_all();
  }

  // A state that cannot be made leaves the worker out; so does a stopped
  // pipeline.
  Worker makeWorker() {
    try {
      return stages_.makeWorker();
    } catch (const std::bad_alloc&) {
      throw WorkerLeftOut();
    }
  }
  struct WorkerLeftOut {};

  std::unique_lock<std::mutex> takeClaimLock() {
    std::unique_lock<std::mutex> lock(claimMutex_, std::try_to_lock);
    if (lock.owns_lock()) return lock;
    if (spinners_.fetch_add(1) < kMostSpinners) {
      const auto until = std::chrono::steady_clock::now() + kSpinTime;
      do {
        for (int k = 0; k < 64; ++k) {
          platform::pauseCpu();
          if (lock.try_lock()) {
            spinners_.fetch_sub(1);
            return lock;
          }
        }
      } while (std::chrono::steady_clock::now() < until);
    }
    spinners_.fetch_sub(1);
    lock.lock();
    return lock;
  }

  // The next piece for this worker to transform: one handed back, else the
  // next one claimed. At the end of the input a worker leaves only once
  // every piece is transformed, so that none handed back is left undone.
  bool nextPiece(uint64_t* number) {
    if (claim(number)) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    slotFreed_.wait(lock,
                    [&] { return !handedBack_.empty() || untransformed_ == 0 || stopped_.load(); });
    if (takeHandedBack(number)) return true;
    --workersActive_;
    return false;
  }

  void transformed() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--untransformed_ == 0) slotFreed_.notify_all();
  }

  // A piece a worker gave back, if there is one; under mutex_.
  bool takeHandedBack(uint64_t* number) {
    if (handedBack_.empty() || stopped_.load()) return false;
    *number = handedBack_.back();
    handedBack_.pop_back();
    return true;
  }

  // A worker that ran out of memory transforming piece |n| leaves it to the
  // others, and the pipeline goes on with fewer workers; false when it is
  // the last.
  bool handBack(uint64_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (workersActive_ <= 1) return false;
    --workersActive_;
    handedBack_.push_back(n);  // room was made for every slot
    slotFreed_.notify_all();
    return true;
  }

  // Claims the next piece into its slot, or takes one handed back; false,
  // having taken none, at the end of the input or when the pipeline
  // stopped.
  bool claim(uint64_t* number) {
    std::unique_lock<std::mutex> claiming = takeClaimLock();
    const uint64_t n = claimed_;
    Slot& slot = slotOf(n);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (takeHandedBack(number)) return true;
      if (inputEnded_ || stopped_.load()) return false;
      slotFreed_.wait(lock, [&] {
        return (slot.free && weightInFlight_ < settings_.mostWeightInFlight) ||
               !handedBack_.empty() || stopped_.load();
      });
      if (takeHandedBack(number)) return true;
      if (stopped_.load()) return false;
    }
    const size_t weight = stages_.claim(slot.piece);
    if (weight == 0) {
      inputEnded_ = true;
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot.free = false;
      slot.weight = weight;
      weightInFlight_ += weight;
      ++untransformed_;
    }
    slot.outputsLeft.store(outputCount_);
    claimed_ = n + 1;
    *number = n;
    return true;
  }

  // Takes every made piece |output| is waiting for, unless another thread
  // is in it. Whoever leaves an output looks again after, so that a piece
  // made meanwhile, whose maker found the output taken, is not missed.
  void offer(Output& output) {
    for (;;) {
      if (output.busy.exchange(true)) return;
      uint64_t next = output.next;
      const size_t which = static_cast<size_t>(&output - outputs_.get());
      while (!stopped_.load() && slotOf(next).readyAs.load() == next + 1) {
        Slot& slot = slotOf(next);
        if (!stages_.take(which, slot.piece)) stop(nullptr);
        ++next;
        if (slot.outputsLeft.fetch_sub(1) == 1) release(slot);
      }
      output.next = next;
      output.busy.store(false);
      if (stopped_.load() || slotOf(next).readyAs.load() != next + 1) return;
    }
  }

  void release(Slot& slot) {
    stages_.release(slot.piece);
    std::lock_guard<std::mutex> lock(mutex_);
    weightInFlight_ -= slot.weight;
    slot.free = true;
    slotFreed_.notify_all();
  }

  // Stops every stage: for |failure|, when given, or because a take()
  // asked to.
  void stop(std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure && !failure_) failure_ = failure;
    stopped_.store(true);
    slotFreed_.notify_all();
  }

  Stages& stages_;
  const Settings settings_;
  const size_t ringSize_;
  std::unique_ptr<Slot[]> ring_;
  const size_t outputCount_;
  std::unique_ptr<Output[]> outputs_;

  std::mutex claimMutex_;
  std::atomic<int> spinners_{0};
  uint64_t claimed_ = 0;     // under claimMutex_
  bool inputEnded_ = false;  // under claimMutex_

  std::mutex mutex_;
  std::condition_variable slotFreed_;
  size_t weightInFlight_ = 0;         // under mutex_
  size_t workersActive_ = 0;          // under mutex_
  size_t untransformed_ = 0;          // pieces claimed and not yet transformed; under mutex_
  std::vector<uint64_t> handedBack_;  // under mutex_
  std::atomic<bool> stopped_{false};
  std::exception_ptr failure_;  // under mutex_
};

}  // namespace detail

template <typename Stages>
bool runOrdered(Stages& stages, const Settings& settings) {
  detail::Pipeline<Stages> pipeline(stages, settings);
  return pipeline.run();
}

template <typename Stages>
std::exception_ptr runOrderedAhead(Stages& stages, const Settings& settings) {
  try {
    runOrdered(stages, settings);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace pipeline

#endif  // CLUSTSPLIT_PIPELINE_ORDERED_PIPELINE_H_
