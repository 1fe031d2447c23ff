// Threads that run the stages of a pipeline, started one by one through
// startThread and joined together. A stage that cannot be given a thread is
// left to the caller, who runs the pipeline with the threads it got, or on
// its own thread when it got none.
#ifndef CLUSTSPLIT_PLATFORM_THREAD_GROUP_H_
#define CLUSTSPLIT_PLATFORM_THREAD_GROUP_H_

#include <cstddef>
#include <functional>
#include <vector>

#include "platform/platform.h"

namespace platform {

class ThreadGroup {
 public:
  // Room for |most| threads, made now so that starting one allocates
  // nothing but the thread.
  explicit ThreadGroup(size_t most);
  ~ThreadGroup() { joinAll(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs |stage| on a new thread; false when no thread is to be had (the
  // system's limits, or no memory for one) or |most| are running.
  bool start(std::function<void()> stage);
  size_t size() const { return threads_.size(); }
  void joinAll();

 private:
  static void run(void* stage);
  std::vector<std::function<void()>> stages_;  // reserved: starting one moves none
  std::vector<Thread> threads_;
};

}  // namespace platform

#endif  // CLUSTSPLIT_PLATFORM_THREAD_GROUP_H_
