/*
 * Turns the command line into either a long-lived scheduler or one command run. Global arguments
 * are parsed first, and the observer that publishes metrics is installed before either path can
 * start a ranking. With no words left, the calling thread blocks until a stop signal while the
 * scheduler starts jobs on other threads; otherwise the first word picks a command, which runs on
 * the calling thread.
 */
#include "cmd/cron/run.h"

#include <chrono>
#include <cstdio>

#include "cmd/cron/build_info.h"
#include "cmd/cron/metrics.h"
#include "cmd/cron/scheduler.h"
#include "cmd/cron/signals.h"
#include "internal/handler/command/command.h"
#include "internal/handler/command/flag.h"
#include "internal/handler/command/rank.h"
#include "lib/base/format.h"
#include "lib/logs/logger.h"

namespace cmd::cron {
namespace {

namespace command = internal::handler::command;

void printStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Redirected output is fully buffered, so without the flush the text would sit in the buffer
  // while the process lives on.
  std::fflush(stdout);
}

// Every ranking run's outcome goes to the metrics file, whichever mode ran it.
void publishEveryRun() {
  command::SetRunObserver([](const command::RankStats& stats) {
    RunOutcome outcome;
    outcome.Date = stats.Date;
    // Read when a run reports, not when the observer is installed, so scheduled() can still set it
    // afterwards.
    outcome.Mode = command::IsCron ? "schedule" : "rank";
    outcome.Version = kVersion;
    outcome.Success = command::Succeeded(stats);
    outcome.End = std::chrono::system_clock::now();
    outcome.Duration = stats.Wall;
    outcome.ClubsRanked = stats.Ranked;
    outcome.ClubsFailed = stats.Failed;
    outcome.WeekMembers = stats.WeekMembers;
    outcome.MonthMembers = stats.MonthMembers;
    PublishMetrics(outcome);
  });
}

void scheduled(const std::function<void()>& closing) {
  command::IsCron = true;
  Scheduler scheduler;
  command::Command* rank = command::Lookup(kRankCommandName);
  // The schedule text is fixed, so adding it cannot fail.
  (void)scheduler.AddFunc(kDailySchedule, [rank] {
    if (rank != nullptr) {
      rank->Run();
    }
  });
  scheduler.Start();
  const int signal = WaitForStopSignal();
  printStdout(lib::base::Sprintf(kStopSignalFormat, SignalName(signal)));
  // Joins the loop first, so no new activation can start once closing() runs.
  scheduler.Stop();
  closing();
}

}  // namespace

void run(std::string_view program, const std::vector<std::string>& args,
         const std::function<void()>& closing) {
  const std::vector<std::string> rest = command::ParseGlobal(program, args);
  publishEveryRun();
  if (rest.empty()) {
    scheduled(closing);
    return;
  }
  const std::string& name = rest.front();
  if (name == "help") {
    command::Commands().front()->Usage();
  }
  if (command::Command* c = command::Lookup(name)) {
    c->Flag.SetUsage([c] { c->Usage(); });
    // Skips the command name: {"rank", "x"} parses only {"x"}.
    c->Flag.ParseOrExit(std::vector<std::string>(rest.begin() + 1, rest.end()));
    c->Run();
    closing();
    return;
  }
  printStdout(lib::base::Sprintf(kCommandNotFoundFormat, name));
  closing();
}

}  // namespace cmd::cron
