// The MySQL driver's data-source text:
//   [user[:password]@][net[(address)]]/dbname[?param=value&...]
// net is tcp (the default) or unix; a TCP address is host, host:port or [v6-address]:port, the
// port 3306 when absent, 127.0.0.1:3306 when the address is empty. Parameters: charset (a comma
// list, tried in order), timeout, readTimeout, writeTimeout, statementTimeout (durations such as
// 5s, 500ms, 1m30s; 0 turns one off). A text that sets no time-out gets the defaults below.
//
// User name and password are taken as they are: the password may hold "@", ":", "/" or "?"
// (the text is split at the last "@" that is followed by a valid address part, and the user name
// ends at the first ":"), so a user name cannot hold ":". Error messages never quote the
// password.
#pragma once

#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace lib::sql {

// Dialling and logging in, the server's greeting included. A server that has not let us in
// within 10 s is down or swamped; failing start-up then beats hanging it.
inline constexpr std::chrono::milliseconds kDefaultDialTimeout{10'000};
// The longest the client waits for the next bytes of a reply (not for the whole reply). The
// longest silence in the ranking job is the server grouping the month's games of the biggest
// club before it sends the first row, seconds on indexed tables; 5 minutes leaves that ample
// room while a stuck server costs a run minutes, not the rest of the day.
inline constexpr std::chrono::milliseconds kDefaultReadTimeout{5 * 60'000};
// A write waits only while the server reads nothing at all; as long as a read may wait.
inline constexpr std::chrono::milliseconds kDefaultWriteTimeout{5 * 60'000};
// A whole statement: executing it and reading all of its rows. A peer that sends a byte now and
// then never lets a read time-out pass, so only this bounds what a statement may cost. The
// ranking job's slowest statement waits once for its first row (seconds; the read time-out
// allows 5 minutes) and then reads its rows in a moment: twice the read time-out leaves it ample
// room, while a dripping peer costs a run minutes, not hours.
inline constexpr std::chrono::milliseconds kDefaultStatementTimeout{10 * 60'000};
// Connector/C takes the dial, read and write time-outs in whole seconds and counts them in
// milliseconds in an int: a longer one would wrap around to a short time-out, or to none.
inline constexpr std::chrono::milliseconds kLongestConnectorTimeout{
    std::numeric_limits<int>::max() / 1000 * 1000};

struct MysqlConfig {
  std::string User;
  std::string Passwd;
  std::string Net = "tcp";  // "tcp" or "unix"
  std::string Addr;         // as written in the text (with the default port added for tcp)
  std::string Host;         // tcp: host name or address, without brackets
  unsigned int Port = 3306;
  std::string Socket;  // unix: socket path
  std::string DBName;  // empty: no database selected
  std::vector<std::string> Charsets;
  // 0: none (Connector/C then waits for ever).
  std::chrono::milliseconds Timeout = kDefaultDialTimeout;
  std::chrono::milliseconds ReadTimeout = kDefaultReadTimeout;
  std::chrono::milliseconds WriteTimeout = kDefaultWriteTimeout;
  std::chrono::milliseconds StatementTimeout = kDefaultStatementTimeout;
};

lib::base::Result<MysqlConfig> ParseMysqlDSN(std::string_view dsn);

// Go-style duration text ("1h2m3.5s", "250ms") as milliseconds, rounded up.
lib::base::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace lib::sql
