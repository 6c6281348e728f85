// The one Redis client the process shares. Init installs a client only once it has answered a
// PING, so a bad configuration never replaces a working client; Client hands out the current one.
// The address may be a single server or a node of a Redis Cluster: Init asks the server which.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "pkg/redis/commands.h"

namespace pkg::redis {

// Builds a client (pool size in connections, read time-out in seconds; zero or negative leaves
// the client's default) and PINGs the server through it, all under the holder's exclusive lock, so
// Client() callers wait while a reconnection is tried. On success the new client is installed; on
// failure the installed one (or none) stays. Returns the PING's error, or why no client was made
// (a cluster with a db other than 0).
lib::base::Error Init(const std::string& addr, const std::string& password, std::int64_t db,
                      std::int64_t poolSize, std::int64_t poolTimeout);

// The installed client, or nullptr before the first successful Init. Shared ownership: a client
// replaced by a later Init stays usable by whoever still holds it and is closed with its last user.
std::shared_ptr<Commands> Client();

}  // namespace pkg::redis
