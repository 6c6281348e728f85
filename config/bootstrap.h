// Loads the service configuration from the remote configuration service at start and keeps it
// current: a changed log section restarts the logger, a changed redis section replaces the
// shared Redis client, and every change is published and summarised.
#pragma once

#include <chrono>

#include "config/config.h"
#include "lib/base/error.h"
#include "lib/vornic/conf.h"

namespace config {

inline constexpr std::string_view kStartFailedPrefix = "vornic start failed: ";
inline constexpr std::string_view kChangeErrorPrefix = "change config err: ";
inline constexpr std::string_view kRedisUpgradeFailed = "redis config upgrade failed:%v";
inline constexpr std::string_view kRedisUpgradeSuccess = "redis config upgrade success";
// Warnings after a decode, for the sections the program acts on (log, mysql, mysql_zhanji and
// redis): an entry the section's record has no field for (by its path, "redis.adr"), a section
// the namespace lacks, and, at start, a section that did not decode.
inline constexpr std::string_view kUnknownSetting = "unknown setting %s, ignored";
inline constexpr std::string_view kNoSection = "no section %s in namespace %s: defaults used";
inline constexpr std::string_view kBrokenSection =
    "section %s in namespace %s does not decode: defaults used";

// Bootstrap: starts the configuration client (settings from the environment or "vornic.json"),
// decodes the configuration, publishes it and prints the summary. A client that cannot start is
// reported on standard output and leaves an empty configuration; start-up goes on. The client
// polls every `pollInterval`.
void Init(std::chrono::milliseconds pollInterval = lib::vornic::kPollerInterval);

// The reload step for one change notification, run on the configuration client's listener
// thread after the client decoded the new configuration into `next` (or failed to: `err`).
void Reload(const EntityServer& next, const lib::base::Error& err);

}  // namespace config
