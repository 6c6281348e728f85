#include "pkg/redis/redis.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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
// Replies of the commands this program sends are a few bytes; a larger one takes more reads.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::string_view kPoolTimeout = "redis: connection pool timeout";

// How a round trip went wrong, which decides what becomes of the connection.
enum class Fault {
  kNone,     // the reply arrived (possibly an error reply): the connection is fine
  kClosed,   // the server closed or reset it: a reused connection is worth one fresh try
  kTimeout,  // a late reply would answer the next command: the connection must go
  kBroken,   // anything else; the connection must go
};

std::string sysText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

bool isClosed(int err) {
  return err == EPIPE || err == ECONNRESET || err == ENOTCONN;
}

timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

void appendNumber(std::string& out, std::size_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

// Encodes the command as an array of bulk strings: every argument carries its length, so any
// byte (spaces, CR LF, NUL) stays inside its argument.
void encode(std::string& out, std::span<const std::string_view> args) {
  out.clear();
  out += '*';
  appendNumber(out, args.size());
  out += "\r\n";
  for (std::string_view arg : args) {
    out += '$';
    appendNumber(out, arg.size());
    out += "\r\n";
    out.append(arg);
    out += "\r\n";
  }
}

std::string formatScore(double score) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, score, std::chars_format::fixed);
  if (res.ec != std::errc()) {  // tiny magnitudes need hundreds of digits in fixed form
    res = std::to_chars(buf, buf + sizeof buf, score);
  }
  return std::string(buf, res.ptr);
}

std::string_view bytes(const redisReply* r) {
  return {r->str, r->len};
}

Error unexpected(std::string_view command, const redisReply* r) {
  return Error("redis: unexpected reply type " + std::to_string(r->type) + " to " +
               std::string(command));
}

Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.Kind = Reply::Type::kStatus;
      out.Str.assign(bytes(r));
      break;
    case REDIS_REPLY_STRING:
      out.Kind = Reply::Type::kString;
      out.Str.assign(bytes(r));
      break;
    case REDIS_REPLY_INTEGER:
      out.Kind = Reply::Type::kInteger;
      out.Integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.Kind = Reply::Type::kArray;
      out.Elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) {
        out.Elements.push_back(convert(r->element[i]));
      }
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

struct Redis::Conn {
  int fd = -1;
  redisReader* reader = nullptr;
  std::string out;  // reused for every command sent on this connection

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (fd >= 0) {
      ::close(fd);
    }
    if (reader != nullptr) {
      redisReaderFree(reader);
    }
  }
};

namespace {

// One command out, one reply in. On a server error reply the fault stays kNone.
Error roundTrip(Redis::Conn& c, std::string_view addr, std::span<const std::string_view> args,
                std::unique_ptr<redisReply, void (*)(void*)>& reply, Fault& fault) {
  encode(c.out, args);
  std::size_t off = 0;
  while (off < c.out.size()) {
    // MSG_NOSIGNAL: a peer that went away must give EPIPE here, not end the process.
    ssize_t n = ::send(c.fd, c.out.data() + off, c.out.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) {
        continue;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) {
        fault = Fault::kTimeout;
        return Error("write tcp " + std::string(addr) + ": i/o timeout");
      }
      fault = isClosed(err) ? Fault::kClosed : Fault::kBroken;
      return Error("write tcp " + std::string(addr) + ": " + sysText(err));
    }
    off += static_cast<std::size_t>(n);
  }
  char buf[kReadChunk];
  for (;;) {
    void* got = nullptr;
    if (redisReaderGetReply(c.reader, &got) != REDIS_OK) {
      fault = Fault::kBroken;
      return Error("redis: protocol error: " + std::string(c.reader->errstr));
    }
    if (got != nullptr) {
      reply.reset(static_cast<redisReply*>(got));
      break;
    }
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n == 0) {
      fault = Fault::kClosed;
      return Error("read tcp " + std::string(addr) + ": EOF");
    }
    if (n < 0) {
      int err = errno;
      if (err == EINTR) {
        continue;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) {
        fault = Fault::kTimeout;
        return Error("read tcp " + std::string(addr) + ": i/o timeout");
      }
      fault = isClosed(err) ? Fault::kClosed : Fault::kBroken;
      return Error("read tcp " + std::string(addr) + ": " + sysText(err));
    }
    if (redisReaderFeed(c.reader, buf, static_cast<std::size_t>(n)) != REDIS_OK) {
      fault = Fault::kBroken;
      return Error("redis: protocol error: " + std::string(c.reader->errstr));
    }
  }
  fault = Fault::kNone;
  if (reply->type == REDIS_REPLY_ERROR) {
    return Error(std::string(bytes(reply.get())));
  }
  return {};
}

