#include "lib/logs/logger.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <pthread.h>

#include "lib/base/no_destructor.h"
#include "lib/logs/line_queue.h"
#include "lib/logs/writer.h"

namespace lib::logs {
namespace {

void printNow(const std::string& line) {
  // Standard output is usually a pipe or a journal: the line must show when it is logged.
  flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

}  // namespace

struct Logger::Core {
  // Guards the settings and the start of the writer. Every logging call reads the settings, so
  // readers share the lock; a replaced record lives on only while a logging call or the writer
  // still holds it, so reloads cost nothing that stays.
  mutable std::shared_mutex mu;
  std::shared_ptr<const Settings> settings;  // guarded by mu
  // Joined or detached by the Logger before it lets go of the core, so the writer may be the
  // core's last owner.
  std::thread writer;  // guarded by mu; not joinable until started
  LineQueue queue{kQueueCapacity};

  std::shared_ptr<const Settings> current() const {
    std::shared_lock lock(mu);
    return settings;
  }

  template <class F>
  void update(F change) {
    std::unique_lock lock(mu);
    auto next = std::make_shared<Settings>(*settings);
    change(*next);
    std::shared_ptr<const Settings> replaced = std::exchange(settings, std::move(next));
    lock.unlock();
    // The replaced record is freed here, or by the last reader still holding it.
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), kWriterThreadName);
    Writer out;
    Lines batch;
    while (queue.Next(batch)) {
      // Let go of the settings before the lines count as written: a flush that returns has
      // nothing left holding a replaced record.
      const std::shared_ptr<const Settings> latest = current();
      out.Write(batch, *latest);
    }
    out.Close();
  }
};

Logger::Logger() : Logger(ownLevel_) {}

Logger::Logger(std::atomic<std::int64_t>& levelStore)
    : level_(&levelStore), core_(std::make_shared<Core>()) {
  core_->settings = std::make_shared<const Settings>();
  level_->store(core_->settings->level, std::memory_order_relaxed);
}

Logger::~Logger() {
  // Nothing else may use the logger while it is destroyed, so the writer cannot start meanwhile.
  if (!core_->writer.joinable()) {
    return;
  }
  core_->queue.Stop();
  if (core_->queue.WaitWritten(kExitFlushLimit)) {
    core_->writer.join();  // it has nothing left but to close its file
  } else {
    core_->writer.detach();  // stuck on its file: it keeps the core alive and its lines are lost
  }
}

void Logger::Init(std::string dir, std::string file, std::int64_t level, bool savefile) {
  Configure(std::move(dir), std::move(file), level, savefile);
  StartWriter();
}

void Logger::Configure(std::string dir, std::string file, std::int64_t level, bool savefile,
                       std::optional<std::string> prefix) {
  core_->update([&](Settings& next) {
    next.dir = std::move(dir);
    next.file = std::move(file);
    next.level = level;
    next.savefile = savefile;
    if (prefix) {
      next.prefix = std::move(*prefix);
    }
    // Under the lock, so that two reloads leave the level of the one that published last.
    level_->store(level, std::memory_order_relaxed);
  });
}

void Logger::SetClock(Clock clock) {
  core_->update([&](Settings& next) { next.clock = std::move(clock); });
}

void Logger::StartWriter() {
  std::lock_guard lock(core_->mu);
  if (core_->writer.joinable()) {
    return;  // settings reach the running writer through the published record
  }
  try {
    core_->writer = std::thread([core = core_] { core->run(); });
  } catch (const std::system_error&) {
    // No thread to be had: the queue waits, and the next Init tries again.
  }
}

void Logger::Flush() {
  core_->queue.WaitWritten(std::nullopt);
}

bool Logger::FlushFor(std::chrono::nanoseconds limit) {
  return core_->queue.WaitWritten(limit);
}

void Logger::Logf(std::int64_t level, const SourceLocation& where, std::string_view format,
                  std::span<const base::FormatArg> args) {
  if (!Enabled(level)) {
    return;
  }
  const std::shared_ptr<const Settings> held = core_->current();
  std::string line = FormatLine(held->prefix, Now(*held), level, where, format, args);
  if (held->savefile) {
    core_->queue.Push(line);
  } else {
    printNow(line);
  }
}

void Logger::Log(std::int64_t level, const SourceLocation& where,
                 std::span<const base::FormatArg> values) {
  if (!Enabled(level)) {
    return;
  }
  std::string message;
  base::AppendJoined(message, values);
  const base::FormatArg arg(message);
  Logf(level, where, "%s", std::span<const base::FormatArg>(&arg, 1));
}

Logger& Default() {
  static base::NoDestructor<Logger> logger(detail::gLevel);
  return *logger;
}

void Init(std::string dir, std::string file, std::int64_t level, bool savefile) {
  Default().Init(std::move(dir), std::move(file), level, savefile);
  detail::registerExitFlush();
}

void Flush() {
  Default().Flush();
}

bool FlushFor(std::chrono::nanoseconds limit) {
  return Default().FlushFor(limit);
}

void SetClockForTesting(Clock clock) {
  Default().SetClock(std::move(clock));
}

namespace detail {

void registerExitFlush() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit([] { Default().FlushFor(kExitFlushLimit); }); });
}

}  // namespace detail

}  // namespace lib::logs
