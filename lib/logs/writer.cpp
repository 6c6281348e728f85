#include "lib/logs/writer.h"

#include <source_location>

#include "lib/base/format.h"
#include "lib/logs/line.h"

namespace lib::logs {

using std::chrono::system_clock;

void Writer::Write(std::span<const std::string> lines, const Settings& settings) {
  if (place_ && (!file_.IsOpen() || place_->dir != settings.dir || place_->file != settings.file)) {
    place_.reset();
  }
  for (const std::string& line : lines) {
    const system_clock::time_point when = Now(settings);
    const Date date = dateOf(when);
    if (!place_ || place_->date != date) {
      moveTo(settings, date, when);
    }
    out_.append(line);
  }
  writeOut();
  if (out_.capacity() > (std::size_t{1} << 20)) {
    out_.shrink_to_fit();  // one batch of huge lines should not pin the memory for ever
  }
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
  writeOut();  // what is gathered belongs where the previous lines went
  place_ = Place{settings.dir, settings.file, date};
  const base::Error failed = file_.Open(settings.dir, settings.file, date);
  if (!failed) {
    warned_.clear();
    return;
  }
  std::string warning = base::Sprintf(kUnwritableFormat, LogDirectory(settings.dir),
                                      failed.Message());
  if (warning == warned_) {
    return;
  }
  if (settings.level >= kLevelWarning) {
    const base::FormatArg arg(warning);
    out_.append(FormatLine(settings.prefix, when, kLevelWarning, std::source_location::current(),
                           "%s", std::span<const base::FormatArg>(&arg, 1)));
  }
  warned_ = std::move(warning);
}

void Writer::writeOut() {
  if (file_.IsOpen()) {
    file_.Append(out_);
  } else {
    WriteAll(fallbackFd_, out_);
  }
  out_.clear();
}

}  // namespace lib::logs
