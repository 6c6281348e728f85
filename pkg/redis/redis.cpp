#include "pkg/redis/redis.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "pkg/redis/conn.h"
#include "pkg/redis/decode.h"
#include "pkg/redis/slot.h"

namespace pkg::redis {

using lib::base::Error;
using lib::base::Result;

namespace {

constexpr std::string_view kDefaultAddr = "localhost:6379";
constexpr std::int64_t kConnsPerCore = 10;
constexpr std::chrono::milliseconds kDefaultReadTimeout{3000};
constexpr std::chrono::milliseconds kDefaultDialTimeout{5000};
constexpr std::chrono::milliseconds kDefaultWriteTimeout{3000};
constexpr std::chrono::milliseconds kExtraWait{1000};
// Beyond any real time-out; keeps deadlines and the wait for a free connection in range.
constexpr std::chrono::milliseconds kMaxTimeout = std::chrono::hours(24 * 365);
// After the second failed dial in a row; doubled for every further one.
constexpr std::chrono::milliseconds kDialBackoff{100};
constexpr std::chrono::milliseconds kMaxDialBackoff{1000};
constexpr std::string_view kPoolTimeout = "redis: connection pool timeout";
constexpr std::string_view kClosed = "redis: client is closed";

Error errorOf(const Reply& r) {
  return Error(r.Str);
}

std::chrono::milliseconds orDefault(std::chrono::milliseconds value,
                                    std::chrono::milliseconds fallback) {
  return value.count() <= 0 ? fallback : std::min(value, kMaxTimeout);
}

std::chrono::milliseconds backoff(int failures) {
  if (failures < 2) {
    return std::chrono::milliseconds(0);  // one failure may be a restart: try again at once
  }
  const int doublings = std::min(failures - 2, 8);
  return std::min(kDialBackoff * (1 << doublings), kMaxDialBackoff);
}

}  // namespace

std::string FormatScore(double score) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, score, std::chars_format::fixed);
  if (res.ec != std::errc()) {  // tiny magnitudes need hundreds of digits in fixed form
    res = std::to_chars(buf, buf + sizeof buf, score);
  }
  return std::string(buf, res.ptr);
}

Result<double> ParseScore(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {  // "+inf"; from_chars takes no plus sign
    digits.remove_prefix(1);
  }
  double value = 0;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
    return Error("redis: bad score " + std::string(text) + " in ZRANGE reply");
  }
  return value;
}

Pipeline& Pipeline::Add(std::span<const std::string_view> args) {
  if (args.empty()) {
    empty_ = true;
  } else {
    AppendCommand(request_, args);
    if (const std::optional<std::size_t> key = KeyPosition(args); key.has_value()) {
      // Counted back from the end: the key's CR LF, then each later argument as AppendCommand
      // writes it, "$", its length in decimal, CR LF, its bytes, CR LF.
      const auto bulk = [](std::size_t n) {
        std::size_t digits = 1;
        for (std::size_t rest = n; rest >= 10; rest /= 10) {
          ++digits;
        }
        return 1 + digits + 2 + n + 2;
      };
      std::size_t after = 2;
      for (std::size_t i = *key + 1; i < args.size(); ++i) {
        after += bulk(args[i].size());
      }
      keys_.push_back({request_.size() - after - args[*key].size(), args[*key].size()});
    }
  }
  ++size_;
  return *this;
}

Pipeline& Pipeline::Append(const Pipeline& other) {
  const std::size_t count = other.keys_.size();  // by index: `other` may be this one
  keys_.reserve(keys_.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    keys_.push_back({request_.size() + other.keys_[i].Offset, other.keys_[i].Length});
  }
  request_ += other.request_;
  size_ += other.size_;
  empty_ = empty_ || other.empty_;
  return *this;
}

void Pipeline::Clear() {
  request_.clear();
  keys_.clear();
  size_ = 0;
  empty_ = false;
}

