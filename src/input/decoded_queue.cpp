// See decoded_queue.h.
#include "input/decoded_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "input/byte_source.h"

// Passes chunks between two threads by swapping vectors under one mutex. Both sides wait on one
// condition variable, so each change notifies all waiters, and each wait tests its own condition.
// push() adds at the back, while read() and take() use up the front and lower queuedBytes_, which
// lets a waiting push go on. finish() ends the reader's waits, cancel() those of push().
bool DecodedQueue::push(std::vector<char>& bytes, size_t size) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The new chunk's size is not counted here, so the queue may pass its bound by one chunk: with a
  // bound of 100 and 99 queued, a chunk of 50 still goes in.
  changed_.wait(lock, [&] { return cancelled_ || queuedBytes_ < mostBytes_; });
  if (cancelled_) return false;
  queue_.emplace_back();
  Chunk& chunk = queue_.back();
  chunk.bytes.swap(bytes);
  chunk.size = size;
  queuedBytes_ += size;
  if (!spare_.empty()) {
    bytes.swap(spare_.back());
    spare_.pop_back();
  }
  changed_.notify_all();
  return true;
}

void DecodedQueue::finish(std::exception_ptr failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  failure_ = std::move(failure);
  finished_ = true;
  changed_.notify_all();
}

bool DecodedQueue::waitForChunk(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return !queue_.empty() || finished_; });
  // Chunks queued before the failure are delivered first; failure_ is kept, so a later call throws
  // it again.
  if (queue_.empty() && failure_) std::rethrow_exception(failure_);
  return !queue_.empty();
}

size_t DecodedQueue::read(char* buffer, size_t size, ReadObserver* progress) {
  size_t copied = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (waitForChunk(lock)) {
      // Pushes only add chunks at the back, so the front stays put unlocked.
      Chunk& front = queue_.front();
      const size_t from = frontRead_;
      copied = std::min(size, front.size - from);
      lock.unlock();
      std::memcpy(buffer, front.bytes.data() + kChunkHeadroom + from, copied);
      lock.lock();
      frontRead_ += copied;
      queuedBytes_ -= copied;
      if (frontRead_ == front.size) {
        spare_.push_back(std::move(front.bytes));
        queue_.pop_front();
        frontRead_ = 0;
      }
      changed_.notify_all();
    }
  }
  tellProgress(progress);
  return copied;
}

bool DecodedQueue::take(std::vector<char>& into, size_t* begin, size_t* size,
                        ReadObserver* progress) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!waitForChunk(lock)) return false;
    Chunk& front = queue_.front();
    *begin = kChunkHeadroom + frontRead_;
    *size = front.size - frontRead_;
    into.swap(front.bytes);
    // An |into| that never held memory leaves nothing worth recycling.
    if (front.bytes.capacity() > 0) spare_.push_back(std::move(front.bytes));
    queue_.pop_front();
    // Only the unread part: of a chunk of 100 with 30 read, read() already subtracted the 30.
    queuedBytes_ -= *size;
    frontRead_ = 0;
    changed_.notify_all();
  }
  tellProgress(progress);
  return true;
}

void DecodedQueue::tellProgress(ReadObserver* progress) {
  if (progress == nullptr) return;
  // Loaded once, so bytes counted meanwhile are left for the next call.
  const uint64_t read = fileBytesRead_.load();
  if (read > fileBytesReported_) progress->bytesRead(read - fileBytesReported_);
  fileBytesReported_ = read;
}

void DecodedQueue::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  changed_.notify_all();
}
