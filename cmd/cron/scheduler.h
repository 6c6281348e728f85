// A cron scheduler for the daily job: six-field expressions (seconds first), local time, each
// activation on a thread of its own.
#pragma once

#include <bitset>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"

namespace cmd::cron {

// Logged when no thread could be made for an activation, which is then skipped.
inline constexpr std::string_view kJobStartFailedFormat =
    "cron job start failed when thread create:%v";

// "second minute hour day-of-month month day-of-week", each field "*", "?" (day fields), a
// number, a name (JAN-DEC, SUN-SAT), a range a-b, a step */n or a-b/n, or a comma list of these.
// When both day fields are restricted a day matches either; otherwise both must match.
class Schedule {
 public:
  static lib::base::Result<Schedule> Parse(std::string_view expression);

  // The first activation strictly after `after`, in the local time zone, or nullopt when none
  // comes within five years. Activations are wall-clock times: a wall time that a clock change
  // repeats fires once (the earlier instant), one that it skips fires when the gap ends.
  std::optional<std::time_t> Next(std::time_t after) const;

 private:
  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;     // 1..31
  std::bitset<13> months_;   // 1..12
  std::bitset<8> weekdays_;  // 0 = Sunday (7 is read as Sunday too)
  bool daysStar_ = false;
  bool weekdaysStar_ = false;
};

class Scheduler {
 public:
  using WallClock = std::function<std::time_t()>;

  // `clock` reads the wall clock; `step` bounds each wait, so that a clock set forward or back
  // while waiting is noticed within one step.
  explicit Scheduler(WallClock clock = nullptr,
                     std::chrono::milliseconds step = std::chrono::seconds(1));
  ~Scheduler();  // stops the loop
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job; call before Start.
  lib::base::Error AddFunc(std::string_view expression, std::function<void()> job);
  // Starts the loop. The first activation is the next matching time, never now.
  void Start();
  // No activation starts after Stop returns; running activations are not waited for.
  void Stop();

 private:
  struct Entry {
    Schedule schedule;
    std::function<void()> job;
    std::time_t next = 0;
  };
  void loop(std::stop_token stop);

  WallClock clock_;
  std::chrono::milliseconds step_;
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_ once started
  std::jthread loop_;
};

}  // namespace cmd::cron
