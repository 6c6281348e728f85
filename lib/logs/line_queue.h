// The bounded queue between the threads that log and the one writer of a logger.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lib::logs {

// Many threads push, one writer takes. The writer takes every waiting line at once, so the callers
// get all places back together and the file gets one write for the lot.
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity);
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Blocks while `capacity` lines wait.
  void Push(std::string line);

  // For the writer: waits for lines and moves every waiting one into `batch`, which must be
  // empty; false, with nothing taken, once Stop was called and no line is left.
  bool TakeAll(std::vector<std::string>& batch);
  // For the writer: the lines it took last are written (or dropped).
  void Written();

  // Waits until every line pushed before the call is written, at most `limit` when there is
  // one; false when the limit passed first. Waits for ever while no writer takes lines.
  bool WaitWritten(std::optional<std::chrono::nanoseconds> limit);

  // The writer's TakeAll returns false once it has taken what is left.
  void Stop();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable arrived_;  // the writer waits for lines or for Stop
  std::condition_variable room_;     // callers wait for a place
  std::condition_variable written_;  // flushes wait for the writer to write
  std::vector<std::string> lines_;   // guarded by mu_; at most capacity_
  std::uint64_t pushed_ = 0;         // guarded by mu_; lines ever queued
  std::uint64_t taken_ = 0;          // guarded by mu_; lines ever taken by the writer
  std::uint64_t done_ = 0;           // guarded by mu_; lines ever written, in queue order
  bool stopped_ = false;             // guarded by mu_
};

}  // namespace lib::logs