Redis::Redis(Options options) : options_(std::move(options)) {
  if (options_.Addr.empty()) {
    options_.Addr = kDefaultAddr;
  }
  if (options_.PoolSize <= 0) {
    options_.PoolSize =
        kConnsPerCore * std::max<std::int64_t>(1, std::thread::hardware_concurrency());
  }
  options_.ReadTimeout = orDefault(options_.ReadTimeout, kDefaultReadTimeout);
  options_.DialTimeout = orDefault(options_.DialTimeout, kDefaultDialTimeout);
  options_.WriteTimeout = orDefault(options_.WriteTimeout, kDefaultWriteTimeout);
  options_.WaitTimeout = orDefault(options_.WaitTimeout, options_.ReadTimeout + kExtraWait);
  // Get fails with it only after Close, which comes when no command may be running any more.
  pool_ = std::make_shared<lib::base::Pool<Conn>>(lib::base::Pool<Conn>::Settings{
      [this] { return dial(); }, Error(lib::base::ErrorKind::kClosed, std::string(kClosed))});
  pool_->SetMaxOpen(options_.PoolSize);
  pool_->SetMaxIdle(options_.PoolSize);  // every connection that comes back is kept
  pool_->SetWaitTimeout(options_.WaitTimeout,
                        Error(lib::base::ErrorKind::kTimeout, std::string(kPoolTimeout)));
  const std::string& addr = options_.Addr;
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    addrErr_ = Error(lib::base::ErrorKind::kConnection,
                     "dial tcp " + addr + ": address " + addr + ": missing port in address");
    return;
  }
  host_ = addr.substr(0, colon);
  port_ = addr.substr(colon + 1);
  if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') {
    host_ = host_.substr(1, host_.size() - 2);
  }
}

Redis::~Redis() {
  pool_->Close();  // the idle connections refer to the pool: closing them lets it go
}

PoolStats Redis::Stats() const {
  const lib::base::PoolCounts counts = pool_->Counts();
  std::lock_guard lock(mu_);
  return {counts.Open, counts.Idle, dials_};
}

Result<Conn> Redis::connect() {
  auto conn = Conn::Dial(host_, port_, options_.Addr, options_.DialTimeout);
  if (!conn.Ok() || (options_.Password.empty() && options_.DB == 0)) {
    return conn;
  }
  // AUTH and SELECT go out together: one round trip for a new connection.
  std::string request;
  std::size_t count = 0;
  if (!options_.Password.empty()) {
    const std::string_view auth[] = {"AUTH", options_.Password};
    AppendCommand(request, auth);
    ++count;
  }
  const std::string db = std::to_string(options_.DB);
  if (options_.DB != 0) {
    const std::string_view select[] = {"SELECT", db};
    AppendCommand(request, select);
    ++count;
  }
  const Outcome out = conn->Exchange(request, count, options_.WriteTimeout, options_.ReadTimeout);
  if (!out.Err.Ok()) {
    return out.Err;
  }
  for (const Reply& reply : out.Replies) {  // the first failure: AUTH's, when both failed
    if (reply.Kind == Reply::Type::kError) {
      return errorOf(reply);
    }
  }
  if (out.Leftover) {
    return Error(lib::base::ErrorKind::kProtocol,
                 "redis: protocol error: unasked reply on a new connection");
  }
  return conn;
}

Result<Conn> Redis::dial() {
  if (!addrErr_.Ok()) {
    return addrErr_;
  }
  bool probe = false;
  {
    std::lock_guard lock(mu_);
    if (dialFailures_ > 0) {
      if (probing_ || std::chrono::steady_clock::now() < retryAt_) {
        return dialErr_;
      }
      probing_ = probe = true;
    }
    ++dials_;
  }
  auto conn = connect();
  std::lock_guard lock(mu_);
  if (probe) {
    probing_ = false;
  }
  if (conn.Ok()) {
    dialFailures_ = 0;
  } else {
    dialFailures_ = std::min(dialFailures_ + 1, 1 << 20);
    dialErr_ = conn.Err();
    retryAt_ = std::chrono::steady_clock::now() + backoff(dialFailures_);
  }
  return conn;
}

