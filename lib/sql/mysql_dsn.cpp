/*
 * Turns a data-source text into a MysqlConfig by trying one reading after another until one
 * parses. ParseMysqlDSN cuts off the user information at a candidate "@" and hands the remainder
 * to parseAddressPart, which reads network, address and database name, passes the text after "?"
 * to parseParams and then a tcp address to splitHostPort. Results gather in a config passed down
 * by reference, failures come back as Error values, and no state outlives a call. Escapes are
 * decoded in parameter values alone; the other parts are taken literally.
 */
#include "lib/sql/mysql_dsn.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace lib::sql {

using lib::base::Error;
using lib::base::Result;

namespace {

// The address text spells this port out as well (":3306" in splitHostPort), and MysqlConfig::Port
// starts with it, so a change has to reach those places too.
constexpr unsigned int kDefaultPort = 3306;

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      unsigned int byte = 0;
      // Both hex digits must be there: "%4" at the end of a value is refused, not read past its
      // end.
      if (i + 2 >= text.size()) {
        return std::nullopt;
      }
      auto [p, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, byte, 16);
      // from_chars stops at the first non-hex character, so "%4g" converts just "4"; comparing the
      // end pointer refuses it.
      if (ec != std::errc() || p != text.data() + i + 3) {
        return std::nullopt;
      }
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Error splitHostPort(MysqlConfig& cfg) {
  std::string_view addr = cfg.Addr;
  if (addr.empty()) {
    cfg.Host = "127.0.0.1";
    cfg.Port = kDefaultPort;
    cfg.Addr = "127.0.0.1:3306";
    return {};
  }
  std::string_view host = addr;
  std::string_view port;
  if (addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) {
      return Error("invalid DSN: missing ']' in address");
    }
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return Error("invalid DSN: unexpected text after ']' in address");
      }
      port = rest.substr(1);
      if (port.empty()) {
        return Error("invalid DSN: empty port in address");
      }
    }
  } else if (const std::size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    // More than one colon without brackets is ambiguous: "::1:3310" could be an address with a
    // port or a longer address.
    if (addr.find(':') != colon) {
      return Error("invalid DSN: IPv6 addresses need brackets");
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (port.empty()) {
      return Error("invalid DSN: empty port in address");
    }
  }
  // host is a view into cfg.Addr, so it has to be copied before the append below, which may move
  // that string's storage.
  cfg.Host = std::string(host);
  // Empty means that no port was written; a colon with nothing after it has already been refused
  // above.
  if (port.empty()) {
    cfg.Port = kDefaultPort;
    cfg.Addr += ":3306";
    return {};
  }
  unsigned int value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
    return Error("invalid DSN: invalid port \"" + std::string(port) + "\"");
  }
  cfg.Port = value;
  return {};
}

Error parseParams(std::string_view params, MysqlConfig& cfg) {
  while (!params.empty()) {
    const std::size_t amp = params.find('&');
    std::string_view pair = params.substr(0, amp);
    // Steps past this pair before looking at it, so the continue statements below cannot loop for
    // ever.
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return Error("invalid DSN: parameter \"" + std::string(pair) + "\" has no value");
    }
    const std::string_view key = pair.substr(0, eq);
    // Decoding comes after the splits at "&" and "=", so "%26" puts an ampersand into a value
    // without ending it. In a charset list, however, "%2C" still separates names, because that
    // list is split after decoding.
    const std::optional<std::string> value = unescape(pair.substr(eq + 1));
    if (!value) {
      return Error("invalid DSN: bad escape in parameter \"" + std::string(key) + "\"");
    }
    if (key == "charset") {
      // A repeated parameter replaces the earlier one, as with the time-outs; without the clear,
      // two charset lists would be joined.
      cfg.Charsets.clear();
      std::string_view list = *value;
      while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (std::string_view name = list.substr(0, comma); !name.empty()) {
          cfg.Charsets.emplace_back(name);
        }
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout" ||
               key == "statementTimeout") {
      auto d = ParseDuration(*value);
      if (!d.Ok()) {
        return d.Err().Wrap("invalid DSN: " + std::string(key));
      }
      if (key == "statementTimeout") {
        cfg.StatementTimeout = *d;  // the driver's own clock: any length will do
        continue;
      }
      if (*d > kLongestConnectorTimeout) {
        return Error("invalid DSN: " + std::string(key) + ": \"" + *value +
                     "\" is longer than the client library can wait (" +
                     std::to_string(kLongestConnectorTimeout.count() / 1000) +
                     "s at most; 0 turns it off)");
      }
      (key == "timeout"       ? cfg.Timeout
       : key == "readTimeout" ? cfg.ReadTimeout
                              : cfg.WriteTimeout) = *d;
    } else {
      return Error("invalid DSN: unknown parameter \"" + std::string(key) + "\"");
    }
  }
  return {};
}