// Connects one socket within the time-out; the socket comes back blocking.
Result<int> connectTcp(const std::string& host, const std::string& port, std::string_view addr,
                       std::chrono::milliseconds timeout) {
  const std::string prefix = "dial tcp " + std::string(addr) + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    return Error(prefix + (rc == EAI_SYSTEM ? sysText(errno) : ::gai_strerror(rc)));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Error last(prefix + "no address");
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error(prefix + sysText(errno));
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
      err = errno;
      if (err == EINPROGRESS) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do {
          ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
          ::close(fd);
          fd = -1;
          last = Error(prefix + "i/o timeout");
          break;  // the time is spent for every other address too
        }
        socklen_t len = sizeof err;
        if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
          err = errno;
        }
      }
    }
    if (err == 0) {
      break;
    }
    ::close(fd);
    fd = -1;
    last = Error(prefix + sysText(err));
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    return last;
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

void Redis::ReplyFree::operator()(redisReply* reply) const {
  freeReplyObject(reply);
}

Redis::Redis(Options options) : options_(std::move(options)) {
  if (options_.Addr.empty()) {
    options_.Addr = kDefaultAddr;
  }
  if (options_.PoolSize <= 0) {
    options_.PoolSize =
        kConnsPerCore * std::max<std::int64_t>(1, std::thread::hardware_concurrency());
  }
  if (options_.ReadTimeout.count() <= 0) {
    options_.ReadTimeout = kDefaultReadTimeout;
  }
  if (options_.DialTimeout.count() <= 0) {
    options_.DialTimeout = kDefaultDialTimeout;
  }
  if (options_.WriteTimeout.count() <= 0) {
    options_.WriteTimeout = kDefaultWriteTimeout;
  }
  if (options_.WaitTimeout.count() <= 0) {
    options_.WaitTimeout = options_.ReadTimeout + kExtraWait;
  }
  const std::string& addr = options_.Addr;
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    addrErr_ = Error("dial tcp " + addr + ": address " + addr + ": missing port in address");
    return;
  }
  host_ = addr.substr(0, colon);
  port_ = addr.substr(colon + 1);
  if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') {
    host_ = host_.substr(1, host_.size() - 2);
  }
}

Redis::~Redis() = default;

PoolStats Redis::Stats() const {
  std::lock_guard lock(mu_);
  return {open_, static_cast<std::int64_t>(idle_.size())};
}

