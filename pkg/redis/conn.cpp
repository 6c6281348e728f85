#include "pkg/redis/conn.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>
#include <system_error>

#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/net/socket.h"

namespace pkg::redis {

using lib::base::Error;
using lib::base::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Replies of the commands this program sends are a few bytes; a larger one takes more reads.
constexpr std::size_t kReadChunk = 16 * 1024;
// Deeper than any reply of a real server (the reader itself gives up past 7 levels).
constexpr std::size_t kMaxDepth = 16;
// A length line holds a sign, at most 19 digits and CR.
constexpr std::size_t kMaxHeader = 32;

std::string sysText(int err) {
  return std::error_code(err, std::generic_category()).message();
}

bool isClosed(int err) {
  return err == EPIPE || err == ECONNRESET || err == ENOTCONN;
}

bool wouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// now + d, saturating: a time-out of centuries must not wrap into the past.
Clock::time_point after(Clock::time_point now, std::chrono::milliseconds d) {
  if (d.count() <= 0) {
    return now;
  }
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  return d >= room ? Clock::time_point::max() : now + d;
}

// Waits for the events until the deadline; 0 once it has passed.
int pollUntil(pollfd& p, Clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - Clock::now();
    int ms = 0;
    if (left > Clock::duration::zero()) {
      ms = static_cast<int>(std::min<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
    }
    p.revents = 0;
    const int ready = ::poll(&p, 1, ms);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready == 0 && Clock::now() < deadline) {
      continue;  // a deadline beyond what one poll can wait for
    }
    return ready;
  }
}

