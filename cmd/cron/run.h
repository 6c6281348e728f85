// The run modes: scheduled (no command name: rank every day at 01:00:00 until SIGTERM/SIGINT)
// and command mode (run the named command once).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cmd::cron {

inline constexpr std::string_view kDailySchedule = "0 0 1 * * *";
inline constexpr std::string_view kStopSignalFormat = "receive signal:%v, server stopping ...";
inline constexpr std::string_view kCommandNotFoundFormat = "【%s】cmd name is not found";
inline constexpr std::string_view kRankCommandName = "rank";

// Decides the mode from `args` (the arguments after the program name) and runs it; returns once
// the process is to end normally, after `closing` ran. A usage text ends the process with
// status 2 instead.
void run(std::string_view program, const std::vector<std::string>& args,
         const std::function<void()>& closing);

}  // namespace cmd::cron
