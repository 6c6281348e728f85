/*
 * Builds a log line by appending each part to one string, from prefix to newline. FormatLine and
 * TimeText share one time routine that pads to a fixed column; TimeText strips that padding again.
 * The calendar text is cached per thread, so it needs no lock, and within the same second only the
 * fraction is worked out anew.
 */
#include "lib/logs/line.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <type_traits>

#include "lib/logs/caller.h"

namespace lib::logs {
namespace {

using std::chrono::system_clock;

// 19 characters of date and clock, a point and six digits; it has to match the 26 in kLineFormat.
constexpr std::size_t kTimeWidth = 26;

// Digits come out lowest first, so they are buffered and then read backwards. The width is a
// minimum: 5 at width 2 gives "05", while 123 stays whole. The value must not be negative and the
// width must not exceed the buffer.
void appendDigits(std::string& out, int value, int width) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || n < width);
  while (n > 0) {
    out.push_back(buf[--n]);
  }
}

// Appends the time text padded to its column. The calendar part changes once a second, so each
// thread keeps the last one it made: localtime_r takes a process-wide lock in the C library.
void appendTime(std::string& out, system_clock::time_point when) {
  struct Cache {
    // A value no real time reaches, so a thread's first call fills the cache.
    std::int64_t seconds = std::numeric_limits<std::int64_t>::min();
    char text[19] = {};
  };
  static_assert(std::is_trivially_destructible_v<Cache>);  // still usable while threads end
  thread_local Cache cache;

  const auto micros =
      std::chrono::floor<std::chrono::microseconds>(when.time_since_epoch()).count();
  std::int64_t seconds = micros / 1000000;
  std::int64_t fraction = micros % 1000000;
  // Division truncates towards zero, so one microsecond before the epoch gives second 0 and
  // fraction -1; this turns it into second -1 and fraction 999999.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  if (seconds != cache.seconds) {
    std::tm tm{};
    const auto t = static_cast<std::time_t>(seconds);
    localtime_r(&t, &tm);
    std::string text;
    text.reserve(sizeof cache.text);
    appendDigits(text, tm.tm_year + 1900, 4);
    text.push_back('/');
    appendDigits(text, tm.tm_mon + 1, 2);
    text.push_back('/');
    appendDigits(text, tm.tm_mday, 2);
    text.push_back(' ');
    appendDigits(text, tm.tm_hour, 2);
    text.push_back(':');
    appendDigits(text, tm.tm_min, 2);
    text.push_back(':');
    appendDigits(text, tm.tm_sec, 2);
    if (text.size() != sizeof cache.text) {
      out.append(text);  // a year beyond four digits: correct, just not cached
      out.append(kTimeWidth > text.size() ? kTimeWidth - text.size() : 0, ' ');
      return;
    }
    // Only a text of exactly 19 characters gets here, so the copy fills the array without
    // overrunning it.
    std::copy(text.begin(), text.end(), cache.text);
    cache.seconds = seconds;
  }
  const std::size_t start = out.size();
  out.append(cache.text, sizeof cache.text);
  // Dropping a trailing zero also narrows the width, which keeps leading zeros: 5000 becomes 5 at
  // width 3, giving ".005". A zero fraction must stay out, or the loop would never end.
  if (fraction != 0) {
    int digits = 6;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    out.push_back('.');
    appendDigits(out, static_cast<int>(fraction), digits);
  }
  const std::size_t width = out.size() - start;
  if (width < kTimeWidth) {
    out.append(kTimeWidth - width, ' ');
  }
}

}  // namespace

std::string_view LevelTag(std::int64_t level) {
  switch (level) {
    case kLevelError:
      return "ERR";
    case kLevelWarning:
      return "WRN";
    case kLevelInfo:
      return "INF";
    case kLevelDebug:
      return "DBG";
    case kLevelTrace:
      return "TRC";
    default:
      return "unknown";
  }
}

std::string TimeText(system_clock::time_point when) {
  std::string out;
  appendTime(out, when);
  while (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  return out;
}

std::string FormatLine(std::string_view prefix, system_clock::time_point when, std::int64_t level,
                       const SourceLocation& where, std::string_view format,
                       std::span<const base::FormatArg> args) {
  // Spelled out rather than through kLineFormat: this runs on every logging call.
  const std::string_view caller = CallerName(where);
  std::string line;
  // The 64 is room for the tag, line number and filled arguments; a longer message just makes the
  // string grow.
  line.reserve(prefix.size() + kTimeWidth + caller.size() + format.size() + 64);
  line.append(prefix);
  appendTime(line, when);
  line.append(" [");
  line.append(LevelTag(level));
  line.append("] ");
  line.append(caller);
  line.push_back('(');
  appendDigits(line, static_cast<int>(where.line()), 1);
  line.append("): ");
  base::AppendFormatted(line, format, args);
  line.push_back('\n');
  return line;
}

}  // namespace lib::logs
