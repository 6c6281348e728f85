// One connection to a Redis server and the bytes that cross it: commands encoded as arrays of
// bulk strings, written and answered against deadlines, replies bounded in size. Internal to
// pkg/redis; a connection that saw a fault says so, and its pool closes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "pkg/redis/redis.h"

struct redisReader;

namespace pkg::redis {

// A reply (with everything nested in it) larger than this is a protocol error that drops the
// connection. Nothing this client asks for comes near it; a peer that announces a 2 GB string
// must not make the reader buffer 2 GB.
inline constexpr std::uint64_t kMaxReplyBytes = std::uint64_t{64} << 20;
// The same bound for all the replies of one exchange together (a batch's): every reply of a batch
// is kept until the last one is in, so a peer answering each of many commands with a reply just
// within the limit above would otherwise have the client hold all of them at once.
inline constexpr std::uint64_t kMaxExchangeBytes = kMaxReplyBytes;
// What one array element costs against that limit besides its own bytes: the reader allocates a
// reply object and a pointer for it as soon as the array's header announces it.
inline constexpr std::uint64_t kElementCost = 64;

// Appends one command as an array of bulk strings: every argument carries its length, so any byte
// (spaces, CR LF, NUL) stays inside its argument.
void AppendCommand(std::string& out, std::span<const std::string_view> args);

struct Outcome {
  // Ok when every reply arrived (some may be error replies): the connection is fine. Otherwise
  // its kind decides what becomes of the connection: kClosed, the server closed or reset it (on a
  // reused connection it had gone stale); kTimeout, a late reply would answer the next command;
  // kConnection or kProtocol, anything else. The connection must go in every case.
  lib::base::Error Err;
  bool Wrote = false;     // some of the request was handed to the kernel, so it may have run
  bool Leftover = false;  // bytes beyond the replies asked for arrived: do not reuse it
  // One per command, in order, when Err is Ok; those that arrived before the failure otherwise.
  std::vector<Reply> Replies;
};

// A socket descriptor, closed once by its one owner.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int Fd() const { return fd_; }
  // Closes with a reset instead of the orderly close, so the port is left without a TIME-WAIT.
  void Abort();

 private:
  int fd_ = -1;
};

// A hiredis reply reader, freed once by its one owner. It builds Reply values itself, so a reply's
// bytes are copied once, from the read buffer into the Reply the caller keeps.
class Reader {
 public:
  static lib::base::Result<Reader> Create();
  Reader(Reader&& other) noexcept : reader_(std::exchange(other.reader_, nullptr)) {}
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  lib::base::Error Feed(const char* data, std::size_t size);
  // The next complete reply, or nullptr when more bytes are needed.
  lib::base::Result<std::unique_ptr<Reply>> Next();
  bool Buffered() const;  // bytes fed and not yet part of a reply

 private:
  explicit Reader(redisReader* reader) : reader_(reader) {}
  redisReader* reader_ = nullptr;
};

// Follows the reply stream ahead of the reader, so that a reply that announces or sends more than
// kMaxReplyBytes, or replies of one exchange that do so together, are refused before the reader
// holds them, and a stream that is not RESP is refused at its first odd byte.
class ReplyLimit {
 public:
  // The bytes from here on are those of a new exchange (the stream is between replies).
  void StartExchange() { exchange_ = 0; }
  lib::base::Error Scan(const char* data, std::size_t size);
  bool BetweenReplies() const { return state_ == State::kType && open_.empty(); }
  // Replies complete in the bytes scanned so far. Asking the reader before one is complete would
  // have it search its whole buffer again for every chunk of a long line.
  std::uint64_t Complete() const { return complete_; }

 private:
  enum class State { kType, kLine, kHeader, kPayload };
  lib::base::Error count(std::uint64_t bytes);
  lib::base::Error header();
  void elementDone();

  State state_ = State::kType;
  char type_ = 0;
  std::string header_;              // the digits of a length line so far
  std::uint64_t payload_ = 0;       // bytes of a bulk string (and its CR LF) still to come
  std::vector<std::int64_t> open_;  // elements still to come in each enclosing array
  std::uint64_t size_ = 0;          // of the reply under way
  std::uint64_t exchange_ = 0;      // of the replies of the exchange under way
  std::uint64_t complete_ = 0;
};

class Conn {
 public:
  // Connects within the time-out. A socket the kernel connected to itself (a loopback port where
  // nothing listens) is reset and reported as a refused dial.
  static lib::base::Result<Conn> Dial(const std::string& host, const std::string& port,
                                      std::string_view addr, std::chrono::milliseconds timeout);
  Conn(Socket socket, Reader reader, std::string_view addr)
      : socket_(std::move(socket)), reader_(std::move(reader)), addr_(addr) {}

  // Writes `request` (count commands) and reads their count replies, in order. The write
  // time-out bounds the whole write and the read time-out every reply still missing once the write
  // is done, as deadlines: a peer trickling bytes cannot stretch them. Replies are read while the
  // request is still going out, so a large batch never waits on full buffers at both ends.
  Outcome Exchange(std::string_view request, std::size_t count,
                   std::chrono::milliseconds writeTimeout, std::chrono::milliseconds readTimeout);

  // False once the server closed the connection, reset it or sent something unasked while it sat
  // idle.
  bool Alive() const;
  // False once an exchange failed or left bytes beyond its replies: whatever comes next on it
  // could answer the wrong command.
  bool Usable() const { return !faulted_; }

 private:
  Socket socket_;
  Reader reader_;
  ReplyLimit limit_;
  std::uint64_t taken_ = 0;  // replies taken from the reader
  std::string addr_;         // for error texts
  bool faulted_ = false;
};

}  // namespace pkg::redis
