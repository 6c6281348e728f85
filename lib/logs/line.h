// The text of a log line: "%s%-26s [%s] %s(%d): %s\n" with the prefix, the local time, the level
// tag, the calling function, its line and the message.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/format.h"
#include "lib/logs/source_location.h"

namespace lib::logs {

inline constexpr std::int64_t kLevelError = 0;
inline constexpr std::int64_t kLevelWarning = 1;
inline constexpr std::int64_t kLevelInfo = 2;
inline constexpr std::int64_t kLevelDebug = 3;
inline constexpr std::int64_t kLevelTrace = 4;

inline constexpr std::string_view kLineFormat = "%s%-26s [%s] %s(%d): %s\n";

// "ERR", "WRN", "INF", "DBG", "TRC", or "unknown".
std::string_view LevelTag(std::int64_t level);

// Local time as "2006/01/02 15:04:05.999999": the fraction with trailing zeros removed, and no
// point at all when it is zero.
std::string TimeText(std::chrono::system_clock::time_point when);

// The whole line, newline included, for a message of `level` made at `where` at time `when`:
// `format` filled with `args`.
std::string FormatLine(std::string_view prefix, std::chrono::system_clock::time_point when,
                       std::int64_t level, const SourceLocation& where, std::string_view format,
                       std::span<const base::FormatArg> args);

}  // namespace lib::logs
