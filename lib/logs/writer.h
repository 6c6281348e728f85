// What a logger's writer thread does with the lines it takes: the day's file, or standard error
// while that file cannot be opened.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "lib/logs/day_file.h"
#include "lib/logs/line_queue.h"
#include "lib/logs/settings.h"

namespace lib::logs {

// The warning, once per failure, that the lines go to standard error instead of their file; the
// directory, then why.
inline constexpr std::string_view kUnwritableFormat =
    "log directory %s cannot be written (%s): logging to standard error";

class Writer {
 public:
  // Appends `lines` to the file of their day (by the settings' clock when each is written) under
  // the settings' directory and name. A file that does not open sends the lines to standard
  // error instead, after one warning line (when the level lets warnings through); each
  // later batch tries the file again.
  void Write(const Lines& lines, const Settings& settings);
  void Close() { file_.Close(); }

 private:
  // The settings and date the open file, or the attempt that failed, was for.
  struct Place {
    std::string dir;
    std::string file;
    Date date;
  };

  Date dateOf(std::chrono::system_clock::time_point when);
  void moveTo(const Settings& settings, Date date, std::chrono::system_clock::time_point when);
  void writeOut(std::string_view data);

  DayFile file_;
  std::optional<Place> place_;
  std::string warned_;  // the last warning given; empty once a file opens
  std::int64_t dateSecond_ = std::numeric_limits<std::int64_t>::min();
  Date date_;  // of dateSecond_
};

}  // namespace lib::logs
