/*
 * Checks the progress line in two ways: its exact text for fixed counts and elapsed times, and the
 * behaviour of a live object that draws from its own thread. The second test collects what the
 * sink receives under a mutex, waits for some refreshes, then lets the object go out of scope and
 * inspects the collected texts.
 */
#include "internal/handler/command/progress.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace internal::handler::command {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::EndsWith;
using testing::StartsWith;

TEST(ProgressTest, LineShowsCountRateAndTimeLeft) {
  struct Case {
    std::int64_t done, total;
    std::chrono::steady_clock::duration elapsed;
    std::string want;
  };
  // In the third case 9990 left at 2 per second is 4995 s, or 1h23m15s; in the fourth 1500 / 200 =
  // 7.5 rounds up to 8s.
  const Case cases[] = {
      {0, 2000, seconds(0), "\r【rank】 clubs 0/2000  0.0/s  -- left\x1b[K"},
      {120, 2000, seconds(2), "\r【rank】 clubs 120/2000  60.0/s  31s left\x1b[K"},
      {10, 10000, seconds(5), "\r【rank】 clubs 10/10000  2.0/s  1h23m15s left\x1b[K"},
      {500, 2000, milliseconds(2500), "\r【rank】 clubs 500/2000  200.0/s  8s left\x1b[K"},
      {100, 400, seconds(60), "\r【rank】 clubs 100/400  1.7/s  3m00s left\x1b[K"},
      {2000, 2000, seconds(4), "\r【rank】 clubs 2000/2000  500.0/s  0s left\x1b[K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Progress::Line(c.done, c.total, c.elapsed), c.want);
  }
}

TEST(ProgressTest, RefreshesWhileAliveAndEndsTheLine) {
  constexpr milliseconds kInterval(20);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> written;  // guarded by mu
  std::atomic<std::int64_t> done{0};
  const auto began = std::chrono::steady_clock::now();
  {
    Progress progress(
        50, [&] { return done.load(); },
        [&](std::string_view text) {
          std::lock_guard lock(mu);
          written.emplace_back(text);
          cv.notify_all();
        },
        kInterval);
    for (int i = 0; i < 50; ++i) {
      done = i + 1;
    }
    // Alive until it has refreshed a few times by itself.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(30), [&] { return written.size() >= 3; }));
  }
  const auto alive = std::chrono::steady_clock::now() - began;
  // Three refreshes plus the destructor's last line and line end; the thread is joined, so no lock
  // is needed.
  ASSERT_GE(written.size(), 5u);
  // Bounded refresh: never more often than the interval, however many items were done.
  EXPECT_LE(written.size() - 2, static_cast<std::size_t>(alive / kInterval) + 1);
  EXPECT_EQ(written.back(), "\n");
  EXPECT_THAT(written[written.size() - 2], StartsWith("\r【rank】 clubs 50/50 "));
  for (std::size_t i = 0; i + 1 < written.size(); ++i) {
    EXPECT_THAT(written[i], StartsWith("\r【rank】 clubs "));
    EXPECT_THAT(written[i], EndsWith("\x1b[K"));
  }
}

}  // namespace
}  // namespace internal::handler::command
