/*
 * Turns one run's outcome into Prometheus text and puts it in the file the environment names.
 * PublishMetrics finds the path and hands over to WriteMetricsFile, which settles the last success
 * time, has FormatMetrics build the whole text in memory and then replaces the file. The file is
 * also the only state kept between runs: after a failed run the last success time is read back
 * from the old copy, so writer and reader must agree on how that line looks.
 */
#include "cmd/cron/metrics.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "lib/base/file.h"
#include "lib/base/format.h"
#include "lib/logs/logger.h"

namespace cmd::cron {
namespace {

using lib::base::Error;
using lib::base::Sprintf;

// Shared by FormatMetrics, which writes this series, and lastSuccessIn, which looks for it.
constexpr std::string_view kLastSuccess = "club_rank_last_success_timestamp_seconds";

double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A label value as the text format writes it: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Called once per metric name, ahead of its samples; samples that differ only in labels share one
// call. The help text goes in unescaped, so it must hold no backslash or line feed.
void family(std::string& out, std::string_view name, std::string_view help) {
  out += Sprintf("# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
}

// The last success the file at `path` records, if it is there and says one.
std::optional<std::chrono::system_clock::time_point> lastSuccessIn(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The length test keeps the index below in range, and the space rules out longer names that
    // merely start the same. The HELP and TYPE lines begin with '#', so they never match.
    if (line.size() <= kLastSuccess.size() ||
        line.compare(0, kLastSuccess.size(), kLastSuccess) != 0 ||
        line[kLastSuccess.size()] != ' ') {
      continue;
    }
    const char* text = line.c_str() + kLastSuccess.size() + 1;
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    const double seconds = std::strtod(text, &end);
    // Written as a negation so that NaN, which fails every comparison, is turned away along with
    // negative numbers.
    if (end == text || errno != 0 || !(seconds >= 0)) {
      return std::nullopt;
    }
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(seconds)));
  }
  return std::nullopt;
}

}  // namespace

std::string FormatMetrics(const RunOutcome& outcome,
                          std::optional<std::chrono::system_clock::time_point> lastSuccess) {
  std::string out;
  family(out, "club_rank_last_run_timestamp_seconds",
         "When the last ranking run ended (Unix time).");
  out += Sprintf("club_rank_last_run_timestamp_seconds %.3f\n", unixSeconds(outcome.End));
  family(out, "club_rank_last_run_success",
         "1 when the last run ended with its date recorded as ranked, else 0.");
  out += Sprintf("club_rank_last_run_success %d\n", outcome.Success ? 1 : 0);
  // Left out until there is a success, since a zero would read as one in 1970.
  if (lastSuccess.has_value()) {
    family(out, kLastSuccess, "When a ranking run last succeeded (Unix time).");
    out += Sprintf("%s %.3f\n", kLastSuccess, unixSeconds(*lastSuccess));
  }
  family(out, "club_rank_last_run_duration_seconds", "How long the last run took.");
  out += Sprintf("club_rank_last_run_duration_seconds %.3f\n", outcome.Duration.count());
  family(out, "club_rank_last_run_clubs", "Clubs the last run ranked or failed to rank.");
  out += Sprintf("club_rank_last_run_clubs{outcome=\"ranked\"} %d\n", outcome.ClubsRanked);
  out += Sprintf("club_rank_last_run_clubs{outcome=\"failed\"} %d\n", outcome.ClubsFailed);
  family(out, "club_rank_last_run_members", "Members the last run wrote, per ranking window.");
  out += Sprintf("club_rank_last_run_members{window=\"week\"} %d\n", outcome.WeekMembers);
  out += Sprintf("club_rank_last_run_members{window=\"month\"} %d\n", outcome.MonthMembers);
  family(out, "club_rank_last_run_info", "The last run's date, mode and program version.");
  // The facts sit in the labels, and the sample itself is a constant 1.
  out += Sprintf("club_rank_last_run_info{date=\"%s\",mode=\"%s\",version=\"%s\"} 1\n",
                 labelValue(outcome.Date), labelValue(outcome.Mode), labelValue(outcome.Version));
  return out;
}

Error WriteMetricsFile(const std::string& path, const RunOutcome& outcome) {
  // Must come before the replacement below, which overwrites the only record of an earlier
  // success.
  const std::optional<std::chrono::system_clock::time_point> lastSuccess =
      outcome.Success ? std::optional(outcome.End) : lastSuccessIn(path);
  const std::string text = FormatMetrics(outcome, lastSuccess);
  // Replaced whole, so the collector never reads a part; it reads only names ending in .prom,
  // which the temporary one beside it does not.
  return lib::base::ReplaceFile(path, text, 0644);
}

void PublishMetrics(const RunOutcome& outcome) {
  const char* path = std::getenv(kMetricsFileVariable);
  if (path == nullptr || *path == '\0') {
    return;
  }
  if (Error err = WriteMetricsFile(path, outcome); !err.Ok()) {
    lib::logs::Waringf(kMetricsWriteFailedFormat, path, err);
  }
}

}  // namespace cmd::cron