Result<std::vector<Reply>> Redis::roundTrip(std::string_view request, std::size_t count,
                                            bool mayRepeat) {
  // The pool checks an idle connection before handing it out: one the server dropped while it sat
  // idle tells so before anything is written on it, and is replaced.
  auto got = pool_->Get();
  if (!got.Ok()) {
    return got.Err();
  }
  // Back in the pool when it goes, on every path; closed instead when an exchange on it failed or
  // left it out of step with the server.
  lib::base::Pool<Conn>::Borrowed conn = std::move(*got);
  for (;;) {
    Outcome out = conn->Exchange(request, count, options_.WriteTimeout, options_.ReadTimeout);
    if (out.Err.Ok()) {
      return std::move(out.Replies);
    }
    // The server closed a reused connection just as it was taken (the check before the write saw
    // nothing yet): one fresh dial in the same slot, unless the commands may already have run and
    // must not run twice. Fresh connections and time-outs are never retried: the fault is then
    // not a stale connection.
    if (conn.Reused() && out.Err.Kind() == lib::base::ErrorKind::kClosed &&
        (mayRepeat || !out.Wrote)) {
      if (Error err = conn.Redial(); !err.Ok()) {
        return err;
      }
      continue;
    }
    return out.Err;
  }
}

Result<Reply> Redis::exec(std::span<const std::string_view> args) {
  std::string request;
  AppendCommand(request, args);
  auto replies = roundTrip(request, 1, true);
  if (!replies.Ok()) {
    return replies.Err();
  }
  Reply& reply = replies->front();
  if (reply.Kind == Reply::Type::kError) {
    return errorOf(reply);
  }
  return std::move(reply);
}

Result<std::vector<Result<Reply>>> Redis::Exec(const Pipeline& pipeline) {
  std::vector<Result<Reply>> results;
  if (pipeline.size_ == 0) {
    return results;
  }
  if (pipeline.empty_) {
    return Error(std::string(kEmptyCommand) + " in pipeline");
  }
  auto replies = roundTrip(pipeline.request_, pipeline.size_, false);
  if (!replies.Ok()) {
    return replies.Err();
  }
  results.reserve(replies->size());
  for (Reply& reply : *replies) {
    if (reply.Kind == Reply::Type::kError) {
      results.emplace_back(errorOf(reply));
    } else {
      results.emplace_back(std::move(reply));  // moved, not copied: a batch is held once
    }
  }
  return results;
}

Error Redis::Ping() {
  const std::string_view args[] = {"PING"};
  auto r = exec(args);
  return r.Ok() ? Error() : r.Err();
}

Result<bool> Redis::SIsMember(std::string_view key, std::string_view member) {
  const std::string_view args[] = {"SISMEMBER", key, member};
  return OneOf(exec(args), args[0]);
}

Result<std::int64_t> Redis::SAdd(std::string_view key, std::string_view member) {
  const std::string_view args[] = {"SADD", key, member};
  return IntegerOf(exec(args), args[0]);
}

Result<std::int64_t> Redis::ZAdd(std::string_view key, double score, std::string_view member) {
  const std::string text = FormatScore(score);
  const std::string_view args[] = {"ZADD", key, text, member};
  return IntegerOf(exec(args), args[0]);
}

Result<bool> Redis::Expire(std::string_view key, std::chrono::seconds ttl) {
  const std::string seconds = std::to_string(ttl.count());
  const std::string_view args[] = {"EXPIRE", key, seconds};
  return OneOf(exec(args), args[0]);
}

Result<std::int64_t> Redis::TTL(std::string_view key) {
  const std::string_view args[] = {"TTL", key};
  return IntegerOf(exec(args), args[0]);
}

Result<std::int64_t> Redis::Del(std::string_view key) {
  const std::string_view args[] = {"DEL", key};
  return IntegerOf(exec(args), args[0]);
}

Result<std::vector<std::pair<std::string, double>>> Redis::ZRangeWithScores(std::string_view key,
                                                                            std::int64_t start,
                                                                            std::int64_t stop) {
  const std::string from = std::to_string(start);
  const std::string to = std::to_string(stop);
  const std::string_view args[] = {"ZRANGE", key, from, to, "WITHSCORES"};
  return ScoresOf(exec(args), args[0]);
}

Result<std::vector<std::string>> Redis::Keys(std::string_view pattern) {
  const std::string_view args[] = {"KEYS", pattern};
  return StringsOf(exec(args), args[0]);
}

Result<Reply> Redis::Do(std::span<const std::string_view> args) {
  if (args.empty()) {
    return Error(std::string(kEmptyCommand));
  }
  return exec(args);
}

}  // namespace pkg::redis
