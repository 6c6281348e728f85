#include "lib/logs/line_queue.h"

#include <utility>

namespace lib::logs {

LineQueue::LineQueue(std::size_t capacity) : capacity_(capacity) {
  lines_.reserve(capacity_);
}

void LineQueue::Push(std::string line) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return lines_.size() < capacity_; });
  lines_.push_back(std::move(line));
  ++pushed_;
  lock.unlock();
  // Costs no system call unless the writer sleeps, and wakes it once however many lines follow
  // before it runs.
  arrived_.notify_one();
}

bool LineQueue::TakeAll(std::vector<std::string>& batch) {
  std::unique_lock lock(mu_);
  arrived_.wait(lock, [&] { return !lines_.empty() || stopped_; });
  if (lines_.empty()) {
    return false;
  }
  // The places come back with the empty vector handed in, its capacity kept.
  batch.swap(lines_);
  taken_ += batch.size();
  lock.unlock();
  room_.notify_all();
  return true;
}

void LineQueue::Written() {
  {
    std::lock_guard lock(mu_);
    done_ = taken_;
  }
  written_.notify_all();
}

bool LineQueue::WaitWritten(std::optional<std::chrono::nanoseconds> limit) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = pushed_;
  const auto done = [&] { return done_ >= target; };
  if (!limit) {
    written_.wait(lock, done);
    return true;
  }
  return written_.wait_for(lock, *limit, done);
}

void LineQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  arrived_.notify_one();
}

}  // namespace lib::logs