Result<std::unique_ptr<Redis::Conn>> Redis::dial() {
  if (!addrErr_.Ok()) {
    return addrErr_;
  }
  auto fd = connectTcp(host_, port_, options_.Addr, options_.DialTimeout);
  if (!fd.Ok()) {
    return fd.Err();
  }
  auto conn = std::make_unique<Conn>();
  conn->fd = *fd;
  int on = 1;
  ::setsockopt(conn->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(conn->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  timeval rcv = toTimeval(options_.ReadTimeout);
  timeval snd = toTimeval(options_.WriteTimeout);
  ::setsockopt(conn->fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
  ::setsockopt(conn->fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
  conn->reader = redisReaderCreate();
  if (conn->reader == nullptr) {
    return Error("redis: out of memory");
  }
  std::unique_ptr<redisReply, void (*)(void*)> reply(nullptr, freeReplyObject);
  Fault fault = Fault::kNone;
  if (!options_.Password.empty()) {
    const std::string_view auth[] = {"AUTH", options_.Password};
    if (Error err = roundTrip(*conn, options_.Addr, auth, reply, fault); !err.Ok()) {
      return err;
    }
  }
  if (options_.DB != 0) {
    const std::string db = std::to_string(options_.DB);
    const std::string_view select[] = {"SELECT", db};
    if (Error err = roundTrip(*conn, options_.Addr, select, reply, fault); !err.Ok()) {
      return err;
    }
  }
  return conn;
}

Result<std::unique_ptr<Redis::Conn>> Redis::acquire(bool& reused) {
  std::unique_lock lock(mu_);
  if (idle_.empty() && open_ >= options_.PoolSize) {
    ++waiters_;
    bool got = freed_.wait_for(lock, options_.WaitTimeout,
                               [&] { return !idle_.empty() || open_ < options_.PoolSize; });
    --waiters_;
    if (!got) {
      return Error(std::string(kPoolTimeout));
    }
  }
  if (!idle_.empty()) {
    std::unique_ptr<Conn> conn = std::move(idle_.back());
    idle_.pop_back();
    reused = true;
    return conn;
  }
  ++open_;  // the slot is ours while we dial, so the pool never overshoots its size
  lock.unlock();
  reused = false;
  auto conn = dial();
  if (!conn.Ok()) {
    drop();
  }
  return conn;
}

void Redis::release(std::unique_ptr<Conn> conn) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(conn));
    wake = waiters_ > 0;
  }
  if (wake) {
    freed_.notify_one();
  }
}

void Redis::drop() {
  bool wake;
  {
    std::lock_guard lock(mu_);
    --open_;
    wake = waiters_ > 0;
  }
  if (wake) {
    freed_.notify_one();
  }
}

Result<Redis::ReplyPtr> Redis::exec(std::span<const std::string_view> args) {
  bool reused = false;
  auto got = acquire(reused);
  if (!got.Ok()) {
    return got.Err();
  }
  std::unique_ptr<Conn> conn = std::move(got).Value();
  for (;;) {
    std::unique_ptr<redisReply, void (*)(void*)> raw(nullptr, freeReplyObject);
    Fault fault = Fault::kNone;
    Error err = roundTrip(*conn, options_.Addr, args, raw, fault);
    if (fault == Fault::kNone) {
      release(std::move(conn));
      if (!err.Ok()) {
        return err;
      }
      return ReplyPtr(raw.release());
    }
    conn.reset();
    // An idle connection the server dropped (restart, CLIENT KILL, idle time-out) fails on its
    // first use; one fresh dial in the same slot keeps that from reaching the caller. Fresh
    // connections and time-outs are not retried: the fault is then not a stale connection.
    if (reused && fault == Fault::kClosed) {
      reused = false;
      auto fresh = dial();
      if (fresh.Ok()) {
        conn = std::move(fresh).Value();
        continue;
      }
      drop();
      return fresh.Err();
    }
    drop();
    return err;
  }
}

Error Redis::Ping() {
  const std::string_view args[] = {"PING"};
  auto r = exec(args);
  return r.Ok() ? Error() : r.Err();
}

Result<bool> Redis::SIsMember(std::string_view key, std::string_view member) {
  const std::string_view args[] = {"SISMEMBER", key, member};
  auto r = exec(args);
  if (!r.Ok()) {
    return r.Err();
  }
  if ((*r)->type != REDIS_REPLY_INTEGER) {
    return unexpected(args[0], r->get());
  }
  return (*r)->integer == 1;
}

namespace {

template <class R>
Result<std::int64_t> integerOf(R& r, std::string_view command) {
  if (!r.Ok()) {
    return r.Err();
  }
  if ((*r)->type != REDIS_REPLY_INTEGER) {
    return unexpected(command, r->get());
  }
  return static_cast<std::int64_t>((*r)->integer);
}

}  // namespace

Result<std::int64_t> Redis::SAdd(std::string_view key, std::string_view member) {
  const std::string_view args[] = {"SADD", key, member};
  auto r = exec(args);
  return integerOf(r, args[0]);
}

Result<std::int64_t> Redis::ZAdd(std::string_view key, double score, std::string_view member) {
  const std::string text = formatScore(score);
  const std::string_view args[] = {"ZADD", key, text, member};
  auto r = exec(args);
  return integerOf(r, args[0]);
}

Result<bool> Redis::Expire(std::string_view key, std::chrono::seconds ttl) {
  const std::string seconds = std::to_string(ttl.count());
  const std::string_view args[] = {"EXPIRE", key, seconds};
  auto r = exec(args);
  auto n = integerOf(r, args[0]);
  if (!n.Ok()) {
    return n.Err();
  }
  return *n == 1;
}

Result<std::int64_t> Redis::TTL(std::string_view key) {
  const std::string_view args[] = {"TTL", key};
  auto r = exec(args);
  return integerOf(r, args[0]);
}

Result<std::int64_t> Redis::Del(std::string_view key) {
  const std::string_view args[] = {"DEL", key};
  auto r = exec(args);
  return integerOf(r, args[0]);
}

Result<std::vector<std::pair<std::string, double>>> Redis::ZRangeWithScores(std::string_view key,
                                                                            std::int64_t start,
                                                                            std::int64_t stop) {
  const std::string from = std::to_string(start);
  const std::string to = std::to_string(stop);
  const std::string_view args[] = {"ZRANGE", key, from, to, "WITHSCORES"};
  auto r = exec(args);
  if (!r.Ok()) {
    return r.Err();
  }
  const redisReply* a = r->get();
  if (a->type != REDIS_REPLY_ARRAY || a->elements % 2 != 0) {
    return unexpected(args[0], a);
  }
  std::vector<std::pair<std::string, double>> out;
  out.reserve(a->elements / 2);
  for (std::size_t i = 0; i < a->elements; i += 2) {
    const redisReply* member = a->element[i];
    const redisReply* score = a->element[i + 1];
    if (member->type != REDIS_REPLY_STRING || score->type != REDIS_REPLY_STRING) {
      return unexpected(args[0], a);
    }
    std::string_view text = bytes(score);
    double value = 0;
    if (!text.empty() && text.front() == '+') {  // "+inf"; from_chars takes no plus sign
      text.remove_prefix(1);
    }
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
      return Error("redis: bad score " + std::string(bytes(score)) + " in ZRANGE reply");
    }
    out.emplace_back(std::string(bytes(member)), value);
  }
  return out;
}

Result<std::vector<std::string>> Redis::Keys(std::string_view pattern) {
  const std::string_view args[] = {"KEYS", pattern};
  auto r = exec(args);
  if (!r.Ok()) {
    return r.Err();
  }
  const redisReply* a = r->get();
  if (a->type != REDIS_REPLY_ARRAY) {
    return unexpected(args[0], a);
  }
  std::vector<std::string> out;
  out.reserve(a->elements);
  for (std::size_t i = 0; i < a->elements; ++i) {
    out.emplace_back(bytes(a->element[i]));
  }
  return out;
}

Result<Reply> Redis::Do(std::span<const std::string_view> args) {
  if (args.empty()) {
    return Error("redis: empty command");
  }
  auto r = exec(args);
  if (!r.Ok()) {
    return r.Err();
  }
  return convert(r->get());
}

}  // namespace pkg::redis
