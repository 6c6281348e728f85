// The replies of the typed commands, read one way whether they came from one server or from a
// node of a cluster: the same checks, the same error texts. Internal to pkg/redis.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "pkg/redis/redis.h"

namespace pkg::redis {

// Do, or a pipeline, given a command without arguments.
inline constexpr std::string_view kEmptyCommand = "redis: empty command";

// "redis: unexpected reply type N to CMD", N the reply's type as the hiredis reader numbers it.
lib::base::Error UnexpectedReply(std::string_view command, const Reply& reply);

// Each passes a failed command's error on unchanged and refuses a reply of another shape than
// the command's with UnexpectedReply (naming the type of the whole reply).

// An integer (SADD, ZADD, TTL, DEL).
lib::base::Result<std::int64_t> IntegerOf(lib::base::Result<Reply> reply, std::string_view command);
// An integer, true when it is 1 (SISMEMBER, EXPIRE).
lib::base::Result<bool> OneOf(lib::base::Result<Reply> reply, std::string_view command);
// An array of bulk strings (KEYS); a nil or any other element is refused, not read as "".
lib::base::Result<std::vector<std::string>> StringsOf(lib::base::Result<Reply> reply,
                                                      std::string_view command);
// An array of bulk strings, each member followed by its score (ZRANGE ... WITHSCORES).
lib::base::Result<std::vector<std::pair<std::string, double>>> ScoresOf(
    lib::base::Result<Reply> reply, std::string_view command);

}  // namespace pkg::redis
