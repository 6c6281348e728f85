#include "config/bootstrap.h"

#include <cstdio>
#include <mutex>

#include "lib/logs/logger.h"
#include "lib/vornic/client.h"
#include "pkg/redis/holder.h"

namespace config {
namespace {

void printLine(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool logChanged(const EntityLog& a, const EntityLog& b) {
  return a.Dir != b.Dir || a.File != b.File || a.Level != b.Level || a.SaveFile != b.SaveFile;
}

// The record the configuration client decodes into; it writes it on its listener thread for
// the life of the process, so it is never destroyed.
EntityServer& clientRecord() {
  static EntityServer* record = new EntityServer();
  return *record;
}

}  // namespace

void Reload(const EntityServer& next, const lib::base::Error& err) {
  if (!err.Ok()) {
    printLine(kChangeErrorPrefix, err.Message());
    return;
  }
  {
    // Lock order: the configuration lock, then the logger's and the Redis holder's.
    std::unique_lock lock(Mutex());
    const EntityServer& current = CurrentLocked();
    if (next.Log && (!current.Log || logChanged(*next.Log, *current.Log))) {
      lib::logs::Init(next.Log->Dir, next.Log->File, next.Log->Level, next.Log->SaveFile);
    }
    if (next.Redis && (!current.Redis || !(*next.Redis == *current.Redis))) {
      const EntityRedis& r = *next.Redis;
      if (auto redisErr = pkg::redis::Init(r.Addr, r.Password, r.DB, r.PoolSize, r.PoolTimeout);
          !redisErr.Ok()) {
        lib::logs::Waringf(kRedisUpgradeFailed, redisErr);
      } else {
        lib::logs::Info(kRedisUpgradeSuccess);
      }
    }
    CurrentLocked() = next;
  }
  loadConfig(Current());
}

void Init() {
  EntityServer& record = clientRecord();
  const lib::base::Error err = lib::vornic::StartAndUnmarshalOnChange(
      record, [](const lib::vornic::ChangeEvent&, const lib::base::Error& decodeErr) {
        Reload(clientRecord(), decodeErr);
      });
  if (!err.Ok()) {
    printLine(kStartFailedPrefix, err.Message());
  }
  Publish(record);
  loadConfig(Current());
}

}  // namespace config
