#include "cmd/cron/scheduler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/wait.h"

namespace cmd::cron {
namespace {

using namespace std::chrono_literals;

class ScheduleTest : public testing::Test {
 protected:
  void setZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // Local time point from "YYYY-MM-DD hh:mm:ss"; isDst picks between repeated wall times.
  static std::time_t at(const char* text, int isDst = -1) {
    std::tm tm{};
    strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
    tm.tm_isdst = isDst;
    return std::mktime(&tm);
  }
  static std::string show(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
    return buf;
  }
};

TEST_F(ScheduleTest, DailyAtOneAcrossMonthYearAndDst) {
  struct Case {
    const char* zone;
    const char* after;
    const char* want;
  };
  const Case cases[] = {
      {"Asia/Shanghai", "2020-10-20 12:00:00", "2020-10-21 01:00:00 CST"},
      {"Asia/Shanghai", "2020-10-21 00:59:59", "2020-10-21 01:00:00 CST"},
      {"Asia/Shanghai", "2020-10-21 01:00:00", "2020-10-22 01:00:00 CST"},  // never the same time
      {"Asia/Shanghai", "2021-01-31 01:00:00", "2021-02-01 01:00:00 CST"},  // month end
      {"Asia/Shanghai", "2020-02-28 02:00:00", "2020-02-29 01:00:00 CST"},  // leap day
      {"Asia/Shanghai", "2020-12-31 02:00:00", "2021-01-01 01:00:00 CST"},  // year end
      {"America/New_York", "2021-03-13 01:00:00", "2021-03-14 01:00:00 EST"},  // spring forward
      {"America/New_York", "2021-03-14 01:00:00", "2021-03-15 01:00:00 EDT"},
      {"America/New_York", "2021-11-06 01:00:00", "2021-11-07 01:00:00 EDT"},  // fall back
      {"Europe/London", "2021-10-30 23:00:00", "2021-10-31 01:00:00 BST"},
  };
  const auto daily = Schedule::Parse("0 0 1 * * *");
  ASSERT_TRUE(daily.Ok()) << daily.Err().Message();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " after " + c.after);
    setZone(c.zone);
    const auto next = daily->Next(at(c.after));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(show(*next), c.want);
  }
}

TEST_F(ScheduleTest, RepeatedWallTimeFiresOnceAndSkippedOneAtGapEnd) {
  setZone("America/New_York");
  const auto daily = Schedule::Parse("0 0 1 * * *");
  ASSERT_TRUE(daily.Ok());
  const std::time_t firstOne = *daily->Next(at("2021-11-06 12:00:00"));
  EXPECT_EQ(show(firstOne), "2021-11-07 01:00:00 EDT");
  // The hour from 01:00 repeats at 02:00 EDT; the EST 01:00 is not a second activation.
  EXPECT_EQ(show(*daily->Next(firstOne)), "2021-11-08 01:00:00 EST");
  EXPECT_EQ(show(*daily->Next(at("2021-11-07 01:30:00", 0))), "2021-11-08 01:00:00 EST");

  const auto halfPastTwo = Schedule::Parse("0 30 2 * * *");
  ASSERT_TRUE(halfPastTwo.Ok());
  EXPECT_EQ(show(*halfPastTwo->Next(at("2021-03-13 03:00:00"))), "2021-03-14 03:30:00 EDT");
  EXPECT_EQ(show(*halfPastTwo->Next(at("2021-03-14 03:30:00"))), "2021-03-15 02:30:00 EDT");
}