void appendNumber(std::string& out, std::size_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

Error protocolError(std::string_view what) {
  return Error("redis: protocol error: " + std::string(what));
}

Error exchangeTooLarge() {
  return protocolError("replies of one batch larger than " + std::to_string(kMaxExchangeBytes) +
                       " bytes");
}

Result<Socket> connectTcp(const std::string& host, const std::string& port, std::string_view addr,
                          std::chrono::milliseconds timeout) {
  const std::string prefix = "dial tcp " + std::string(addr) + ": ";
  // Every failure here is the dial's: the peer cannot be reached (or not in time).
  const auto failed = [&prefix](std::string_view why) {
    return Error(lib::base::ErrorKind::kConnection, prefix + std::string(why));
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return failed(rc == EAI_SYSTEM ? sysText(errno) : ::gai_strerror(rc));
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  const auto deadline = after(Clock::now(), timeout);
  Error last = failed("no address");
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    Socket s(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (s.Fd() < 0) {
      last = failed(sysText(errno));
      continue;
    }
    int err = 0;
    if (::connect(s.Fd(), ai->ai_addr, ai->ai_addrlen) < 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{s.Fd(), POLLOUT, 0};
        const int ready = pollUntil(p, deadline);
        if (ready == 0) {
          last = Error(lib::base::ErrorKind::kTimeout, prefix + "i/o timeout");
          break;  // the time is spent for every other address too
        }
        socklen_t len = sizeof err;
        if (ready < 0 || ::getsockopt(s.Fd(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
          err = errno;
        }
      }
    }
    if (err != 0) {
      last = failed(sysText(err));
      continue;
    }
    if (Error self = lib::net::RefuseSelfConnect(s.Fd()); !self.Ok()) {
      // It would read back its own requests as replies. A reset, because an orderly close would
      // leave the port in TIME-WAIT where a server may be about to bind it.
      s.Abort();
      last = failed(self.Message());
      continue;
    }
    int on = 1;
    ::setsockopt(s.Fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(s.Fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    return s;
  }
  return last;
}

// The reader's hooks that build Reply values. A reply nested in an array fills its slot in the
// array's Elements, sized when the array's header was read; a whole reply is a Reply of its own,
// which the reader frees (with everything in it) when the stream turns out broken. They run inside
// the C reader, so no exception may leave them: nullptr tells it that memory ran out.
template <class Fill>
void* place(const redisReadTask* task, Reply::Type kind, Fill fill) noexcept {
  try {
    if (task->parent != nullptr) {
      auto* parent = static_cast<Reply*>(task->parent->obj);
      Reply& slot = parent->Elements[static_cast<std::size_t>(task->idx)];
      slot.Kind = kind;
      fill(slot);
      return &slot;
    }
    auto whole = std::make_unique<Reply>();
    whole->Kind = kind;
    fill(*whole);
    return whole.release();
  } catch (...) {
    return nullptr;
  }
}

void* createString(const redisReadTask* task, char* str, size_t len) {
  const Reply::Type kind = task->type == REDIS_REPLY_STATUS  ? Reply::Type::kStatus
                           : task->type == REDIS_REPLY_ERROR ? Reply::Type::kError
                                                             : Reply::Type::kString;
  return place(task, kind, [&](Reply& r) { r.Str.assign(str, len); });
}

void* createArray(const redisReadTask* task, int elements) {
  return place(task, Reply::Type::kArray,
               [&](Reply& r) { r.Elements.resize(static_cast<std::size_t>(elements)); });
}

void* createInteger(const redisReadTask* task, long long value) {
  return place(task, Reply::Type::kInteger, [&](Reply& r) { r.Integer = value; });
}

// A nil bulk string or a nil array: the task's type is the one its header announced.
void* createNil(const redisReadTask* task) {
  return place(task, Reply::Type::kNil, [](Reply&) {});
}

void freeReply(void* reply) {
  delete static_cast<Reply*>(reply);
}

redisReplyObjectFunctions replyFunctions = {createString, createArray, createInteger, createNil,
                                            freeReply};

}  // namespace

void AppendCommand(std::string& out, std::span<const std::string_view> args) {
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

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Socket gone(std::exchange(fd_, std::exchange(other.fd_, -1)));
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void Socket::Abort() {
  if (fd_ >= 0) {
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(std::exchange(fd_, -1));
  }
}

Result<Reader> Reader::Create() {
  redisReader* reader = redisReaderCreateWithFunctions(&replyFunctions);
  if (reader == nullptr) {
    return Error("redis: out of memory");
  }
  return Reader(reader);
}

Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    Reader gone(std::exchange(reader_, std::exchange(other.reader_, nullptr)));
  }
  return *this;
}

Reader::~Reader() {
  if (reader_ != nullptr) {
    redisReaderFree(reader_);
  }
}

Error Reader::Feed(const char* data, std::size_t size) {
  if (redisReaderFeed(reader_, data, size) != REDIS_OK) {
    return protocolError(reader_->errstr);
  }
  return {};
}

Result<std::unique_ptr<Reply>> Reader::Next() {
  void* got = nullptr;
  if (redisReaderGetReply(reader_, &got) != REDIS_OK) {
    return protocolError(reader_->errstr);
  }
  return std::unique_ptr<Reply>(static_cast<Reply*>(got));
}

bool Reader::Buffered() const {
  return reader_->len > reader_->pos;
}

Error ReplyLimit::count(std::uint64_t bytes) {
  size_ += bytes;
  exchange_ += bytes;
  if (size_ > kMaxReplyBytes) {
    return protocolError("reply larger than " + std::to_string(kMaxReplyBytes) + " bytes");
  }
  if (exchange_ > kMaxExchangeBytes) {
    return exchangeTooLarge();
  }
  return {};
}

void ReplyLimit::elementDone() {
  state_ = State::kType;
  while (!open_.empty()) {
    if (--open_.back() > 0) {
      return;
    }
    open_.pop_back();
  }
  size_ = 0;  // a whole reply is through
  ++complete_;
}

// A bulk string's or an array's length line is complete in header_ (without its LF).
Error ReplyLimit::header() {
  std::string_view text = header_;
  if (!text.empty() && text.back() == '\r') {
    text.remove_suffix(1);
  }
  std::int64_t n = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    return protocolError("bad length " + std::string(text));
  }
  if (n <= 0 && (type_ == '*' || n < 0)) {
    elementDone();  // nil, or an empty array
    return {};
  }
  // Both counts stay within their limits, so neither room wraps.
  const std::uint64_t room = kMaxReplyBytes - size_;
  const std::uint64_t exchangeRoom = kMaxExchangeBytes - exchange_;
  const auto length = static_cast<std::uint64_t>(n);
  if (type_ == '$') {
    if (length > room || room - length < 2) {
      return protocolError("bulk string of " + std::to_string(n) + " bytes exceeds the limit of " +
                           std::to_string(kMaxReplyBytes));
    }
    if (length > exchangeRoom || exchangeRoom - length < 2) {
      return exchangeTooLarge();
    }
    payload_ = length + 2;
    state_ = State::kPayload;
    return {};
  }
  if (length > room / kElementCost) {
    return protocolError("array of " + std::to_string(n) + " elements exceeds the limit of " +
                         std::to_string(kMaxReplyBytes) + " bytes");
  }
  if (length > exchangeRoom / kElementCost) {
    return exchangeTooLarge();
  }
  if (open_.size() == kMaxDepth) {
    return protocolError("arrays nested too deep");
  }
  size_ += length * kElementCost;
  exchange_ += length * kElementCost;
  open_.push_back(n);
  state_ = State::kType;
  return {};
}

Error ReplyLimit::Scan(const char* data, std::size_t size) {
  while (size > 0) {
    switch (state_) {
      case State::kType:
        type_ = *data;
        if (type_ == '+' || type_ == '-' || type_ == ':') {
          state_ = State::kLine;
        } else if (type_ == '$' || type_ == '*') {
          header_.clear();
          state_ = State::kHeader;
        } else {
          return protocolError("unexpected byte " +
                               std::to_string(static_cast<unsigned char>(type_)) +
                               " where a reply starts");
        }
        ++data;
        --size;
        if (Error err = count(1); !err.Ok()) {
          return err;
        }
        break;
      case State::kLine:
      case State::kHeader: {
        const auto* lf = static_cast<const char*>(std::memchr(data, '\n', size));
        const std::size_t take = lf == nullptr ? size : static_cast<std::size_t>(lf - data) + 1;
        if (Error err = count(take); !err.Ok()) {
          return err;
        }
        if (state_ == State::kHeader) {
          header_.append(data, lf == nullptr ? take : take - 1);
          if (header_.size() > kMaxHeader) {
            return protocolError("length line too long");
          }
        }
        data += take;
        size -= take;
        if (lf != nullptr) {
          if (state_ == State::kLine) {
            elementDone();
          } else if (Error err = header(); !err.Ok()) {
            return err;
          }
        }
        break;
      }
      case State::kPayload: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_, size));
        data += take;
        size -= take;
        payload_ -= take;
        size_ += take;  // counted against the limits when the header announced it
        exchange_ += take;
        if (payload_ == 0) {
          elementDone();
        }
        break;
      }
    }
  }
  return {};
}

