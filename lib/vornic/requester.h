// The one way the client talks HTTP: a GET with a total time-out per exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

#include "lib/base/result.h"

namespace lib::vornic {

inline constexpr std::chrono::seconds kFetchTimeout{2};
inline constexpr std::chrono::seconds kPollTimeout{90};

// The longest answer body taken in. A configuration is a few kilobytes; a peer that sends more
// than this (or never stops) fails the request instead of growing the process without end.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{4} << 20;

// What a time-out given to httprequester is held within: libcurl reads 0 as "no time-out", and
// a time-out beyond a day is a mistake, not a setting.
inline constexpr std::chrono::milliseconds kMinRequestTimeout{1};
inline constexpr std::chrono::milliseconds kMaxRequestTimeout = std::chrono::hours(24);

class requester {
 public:
  virtual ~requester() = default;
  // The body of a 200 answer. Any other status gives an empty body and no error, which callers
  // read as "nothing new". A transport failure or the time-out is the error, and so is a 200
  // body longer than kMaxBodyBytes. A stop request aborts the exchange in progress.
  virtual lib::base::Result<std::string> request(const std::string& url,
                                                 std::stop_token stop = {}) = 0;
};

// Keeps no state between exchanges; safe to use from several threads at once. Every exchange
// refuses a TCP connection whose local address is its peer's (a dial to a loopback port where
// nothing listens can end so), as a refused connection.
class httprequester : public requester {
 public:
  // `localPort` is the source port to dial from, 0 for any (tests pin it to provoke the
  // self-connected socket above).
  explicit httprequester(std::chrono::milliseconds timeout, int localPort = 0);
  lib::base::Result<std::string> request(const std::string& url,
                                         std::stop_token stop = {}) override;

 private:
  std::chrono::milliseconds timeout_;
  int localPort_;
};

}  // namespace lib::vornic
