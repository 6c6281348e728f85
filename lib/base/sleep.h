// A sleep that a stop request cuts short: for the loops of threads that end on a stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace lib::base {

// Waits for `d`, or less once a stop is requested through `stop` (at once when one already
// was). Returns false when a stop has been requested, true when the whole time passed.
[[nodiscard]] inline bool SleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
  // Nothing else ever wakes the condition: only its stop callback or the timeout end the wait.
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  (void)wake.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace lib::base
