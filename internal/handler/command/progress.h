// A progress line for a long run started from a terminal: items done of total, rate and time
// left, rewritten in place a few times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace internal::handler::command {

class Progress {
 public:
  using Sink = std::function<void(std::string_view)>;
  using Done = std::function<std::int64_t()>;

  // Writes a line to `sink` every `interval` from a thread of its own, reading `done` each time.
  Progress(std::int64_t total, Done done, Sink sink,
           std::chrono::milliseconds interval = std::chrono::milliseconds(250));
  // Writes the last line and ends it with a line end.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Writes to standard error, unbuffered.
  static Sink Stderr();

  // "\r【rank】 clubs 120/2000  60.0/s  31s left\x1b[K": the carriage return and the erase to the
  // end of the line keep it on one terminal line.
  static std::string Line(std::int64_t done, std::int64_t total,
                          std::chrono::steady_clock::duration elapsed);

 private:
  void loop(std::stop_token stop);
  void write();

  const std::int64_t total_;
  const Done done_;
  const Sink sink_;
  const std::chrono::milliseconds interval_;
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  std::jthread thread_;  // last: started once everything above is set
};

}  // namespace internal::handler::command
