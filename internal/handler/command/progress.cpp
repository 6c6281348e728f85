/*
 * Redraws one terminal line from a background thread for as long as the object lives. The
 * constructor starts loop, which sleeps for an interval and then calls write; write asks the
 * callback for the current count, has Line format it and passes the text to the sink. The
 * destructor joins that thread before its own last draw, so the two never call the sink at once.
 */
#include "internal/handler/command/progress.h"

#include <cmath>
#include <utility>

#include <unistd.h>

#include "lib/base/format.h"
#include "lib/base/sleep.h"

namespace internal::handler::command {

namespace {

std::string clockText(double seconds) {
  // Rounded before it is split, so 59.6 becomes 60 and reads 1m00s, not 60s.
  const auto whole = static_cast<std::int64_t>(std::llround(seconds));
  if (whole >= 3600) {
    return lib::base::Sprintf("%dh%02dm%02ds", whole / 3600, whole / 60 % 60, whole % 60);
  }
  if (whole >= 60) {
    return lib::base::Sprintf("%dm%02ds", whole / 60, whole % 60);
  }
  return lib::base::Sprintf("%ds", whole);
}

}  // namespace

Progress::Progress(std::int64_t total, Done done, Sink sink, std::chrono::milliseconds interval)
    : total_(total),
      done_(std::move(done)),
      sink_(std::move(sink)),
      interval_(interval),
      thread_([this](std::stop_token stop) { loop(std::move(stop)); }) {}

Progress::~Progress() {
  thread_.request_stop();
  thread_.join();
  write();
  sink_("\n");
}

Progress::Sink Progress::Stderr() {
  return [](std::string_view text) {
    std::size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
      if (n <= 0) {
        return;
      }
      off += static_cast<std::size_t>(n);
    }
  };
}

std::string Progress::Line(std::int64_t done, std::int64_t total,
                           std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  // At 120 of 2000 after 2 s the rate is 60, and 1880 / 60 = 31.3 reads 31s. A zero rate gives no
  // estimate and must not become the divisor.
  const std::string left =
      rate > 0 ? clockText(static_cast<double>(total - done) / rate) + " left" : "-- left";
  return lib::base::Sprintf("\r【rank】 clubs %d/%d  %.1f/s  %s\x1b[K", done, total, rate, left);
}

void Progress::loop(std::stop_token stop) {
  while (lib::base::SleepFor(stop, interval_)) {
    write();
  }
}

void Progress::write() {
  sink_(Line(done_(), total_, std::chrono::steady_clock::now() - began_));
}

}  // namespace internal::handler::command
