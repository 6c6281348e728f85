#include "cmd/cron/scheduler.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <system_error>

#include "lib/base/sleep.h"
#include "lib/logs/logger.h"

namespace cmd::cron {
namespace {

using lib::base::Error;
using lib::base::Result;

struct Wall {
  int year, month, day, hour, minute, second;  // month 1..12
  auto operator<=>(const Wall&) const = default;
};

int daysInMonth(int y, int m) {
  using namespace std::chrono;
  return static_cast<int>(static_cast<unsigned>(
      year_month_day_last(year(y), month_day_last(month(static_cast<unsigned>(m)))).day()));
}

// Weekday of a civil date, 0 = Sunday.
int weekday(int y, int m, int d) {
  using namespace std::chrono;
  const year_month_day date(year(y), month(static_cast<unsigned>(m)),
                            day(static_cast<unsigned>(d)));
  return static_cast<int>(std::chrono::weekday(sys_days(date)).c_encoding());
}

Wall wallOf(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

void nextDay(Wall& w) {
  w.hour = w.minute = w.second = 0;
  if (++w.day > daysInMonth(w.year, w.month)) {
    w.day = 1;
    if (++w.month > 12) {
      w.month = 1;
      ++w.year;
    }
  }
}

void nextHour(Wall& w) {
  w.minute = w.second = 0;
  if (++w.hour > 23) {
    nextDay(w);
  }
}

void nextMinute(Wall& w) {
  w.second = 0;
  if (++w.minute > 59) {
    nextHour(w);
  }
}

void nextSecond(Wall& w) {
  if (++w.second > 59) {
    nextMinute(w);
  }
}

// mktime of `w` read with the daylight-saving flag `isDst` (-1: mktime decides); -1 when it has
// no instant.
std::time_t mktimeOf(const Wall& w, int isDst) {
  std::tm tm{};
  tm.tm_year = w.year - 1900;
  tm.tm_mon = w.month - 1;
  tm.tm_mday = w.day;
  tm.tm_hour = w.hour;
  tm.tm_min = w.minute;
  tm.tm_sec = w.second;
  tm.tm_isdst = isDst;
  return std::mktime(&tm);
}

// The earliest instant after `after` that reads as `w` in local time; for a wall time inside a
// gap, the instant where the gap ends.
std::optional<std::time_t> instantOf(const Wall& w, std::time_t after) {
  std::optional<std::time_t> best;
  for (int isDst : {0, 1}) {
    const std::time_t t = mktimeOf(w, isDst);
    if (t == static_cast<std::time_t>(-1) || wallOf(t) != w || t <= after) {
      continue;
    }
    if (!best || t < *best) {
      best = t;
    }
  }
  if (best) {
    return best;
  }
  const std::time_t t = mktimeOf(w, -1);
  if (t != static_cast<std::time_t>(-1) && t > after) {
    const Wall shown = wallOf(t);
    if (shown > w) {
      return t;  // the wall time does not exist: fire when the gap ends
    }
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 12> kMonthNames{"jan", "feb", "mar", "apr", "may", "jun",
                                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDayNames{"sun", "mon", "tue", "wed",
                                                    "thu", "fri", "sat"};

Result<int> parseValue(std::string_view text, int offset, const std::string_view* names,
                       std::size_t nameCount) {
  std::string lower;
  for (char c : text) {
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  for (std::size_t i = 0; i < nameCount; ++i) {
    if (lower == names[i]) {
      return static_cast<int>(i) + offset;
    }
  }
  int value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return Error("bad value \"" + std::string(text) + "\"");
  }
  return value;
}

// Parses one field into the bits [min, max]; `star` tells whether it was "*" or "?".
template <std::size_t N>
Error parseField(std::string_view field, int min, int max, const std::string_view* names,
                 std::size_t nameCount, int nameOffset, std::bitset<N>& bits, bool* star) {
  if (field.empty()) {
    return Error("empty field");
  }
  if (star != nullptr) {
    *star = field == "*" || field == "?";
  }
  while (!field.empty()) {
    const std::size_t comma = field.find(',');
    std::string_view part = field.substr(0, comma);
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    if (part.empty()) {
      return Error("empty list item");
    }
    int step = 1;
    if (const std::size_t slash = part.find('/'); slash != std::string_view::npos) {
      auto stepValue = parseValue(part.substr(slash + 1), 0, nullptr, 0);
      if (!stepValue.Ok()) {
        return stepValue.Err();
      }
      step = *stepValue;
      if (step <= 0) {
        return Error("step must be positive");
      }
      part = part.substr(0, slash);
    }
    int low = min;
    int high = max;
    if (part != "*" && part != "?") {
      const std::size_t dash = part.find('-');
      auto first = parseValue(part.substr(0, dash), nameOffset, names, nameCount);
      if (!first.Ok()) {
        return first.Err();
      }
      low = *first;
      high = low;
      if (dash != std::string_view::npos) {
        auto last = parseValue(part.substr(dash + 1), nameOffset, names, nameCount);
        if (!last.Ok()) {
          return last.Err();
        }
        high = *last;
      } else if (step != 1) {
        high = max;  // "5/10" means from 5 to the end in steps of 10
      }
    }
    if (low < min || high > max || low > high) {
      return Error("value out of range [" + std::to_string(min) + "-" + std::to_string(max) + "]");
    }
    for (int v = low; v <= high; v += step) {
      bits.set(static_cast<std::size_t>(v));
    }
  }
  return {};
}

}  // namespace

Result<Schedule> Schedule::Parse(std::string_view expression) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < expression.size()) {
    while (i < expression.size() && std::isspace(static_cast<unsigned char>(expression[i]))) {
      ++i;
    }
    const std::size_t start = i;
    while (i < expression.size() && !std::isspace(static_cast<unsigned char>(expression[i]))) {
      ++i;
    }
    if (i > start) {
      fields.push_back(expression.substr(start, i - start));
    }
  }
  const std::string context = "cron expression \"" + std::string(expression) + "\"";
  if (fields.size() != 6) {
    return Error(context + ": expected 6 fields, found " + std::to_string(fields.size()));
  }
  Schedule s;
  Error err;
  if (!(err = parseField(fields[0], 0, 59, nullptr, 0, 0, s.seconds_, nullptr)).Ok() ||
      !(err = parseField(fields[1], 0, 59, nullptr, 0, 0, s.minutes_, nullptr)).Ok() ||
      !(err = parseField(fields[2], 0, 23, nullptr, 0, 0, s.hours_, nullptr)).Ok() ||
      !(err = parseField(fields[3], 1, 31, nullptr, 0, 0, s.days_, &s.daysStar_)).Ok() ||
      !(err = parseField(fields[4], 1, 12, kMonthNames.data(), kMonthNames.size(), 1, s.months_,
                         nullptr))
           .Ok() ||
      !(err = parseField(fields[5], 0, 7, kDayNames.data(), kDayNames.size(), 0, s.weekdays_,
                         &s.weekdaysStar_))
           .Ok()) {
    return err.Wrap(context);
  }
  if (s.weekdays_.test(7)) {
    s.weekdays_.set(0);
  }
  return s;
}

std::optional<std::time_t> Schedule::Next(std::time_t after) const {
  Wall w = wallOf(after);
  nextSecond(w);
  const int lastYear = w.year + 5;
  while (w.year <= lastYear) {
    if (!months_.test(static_cast<std::size_t>(w.month))) {
      w.day = daysInMonth(w.year, w.month);
      nextDay(w);
      continue;
    }
    const bool dayMatch = days_.test(static_cast<std::size_t>(w.day));
    const bool weekdayMatch =
        weekdays_.test(static_cast<std::size_t>(weekday(w.year, w.month, w.day)));
    const bool matches =
        (daysStar_ || weekdaysStar_) ? (dayMatch && weekdayMatch) : (dayMatch || weekdayMatch);
    if (!matches) {
      nextDay(w);
      continue;
    }
    if (!hours_.test(static_cast<std::size_t>(w.hour))) {
      nextHour(w);
      continue;
    }
    if (!minutes_.test(static_cast<std::size_t>(w.minute))) {
      nextMinute(w);
      continue;
    }
    if (!seconds_.test(static_cast<std::size_t>(w.second))) {
      nextSecond(w);
      continue;
    }
    if (auto t = instantOf(w, after)) {
      return t;
    }
    nextSecond(w);
  }
  return std::nullopt;
}

Scheduler::Scheduler(WallClock clock, std::chrono::milliseconds step)
    : clock_(clock ? std::move(clock) : WallClock([] { return std::time(nullptr); })),
      step_(step) {}

Scheduler::~Scheduler() {
  Stop();
}

Error Scheduler::AddFunc(std::string_view expression, std::function<void()> job) {
  auto schedule = Schedule::Parse(expression);
  if (!schedule.Ok()) {
    return schedule.Err();
  }
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{*schedule, std::move(job), 0});
  return {};
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (loop_.joinable()) {
    return;
  }
  const std::time_t now = clock_();
  for (Entry& e : entries_) {
    e.next = e.schedule.Next(now).value_or(0);
  }
  loop_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void Scheduler::Stop() {
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

void Scheduler::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const std::time_t now = clock_();
    std::time_t soonest = 0;
    for (Entry& e : entries_) {
      if (e.next == 0) {
        continue;
      }
      if (now >= e.next) {
        // One activation per due time, even when the clock jumped over several: the next one
        // is computed from whichever is later, the due time or now.
        try {
          std::thread(e.job).detach();
        } catch (const std::system_error& err) {
          // No thread to run it on (the process is at its limit): this activation is lost, the
          // next one is tried as usual.
          lib::logs::Errorf(kJobStartFailedFormat, err.what());
        }
        e.next = e.schedule.Next(std::max(now, e.next)).value_or(0);
      }
      if (e.next != 0 && (soonest == 0 || e.next < soonest)) {
        soonest = e.next;
      }
    }
    // Wait against the wall clock in short steps: a sleep measured on the steady clock would
    // miss a clock that is set forward, or fire early after one set back.
    auto wait = step_;
    if (soonest != 0 && soonest - now <= 1) {
      // Due within the second: wake at the next whole second rather than a full step later. The
      // injected clock reads whole seconds only, so where in the second it is comes from the
      // system clock, which the injected one reads too unless a test replaces it.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() %
                      1000;
      wait = std::min(wait, std::chrono::milliseconds(1000 - ms + 1));
    }
    // Not held while asleep: AddFunc may take it meanwhile.
    lock.unlock();
    (void)lib::base::SleepFor(stop, wait);
    lock.lock();
  }
}

}  // namespace cmd::cron
