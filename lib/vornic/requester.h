// The one way the client talks HTTP: a GET with a total time-out per exchange.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "lib/base/result.h"

namespace lib::vornic {

inline constexpr std::chrono::seconds kFetchTimeout{2};
inline constexpr std::chrono::seconds kPollTimeout{90};

class requester {
 public:
  virtual ~requester() = default;
  // The body of a 200 answer. Any other status gives an empty body and no error, which callers
  // read as "nothing new". A transport failure or the time-out is the error. A stop request
  // aborts the exchange in progress.
  virtual lib::base::Result<std::string> request(const std::string& url,
                                                 std::stop_token stop = {}) = 0;
};

// Keeps no state between exchanges; safe to use from several threads at once.
class httprequester : public requester {
 public:
  explicit httprequester(std::chrono::milliseconds timeout);
  lib::base::Result<std::string> request(const std::string& url,
                                         std::stop_token stop = {}) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace lib::vornic