TEST_F(ScheduleTest, FieldSyntax) {
  setZone("UTC");
  struct Case {
    const char* expr;
    const char* after;
    const char* want;
  };
  const Case cases[] = {
      {"*/15 * * * * *", "2020-01-01 00:00:07", "2020-01-01 00:00:15 UTC"},
      {"0 5,35 * * * *", "2020-01-01 00:06:00", "2020-01-01 00:35:00 UTC"},
      {"0 0 9-17/4 * * *", "2020-01-01 10:00:00", "2020-01-01 13:00:00 UTC"},
      {"0 0 0 * * MON", "2020-01-01 00:00:00", "2020-01-06 00:00:00 UTC"},  // a Wednesday
      {"0 0 0 * * 7", "2020-01-01 00:00:00", "2020-01-05 00:00:00 UTC"},    // 7 is Sunday
      {"0 0 0 1 * MON", "2020-01-02 00:00:00", "2020-01-06 00:00:00 UTC"},  // either day field
      {"0 0 0 31 * ?", "2020-02-01 00:00:00", "2020-03-31 00:00:00 UTC"},
      {"0 0 0 29 FEB *", "2021-01-01 00:00:00", "2024-02-29 00:00:00 UTC"},
      {"30 59 23 31 DEC *", "2020-12-31 23:59:30", "2021-12-31 23:59:30 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    const auto s = Schedule::Parse(c.expr);
    ASSERT_TRUE(s.Ok()) << s.Err().Message();
    const auto next = s->Next(at(c.after));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(show(*next), c.want);
  }
  for (const char* bad : {"", "0 0 1 * *", "0 0 1 * * * *", "60 0 1 * * *", "0 0 24 * * *",
                          "0 0 1 0 * *", "0 0 1 * 13 *", "0 0 1 * * 8", "a 0 1 * * *",
                          "*/0 * * * * *", "5-1 * * * * *", "1,,2 * * * * *"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Schedule::Parse(bad).Ok());
  }
  EXPECT_FALSE(Schedule::Parse("0 0 0 30 FEB *")->Next(at("2020-01-01 00:00:00")).has_value());
}

// What the activations of a scheduler count into. Each activation runs on a detached thread of
// its own holding a copy of the job, and with it a reference to this record, which therefore
// outlives the test; while some activation still holds one, the record is shared.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;  // guarded by mu

  void Add() {
    std::lock_guard lock(mu);
    ++count;
    cv.notify_all();
  }
  // The count once it has reached `n`, or what it is after a generous wait.
  int WaitFor(int n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return count >= n; });
    return count;
  }
  int Now() {
    std::lock_guard lock(mu);
    return count;
  }
};

class SchedulerTest : public ScheduleTest {};

TEST_F(SchedulerTest, WallClockJumpsNeitherRepeatNorMiss) {
  setZone("UTC");
  std::tm tm{};
  strptime("2020-10-21 00:59:58", "%Y-%m-%d %H:%M:%S", &tm);
  std::atomic<std::time_t> now{timegm(&tm)};
  const std::time_t firstDue = now + 2;
  std::atomic<int> reads{0};
  auto runs = std::make_shared<Runs>();
  // The clock is read by Start and on the loop thread, which Stop joins.
  std::optional<Scheduler> scheduler(
      std::in_place,
      [&] {
        ++reads;
        return now.load();
      },
      20ms);
  ASSERT_TRUE(scheduler->AddFunc("0 0 1 * * *", [runs] { runs->Add(); }).Ok());
  // Sets the clock and waits until the loop has looked at it and acted on what it saw: the
  // second read after the change comes after the first one's activations were started.
  const auto setClock = [&](std::time_t t) {
    now = t;
    const int from = reads.load();
    (void)tests::support::WaitUntil([&] { return reads.load() >= from + 2; }, 30s, 1ms);
    ASSERT_GE(reads.load(), from + 2) << "the scheduler does not look at the clock";
  };
  scheduler->Start();
  ASSERT_NO_FATAL_FAILURE(setClock(now));
  EXPECT_EQ(runs->Now(), 0) << "no run at start";

  ASSERT_NO_FATAL_FAILURE(setClock(firstDue));
  EXPECT_EQ(runs->WaitFor(1), 1);

  // Set back an hour: 01:00 must not fire again.
  ASSERT_NO_FATAL_FAILURE(setClock(firstDue - 3600));
  ASSERT_NO_FATAL_FAILURE(setClock(firstDue + 5));
  EXPECT_EQ(runs->Now(), 1);

  // The clock jumps over three activations: one catch-up run.
  ASSERT_NO_FATAL_FAILURE(setClock(firstDue + 3 * 86400 + 7200));
  EXPECT_EQ(runs->WaitFor(2), 2);

  // The next day's activation still comes.
  ASSERT_NO_FATAL_FAILURE(setClock(firstDue + 4 * 86400));
  EXPECT_EQ(runs->WaitFor(3), 3);

  scheduler->Stop();
  now = firstDue + 5 * 86400;
  const int readsAtStop = reads.load();
  scheduler.reset();
  // Every activation that was started has ended once no thread holds the record but this one;
  // only then is the final count certain to include a late one.
  (void)tests::support::WaitUntil([&] { return runs.use_count() == 1; }, 30s, 1ms);
  EXPECT_EQ(runs.use_count(), 1) << "an activation did not end";
  EXPECT_EQ(runs->Now(), 3) << "one activation per due time";
  EXPECT_EQ(reads.load(), readsAtStop) << "nothing looks at the clock, nor starts, after Stop";
}

}  // namespace
}  // namespace cmd::cron
