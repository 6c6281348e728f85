// The settings of a logger, as each Init and SetClock publish them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/logs/line.h"

namespace lib::logs {

inline constexpr std::size_t kQueueCapacity = 100;
inline constexpr std::string_view kDefaultDir = "../log";
inline constexpr std::string_view kDefaultFile = "logs";
inline constexpr std::int64_t kDefaultLevel = kLevelInfo;
inline constexpr bool kDefaultSavefile = false;

// Where lines take their time from; an empty clock means the system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Never changed once published: a reload publishes a new record, so whoever holds one reads it
// without a lock.
struct Settings {
  std::string dir{kDefaultDir};
  std::string file{kDefaultFile};
  std::int64_t level = kDefaultLevel;
  bool savefile = kDefaultSavefile;
  std::string prefix;
  Clock clock;
};

inline std::chrono::system_clock::time_point Now(const Settings& settings) {
  return settings.clock ? settings.clock() : std::chrono::system_clock::now();
}

}  // namespace lib::logs
