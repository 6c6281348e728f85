// The bounded queue between the threads that log and the one writer of a logger.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib::logs {

// Finished lines in the order they were queued, in one buffer: a batch is written with one call,
// and neither side allocates per line once the buffers have grown.
class Lines {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  // Lines `from` up to `to` (not included), as one text.
  std::string_view Span(std::size_t from, std::size_t to) const {
    const std::size_t begin = from == 0 ? 0 : ends_[from - 1];
    const std::size_t end = to == 0 ? 0 : ends_[to - 1];
    return std::string_view(bytes_).substr(begin, end - begin);
  }

  void Append(std::string_view line) {
    bytes_.append(line);
    ends_.push_back(bytes_.size());
  }
  // Keeps the buffers, unless one batch of huge lines made them large.
  void Clear();
  void Swap(Lines& other) noexcept {
    bytes_.swap(other.bytes_);
    ends_.swap(other.ends_);
  }

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;  // where each line ends in bytes_
};

// Many threads push, one writer takes. The writer takes every waiting line at once, so the callers
// get all places back together and the file gets one write for the lot.
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Blocks while `capacity` lines wait.
  void Push(std::string_view line);

  // For the writer: the lines of `batch` are written (or dropped); it is emptied, then every
  // waiting line is moved into it once there is one. False, with `batch` empty, once Stop was
  // called and no line is left.
  bool Next(Lines& batch);

  // Waits until every line pushed before the call is written, at most `limit` when there is
  // one; false when the limit passed first. Waits for ever while no writer takes lines.
  bool WaitWritten(std::optional<std::chrono::nanoseconds> limit);

  // The writer's Next returns false once it has taken what is left.
  void Stop();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable arrived_;  // the writer waits for lines or for Stop
  std::condition_variable room_;     // callers wait for a place
  std::condition_variable written_;  // flushes wait for the writer to write
  Lines lines_;                      // guarded by mu_; at most capacity_
  std::uint64_t pushed_ = 0;         // guarded by mu_; lines ever queued
  std::uint64_t taken_ = 0;          // guarded by mu_; lines ever taken by the writer
  std::uint64_t done_ = 0;           // guarded by mu_; lines ever written, in queue order
  bool stopped_ = false;             // guarded by mu_
};

}  // namespace lib::logs
