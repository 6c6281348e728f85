// Redis client with a pool of blocking connections, safe for concurrent use by many threads.
// A command is sent on its own and waits for its reply; a Pipeline sends a batch of commands in
// one write on one connection and reads all their replies after. Arguments travel as
// length-prefixed binary-safe values, so no key or member can change the shape of a command.
// Time-outs are deadlines for a whole write and a whole reply (or all of a batch's replies), and a
// reply, or all of a batch's replies together, larger than 64 MiB is a protocol error: a peer that
// trickles bytes or announces gigabytes cannot hold a caller for ever or fill its memory.
// A pooled connection that the server closed while it sat idle (restart, CLIENT KILL, idle
// time-out) is replaced by a fresh dial before anything is written on it. A single command that
// still finds its reused connection closed is sent once more on a fresh one (it may already have
// run: harmless for the idempotent commands below, worth knowing for Do); a pipeline is never sent
// twice.
// When dialling fails twice in a row, new connections fail at once with the last dial's error for
// a back-off (100 ms, doubling up to 1 s) and then one dial at a time tries again, so a server that
// is down is not stormed by every caller re-dialling.
// Every failure carries its kind (lib/base/error.h): kConnection for a dial that failed, kTimeout
// for one that ran out of time, for a late reply and for the wait for a free connection, kClosed
// for a connection the server closed and for a client already closed, kProtocol for a reply not
// understood or too large; a server's error reply stays kOther.
#pragma once

#include <chrono>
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
#include "lib/base/pool.h"
#include "lib/base/result.h"

namespace pkg::redis {

class Conn;  // one server connection

// A zero or negative value leaves the client's default (given beside each field).
struct Options {
  std::string Addr;                           // "host:port"; empty: "localhost:6379"
  std::string Password;                       // empty: no AUTH
  std::int64_t DB = 0;                        // SELECTed on every new connection when not 0
  std::int64_t PoolSize = 0;                  // connections at most; default 10 per core
  std::chrono::milliseconds ReadTimeout{0};   // a whole reply, or a pipeline's; default 3 s
  std::chrono::milliseconds DialTimeout{0};   // default 5 s
  std::chrono::milliseconds WriteTimeout{0};  // a whole request; default 3 s
  // Wait for a free connection; default ReadTimeout + 1 s.
  std::chrono::milliseconds WaitTimeout{0};
};

// A server reply. An error reply to a command comes back as lib::base::Error with the server's
// text instead; an error inside an array (a command of a transaction that failed in EXEC's reply)
// is an element of kind kError.
struct Reply {
  enum class Type { kNil, kStatus, kString, kInteger, kArray, kError };
  Type Kind = Type::kNil;
  std::int64_t Integer = 0;
  std::string Str;  // status, bulk string or error bytes
  std::vector<Reply> Elements;
};

struct PoolStats {
  std::int64_t Open = 0;   // connections dialled and not yet closed, borrowed ones included
  std::int64_t Idle = 0;   // connections waiting in the pool
  std::int64_t Dials = 0;  // connection attempts so far, failed ones included
};

// Commands to send in one flight, in order; arguments are copied.
class Pipeline {
 public:
  Pipeline& Add(std::span<const std::string_view> args);  // one argument per element
  Pipeline& Add(std::initializer_list<std::string_view> args) {
    return Add(std::span<const std::string_view>(args.begin(), args.size()));
  }
  std::size_t Size() const { return size_; }
  void Clear();
  // Appends the commands of another pipeline after these (a cluster client puts ASKING first).
  Pipeline& Append(const Pipeline& other);
  // The keys that decide where the commands go on a cluster (KeyPosition of pkg/redis/slot.h), of
  // the commands that have one, in order.
  std::size_t KeyCount() const { return keys_.size(); }
  std::string_view Key(std::size_t i) const {
    return std::string_view(request_).substr(keys_[i].Offset, keys_[i].Length);
  }

 private:
  friend class Redis;
  struct Span {
    std::size_t Offset = 0;
    std::size_t Length = 0;
  };
  std::string request_;     // the commands as they go out
  std::vector<Span> keys_;  // where in request_ the keys lie
  std::size_t size_ = 0;
  bool empty_ = false;  // a command without arguments was added
};

// A score as ZADD gets it: the shortest decimal form that reads back to the same double, without
// an exponent (3 → "3", 2.5 → "2.5").
std::string FormatScore(double score);
// A score as a reply gives it ("2.5", "inf", "+inf", "-inf").
lib::base::Result<double> ParseScore(std::string_view text);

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

  // Sends the pipeline's commands in one write on one connection and reads all their replies
  // after: one result per command, in order. A server error reply is that command's Error with the
  // server's text unchanged ("MOVED 3999 127.0.0.1:7002", "EXECABORT ...") and the others go on;
  // EXEC's reply is an array whose failed commands are elements of kind kError. The outer error
  // means the batch failed as a whole (no connection, an I/O error, a time-out, a protocol error):
  // the connection is then closed, and none, some or all of the commands may have run. An empty
  // pipeline sends nothing.
  lib::base::Result<std::vector<lib::base::Result<Reply>>> Exec(const Pipeline& pipeline);

 private:
  // Sends `count` encoded commands on a pooled connection and reads their replies. A connection
  // that fails is closed; `mayRepeat` lets a reused one that turns out closed after the write be
  // replaced by a fresh dial and the commands sent again.
  lib::base::Result<std::vector<Reply>> roundTrip(std::string_view request, std::size_t count,
                                                  bool mayRepeat);
  // One command; a server error reply comes back as the error.
  lib::base::Result<Reply> exec(std::span<const std::string_view> args);
  // Connects and sends AUTH and SELECT as set; outside mu_, the caller holds a slot. Fails at once
  // during the back-off after failed dials.
  lib::base::Result<Conn> dial();
  lib::base::Result<Conn> connect();

  Options options_;
  std::string host_;
  std::string port_;
  lib::base::Error addrErr_;  // set when Addr cannot be split into host and port
  // Its connections, which dial makes: it must not outlive this client, so no command may still
  // be running when the client goes.
  std::shared_ptr<lib::base::Pool<Conn>> pool_;

  mutable std::mutex mu_;                          // the dials' state
  std::int64_t dials_ = 0;                         // guarded by mu_
  int dialFailures_ = 0;                           // guarded by mu_; in a row
  lib::base::Error dialErr_;                       // guarded by mu_; the last failed dial's
  std::chrono::steady_clock::time_point retryAt_;  // guarded by mu_
  bool probing_ = false;  // guarded by mu_; a dial after failures is under way
};

}  // namespace pkg::redis
