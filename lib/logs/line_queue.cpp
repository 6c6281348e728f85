#include "lib/logs/line_queue.h"

namespace lib::logs {

void Lines::Clear() {
  constexpr std::size_t kKept = std::size_t{1} << 20;
  if (bytes_.capacity() > kKept) {
    std::string().swap(bytes_);
  }
  bytes_.clear();
  ends_.clear();
}

void LineQueue::Push(std::string_view line) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return lines_.size() < capacity_; });
  lines_.Append(line);
  ++pushed_;
  lock.unlock();
  // Costs no system call unless the writer sleeps, and wakes it once however many lines follow
  // before it runs.
  arrived_.notify_one();
}

bool LineQueue::Next(Lines& batch) {
  batch.Clear();
  std::unique_lock lock(mu_);
  if (done_ != taken_) {
    done_ = taken_;
    written_.notify_all();
  }
  arrived_.wait(lock, [&] { return !lines_.empty() || stopped_; });
  if (lines_.empty()) {
    return false;
  }
  // The places come back with the empty buffers handed in, their capacity kept.
  batch.Swap(lines_);
  taken_ += batch.size();
  lock.unlock();
  room_.notify_all();
  return true;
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
  std::lock_guard lock(mu_);
  stopped_ = true;
  arrived_.notify_one();
}

}  // namespace lib::logs
