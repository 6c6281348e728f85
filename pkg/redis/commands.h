// What the program asks of Redis, the same whether the configured address is one server or a
// node of a Redis Cluster; Connect picks the kind by asking the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "pkg/redis/redis.h"

namespace pkg::redis {

// Safe for concurrent use by many threads. The typed commands behave as those of Redis; on a
// cluster each goes to the master that holds its key's slot.
class Commands {
 public:
  virtual ~Commands() = default;
  Commands() = default;
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  // The options with every default filled in (on a cluster, Addr is the configured node).
  virtual const Options& Settings() const = 0;
  // On a cluster, the sum over the pools of its nodes.
  virtual PoolStats Stats() const = 0;

  // On a cluster, every master answers (the first time, once the slot map has been loaded).
  virtual lib::base::Error Ping() = 0;
  virtual lib::base::Result<bool> SIsMember(std::string_view key, std::string_view member) = 0;
  virtual lib::base::Result<std::int64_t> SAdd(std::string_view key, std::string_view member) = 0;
  virtual lib::base::Result<std::int64_t> ZAdd(std::string_view key, double score,
                                               std::string_view member) = 0;
  virtual lib::base::Result<bool> Expire(std::string_view key, std::chrono::seconds ttl) = 0;
  virtual lib::base::Result<std::int64_t> TTL(std::string_view key) = 0;
  virtual lib::base::Result<std::int64_t> Del(std::string_view key) = 0;
  virtual lib::base::Result<std::vector<std::pair<std::string, double>>> ZRangeWithScores(
      std::string_view key, std::int64_t start, std::int64_t stop) = 0;
  // On a cluster, the keys of every master.
  virtual lib::base::Result<std::vector<std::string>> Keys(std::string_view pattern) = 0;
  virtual lib::base::Result<Reply> Do(std::span<const std::string_view> args) = 0;
  lib::base::Result<Reply> Do(std::initializer_list<std::string_view> args) {
    return Do(std::span<const std::string_view>(args.begin(), args.size()));
  }
  // The commands in one round trip on one connection, as Redis::Exec. On a cluster every command
  // with a key must have a key of the same slot; the batch goes to that slot's master and, when
  // redirected or when that master has failed over to another, is sent again whole. Its commands
  // should therefore be safe to repeat: a redirected MULTI ... EXEC block was not applied, and
  // writing the same scores and expiry again changes nothing.
  virtual lib::base::Result<std::vector<lib::base::Result<Reply>>> Exec(
      const Pipeline& pipeline) = 0;
};

// One server: the commands of Redis, unchanged.
class Standalone final : public Commands {
 public:
  explicit Standalone(Options options) : redis_(std::move(options)) {}

  const Options& Settings() const override { return redis_.Settings(); }
  PoolStats Stats() const override { return redis_.Stats(); }
  lib::base::Error Ping() override { return redis_.Ping(); }
  lib::base::Result<bool> SIsMember(std::string_view key, std::string_view member) override {
    return redis_.SIsMember(key, member);
  }
  lib::base::Result<std::int64_t> SAdd(std::string_view key, std::string_view member) override {
    return redis_.SAdd(key, member);
  }
  lib::base::Result<std::int64_t> ZAdd(std::string_view key, double score,
                                       std::string_view member) override {
    return redis_.ZAdd(key, score, member);
  }
  lib::base::Result<bool> Expire(std::string_view key, std::chrono::seconds ttl) override {
    return redis_.Expire(key, ttl);
  }
  lib::base::Result<std::int64_t> TTL(std::string_view key) override { return redis_.TTL(key); }
  lib::base::Result<std::int64_t> Del(std::string_view key) override { return redis_.Del(key); }
  lib::base::Result<std::vector<std::pair<std::string, double>>> ZRangeWithScores(
      std::string_view key, std::int64_t start, std::int64_t stop) override {
    return redis_.ZRangeWithScores(key, start, stop);
  }
  lib::base::Result<std::vector<std::string>> Keys(std::string_view pattern) override {
    return redis_.Keys(pattern);
  }
  using Commands::Do;
  lib::base::Result<Reply> Do(std::span<const std::string_view> args) override {
    return redis_.Do(args);
  }
  lib::base::Result<std::vector<lib::base::Result<Reply>>> Exec(const Pipeline& pipeline) override {
    return redis_.Exec(pipeline);
  }

 private:
  Redis redis_;
};

// Asks the server at options.Addr whether it runs in cluster mode (INFO cluster) and builds the
// matching client; dials nothing more. A cluster has only database 0, so a cluster with a non-zero
// options.DB is refused with an error naming the redis.db setting. The caller still PINGs.
lib::base::Result<std::shared_ptr<Commands>> Connect(Options options);

}  // namespace pkg::redis