// The part after the user information: [net[(addr)]]/dbname[?params].
Error parseAddressPart(std::string_view text, MysqlConfig& cfg) {
  std::size_t i = 0;
  // The network name ends at the first character that is neither a lower-case letter nor a digit;
  // what follows must be "(" or "/". In "tcp(h:2)/g" i stops at 3.
  while (i < text.size() &&
         ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= '0' && text[i] <= '9'))) {
    ++i;
  }
  std::string_view net = text.substr(0, i);
  std::string_view addr;
  if (i < text.size() && text[i] == '(') {
    const std::size_t close = text.find(')', i);
    if (close == std::string_view::npos) {
      return Error("invalid DSN: network address not terminated (missing closing brace)");
    }
    addr = text.substr(i + 1, close - i - 1);
    i = close + 1;
  }
  if (i >= text.size() || text[i] != '/') {
    return Error("invalid DSN: missing the slash separating the database name");
  }
  if (net.empty()) {
    net = "tcp";
  }
  if (net != "tcp" && net != "unix") {
    return Error("invalid DSN: unknown network \"" + std::string(net) + "\"");
  }
  // Parse into a fresh config so that a reading that fails does not leave its address or
  // parameters in cfg.
  MysqlConfig parsed;
  parsed.User = std::move(cfg.User);
  parsed.Passwd = std::move(cfg.Passwd);
  parsed.Net = std::string(net);
  parsed.Addr = std::string(addr);
  std::string_view rest = text.substr(i + 1);
  // Only the first "?" ends the database name, which may therefore hold "/" or "@": "g@x" is a
  // valid name.
  const std::size_t q = rest.find('?');
  parsed.DBName = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    if (Error err = parseParams(rest.substr(q + 1), parsed); !err.Ok()) {
      cfg.User = std::move(parsed.User);
      cfg.Passwd = std::move(parsed.Passwd);
      return err;
    }
  }
  if (parsed.Net == "unix") {
    if (parsed.Addr.empty()) {
      return Error("invalid DSN: unix network needs a socket path");
    }
    parsed.Socket = parsed.Addr;
  } else if (Error err = splitHostPort(parsed); !err.Ok()) {
    cfg.User = std::move(parsed.User);
    cfg.Passwd = std::move(parsed.Passwd);
    return err;
  }
  cfg = std::move(parsed);
  return {};
}

}  // namespace

Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  // The loop below eats text from the front, so the whole duration is kept for the error messages.
  const std::string original(text);
  // Zero is the one number allowed without a unit.
  if (text == "0") {
    return std::chrono::milliseconds(0);
  }
  if (text.empty()) {
    return Error("invalid duration \"\"");
  }
  double totalMs = 0;
  // Each round takes one number and its unit and adds them up in milliseconds: "1m30s" gives 1 *
  // 60000 + 30 * 1000 = 90000. Units may come in any order and may repeat.
  while (!text.empty()) {
    std::size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) {
      ++n;
    }
    double number = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + n, number);
    // n == 0 catches a sign or a unit with no number before it; the end pointer catches a second
    // dot, as in "1.2.3s".
    if (n == 0 || ec != std::errc() || p != text.data() + n) {
      return Error("invalid duration \"" + original + "\"");
    }
    text.remove_prefix(n);
    std::size_t u = 0;
    while (u < text.size() && !((text[u] >= '0' && text[u] <= '9') || text[u] == '.')) {
      ++u;
    }
    const std::string_view unit = text.substr(0, u);
    text.remove_prefix(u);
    double scale = 0;
    if (unit == "ns") {
      scale = 1e-6;
    } else if (unit == "us" || unit == "\xC2\xB5s") {
      scale = 1e-3;
    } else if (unit == "ms") {
      scale = 1;
    } else if (unit == "s") {
      scale = 1e3;
    } else if (unit == "m") {
      scale = 6e4;
    } else if (unit == "h") {
      scale = 3.6e6;
    } else {
      return Error("invalid duration \"" + original + "\"");
    }
    totalMs += number * scale;
  }
  // As long as 64 bits of nanoseconds reach; beyond that the conversion would be undefined.
  constexpr double kLongestMs = 9223372036854.775807;
  // The negated comparison refuses a NaN as well as a sum that is too large. It must stay ahead of
  // the cast to a 64-bit integer below.
  if (!(totalMs <= kLongestMs)) {
    return Error("invalid duration \"" + original + "\"");
  }
  // Rounding up keeps a tiny duration from becoming 0, which would turn a time-out off: "1us" is
  // 0.001 ms and becomes 1 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(totalMs)));
}

Result<MysqlConfig> ParseMysqlDSN(std::string_view dsn) {
  // The address part cannot hold "@", the password can: try the split points from the last
  // "@" backwards and keep the first whose remainder is a valid address part.
  Error firstErr;
  for (std::size_t at = dsn.rfind('@'); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : dsn.rfind('@', at - 1)) {
    MysqlConfig cfg;
    const std::string_view userInfo = dsn.substr(0, at);
    // The first colon ends the user name, so later ones stay in the password; without a colon the
    // password is empty.
    const std::size_t colon = userInfo.find(':');
    cfg.User = std::string(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      cfg.Passwd = std::string(userInfo.substr(colon + 1));
    }
    Error err = parseAddressPart(dsn.substr(at + 1), cfg);
    if (err.Ok()) {
      return cfg;
    }
    // Keeps the error from the last "@", the first split tried; later splits do not replace it.
    if (firstErr.Ok()) {
      firstErr = err;
    }
  }
  // No "@" gave a valid split, or there is none: read the whole text as an address part without
  // user information, as in "tcp(h:2)/g".
  MysqlConfig cfg;
  Error err = parseAddressPart(dsn, cfg);
  if (err.Ok()) {
    return cfg;
  }
  // Report the failure of the most likely reading, which never includes the user information.
  return firstErr.Ok() ? err : firstErr;
}

}  // namespace lib::sql
