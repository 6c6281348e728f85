// The process-wide logger: level filtering, one formatted line per call, printed to standard
// output or appended by one background writer to a daily file through a queue of 100 lines.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/format.h"
#include "lib/base/no_destructor.h"
#include "lib/logs/line.h"
#include "lib/logs/settings.h"
#include "lib/logs/source_location.h"

namespace lib::logs {

inline constexpr std::string_view kPrefixFormat = "[%v] ";

// How long the end of the process, or of a Logger, waits for the writer. A healthy writer empties
// a full queue in far less; one stuck on its file (a hung network mount) would otherwise keep a
// stopping process alive for ever.
inline constexpr std::chrono::seconds kExitFlushLimit{5};
// The name of a logger's writer thread, as `top -H` and /proc/<pid>/task/*/comm show it.
inline constexpr char kWriterThreadName[] = "log-writer";

// A format text, checked against the types of the arguments (see base::CheckedFormat), together
// with the place of the logging call. Built implicitly from the format argument, so the call site
// is recorded by the compiler and costs nothing at run time.
template <class... Args>
struct BasicFormat {
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval BasicFormat(const S& format,  // NOLINT: implicit by design
                        SourceLocation site = SourceLocation::current())
      : text(base::CheckedFormat<Args...>(format).Text()), where(site) {}
  BasicFormat(base::RuntimeFormat format,  // NOLINT: implicit by design
              SourceLocation site = SourceLocation::current())
      : text(format.text), where(site) {}

  std::string_view text;
  SourceLocation where;
};

// The parameter type of a logging call's format: Args are deduced from the arguments alone.
template <class... Args>
using Format = BasicFormat<std::type_identity_t<Args>...>;

class Logger {
 public:
  // Defaults: "../log", "logs", level 2, standard output, no prefix, no writer.
  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  // Lets the writer write out the queue and ends it, waiting at most kExitFlushLimit; a writer
  // still stuck on its file then is left behind, with the lines it holds.
  ~Logger();

  // Replaces the settings and starts the writer if it is not running yet. The next line goes to
  // the file the new settings name; the previous file is closed. The prefix form sets the prefix
  // to "[%v] " filled with `prefix`; the other keeps the current prefix.
  void Init(std::string dir, std::string file, std::int64_t level, bool savefile);
  template <class P>
  void Init(std::string dir, std::string file, std::int64_t level, bool savefile, const P& prefix) {
    Configure(std::move(dir), std::move(file), level, savefile,
              base::Sprintf(kPrefixFormat, prefix));
    StartWriter();
  }

  // Init without starting the writer: the settings alone (nullopt keeps the prefix).
  void Configure(std::string dir, std::string file, std::int64_t level, bool savefile,
                 std::optional<std::string> prefix = std::nullopt);
  // Starts the one writer of this logger unless it runs already. It lives as long as the logger.
  void StartWriter();
  void SetClock(Clock clock);

  // Blocks until every line queued before the call has been written: to its file, or to
  // standard error when the file could not be opened. Waits for ever if lines are queued and the
  // writer is not started or is stuck on its file.
  void Flush();
  // Flush with a limit; false when the limit passed first.
  bool FlushFor(std::chrono::nanoseconds limit);

  bool Enabled(std::int64_t level) const {
    return level <= level_->load(std::memory_order_relaxed);
  }

  // The line for a message of `level` made at `where`: the format filled with `args`, or the
  // values joined in their default form. Blocks while the queue holds 100 lines.
  void Logf(std::int64_t level, const SourceLocation& where, std::string_view format,
            std::span<const base::FormatArg> args);
  void Log(std::int64_t level, const SourceLocation& where,
           std::span<const base::FormatArg> values);

  template <class... Args>
  void Errorf(Format<Args...> format, const Args&... args) {
    logf(kLevelError, format, args...);
  }
  template <class... Args>
  void Waringf(Format<Args...> format, const Args&... args) {
    logf(kLevelWarning, format, args...);
  }
  template <class... Args>
  void Infof(Format<Args...> format, const Args&... args) {
    logf(kLevelInfo, format, args...);
  }
  template <class... Args>
  void Debugf(Format<Args...> format, const Args&... args) {
    logf(kLevelDebug, format, args...);
  }

 private:
  struct Core;

  friend Logger& Default();
  friend class base::NoDestructor<Logger>;
  explicit Logger(std::atomic<std::int64_t>& levelStore);

  template <class... Args>
  void logf(std::int64_t level, const BasicFormat<Args...>& format, const Args&... args) {
    if (!Enabled(level)) {
      return;
    }
    const std::array<base::FormatArg, sizeof...(Args)> erased{base::FormatArg(args)...};
    Logf(level, format.where, format.text, erased);
  }

