#include "pkg/redis/holder.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "lib/base/no_destructor.h"

namespace pkg::redis {

namespace {

// Keeps the conversion to milliseconds from overflowing; no real time-out comes near it.
constexpr std::int64_t kMaxTimeoutSeconds = std::int64_t{1} << 40;

// The configured seconds, clamped on both sides before they are converted: zero or less leaves
// the client's default.
std::chrono::milliseconds readTimeout(std::int64_t seconds) {
  if (seconds <= 0) {
    return std::chrono::milliseconds(0);
  }
  return std::chrono::seconds(std::min(seconds, kMaxTimeoutSeconds));
}

// Neither is ever destroyed: the configuration client's listener thread may still call Init (and a
// worker Client) while the process exits through std::exit and static destructors run.
std::shared_mutex& holderMu() {
  static lib::base::NoDestructor<std::shared_mutex> mu;
  return *mu;
}

std::shared_ptr<Commands>& shared() {  // guarded by holderMu()
  static lib::base::NoDestructor<std::shared_ptr<Commands>> client;
  return *client;
}

}  // namespace

lib::base::Error Init(const std::string& addr, const std::string& password, std::int64_t db,
                      std::int64_t poolSize, std::int64_t poolTimeout) {
  std::unique_lock lock(holderMu());
  Options options;
  options.Addr = addr;
  options.Password = password;
  options.DB = db;
  options.PoolSize = poolSize;
  options.ReadTimeout = readTimeout(poolTimeout);
  auto client = Connect(std::move(options));
  if (!client.Ok()) {
    return client.Err();
  }
  lib::base::Error err = (*client)->Ping();
  if (err.Ok()) {
    shared() = std::move(client).Value();
  }
  return err;
}

std::shared_ptr<Commands> Client() {
  std::shared_lock lock(holderMu());
  return shared();
}

}  // namespace pkg::redis
