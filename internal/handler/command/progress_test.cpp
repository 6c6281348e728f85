#include "internal/handler/command/progress.h"

#include <atomic>
#include <chrono>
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
  std::mutex mu;
  std::vector<std::string> written;
  std::atomic<std::int64_t> done{0};
  {
    Progress progress(
        50, [&] { return done.load(); },
        [&](std::string_view text) {
          std::lock_guard lock(mu);
          written.emplace_back(text);
        },
        milliseconds(20));
    for (int i = 0; i < 50; ++i) {
      done = i + 1;
      std::this_thread::sleep_for(milliseconds(4));
    }
  }
  ASSERT_GE(written.size(), 4u);
  // Bounded refresh: 200 ms at one line per 20 ms is about 10 lines, never one per item.
  EXPECT_LT(written.size(), 30u);
  EXPECT_EQ(written.back(), "\n");
  EXPECT_THAT(written[written.size() - 2], StartsWith("\r【rank】 clubs 50/50 "));
  for (std::size_t i = 0; i + 1 < written.size(); ++i) {
    EXPECT_THAT(written[i], StartsWith("\r【rank】 clubs "));
    EXPECT_THAT(written[i], EndsWith("\x1b[K"));
  }
}

}  // namespace
}  // namespace internal::handler::command
