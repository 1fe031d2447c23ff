// Decoded bytes handed from a thread that decodes ahead of the reader to
// the reader, in order and within a bound: the decoding thread pushes
// chunks, waiting while the queue is full, and the reader copies them out,
// or takes them whole, waiting while it is empty. The memory of emptied
// chunks goes back to the decoding thread. The compressed bytes the
// decoding thread reads are counted, and told to the reader's progress on
// the reader's thread, as the progress line is not shared between threads.
#ifndef CLUSTSPLIT_INPUT_DECODED_QUEUE_H_
#define CLUSTSPLIT_INPUT_DECODED_QUEUE_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

class ReadObserver;

// A chunk's bytes sit in its memory after room for this many, which a
// reader that takes the chunk whole may fill with what it had before them
// (the start of the line they end), and before this many readable ones.
constexpr size_t kChunkHeadroom = 64 * 1024;
constexpr size_t kChunkTailroom = 64;

class DecodedQueue {
 public:
  // The pushes wait while the queue holds |mostBytes|.
  explicit DecodedQueue(size_t mostBytes) : mostBytes_(mostBytes) {}

  // The decoding thread's. Swaps |bytes|, whose |size| bytes follow the
  // headroom and have the tailroom after them, into the queue, waiting for
  // room, and gives |bytes| the memory of a chunk the reader emptied, if
  // there is one; false, with nothing queued, once the reader left.
  bool push(std::vector<char>& bytes, size_t size);
  // No more pushes: the reader, once it has read what was queued, is given
  // 0, or |failure| thrown again when there is one.
  void finish(std::exception_ptr failure);
  // Counts compressed bytes the decoding thread read, for the progress.
  void countRead(uint64_t bytes) { fileBytesRead_.fetch_add(bytes); }

  // The reader's. Copies up to |size| decoded bytes to |buffer|, waiting
  // for them; returns how many, 0 once every chunk is read and the pushes
  // finished. Tells |progress|, when given, of the bytes read from the file
  // since the last call.
  size_t read(char* buffer, size_t size, ReadObserver* progress);
  // Or takes the next chunk's bytes not read yet whole: swaps its memory
  // into |into|, the bytes at [*begin, *begin + *size) with at least the
  // headroom before them and the tailroom after, and the memory |into| had
  // goes back to the decoding thread. False once every chunk is read and
  // the pushes finished. Tells |progress| as read() does.
  bool take(std::vector<char>& into, size_t* begin, size_t* size, ReadObserver* progress);
  // The reader leaves: pushes waiting, and those to come, give false.
  void cancel();

 private:
  // Waits for a chunk or the finish; false, or the failure thrown, when
  // there is no chunk to be had.
  bool waitForChunk(std::unique_lock<std::mutex>& lock);
  void tellProgress(ReadObserver* progress);

  struct Chunk {
    std::vector<char> bytes;
    size_t size = 0;
  };

  const size_t mostBytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> queue_;               // in order; under mutex_
  size_t queuedBytes_ = 0;                // under mutex_
  size_t frontRead_ = 0;                  // of queue_.front(), by the reader; under mutex_
  std::vector<std::vector<char>> spare_;  // emptied chunks' memory; under mutex_
  bool finished_ = false;                 // under mutex_
  bool cancelled_ = false;                // under mutex_
  std::exception_ptr failure_;            // under mutex_
  std::atomic<uint64_t> fileBytesRead_{0};
  uint64_t fileBytesReported_ = 0;  // the reader's
};

#endif  // CLUSTSPLIT_INPUT_DECODED_QUEUE_H_