  std::atomic<std::int64_t> ownLevel_{kDefaultLevel};
  std::atomic<std::int64_t>* level_;  // ownLevel_, or the process-wide level
  std::shared_ptr<Core> core_;        // shared with the writer, which may outlive a stuck end
};

namespace detail {

// The process-wide logger's level, readable without any initialisation order concern.
inline constinit std::atomic<std::int64_t> gLevel{kDefaultLevel};

template <class... Args>
void logf(std::int64_t level, const BasicFormat<Args...>& format, const Args&... args);
template <class... Args>
void log(const SourceLocation& where, const Args&... values);

}  // namespace detail

// The process-wide logger. Created on first use and never destroyed, so logging and the flush at
// the end of the process stay safe while static objects are being destroyed.
Logger& Default();

// Settings of the process-wide logger; the first call also starts its writer and arranges that
// every normal end of the process first writes out the queued lines (within kExitFlushLimit).
void Init(std::string dir, std::string file, std::int64_t level, bool savefile);
template <class P>
void Init(std::string dir, std::string file, std::int64_t level, bool savefile, const P& prefix);

// Flush, FlushFor and SetClock of the process-wide logger.
void Flush();
bool FlushFor(std::chrono::nanoseconds limit);
void SetClockForTesting(Clock clock);

template <class... Args>
void Errorf(Format<Args...> format, const Args&... args) {
  detail::logf(kLevelError, format, args...);
}
template <class... Args>
void Waringf(Format<Args...> format, const Args&... args) {
  detail::logf(kLevelWarning, format, args...);
}
template <class... Args>
void Infof(Format<Args...> format, const Args&... args) {
  detail::logf(kLevelInfo, format, args...);
}
template <class... Args>
void Debugf(Format<Args...> format, const Args&... args) {
  detail::logf(kLevelDebug, format, args...);
}

// Errorf, and the message on a line of its own on standard error too: for a failure that whoever
// started the process must see without reading the log. The log line names the place of the
// call that built `format`, so a helper that passes its own format parameter on keeps its
// caller's place.
template <class... Args>
void ErrorfAndStderr(Format<Args...> format, const Args&... args) {
  detail::logf(kLevelError, format, args...);
  const std::string line = base::Sprintf(base::RuntimeFormat(format.text), args...);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Info(values...) at level 2: the values in their default form, a blank between two neighbours
// only when neither is a text. One overload per count, so the call site can follow the values.
using Where = SourceLocation;
inline void Info(Where where = Where::current()) {
  detail::log(where);
}
template <class A>
void Info(const A& a, Where where = Where::current()) {
  detail::log(where, a);
}
template <class A, class B>
void Info(const A& a, const B& b, Where where = Where::current()) {
  detail::log(where, a, b);
}
template <class A, class B, class C>
void Info(const A& a, const B& b, const C& c, Where where = Where::current()) {
  detail::log(where, a, b, c);
}
template <class A, class B, class C, class D>
void Info(const A& a, const B& b, const C& c, const D& d, Where where = Where::current()) {
  detail::log(where, a, b, c, d);
}
template <class A, class B, class C, class D, class E>
void Info(const A& a, const B& b, const C& c, const D& d, const E& e,
          Where where = Where::current()) {
  detail::log(where, a, b, c, d, e);
}
template <class A, class B, class C, class D, class E, class F>
void Info(const A& a, const B& b, const C& c, const D& d, const E& e, const F& f,
          Where where = Where::current()) {
  detail::log(where, a, b, c, d, e, f);
}
template <class A, class B, class C, class D, class E, class F, class G>
void Info(const A& a, const B& b, const C& c, const D& d, const E& e, const F& f, const G& g,
          Where where = Where::current()) {
  detail::log(where, a, b, c, d, e, f, g);
}
template <class A, class B, class C, class D, class E, class F, class G, class H>
void Info(const A& a, const B& b, const C& c, const D& d, const E& e, const F& f, const G& g,
          const H& h, Where where = Where::current()) {
  detail::log(where, a, b, c, d, e, f, g, h);
}

// Implementation of the templates above.

namespace detail {

void registerExitFlush();

template <class... Args>
void logf(std::int64_t level, const BasicFormat<Args...>& format, const Args&... args) {
  // The only cost of a suppressed call: one load and one comparison.
  if (level > gLevel.load(std::memory_order_relaxed)) {
    return;
  }
  const std::array<base::FormatArg, sizeof...(Args)> erased{base::FormatArg(args)...};
  Default().Logf(level, format.where, format.text, erased);
}

template <class... Args>
void log(const SourceLocation& where, const Args&... values) {
  if (kLevelInfo > gLevel.load(std::memory_order_relaxed)) {
    return;
  }
  const std::array<base::FormatArg, sizeof...(Args)> erased{base::FormatArg(values)...};
  Default().Log(kLevelInfo, where, erased);
}

}  // namespace detail

template <class P>
void Init(std::string dir, std::string file, std::int64_t level, bool savefile, const P& prefix) {
  Default().Init(std::move(dir), std::move(file), level, savefile, prefix);
  detail::registerExitFlush();
}

}  // namespace lib::logs
