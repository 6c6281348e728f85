// Redis client with a pool of blocking connections, safe for concurrent use by many threads.
// Every command is sent on its own and waits for its reply; arguments travel as length-prefixed
// binary-safe values, so no key or member can change the shape of a command. A pooled connection
// that the server closed while it sat idle (restart, CLIENT KILL, idle time-out) is replaced by one
// fresh dial and the command sent again; the first attempt may already have run, which is harmless
// for the idempotent commands below but worth knowing for Do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"

struct redisReply;

namespace pkg::redis {

// A zero or negative value leaves the client's default (given beside each field).
struct Options {
  std::string Addr;                           // "host:port"; empty: "localhost:6379"
  std::string Password;                       // empty: no AUTH
  std::int64_t DB = 0;                        // SELECTed on every new connection when not 0
  std::int64_t PoolSize = 0;                  // connections at most; default 10 per core
  std::chrono::milliseconds ReadTimeout{0};   // wait for a reply; default 3 s
  std::chrono::milliseconds DialTimeout{0};   // default 5 s
  std::chrono::milliseconds WriteTimeout{0};  // default 3 s
  std::chrono::milliseconds WaitTimeout{
      0};  // wait for a free connection; default ReadTimeout + 1 s
};

// A server reply other than an error (errors come back as lib::base::Error with the server's text).
struct Reply {
  enum class Type { kNil, kStatus, kString, kInteger, kArray };
  Type Kind = Type::kNil;
  std::int64_t Integer = 0;
  std::string Str;  // status or bulk string bytes
  std::vector<Reply> Elements;
};

struct PoolStats {
  std::int64_t Open = 0;  // connections dialled and not yet closed, borrowed ones included
  std::int64_t Idle = 0;  // connections waiting in the pool
};

class Redis {
 public:
  // Dials nothing: connections are made on first use, so a bad address shows up on the first
  // command (usually the PING of the holder).
  explicit Redis(Options options);
  ~Redis();  // closes the idle connections; no command may still be running on this client
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  // The options with every default filled in.
  const Options& Settings() const { return options_; }
  PoolStats Stats() const;

  lib::base::Error Ping();
  lib::base::Result<bool> SIsMember(std::string_view key, std::string_view member);
  lib::base::Result<std::int64_t> SAdd(std::string_view key, std::string_view member);  // added
  // The score goes out in the shortest decimal form that reads back to the same double, without an
  // exponent: 3 → "3", 2.5 → "2.5". Gives the number of members added.
  lib::base::Result<std::int64_t> ZAdd(std::string_view key, double score, std::string_view member);
  lib::base::Result<bool> Expire(std::string_view key, std::chrono::seconds ttl);  // key existed
  lib::base::Result<std::int64_t> TTL(std::string_view key);  // seconds; -1 no expiry, -2 no key
  lib::base::Result<std::int64_t> Del(std::string_view key);  // keys removed
  lib::base::Result<std::vector<std::pair<std::string, double>>> ZRangeWithScores(
      std::string_view key, std::int64_t start, std::int64_t stop);
  lib::base::Result<std::vector<std::string>> Keys(std::string_view pattern);
  // Any other command, one argument per element.
  lib::base::Result<Reply> Do(std::span<const std::string_view> args);
  lib::base::Result<Reply> Do(std::initializer_list<std::string_view> args) {
    return Do(std::span<const std::string_view>(args.begin(), args.size()));
  }

  struct Conn;  // one server connection

 private:
  struct ReplyFree {
    void operator()(redisReply* reply) const;
  };
  using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

  // Sends one command on a pooled connection and waits for its reply. A server error reply comes
  // back as the error; a connection that fails is closed, and a reused one that the server had
  // closed meanwhile is replaced once by a fresh dial.
  lib::base::Result<ReplyPtr> exec(std::span<const std::string_view> args);
  lib::base::Result<std::unique_ptr<Conn>> acquire(bool& reused);
  lib::base::Result<std::unique_ptr<Conn>> dial();  // outside mu_; the caller holds a slot
  void release(std::unique_ptr<Conn> conn);
  void drop();  // a borrowed connection was closed: give its slot back

  Options options_;
  std::string host_;
  std::string port_;
  lib::base::Error addrErr_;  // set when Addr cannot be split into host and port

  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_; the back is the warmest
  std::int64_t open_ = 0;                    // guarded by mu_
  int waiters_ = 0;                          // guarded by mu_
};

}  // namespace pkg::redis
