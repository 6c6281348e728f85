// The MySQL driver's data-source text:
//   [user[:password]@][net[(address)]]/dbname[?param=value&...]
// net is tcp (the default) or unix; a TCP address is host, host:port or [v6-address]:port, the
// port 3306 when absent, 127.0.0.1:3306 when the address is empty. Parameters: charset (a comma
// list, tried in order), timeout, readTimeout, writeTimeout (durations such as 5s, 500ms, 1m30s).
//
// User name and password are taken as they are: the password may hold "@", ":", "/" or "?"
// (the text is split at the last "@" that is followed by a valid address part, and the user name
// ends at the first ":"), so a user name cannot hold ":". Error messages never quote the
// password.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace lib::sql {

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
  std::chrono::milliseconds Timeout{0};  // connect; 0: the client's default
  std::chrono::milliseconds ReadTimeout{0};
  std::chrono::milliseconds WriteTimeout{0};
};

lib::base::Result<MysqlConfig> ParseMysqlDSN(std::string_view dsn);

// Go-style duration text ("1h2m3.5s", "250ms") as milliseconds, rounded up.
lib::base::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace lib::sql
