/*
 * Cuts each batch into runs of lines that share a date and writes each run in one piece, to the
 * day's file or to standard error. The state kept between batches has no lock here, so calls on
 * one Writer must not overlap.
 */
#include "lib/logs/writer.h"

#include <span>

#include <unistd.h>

#include "lib/base/format.h"
#include "lib/logs/line.h"
#include "lib/logs/source_location.h"

namespace lib::logs {

using std::chrono::system_clock;

void Writer::Write(const Lines& lines, const Settings& settings) {
  // Forgetting the place makes the first line below go through moveTo, so a failed open is retried
  // and changed settings take effect.
  if (place_ && (!file_.IsOpen() || place_->dir != settings.dir || place_->file != settings.file)) {
    place_.reset();
  }
  std::size_t from = 0;  // the first line not written yet
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const system_clock::time_point when = Now(settings);
    const Date date = dateOf(when);
    if (!place_ || place_->date != date) {
      writeOut(lines.Span(from, i));  // they belong where the lines before them went
      from = i;
      moveTo(settings, date, when);
    }
  }
  writeOut(lines.Span(from, lines.size()));
}

Date Writer::dateOf(system_clock::time_point when) {
  // One conversion a second: localtime_r takes a process-wide lock in the C library.
  const std::int64_t second =
      std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  if (second != dateSecond_) {
    dateSecond_ = second;
    date_ = LocalDate(when);
  }
  return date_;
}

void Writer::moveTo(const Settings& settings, Date date, system_clock::time_point when) {
  // Set even when the open below fails, so later lines of this batch with the same date do not
  // each try again.
  place_ = Place{settings.dir, settings.file, date};
  const base::Error failed = file_.Open(settings.dir, settings.file, date);
  if (!failed) {
    warned_.clear();
    return;
  }
  std::string warning =
      base::Sprintf(kUnwritableFormat, LogDirectory(settings.dir), failed.Message());
  if (warning == warned_) {
    return;
  }
  if (settings.level >= kLevelWarning) {
    const base::FormatArg arg(warning);
    writeOut(FormatLine(settings.prefix, when, kLevelWarning, SourceLocation::current(), "%s",
                        std::span<const base::FormatArg>(&arg, 1)));
  }
  warned_ = std::move(warning);
}

void Writer::writeOut(std::string_view data) {
  if (data.empty()) {
    return;
  }
  if (file_.IsOpen()) {
    file_.Append(data);
  } else {
    WriteAll(STDERR_FILENO, data);
  }
}

}  // namespace lib::logs
