// See thread_group.h.
#include "platform/thread_group.h"

#include <utility>

namespace platform {

// Runs stages on threads that each hold a pointer into stages_, whose elements must therefore stay
// in place until joinAll has waited for them.
ThreadGroup::ThreadGroup(size_t most) {
  stages_.reserve(most);
  threads_.reserve(most);
}

bool ThreadGroup::start(std::function<void()> stage) {
  // Growing the vector would move callables that running threads still use.
  if (stages_.size() == stages_.capacity()) return false;
  stages_.push_back(std::move(stage));
  Thread thread;
  if (!startThread(&run, &stages_.back(), &thread)) {
    stages_.pop_back();
    return false;
  }
  threads_.push_back(thread);
  return true;
}

void ThreadGroup::joinAll() {
  for (Thread thread : threads_) joinThread(thread);
  // The destructor calls joinAll again, and no thread may be joined twice.
  threads_.clear();
}

void ThreadGroup::run(void* stage) {
  (*static_cast<std::function<void()>*>(stage))();
}

}  // namespace platform