Result<Conn> Conn::Dial(const std::string& host, const std::string& port, std::string_view addr,
                        std::chrono::milliseconds timeout) {
  auto socket = connectTcp(host, port, addr, timeout);
  if (!socket.Ok()) {
    return socket.Err();
  }
  auto reader = Reader::Create();
  if (!reader.Ok()) {
    return reader.Err();
  }
  return Conn(std::move(socket).Value(), std::move(reader).Value(), addr);
}

Outcome Conn::Exchange(std::string_view request, std::size_t count,
                       std::chrono::milliseconds writeTimeout,
                       std::chrono::milliseconds readTimeout) {
  limit_.StartExchange();
  Outcome out;
  std::vector<Reply>& replies = out.Replies;
  replies.reserve(count);
  const auto fail = [this, &out](lib::base::ErrorKind kind, const Error& err) {
    faulted_ = true;
    out.Err = err.As(kind);
    return std::move(out);
  };
  const auto writeBy = after(Clock::now(), writeTimeout);
  std::optional<Clock::time_point> readBy;
  std::size_t off = 0;
  char buf[kReadChunk];
  const int fd = socket_.Fd();
  for (;;) {
    while (replies.size() < count && taken_ < limit_.Complete()) {
      auto next = reader_.Next();
      if (!next.Ok() || *next == nullptr) {
        return fail(lib::base::ErrorKind::kProtocol,
                    next.Ok() ? protocolError("reply not understood") : next.Err());
      }
      ++taken_;
      replies.push_back(std::move(**next));
    }
    if (replies.size() == count) {
      out.Leftover = off < request.size() || reader_.Buffered() || !limit_.BetweenReplies();
      faulted_ = faulted_ || out.Leftover;
      return out;
    }
    const bool writing = off < request.size();
    if (writing) {
      // MSG_NOSIGNAL: a peer that went away must give EPIPE here, not end the process.
      const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        out.Wrote = true;
        continue;
      }
      if (n < 0 && !wouldBlock(errno)) {
        const int err = errno;
        return fail(
            isClosed(err) ? lib::base::ErrorKind::kClosed : lib::base::ErrorKind::kConnection,
            Error("write tcp " + addr_ + ": " + sysText(err)));
      }
    } else if (!readBy) {
      readBy = after(Clock::now(), readTimeout);
    }
    pollfd p{fd, static_cast<short>(writing ? POLLIN | POLLOUT : POLLIN), 0};
    const int ready = pollUntil(p, writing ? writeBy : *readBy);
    if (ready == 0) {
      return fail(lib::base::ErrorKind::kTimeout,
                  Error((writing ? "write tcp " : "read tcp ") + addr_ + ": i/o timeout"));
    }
    if (ready < 0) {
      return fail(lib::base::ErrorKind::kConnection,
                  Error("poll tcp " + addr_ + ": " + sysText(errno)));
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      continue;  // writable: back to sending
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      return fail(lib::base::ErrorKind::kClosed, Error("read tcp " + addr_ + ": EOF"));
    }
    if (n < 0) {
      const int err = errno;
      if (wouldBlock(err)) {
        continue;
      }
      return fail(isClosed(err) ? lib::base::ErrorKind::kClosed : lib::base::ErrorKind::kConnection,
                  Error("read tcp " + addr_ + ": " + sysText(err)));
    }
    const auto got = static_cast<std::size_t>(n);
    if (Error err = limit_.Scan(buf, got); !err.Ok()) {
      return fail(lib::base::ErrorKind::kProtocol, err);
    }
    if (Error err = reader_.Feed(buf, got); !err.Ok()) {
      return fail(lib::base::ErrorKind::kProtocol, err);
    }
  }
}

bool Conn::Alive() const {
  pollfd p{socket_.Fd(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;  // anything else is an end of file, a reset, unasked bytes or a failed poll
}

}  // namespace pkg::redis
