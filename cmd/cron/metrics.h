// The metrics file monitoring reads: one ranking run's outcome in the Prometheus text format, as
// node_exporter's textfile collector reads it. Exit statuses cannot say whether a day's run
// worked (every normal end is 0), so this file is where monitoring sees it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace cmd::cron {

// Names the metrics file; unset or empty: no file is written.
inline constexpr const char* kMetricsFileVariable = "RANK_METRICS_FILE";
inline constexpr std::string_view kMetricsWriteFailedFormat = "metrics file %s not written: %v";

struct RunOutcome {
  std::string Date;  // YYYY-MM-DD ranked (or asked for); empty when start-up failed before that
  std::string Mode;  // "rank" (command mode) or "schedule"
  std::string Version;
  // The date is recorded as ranked, by this run or an earlier one (or, for a day that has not
  // ended, every club was ranked and only the record was left for the next day's run).
  bool Success = false;
  std::chrono::system_clock::time_point End;
  std::chrono::duration<double> Duration{};
  std::int64_t ClubsRanked = 0;
  std::int64_t ClubsFailed = 0;
  std::int64_t WeekMembers = 0;
  std::int64_t MonthMembers = 0;
};

// The file's text for `outcome`; `lastSuccess` is when a run last succeeded, if ever (this one
// when it did).
std::string FormatMetrics(const RunOutcome& outcome,
                          std::optional<std::chrono::system_clock::time_point> lastSuccess);

// Writes the file at `path` whole (a temporary file beside it, mode 0644, then renamed over it),
// carrying over the last success from the file already there when this run failed.
lib::base::Error WriteMetricsFile(const std::string& path, const RunOutcome& outcome);

// WriteMetricsFile to the file the environment names, if any; a failure is one WRN line.
void PublishMetrics(const RunOutcome& outcome);

}  // namespace cmd::cron
