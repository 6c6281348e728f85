// The process entry: banner, configuration, logger, both databases, Redis, then the run modes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/cron/build_info.h"
#include "cmd/cron/metrics.h"
#include "cmd/cron/run.h"
#include "cmd/cron/signals.h"
#include "config/bootstrap.h"
#include "config/config.h"
#include "internal/handler/command/command.h"
#include "internal/handler/command/flag.h"
#include "internal/handler/command/rank.h"
#include "lib/base/format.h"
#include "lib/logs/logger.h"
#include "pkg/dbx/dbx.h"
#include "pkg/redis/holder.h"
#include "tools/date.h"
#include "tools/time.h"

namespace {

constexpr std::string_view kBannerFormat = "Version: %s\nBuildTime: %s\n\n";
constexpr std::string_view kMysqlFailed = "server start failed when mysql init:%v";
constexpr std::string_view kZhanjiFailed = "server start failed when zhanji mysql init:%v";
constexpr std::string_view kRedisFailed = "server start failed when redis init:%v";

// Every way out writes out the logger's queue first, so a start-up failure's line reaches the
// log file, but waits for the writer only so long: one stuck on its file (a hung network mount)
// must not keep a stopped process alive. Only then are lines lost, those it has not written yet.
void flushLogs() {
  (void)lib::logs::FlushFor(lib::logs::kExitFlushLimit);
  std::fflush(stdout);
}

// The process ends without running static destructors: a scheduled run that a stop signal
// interrupted is not waited for, and its workers, like the configuration client's and the
// logger's threads, may still be using what those destructors would tear down.
[[noreturn]] void exitNormally() {
  flushLogs();
  std::fflush(stderr);
  std::_Exit(0);
}

// The mode and date a start-up failure is reported under: the ones the run would have had, read
// by the parsers the run uses. A usage error is left to the run, which does not come: nothing
// is printed for it here.
cmd::cron::RunOutcome startupFailure(const std::vector<std::string>& args) {
  namespace command = internal::handler::command;
  cmd::cron::RunOutcome outcome;
  outcome.Mode = "schedule";
  command::FlagSet global;
  (void)global.Parse(args);
  const std::vector<std::string>& rest = global.Args();
  if (!rest.empty() && rest.front() == cmd::cron::kRankCommandName) {
    outcome.Mode = "rank";
    if (command::Command* rank = command::Lookup(cmd::cron::kRankCommandName)) {
      (void)rank->Flag.Parse(std::vector<std::string>(rest.begin() + 1, rest.end()));
      outcome.Date = command::TimeOption();
    }
  }
  if (outcome.Date.empty()) {
    outcome.Date = tools::BeforeNoeDay(tools::kDateLayout);
  }
  outcome.Version = cmd::cron::kVersion;
  outcome.End = std::chrono::system_clock::now();
  return outcome;
}

// A start-up failure: its line goes to the log (under the caller's name), and to stderr for the
// journal, and monitoring sees it in the metrics file; the exit status stays 0.
template <class... Args>
[[noreturn]] void failStartup(const std::vector<std::string>& args,
                              lib::logs::Format<Args...> format, const Args&... values) {
  lib::logs::ErrorfAndStderr(format, values...);
  cmd::cron::PublishMetrics(startupFailure(args));
  exitNormally();
}

}  // namespace

int main(int argc, char** argv) {
  cmd::cron::InstallStopSignals(flushLogs);

  const std::string banner =
      lib::base::Sprintf(kBannerFormat, cmd::cron::kVersion, cmd::cron::kBuildTime);
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  config::Init();

  const config::EntityLog log = config::GetLog();
  lib::logs::Init(log.Dir, log.File, log.Level, log.SaveFile);

  const std::vector<std::string> args(argv + 1, argv + argc);
  const config::EntityMysql club = config::GetMysql();
  if (auto err = pkg::dbx::ConnMySQL(club.Host, club.DBName, club.User, club.Password,
                                     club.MaxIdleConnection, club.MaxConnection);
      !err.Ok()) {
    failStartup(args, kMysqlFailed, err);
  }
  const config::EntityMysql zhanji = config::GetZjMysql();
  if (auto err = pkg::dbx::ConnMySQLZhanJi(zhanji.Host, zhanji.DBName, zhanji.User, zhanji.Password,
                                           zhanji.MaxIdleConnection, zhanji.MaxConnection);
      !err.Ok()) {
    failStartup(args, kZhanjiFailed, err);
  }

  // From here on every normal end closes both pools once, as its last step before
  // exitNormally, which then waits for the logger once for the whole way out.
  const auto closing = [] { pkg::dbx::Close(); };

  const config::EntityRedis redis = config::GetRedis();
  if (auto err =
          pkg::redis::Init(redis.Addr, redis.Password, redis.DB, redis.PoolSize, redis.PoolTimeout);
      !err.Ok()) {
    closing();
    failStartup(args, kRedisFailed, err);
  }

  cmd::cron::run(argv[0], args, closing);
  exitNormally();
}
