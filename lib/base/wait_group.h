// A counter of outstanding work that a task can wait on; unlike std::latch its size is not
// known up front.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace lib::base {

class WaitGroup {
 public:
  void Add(std::int64_t n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) {
      cv_.notify_all();
    }
  }
  void Done() { Add(-1); }
  // Blocks until the count is back to zero.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t count_ = 0;  // guarded by mu_
};

}  // namespace lib::base
